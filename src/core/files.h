// Writing a small file so that a reader sees the old content or the new, never half of it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace q9 {

// Writes content to path + ".tmp" (created with mode, owner-only by default) and renames it over
// path. On failure the temporary file is removed and path is unchanged; the error names the file
// ("open …" for the temporary one, "write …" for path).
Status WriteFileAtomic(const std::string& path, std::string_view content, int mode = 0600);

}  // namespace q9
