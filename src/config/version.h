// The build's version strings. Commit and build date are empty in a development build.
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
