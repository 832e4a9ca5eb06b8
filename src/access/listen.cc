/*
 * Opens the TCP listening sockets for the dashboard. ListenOne checks the port text, resolves the
 * host, and picks one address: the IPv6 wildcard for an empty host, otherwise the IPv4 address
 * when there is one. It binds that address and, for IPv4 loopback, the IPv4 wildcard or IPv6
 * loopback, also binds the same port on the other family's loopback, so a Listener holds one or
 * two descriptors. With a port left to the system it retries when that second port is taken.
 * Listen with fallback walks kPortFirst to kPortLast and returns the first port that binds.
 */
#include "access/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "config/config.h"

namespace q9::access {

// The source is left with no descriptors, so its destructor closes nothing that this object now
// owns.
Listener::Listener(Listener&& other) noexcept
    : fds_(std::exchange(other.fds_, {})), addr_(std::move(other.addr_)), port_(other.port_) {}

// The self-move guard matters because Close runs first and would otherwise drop the descriptors
// about to be taken over.
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fds_ = std::exchange(other.fds_, {});
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

// Ownership passes to the caller; Close and the destructor then have nothing left to close.
std::vector<int> Listener::Release() { return std::exchange(fds_, {}); }

void Listener::Close() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

namespace {

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Any family other than AF_INET is read as IPv6, so only the two families this file binds should
// reach here.
std::string FormatAddr(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  return JoinHostPort(text, std::to_string(port));
}

// Reading the bound address back turns a requested port 0 into the port the kernel actually chose.
int PortOf(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

// One listening socket on a resolved address; dual_stack lets an IPv6 wildcard take IPv4 too.
Result<int> BindListen(const sockaddr* sa, socklen_t len, bool dual_stack,
                       const std::string& addr) {
  // Every failure path below closes fd before returning, and saves errno first because close may
  // overwrite it.
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("listen tcp {}: socket", addr)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPV6_V6ONLY is set either way, so the result does not depend on the system default: only the
  // wildcard of an empty host also accepts IPv4.
  if (sa->sa_family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, fmt::format("listen tcp {}: bind", addr)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, fmt::format("listen tcp {}: listen", addr)));
  }
  return fd;
}

// The other family's loopback address for a host the links reach as "localhost": ::1 beside
// 127.0.0.1 (or the IPv4 wildcard), 127.0.0.1 beside ::1. Empty when there is none to add.
std::string CompanionHost(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const uint32_t a = ntohl(in->sin_addr.s_addr);
    if (a == INADDR_LOOPBACK || a == INADDR_ANY) return "::1";
    return "";
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return "127.0.0.1";
  return "";
}

// Listens on the companion address at port; kNoCompanion when this machine has no such address.
constexpr int kNoCompanion = -2;
// The companion is bound IPv6-only, so it never overlaps the primary IPv4 socket on the same port.
Result<int> ListenCompanion(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  if (host == "::1") {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
  }
  const std::string addr = JoinHostPort(host, std::to_string(port));
  auto fd = BindListen(reinterpret_cast<sockaddr*>(&ss), len, false, addr);
  if (!fd) {
    const int err = fd.error().sys_errno();
    // These two errors mean this machine lacks that loopback address or family, so the primary
    // socket is used alone; any other error, such as the port being in use, is returned to the
    // caller.
    if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) return kNoCompanion;
    return Fail(fd.error());
  }
  return *fd;
}

// Accepts "host:port", where either part may be empty; an empty port means one chosen by the
// system.
Result<Listener> ListenOne(const std::string& addr) {
  auto hp = config::SplitHostPort(addr);
  if (!hp) return Fail(Errorf("listen tcp {}: {}", addr, hp.error()));
  // The resolver would take a port above 65535 modulo 65536 and listen somewhere nobody asked for.
  if (!hp->port.empty()) {
    // A service name such as "http" is refused here rather than being looked up.
    if (hp->port.find_first_not_of("0123456789") != std::string::npos) {
      return Fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", hp->port));
    }
    // The length check comes before stoi, so a long run of digits is refused without the
    // conversion overflowing; "99999" and "65536" both fail the range check.
    if (hp->port.size() > 5 || std::stoi(hp->port) > 65535) {
      return Fail(fmt::format("listen tcp: address {}: invalid port", hp->port));
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A null host with AI_PASSIVE yields wildcard addresses; an empty port is passed as "0".
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(),
                         hp->port.empty() ? "0" : hp->port.c_str(), &hints, &found);
  if (rc != 0)
    return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, hp->host, gai_strerror(rc)));
  // An empty host means every interface: prefer the IPv6 wildcard, which also takes IPv4. A name
  // such as "localhost" may resolve to ::1 first, but clients (q9 open among them) come to
  // 127.0.0.1: prefer its IPv4 address.
  addrinfo* pick = found;
  // When no result has the preferred family, pick stays at the first result.
  const int preferred = hp->host.empty() ? AF_INET6 : AF_INET;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == preferred) {
      pick = ai;
      break;
    }
  }
  // The address is copied out before freeaddrinfo, because want_sa is used in every attempt of the
  // loop below.
  sockaddr_storage want{};
  std::memcpy(&want, pick->ai_addr, pick->ai_addrlen);
  const socklen_t want_len = pick->ai_addrlen;
  ::freeaddrinfo(found);
  const auto* want_sa = reinterpret_cast<const sockaddr*>(&want);
  const std::string companion = CompanionHost(want_sa);
  const bool any_port = hp->port.empty() || std::stoi(hp->port) == 0;

  // With a port of the system's choosing, the companion may find it taken: try a few times.
  for (int attempt = 0;; ++attempt) {
    auto fd = BindListen(want_sa, want_len, hp->host.empty(), addr);
    if (!fd) return Fail(fd.error());
    const int port = PortOf(*fd);
    std::vector<int> fds{*fd};
    if (!companion.empty()) {
      auto other = ListenCompanion(companion, port);
      if (!other) {
        ::close(*fd);
        if (any_port && attempt < 8) continue;
        return Fail(other.error());
      }
      // With kNoCompanion the Listener holds only the primary descriptor.
      if (*other != kNoCompanion) fds.push_back(*other);
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return Listener(std::move(fds), FormatAddr(bound), port);
  }
}

}  // namespace

// With fallback any port in addr is ignored: only its host is kept, or the whole text when it does
// not split. The error of the first port tried is kept for the final message.
Result<Listener> Listen(const std::string& addr, bool fallback) {
  if (!fallback) return ListenOne(addr);
  auto hp = config::SplitHostPort(addr);
  std::string host = hp ? hp->host : addr;
  std::optional<Error> first;
  for (int port = kPortFirst; port <= kPortLast; ++port) {
    auto l = ListenOne(JoinHostPort(host, std::to_string(port)));
    if (l) return l;
    if (!first) first = l.error();
  }
  return Fail(Errorf("no free port in {}-{}: {}", kPortFirst, kPortLast, *first));
}

}  // namespace q9::access
