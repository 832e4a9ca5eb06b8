// Who owns a TCP socket on this computer, asked of the kernel's socket-diagnostics interface
// (NETLINK_SOCK_DIAG). The dashboard uses it to recognise a connection that another account opened,
// and the open command to make sure the listener it is about to hand the token to is its user's.
// A connection is looked up by its address pair, so the cost of one lookup does not grow with the
// number of sockets on the machine.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace q9::access {

// An address and port, IPv4 addresses held in their IPv4-mapped IPv6 form.
struct SocketAddr {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  bool operator==(const SocketAddr&) const = default;
};

// The owner of the live socket whose local end is `local` and remote end `remote`; nullopt when
// there is no such socket, when it no longer belongs to any process (closed by its program, or in
// time-wait), or when the kernel cannot be asked.
std::optional<uid_t> SocketOwner(const SocketAddr& local, const SocketAddr& remote);

// The owners of the sockets listening on port at an address that takes connections to 127.0.0.1
// or to ::1 (those addresses, or the wildcard of either family). nullopt when the kernel cannot be
// asked.
std::optional<std::vector<uid_t>> LoopbackListenerOwners(std::uint16_t port);

// Converts a socket address (sockaddr_in or sockaddr_in6); false for any other family.
bool ToSocketAddr(const void* sockaddr, SocketAddr* out);
bool IsLoopback(const SocketAddr& addr);

}  // namespace q9::access
