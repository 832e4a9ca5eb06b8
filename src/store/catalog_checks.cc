// The checks every catalogue change shares: categories, colours, and the canonical spelling of a
// tag, so that typing "work" where "Work" is in use files the time under the tag that exists.
#include "core/strings.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {

const Error ErrCategory = Error::Sentinel(
    "category must be one of: productive, neutral, distracting, personal, ignore");
const Error ErrColor =
    Error::Sentinel("invalid color (must be #rgb or #rrggbb hex, or empty to clear)");

bool validCategory(std::string_view category) {
  return category == "productive" || category == "neutral" || category == "distracting" ||
         category == "personal" || category == "ignore";
}

bool ValidColor(std::string_view color) {
  if (color.empty()) return true;
  if (color[0] != '#' || (color.size() != 4 && color.size() != 7)) return false;
  for (char c : color.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<std::string> canonicalTag(const Context&, Conn& conn, const std::string& tag) {
  // Unicode white space too: a tag pasted with a no-break space is the same tag.
  std::string trimmed = TrimUnicodeSpace(tag);
  if (trimmed.empty()) return trimmed;
  // NOCASE folds ASCII letters only, which is the folding wanted here; the exact spelling sorts
  // first when it is among the uses.
  auto stmt = conn.Query(
      "SELECT t FROM (SELECT tag AS t FROM apps UNION ALL SELECT tag FROM websites "
      "UNION ALL SELECT target_key FROM goals WHERE kind = 'tag' UNION ALL SELECT tag FROM "
      "tag_colors) WHERE t != '' AND t = ?1 COLLATE NOCASE ORDER BY t = ?1 DESC LIMIT 1",
      trimmed);
  if (!stmt) return Fail(Errorf("look up tag {}: {}", Quote(trimmed), stmt.error()));
  auto row = stmt->Step();
  if (!row) return Fail(Errorf("look up tag {}: {}", Quote(trimmed), row.error()));
  if (*row) return stmt->Text(0);
  return trimmed;
}

}  // namespace q9::store
