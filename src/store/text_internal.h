// Small text helpers the store's files share for reading settings.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/strings.h"

namespace q9::store {

// A base-10 signed 64-bit integer with nothing around it but an optional sign ("+45" is 45); the
// error reads like strconv's.
inline Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a minus sign only.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (text.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Fail(fmt::format("parsing {}: invalid syntax", Quote(text)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("parsing {}: value out of range", Quote(text)));
  }
  return v;
}

}  // namespace q9::store
