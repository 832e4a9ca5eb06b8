// Promotion of the applications a browser scan names, and the user's own browser switch.
#include <mutex>

#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {

// Callers test for this with Is through wrapping, as in "app \"Nobody\": not found".
const Error ErrNotFound = Error::Sentinel("not found");

Result<std::int64_t> Store::PromoteKnownBrowsers(const Context& ctx) {
  std::vector<std::string> names;
  {
    std::shared_lock lock(browser_mu_);
    // Names are copied under the shared lock, which is released before any query. No candidates
    // returns 0 without touching the database.
    if (browser_candidates_) names.assign(browser_candidates_->begin(), browser_candidates_->end());
  }
  if (names.empty()) return 0;
  // Candidates are stored lower-cased, so LOWER(name) matches any case. The is_browser = 0 filter
  // counts only newly promoted rows, so a repeat call returns 0.
  std::string sql = "UPDATE apps SET is_browser = 1 WHERE LOWER(name) IN (";
  for (std::size_t i = 0; i < names.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ") AND is_browser = 0";
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("promote known browsers: {}", conn.error()));
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) return Fail(Errorf("promote known browsers: {}", stmt.error()));
  for (std::size_t i = 0; i < names.size(); ++i) stmt->Bind(static_cast<int>(i + 1), names[i]);
  if (auto st = stmt->Run(); !st) return Fail(Errorf("promote known browsers: {}", st.error()));
  return (*conn)->Changes();
}

Status Store::SetIsBrowser(const Context& ctx, const std::string& name, bool is_browser) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("update is_browser: {}", conn.error()));
  if (auto st = (*conn)->Exec("UPDATE apps SET is_browser = ? WHERE name = ?", is_browser, name);
      !st) {
    return Fail(Errorf("update is_browser: {}", st.error()));
  }
  // With no is_browser filter, a matching row counts even when the value is unchanged, so 0 means
  // the name is unknown.
  if ((*conn)->Changes() == 0) return Fail(Errorf("app {}: {}", Quote(name), ErrNotFound));
  return Ok();
}

}  // namespace q9::store
