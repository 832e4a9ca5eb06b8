// Who owns a TCP socket on this computer, read from the kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6). The dashboard uses it to recognise a connection that another account opened,
// and the open command to make sure the listener it is about to hand the token to is its user's.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace q9::access {

// An address and port, IPv4 addresses held in their IPv4-mapped IPv6 form.
struct SocketAddr {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  bool operator==(const SocketAddr&) const = default;
};

struct SocketEntry {
  SocketAddr local;
  SocketAddr remote;
  int state = 0;  // the kernel's TCP state number (10 = listening, 6 = time-wait)
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// Parses the text of /proc/net/tcp or /proc/net/tcp6; malformed lines are skipped.
std::vector<SocketEntry> ParseProcNet(const std::string& text, bool v6);

// The owner of the live socket whose local end is `local` and remote end `remote`, searching both
// tables; nullopt when there is no such socket (or the tables cannot be read).
std::optional<uid_t> SocketOwner(const SocketAddr& local, const SocketAddr& remote,
                                 const std::string& proc_root = "/proc");

// The owners of the sockets listening on port on an address that takes connections to 127.0.0.1.
std::vector<uid_t> LoopbackListenerOwners(std::uint16_t port,
                                          const std::string& proc_root = "/proc");

// Converts a socket address (sockaddr_in or sockaddr_in6); false for any other family.
bool ToSocketAddr(const void* sockaddr, SocketAddr* out);
bool IsLoopback(const SocketAddr& addr);

}  // namespace q9::access
