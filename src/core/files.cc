/*
 * Writes small files so that readers see either the old or the new content, by writing a temporary
 * file and renaming it over the target. Reads small regular files without blocking on odd file
 * types or reading past a size limit. Both report failures with the errno kept and the path named
 * in the context.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace q9 {

Status WriteFileAtomic(const std::string& path, std::string_view content, int mode) {
  // The temporary file sits beside the target, so the rename stays on one filesystem.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + tmp));
  bool ok = true;
  int err = 0;
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      // A write that returns zero bytes is recorded as EIO so the loop cannot spin.
      err = n < 0 ? errno : EIO;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // A close failure counts only when the writes succeeded, so the first error is the one reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // When the writes succeeded, the failure came from rename and errno is its error.
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(err, "write " + path));
  }
  return Ok();
}

Result<SmallFile> ReadRegularFile(const std::string& path, size_t max_bytes) {
  const std::string context = "read " + path;
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(Error::FromErrno(errno, context));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, context));
  if (!S_ISREG(st.st_mode)) return Fail(Error::FromErrno(EINVAL, context + ": not a regular file"));
  // Too-large files are refused before any read: with max_bytes 1024, a 2000-byte file gives EFBIG
  // at once.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return Fail(Error::FromErrno(EFBIG, context));
  }
  SmallFile out;
  out.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // One byte more than allowed, so a file that grew since fstat is seen to be too large.
  out.bytes.resize(std::min(static_cast<size_t>(st.st_size), max_bytes) + 1);
  size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, context));
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == out.bytes.size() && got <= max_bytes) {
      // A full buffer still within the limit grows by doubling, capped at max_bytes + 1; a file
      // reported as empty starts with 1 byte and grows to 2, 4 and so on as data keeps arriving.
      out.bytes.resize(std::min(max_bytes + 1, got * 2));
    }
  }
  // Reading past max_bytes means the file grew beyond the limit after fstat.
  if (got > max_bytes) return Fail(Error::FromErrno(EFBIG, context));
  out.bytes.resize(got);
  return out;
}

}  // namespace q9
