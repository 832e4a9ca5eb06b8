// The build's version strings. The q9 executable carries the commit it was built from (when built
// from a git checkout) and its build time; other programs of the build read them empty.
#pragma once

#include <string>

namespace q9::version {

// "v1.3.2"; never empty in this build.
std::string Version();
// Version(), or "dev" when it is empty.
std::string VersionOrDev();
std::string Commit();
std::string BuildDate();

}  // namespace q9::version
