// The names a browser scan found, consulted when an application is first registered, and the
// marking of an application as a browser once a web address has been read from it.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/strings.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {
namespace {}  // namespace

void Store::SetBrowserCandidates(const std::vector<std::string>& names) {
  std::set<std::string> set;
  for (const std::string& name : names) {
    if (!name.empty()) set.insert(LowerASCII(name));
  }
  std::unique_lock lock(browser_mu_);
  browser_candidates_ = std::move(set);
}

bool Store::IsBrowserCandidate(const std::string& name) const {
  if (name.empty()) return false;
  std::shared_lock lock(browser_mu_);
  return browser_candidates_ && browser_candidates_->contains(LowerASCII(name));
}

Result<bool> Store::MarkBrowser(const Context& ctx, const std::string& name) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("mark browser: {}", conn.error()));
  if (auto st =
          (*conn)->Exec("UPDATE apps SET is_browser = 1 WHERE name = ? AND is_browser = 0", name);
      !st) {
    return Fail(Errorf("mark browser: {}", st.error()));
  }
  return (*conn)->Changes() > 0;
}

}  // namespace q9::store
