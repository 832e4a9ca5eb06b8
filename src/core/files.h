// Small files: written so that a reader sees the old content or the new, never half of it, and
// read so that whatever stands at the name costs little (see ReadRegularFile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace q9 {

// Writes content to path + ".tmp" (created with mode, owner-only by default) and renames it over
// path. On failure the temporary file is removed and path is unchanged; the error names the file
// ("open …" for the temporary one, "write …" for path).
Status WriteFileAtomic(const std::string& path, std::string_view content, int mode = 0600);

// Reading small files whose names anyone with access to a folder can point elsewhere: a desktop
// entry, an icon, a file of the data directory. Whatever stands at the name, the read ends soon
// and costs little: the file is opened non-blocking (a FIFO put there answers at once instead of
// hanging the caller, and so the request or the shutdown waiting on it), anything but a regular
// file is refused (a link to /dev/zero never ends), and no more than a fixed size is read.
struct SmallFile {
  std::string bytes;
  std::int64_t mtime = 0;  // Unix seconds of the last change
};

// The whole regular file at path, when it holds at most max_bytes. Errors keep their errno
// (ENOENT for a missing file, EINVAL for one that is not a regular file, EFBIG for one too large),
// with "read <path>" as their context.
Result<SmallFile> ReadRegularFile(const std::string& path, size_t max_bytes);

}  // namespace q9
