/*
 * A client for sway's IPC that finds sway's focused window and its process. Request opens a new
 * non-blocking connection and sends an i3-ipc header with an empty payload and the message type.
 * It then reads back the reply header and body, with all the transfers sharing one deadline.
 * SwayFocused asks for the tree, and SwayFocusedInTree parses the JSON and walks it depth-first to
 * the focused container for its pid and app_id. SwaySocketPath takes the socket from SWAYSOCK or
 * finds one in the runtime directory that accepts a connection.
 */
#include "platform/linux/wayland_sway.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace q9::platform::linux {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr char kMagic[] = "i3-ipc";
constexpr std::size_t kMagicLen = 6;
constexpr std::uint32_t kGetTree = 4;
constexpr auto kTimeout = 1000ms;
// sway's tree is a few kilobytes per window; anything this large is not an answer of sway's.
constexpr std::uint32_t kMaxReply = 16u << 20;

// Owns one descriptor and closes it on destruction, so every return in Request releases the
// socket; a negative value holds nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<int> Connect(const std::string& path) {
  sockaddr_un addr{};
  // The path needs room for its terminating NUL, so with the 108-byte sun_path on Linux the
  // longest accepted path is 107 characters.
  if (path.size() >= sizeof addr.sun_path) return Fail("sway IPC: socket path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "sway IPC: socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "sway IPC: connect " + Quote(path)));
  }
  return fd;
}

// Moves `len` bytes through the socket within the deadline, one direction.
Status Transfer(int fd, char* buf, std::size_t len, bool out,
                std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL turns a peer that went away into an EPIPE error instead of a SIGPIPE that would
    // end the process.
    ssize_t n = out ? ::send(fd, buf + done, len - done, MSG_NOSIGNAL)
                    : ::recv(fd, buf + done, len - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // recv returns 0 when the peer has closed; send cannot return 0 here because the loop runs
    // only while bytes remain.
    if (n == 0) return Fail("sway IPC: connection closed");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(Error::FromErrno(errno, "sway IPC"));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return Fail("sway IPC: no answer in time");
    pollfd p{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return Ok();
}

Result<std::string> Request(const std::string& path, std::uint32_t type) {
  auto fd = Connect(path);
  if (!fd) return Fail(fd.error());
  Fd sock(*fd);
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  // 14 bytes: the magic, then the payload length and the message type as 32-bit values in host
  // byte order.
  char header[kMagicLen + 8];
  std::memcpy(header, kMagic, kMagicLen);
  const std::uint32_t zero = 0;
  std::memcpy(header + kMagicLen, &zero, 4);
  std::memcpy(header + kMagicLen + 4, &type, 4);
  if (auto st = Transfer(sock.get(), header, sizeof header, true, deadline); !st) {
    return Fail(st.error());
  }
  // The header buffer is reused for the reply's header.
  if (auto st = Transfer(sock.get(), header, sizeof header, false, deadline); !st) {
    return Fail(st.error());
  }
  std::uint32_t len = 0, got_type = 0;
  std::memcpy(&len, header + kMagicLen, 4);
  std::memcpy(&got_type, header + kMagicLen + 4, 4);
  // A wrong magic, a reply to another type or a length over kMaxReply rejects the reply before any
  // body buffer is sized.
  if (std::memcmp(header, kMagic, kMagicLen) != 0 || got_type != type || len > kMaxReply) {
    return Fail("sway IPC: not an answer to the request");
  }
  std::string body(len, '\0');
  if (auto st = Transfer(sock.get(), body.data(), len, false, deadline); !st) {
    return Fail(st.error());
  }
  return body;
}

// Depth-first through "nodes" and "floating_nodes" for the focused window.
const json::object* FindFocused(const json::value& v, int depth) {
  // The depth cap bounds the recursion on deeply nested input. A focused workspace or output does
  // not count, so the search goes on into its children.
  if (depth > 64 || !v.is_object()) return nullptr;
  const json::object& o = v.get_object();
  if (const auto* f = o.if_contains("focused"); f && f->is_bool() && f->get_bool()) {
    const auto* type = o.if_contains("type");
    if (type && type->is_string() &&
        (type->get_string() == "con" || type->get_string() == "floating_con")) {
      return &o;
    }
  }
  for (const char* key : {"nodes", "floating_nodes"}) {
    const auto* children = o.if_contains(key);
    if (!children || !children->is_array()) continue;
    for (const json::value& child : children->get_array()) {
      if (const json::object* found = FindFocused(child, depth + 1)) return found;
    }
  }
  return nullptr;
}

bool IsLiveSocket(const std::string& path) {
  auto fd = Connect(path);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

}  // namespace

std::string SwaySocketPath() {
  // An empty SWAYSOCK counts as unset.
  if (const char* env = std::getenv("SWAYSOCK"); env && *env) return env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return "";
  // The uid in the prefix skips other users' sockets, and a socket left behind by a sway that has
  // ended fails to connect and is passed over.
  const std::string prefix = "sway-ipc." + std::to_string(::getuid()) + ".";
  std::string found;
  if (DIR* dir = ::opendir(runtime)) {
    while (dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (!name.starts_with(prefix) || !name.ends_with(".sock")) continue;
      const std::string path = std::string(runtime) + "/" + name;
      if (IsLiveSocket(path)) {
        found = path;
        break;
      }
    }
    ::closedir(dir);
  }
  return found;
}

Result<SwayWindow> SwayFocusedInTree(const std::string& text) {
  boost::system::error_code ec;
  json::value tree = json::parse(text, ec);
  if (ec) return Fail("sway IPC: the tree is not JSON: " + ec.message());
  const json::object* node = FindFocused(tree, 0);
  if (!node) return Fail("sway IPC: no focused window");
  SwayWindow out;
  // A missing or non-integer pid leaves 0.
  if (const auto* pid = node->if_contains("pid"); pid && pid->is_int64()) {
    out.pid = static_cast<pid_t>(pid->get_int64());
  }
  // When app_id is absent or not a string, the X11 class from window_properties is used, if
  // present.
  if (const auto* app = node->if_contains("app_id"); app && app->is_string()) {
    out.app_id = app->get_string();
  } else if (const auto* props = node->if_contains("window_properties");
             props && props->is_object()) {
    if (const auto* cls = props->get_object().if_contains("class"); cls && cls->is_string()) {
      out.app_id = cls->get_string();
    }
  }
  return out;
}

Result<SwayWindow> SwayFocused(const std::string& socket_path) {
  auto tree = Request(socket_path, kGetTree);
  if (!tree) return Fail(tree.error());
  return SwayFocusedInTree(*tree);
}

}  // namespace q9::platform::linux
