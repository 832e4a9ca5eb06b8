#include "config/version.h"

// Defined by the q9 executable's generated build information; absent (null) in every other program
// built from these sources, which then read the configured texts.
extern "C" {
[[gnu::weak]] extern const char q9_build_commit[];
[[gnu::weak]] extern const char q9_build_date[];
}

namespace q9::version {

std::string Version() { return Q9_VERSION; }
std::string VersionOrDev() {
  std::string v = Version();
  return v.empty() ? "dev" : v;
}
std::string Commit() { return q9_build_commit != nullptr ? q9_build_commit : Q9_COMMIT; }
std::string BuildDate() { return q9_build_date != nullptr ? q9_build_date : Q9_BUILD_DATE; }

}  // namespace q9::version
