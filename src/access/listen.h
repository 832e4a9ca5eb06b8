// Listening for the dashboard: a TCP socket on the configured address, or on the first free port
// of the tracker's own range when the default address is taken.
#pragma once

#include <string>

#include "core/error.h"

namespace q9::access {

// The port range a tracker may fall back to; the sign-in page's script searches the same range.
inline constexpr int kPortFirst = 3737;
inline constexpr int kPortLast = 3739;

// A listening socket; closed when this goes away unless released to a server.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Gives up ownership of the socket.
  int Release();
  void Close();
  // The bound address ("127.0.0.1:3738") and port.
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  std::string addr_;
  int port_ = 0;
};

// Without fallback, listens on addr. With fallback, tries the host of addr on ports 3737, 3738 and
// 3739 in turn and keeps the first that binds; when none does: "no free port in 3737-3739: %w"
// with the first attempt's error.
Result<Listener> Listen(const std::string& addr, bool fallback);

}  // namespace q9::access
