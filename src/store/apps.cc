// Applications as the dashboard edits them: category, tag, title and colour, and deletion of an
// application together with everything recorded for it.
#include <mutex>

#include "store/catalog.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {

Status Store::UpdateApp(const Context& ctx, const std::string& name,
                        std::optional<std::string> category, std::optional<std::string> tag,
                        std::optional<std::string> title, std::optional<std::string> color) {
  if (!category && !tag && !title && !color) return Ok();
  if (category && !validCategory(*category)) return Fail(ErrCategory);
  if (color && !ValidColor(*color)) return Fail(Errorf("{}: {}", ErrColor, Quote(*color)));

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin update tx: {}", conn.error()));
  // The canonical spelling is looked up before the transaction opens, so the write lock is held
  // only for the update itself.
  if (tag) {
    auto canonical = canonicalTag(ctx, **conn, *tag);
    if (!canonical) return Fail(canonical.error());
    tag = std::move(*canonical);
  }
  if (title && title->empty()) title = autoTitle(name);

  std::string sql = "UPDATE apps SET ";
  std::vector<std::string> values;
  auto set = [&](const char* column, const std::optional<std::string>& value) {
    if (!value) return;
    if (!values.empty()) sql += ", ";
    sql += column;
    sql += " = ?";
    values.push_back(*value);
  };
  set("category", category);
  set("tag", tag);
  set("title", title);
  set("color", color);
  sql += " WHERE name = ?";

  auto tx = Tx::Begin(**conn);
  if (!tx) return Fail(Errorf("begin update tx: {}", tx.error()));
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) return Fail(Errorf("update app: {}", stmt.error()));
  int index = 0;
  for (const std::string& value : values) stmt->Bind(++index, value);
  stmt->Bind(++index, name);
  if (auto st = stmt->Run(); !st) return Fail(Errorf("update app: {}", st.error()));
  if ((*conn)->Changes() == 0) return Fail(Errorf("app {}: {}", Quote(name), ErrNotFound));
  if (auto st = tx->Commit(); !st) return Fail(Errorf("update app: {}", st.error()));
  return Ok();
}

Result<std::int64_t> Store::DeleteApp(const Context& ctx, const std::string& name) {
  // Held to the end: while the rows go, no sample can look the name up or register it again, so
  // nothing recorded in the meantime points at the id being deleted.
  std::unique_lock registry(app_mu_);

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin delete app tx: {}", conn.error()));
  auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return Fail(Errorf("begin delete app tx: {}", tx.error()));

  std::int64_t id = 0;
  {
    auto stmt = (*conn)->Query("SELECT id FROM apps WHERE name = ?", name);
    if (!stmt) return Fail(Errorf("find app {}: {}", Quote(name), stmt.error()));
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("find app {}: {}", Quote(name), row.error()));
    if (!*row) return Fail(Errorf("app {}: {}", Quote(name), ErrNotFound));
    id = stmt->Int64(0);
  }
  // Children first, so the references to the application never dangle. The application's share
  // of a website rule's time goes with it; the rule and other browsers' shares stay.
  static constexpr const char* kDeletes[] = {
      "DELETE FROM samples WHERE app_id = ?",
      "DELETE FROM hourly WHERE app_id = ?",
      "DELETE FROM website_samples WHERE app_id = ?",
      "DELETE FROM website_hourly WHERE app_id = ?",
      "DELETE FROM apps WHERE id = ?",
  };
  for (const char* sql : kDeletes) {
    if (auto st = (*conn)->Exec(sql, id); !st) {
      return Fail(Errorf("delete app ({}): {}", sql, st.error()));
    }
  }
  if (auto st = (*conn)->Exec("DELETE FROM goals WHERE kind = 'app' AND target_key = ?", name);
      !st) {
    return Fail(Errorf("delete app goals: {}", st.error()));
  }
  const std::int64_t goals = (*conn)->Changes();
  if (auto st = tx->Commit(); !st) return Fail(Errorf("delete app: {}", st.error()));
  app_ids_.erase(name);
  return goals;
}

}  // namespace q9::store
