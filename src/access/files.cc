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

// These files are tiny; whatever stands at their names is read no further than this.
constexpr size_t kMaxFileBytes = 1 << 20;

Result<std::string> ReadSmallFile(const std::string& path) {
  auto file = ReadRegularFile(path, kMaxFileBytes);
  if (!file) return Fail(file.error());
  return std::move(file->bytes);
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
