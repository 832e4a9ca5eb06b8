#include "config/version.h"

namespace q9::version {

std::string Version() { return Q9_VERSION; }
std::string VersionOrDev() {
  std::string v = Version();
  return v.empty() ? "dev" : v;
}
std::string Commit() { return Q9_COMMIT; }
std::string BuildDate() { return Q9_BUILD_DATE; }

}  // namespace q9::version
