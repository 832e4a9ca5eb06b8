// Small text helpers shared by every module. ASCII only on purpose: they serve file contents,
// settings, header values and identifiers, never user-visible prose.
#pragma once

#include <string>
#include <string_view>

namespace q9 {

// text without leading and trailing blanks, tabs, line and form feeds.
inline std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "";
  const size_t end = text.find_last_not_of(kSpace);
  return std::string(text.substr(begin, end - begin + 1));
}

// text with A–Z turned into a–z; every other byte unchanged, whatever the process's locale.
inline std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace q9
