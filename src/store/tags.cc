// Tags: free text shared by applications, website rules, tag goals and tag colours. There is no
// table of tags; a tag exists while something uses it. Tags compare exactly everywhere except
// when a typed tag looks for an existing spelling, which folds ASCII letters only (SQLite's
// NOCASE), so typing "work" where "Work" is in use stores "Work".
#include <unicode/utf8.h>

#include <vector>

#include "store/catalog.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/unicode.h"

namespace q9::store {

const Error ErrTagNotFound = Error::Sentinel("tag not found");
const Error ErrTagNameRequired = Error::Sentinel("a tag name is required");

namespace {

// The code points of text; a byte that is not part of valid UTF-8 stands for itself, kept apart
// from every code point.
std::vector<std::int32_t> CodePoints(std::string_view text) {
  std::vector<std::int32_t> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? -1 - static_cast<std::int32_t>(s[start]) : c);
  }
  return out;
}

}  // namespace

std::string TrimUnicodeSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t length = static_cast<std::int32_t>(text.size());
  // The text between the first and the end of the last character that is not white space; a byte
  // that is not part of valid UTF-8 counts as such a character.
  std::int32_t begin = length, end = 0;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !unicode::IsWhiteSpace(static_cast<char32_t>(c))) {
      if (begin == length) begin = start;
      end = i;
    }
  }
  if (begin >= end) return "";
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  std::vector<std::int32_t> x = CodePoints(a), y = CodePoints(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == y[i]) continue;
    if (x[i] < 0 || y[i] < 0) return false;
    if (unicode::FoldCase(static_cast<char32_t>(x[i])) !=
        unicode::FoldCase(static_cast<char32_t>(y[i]))) {
      return false;
    }
  }
  return true;
}

Result<bool> tagUsed(const Context&, Conn& q, std::string_view tag) {
  auto stmt = q.Query(
      "SELECT (SELECT COUNT(*) FROM apps WHERE tag = ?1)"
      " + (SELECT COUNT(*) FROM websites WHERE tag = ?1)"
      " + (SELECT COUNT(*) FROM goals WHERE kind = 'tag' AND target_key = ?1)"
      " + (SELECT COUNT(*) FROM tag_colors WHERE tag = ?1)",
      tag);
  if (!stmt) return Fail(Errorf("look up tag {}: {}", Quote(tag), stmt.error()));
  auto row = stmt->Step();
  if (!row) return Fail(Errorf("look up tag {}: {}", Quote(tag), row.error()));
  return *row && stmt->Int64(0) > 0;
}

Status Store::SetTagColor(const Context& ctx, const std::string& tag, const std::string& color) {
  if (!ValidColor(color)) return Fail(Errorf("{}: {}", ErrColor, Quote(color)));
  auto conn = db_->Get(ctx);
  if (color.empty()) {
    if (!conn) return Fail(Errorf("delete tag color: {}", conn.error()));
    if (auto st = (*conn)->Exec("DELETE FROM tag_colors WHERE tag = ?", tag); !st) {
      return Fail(Errorf("delete tag color: {}", st.error()));
    }
    return Ok();
  }
  if (!conn) return Fail(Errorf("upsert tag color: {}", conn.error()));
  if (auto st = (*conn)->Exec("INSERT INTO tag_colors (tag, color) VALUES (?, ?) "
                              "ON CONFLICT(tag) DO UPDATE SET color = excluded.color",
                              tag, color);
      !st) {
    return Fail(Errorf("upsert tag color: {}", st.error()));
  }
  return Ok();
}

Result<std::string> Store::RenameTag(const Context& ctx, const std::string& old_tag,
                                     const std::string& new_tag) {
  const std::string typed = TrimUnicodeSpace(new_tag);
  if (old_tag.empty() || typed.empty()) return Fail(ErrTagNameRequired);

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin rename tag tx: {}", conn.error()));
  // IMMEDIATE: the checks below read what the updates then change, so the write lock is taken
  // first and no other writer can slip in between.
  auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return Fail(Errorf("begin rename tag tx: {}", tx.error()));

  auto used = tagUsed(ctx, **conn, old_tag);
  if (!used) return Fail(used.error());
  if (!*used) return Fail(ErrTagNotFound);

  // A change of letter case keeps the case as typed; any other name adopts the spelling of a tag
  // already in use, so renaming onto an existing tag merges into it.
  std::string target;
  if (EqualFoldUnicode(old_tag, typed)) {
    target = typed;
  } else {
    auto canonical = canonicalTag(ctx, **conn, typed);
    if (!canonical) return Fail(canonical.error());
    target = std::move(*canonical);
  }
  if (target == old_tag) return target;

  for (const char* sql :
       {"UPDATE apps SET tag = ?1 WHERE tag = ?2", "UPDATE websites SET tag = ?1 WHERE tag = ?2"}) {
    if (auto st = (*conn)->Exec(sql, target, old_tag); !st) {
      return Fail(Errorf("rename tag: {}", st.error()));
    }
  }
  // Where the target already has a goal of the same period and direction, that goal stays and
  // the old tag's goal goes; the rest move over.
  if (auto st =
          (*conn)->Exec("DELETE FROM goals WHERE kind = 'tag' AND target_key = ?1 AND EXISTS ("
                        " SELECT 1 FROM goals AS t WHERE t.kind = 'tag' AND t.target_key = ?2"
                        " AND t.period = goals.period AND t.direction = goals.direction)",
                        old_tag, target);
      !st) {
    return Fail(Errorf("merge tag goals: {}", st.error()));
  }
  if (auto st =
          (*conn)->Exec("UPDATE goals SET target_key = ?1 WHERE kind = 'tag' AND target_key = ?2",
                        target, old_tag);
      !st) {
    return Fail(Errorf("rename tag goals: {}", st.error()));
  }
  // The target's own colour wins.
  if (auto st = (*conn)->Exec(
          "INSERT OR IGNORE INTO tag_colors (tag, color) SELECT ?1, color FROM tag_colors "
          "WHERE tag = ?2",
          target, old_tag);
      !st) {
    return Fail(Errorf("move tag colour: {}", st.error()));
  }
  if (auto st = (*conn)->Exec("DELETE FROM tag_colors WHERE tag = ?", old_tag); !st) {
    return Fail(Errorf("move tag colour: {}", st.error()));
  }
  if (auto st = tx->Commit(); !st) return Fail(Errorf("rename tag: {}", st.error()));
  return target;
}

Result<std::int64_t> Store::DeleteTag(const Context& ctx, const std::string& tag) {
  if (tag.empty()) return Fail(ErrTagNameRequired);
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin delete tag tx: {}", conn.error()));
  auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return Fail(Errorf("begin delete tag tx: {}", tx.error()));

  auto used = tagUsed(ctx, **conn, tag);
  if (!used) return Fail(used.error());
  if (!*used) return Fail(ErrTagNotFound);

  for (const char* sql :
       {"UPDATE apps SET tag = '' WHERE tag = ?", "UPDATE websites SET tag = '' WHERE tag = ?",
        "DELETE FROM tag_colors WHERE tag = ?"}) {
    if (auto st = (*conn)->Exec(sql, tag); !st) return Fail(Errorf("delete tag: {}", st.error()));
  }
  if (auto st = (*conn)->Exec("DELETE FROM goals WHERE kind = 'tag' AND target_key = ?", tag);
      !st) {
    return Fail(Errorf("delete tag goals: {}", st.error()));
  }
  const std::int64_t goals = (*conn)->Changes();
  if (auto st = tx->Commit(); !st) return Fail(Errorf("delete tag: {}", st.error()));
  return goals;
}

}  // namespace q9::store
