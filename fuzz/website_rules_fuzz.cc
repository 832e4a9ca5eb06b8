// Website rule text typed or pasted by the user, and the matcher that the rules feed.
//
// The input's first line is an entry as the dashboard receives it; the lines after it are a visit
// (host, then path) and further rules, which only have to be handled without a fault. Beyond
// "no crash, no sanitizer report", every entry that normalises must make a rule that
//   - matches the visit it was made from, alone in the list, and
//   - passes the lenient check that changing and deleting a rule apply, unchanged,
// since otherwise a rule the dashboard accepted could never count time or never be removed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/website_entry.h"
#include "core/strings.h"
#include "store/website_match.h"

namespace {

using q9::api::Strictness;
using q9::api::Wildcard;

[[noreturn]] void Finding(const char* what, std::string_view entry, const std::string& rule,
                          const std::string& got) {
  std::fprintf(stderr, "%s\n  entry: %.*s\n  rule:  %s\n  got:   %s\n", what,
               static_cast<int>(entry.size()), entry.data(), rule.c_str(), got.c_str());
  std::abort();
}

void CheckEntry(const std::string& entry, Strictness strict) {
  auto rule = q9::api::normalizeWebsiteEntry(entry, Wildcard::kAllow, strict);
  if (!rule) {
    if (!rule.error().FindCode()) Finding("refused without a code", entry, "", rule.error().message());
    return;
  }
  // The visit this entry describes: its host (with any port) and its path.
  const std::string trimmed = q9::TrimSpace(entry);
  const size_t slash = trimmed.find('/');
  const std::string host = trimmed.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : trimmed.substr(slash);
  const std::string matched = q9::store::MatchWebsiteHost(host, path, {*rule});
  if (matched != *rule) Finding("the rule does not match its own visit", entry, *rule, matched);

  auto again = q9::api::normalizeWebsiteEntry(*rule, Wildcard::kAllow, Strictness::kLenient);
  if (!again) Finding("the rule fails the lenient check", entry, *rule, again.error().message());
  if (*again != *rule) Finding("the lenient check changes the rule", entry, *rule, *again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t end = input.find('\n', start);
    lines.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  // As added (pasted, then strict) and as changed or deleted (as typed, lenient).
  CheckEntry(q9::api::cleanPastedWebsite(lines[0]), Strictness::kStrict);
  CheckEntry(lines[0], Strictness::kLenient);
  (void)q9::api::checkHost(lines[0], Wildcard::kRefuse, Strictness::kLenient);

  // Any text as a visit against any rules, as imported rules and extension reports may be.
  if (lines.size() >= 2) {
    const std::string& host = lines[1];
    const std::string path = lines.size() >= 3 ? lines[2] : "";
    std::vector<std::string> rules(lines.begin(), lines.end());
    (void)q9::store::MatchWebsiteHost(host, path, rules);
    (void)q9::store::ToASCIIHost(host);
  }
  return 0;
}
