// TEMP stub until the catalogue lands.
#include "store/catalog.h"
namespace q9::store {
// Accepts empty, or '#' then exactly 3 or 6 hex digits in either case, so "#abc" passes and
// "#abcd" fails. The unsigned char cast keeps isxdigit defined for bytes above 127.
bool ValidColor(std::string_view c) {
  if (c.empty()) return true;
  if (c[0] != '#' || (c.size() != 4 && c.size() != 7)) return false;
  for (char x : c.substr(1)) if (!isxdigit(static_cast<unsigned char>(x))) return false;
  return true;
}
// The first failure is returned, checking kind, direction, period, a positive time, then the
// period's ceiling of 86400, 604800 or 2678400 seconds, then the target; a weekly goal of 604801
// seconds fails as too long.
Status validateGoalShape(const Goal& g) {
  auto in = [](std::string_view v, std::initializer_list<std::string_view> l) {
    for (auto x : l) if (x == v) return true;
    return false;
  };
  if (!in(g.Kind, {"category", "tag", "total", "app", "website"})) return Fail("invalid goal: kind");
  if (!in(g.Direction, {"at_least", "at_most"})) return Fail("invalid goal: direction");
  if (!in(g.Period, {"daily", "weekly", "monthly"})) return Fail("invalid goal: period");
  if (g.Seconds <= 0) return Fail("invalid goal: seconds");
  std::int64_t max = g.Period == "daily" ? 86400 : g.Period == "weekly" ? 604800 : 2678400;
  if (g.Seconds > max) return Fail("invalid goal: too long");
  if (g.Kind == "total" && !g.TargetKey.empty()) return Fail("invalid goal: total");
  // "ignore" is not an allowed category target; tag targets are not checked.
  if (g.Kind == "category" && !in(g.TargetKey, {"productive", "neutral", "distracting", "personal"})) return Fail("invalid goal: category");
  if ((g.Kind == "app" || g.Kind == "website") && g.TargetKey.empty()) return Fail("invalid goal: target");
  return Ok();
}
// Returns the tag unchanged, with no trimming or lookup.
Result<std::string> canonicalTag(const Context&, Conn&, std::string_view tag) { return std::string(tag); }
}  // namespace q9::store
