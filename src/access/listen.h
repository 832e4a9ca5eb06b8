// Listening for the dashboard: a TCP socket on the configured address, or on the first free port
// of the tracker's own range when the default address is taken. Links to the dashboard say
// "localhost", which a browser may reach on 127.0.0.1 or on ::1: a loopback address is listened on
// in both families at the same port, so no other program can answer on the other one.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace q9::access {

// The port range a tracker may fall back to.
inline constexpr int kPortFirst = 3737;
inline constexpr int kPortLast = 3739;

// The listening sockets of one port (one per address family); closed when this goes away unless
// released to a server.
class Listener {
 public:
  Listener() = default;
  Listener(std::vector<int> fds, std::string addr, int port)
      : fds_(std::move(fds)), addr_(std::move(addr)), port_(port) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  bool valid() const { return !fds_.empty(); }
  // The sockets, the configured address's first.
  const std::vector<int>& fds() const { return fds_; }
  // Gives up ownership of the sockets.
  std::vector<int> Release();
  void Close();
  // The bound address of the first socket ("127.0.0.1:3738") and the port.
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }

 private:
  std::vector<int> fds_;
  std::string addr_;
  int port_ = 0;
};

// Without fallback, listens on addr. With fallback, tries the host of addr on ports 3737, 3738 and
// 3739 in turn and keeps the first that binds; when none does: "no free port in 3737-3739: %w"
// with the first attempt's error. For 127.0.0.1, localhost or 0.0.0.0 the port is also taken on
// ::1 (and for ::1 also on 127.0.0.1); a port held there by anyone else counts as taken. A machine
// without IPv6 loopback gets the IPv4 side only.
Result<Listener> Listen(const std::string& addr, bool fallback);

}  // namespace q9::access
