/*
 * Keeps a single running instance with a non-blocking exclusive flock on a file that also records
 * the holder's pid. Acquire opens or creates the file, narrows its mode and tries the lock. On
 * contention it reads the holder's pid to build a message wrapping ErrAnotherInstance, so callers
 * can recognise the case with Is(). On success it truncates the file and writes its own pid.
 * Running reuses Acquire as a probe and releases at once. A Lock owns the descriptor; Release runs
 * at most once, and the destructor calls it.
 */
#include "config/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/strings.h"

namespace q9::config {
namespace {

// The pid written by the holder, or empty when the file holds no number.
std::string ReadHolder(int fd) {
  // Only the first 32 bytes are read; the trimmed text is returned unchanged rather than the
  // parsed number, so "4242\n" yields "4242".
  char buf[32];
  if (::lseek(fd, 0, SEEK_SET) < 0) return "";
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return "";
  std::string text = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  long long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // from_chars must consume the whole trimmed text, so "not-a-pid" fails with an error code and
  // "42x" fails the end check; both give an empty result.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return "";
  return text;
}

}  // namespace

const Error& ErrAnotherInstance() {
  static const Error err = Error::Sentinel("another Q9 instance is already running");
  return err;
}

Lock::~Lock() { IgnoreError(Release()); }

Status Lock::Release() {
  if (fd_ < 0) return Ok();
  // fd_ is cleared before close, so a second Release or the destructor returns Ok even when this
  // close failed.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close lock file"));
  return Ok();
}

Result<std::unique_ptr<Lock>> Acquire(const std::string& path) {
  // Owner-only like every file of the data directory; a lock file made wider by an earlier
  // version is narrowed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Errorf("open lock file {}: {}", Quote(path), Error::FromErrno(errno)));
  }
  ::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved at once because ReadHolder and close may overwrite it.
    int err = errno;
    std::string holder = ReadHolder(fd);
    ::close(fd);
    // Only EWOULDBLOCK means another holder; any other flock failure gets an error that does not
    // wrap ErrAnotherInstance.
    if (err != EWOULDBLOCK) return Fail(Errorf("flock {}: {}", Quote(path), Error::FromErrno(err)));
    if (!holder.empty()) {
      // ErrAnotherInstance is the first Error argument, so Errorf makes it the cause and Is()
      // still matches the formatted message.
      return Fail(
          Errorf("{} (holder PID {}, lock file {})", ErrAnotherInstance(), holder, Quote(path)));
    }
    return Fail(Errorf("{} (lock file {})", ErrAnotherInstance(), Quote(path)));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first removes any longer stale text, and the chain stops at the first failing step
  // so errno still belongs to it.
  bool ok = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 &&
            ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size()) &&
            ::fsync(fd) == 0;
  if (!ok) {
    int err = errno;
    ::close(fd);
    return Fail(Errorf("write pid to {}: {}", Quote(path), Error::FromErrno(err)));
  }
  // The Lock constructor is private; Acquire is its friend and hands over ownership of the open
  // descriptor.
  return std::unique_ptr<Lock>(new Lock(fd, path));
}

// Free gives {false, true}, contention gives {true, true}, and any other failure gives {false,
// false}; a successful probe also rewrites the file with the probing process's pid before
// releasing.
Probe Running(const std::string& path) {
  auto lock = Acquire(path);
  if (lock) {
    IgnoreError((*lock)->Release());
    return {false, true};
  }
  if (Is(lock.error(), ErrAnotherInstance())) return {true, true};
  return {false, false};
}

}  // namespace q9::config
