/*
 * Locates and prepares the per-user data directory, builds the default Config on it, and parses
 * listen addresses. DefaultConfig calls DBPath, which calls DataDir, which can create directories
 * and change their mode; even reading the defaults touches the file system. IsLoopbackAddr relies
 * on SplitHostPort and, when that fails, takes the whole text as the host.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace q9::config {
namespace {

Result<std::string> HomeDir() {
  // A non-empty $HOME wins; otherwise the password entry of the real user id. An entry too large
  // for the buffer makes getpwuid_r fail and ends in the error below.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return Fail("$HOME is not defined");
}

// mkdir -p with the given mode for every directory it creates.
Status MakeDirs(const std::string& path, mode_t mode) {
  // Tries each prefix ending before a '/', then the whole path: "/a/b/q9" tries "/a", "/a/b",
  // "/a/b/q9". The empty prefix before a leading '/' is skipped. EEXIST is accepted, and mkdir
  // also reports it for an existing file, so the final stat rejects a path that is not a
  // directory. The mode applies only to directories made here.
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno(errno, fmt::format("mkdir {}", partial)));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, "mkdir " + path));
  return Ok();
}

}  // namespace

Result<std::string> DataDir() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else {
    auto home = HomeDir();
    if (!home) return Fail(home.error());
    base = *home + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string dir = base + "/q9";
  if (auto made = MakeDirs(dir, 0700); !made) return Fail(made.error());
  // A directory made earlier with wider permissions is narrowed on every call.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("chmod {}", dir)));
  }
  return dir;
}

Result<std::string> DBPath() {
  auto dir = DataDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/q9.db";
}

Result<Config> DefaultConfig() {
  auto path = DBPath();
  if (!path) return Fail(Errorf("data dir: {}", path.error()));
  Config cfg;
  cfg.DBPath = *path;
  // A non-empty HL_HTTP_ADDR replaces the built-in listen address.
  if (const char* addr = std::getenv("HL_HTTP_ADDR"); addr && *addr) cfg.HTTPAddr = addr;
  return cfg;
}

Result<HostPort> SplitHostPort(std::string_view addr) {
  // "[::1]:3737" gives host "::1" and port "3737". An unbracketed "::1" fails as too many colons,
  // and "host:" gives an empty port.
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return Fail(fmt::format("address {}: missing ']' in address", addr));
    }
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Fail(fmt::format("address {}: missing port in address", addr));
    }
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("address {}: missing port in address", addr));
  }
  if (addr.find(':') != colon) {
    return Fail(fmt::format("address {}: too many colons in address", addr));
  }
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

bool IsLoopbackAddr(std::string_view addr) {
  std::string host;
  if (auto split = SplitHostPort(addr)) {
    host = split->host;
  } else {
    host = std::string(addr);
  }
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string DirOf(const std::string& path) {
  // "/q9.db" gives "/", "a/b" gives "a".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace q9::config
