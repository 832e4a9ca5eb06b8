#include "access/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/files.h"
#include "core/strings.h"

namespace q9::access {
namespace {

Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1 << 20)) break;  // these files are tiny; never read a huge one whole
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadToken(const std::string& data_dir) {
  auto text = ReadSmallFile(data_dir + "/token");
  if (!text) return Fail(text.error());
  return TrimSpace(*text);
}

Status WritePort(const std::string& data_dir, int port) {
  // Written aside and renamed so a reader never sees half a number.
  return WriteFileAtomic(data_dir + "/port", std::to_string(port) + "\n");
}

Result<int> ReadPort(const std::string& data_dir) {
  auto text = ReadSmallFile(data_dir + "/port");
  if (!text) return Fail(text.error());
  std::string trimmed = TrimSpace(*text);
  int port = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), port);
  if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size()) {
    return Fail(fmt::format("parsing {}: invalid syntax", Quote(trimmed)));
  }
  return port;
}

void RemovePort(const std::string& data_dir) {
  IgnoreError(::unlink((data_dir + "/port").c_str()));
}

}  // namespace q9::access
