#include "access/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "config/config.h"

namespace q9::access {

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), addr_(std::move(other.addr_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

int Listener::Release() { return std::exchange(fd_, -1); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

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

Result<Listener> ListenOne(const std::string& addr) {
  auto hp = config::SplitHostPort(addr);
  if (!hp) return Fail(Errorf("listen tcp {}: {}", addr, hp.error()));
  // The resolver would take a port above 65535 modulo 65536 and listen somewhere nobody asked for.
  if (!hp->port.empty()) {
    if (hp->port.find_first_not_of("0123456789") != std::string::npos) {
      return Fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", hp->port));
    }
    if (hp->port.size() > 5 || std::stoi(hp->port) > 65535) {
      return Fail(fmt::format("listen tcp: address {}: invalid port", hp->port));
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(),
                         hp->port.empty() ? "0" : hp->port.c_str(), &hints, &found);
  if (rc != 0)
    return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, hp->host, gai_strerror(rc)));
  // An empty host means every interface: prefer the IPv6 wildcard, which also takes IPv4. A name
  // such as "localhost" may resolve to ::1 first, but clients (q9 open among them) come to
  // 127.0.0.1: prefer its IPv4 address.
  addrinfo* pick = found;
  const int preferred = hp->host.empty() ? AF_INET6 : AF_INET;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == preferred) {
      pick = ai;
      break;
    }
  }
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    int err = errno;
    ::freeaddrinfo(found);
    return Fail(Error::FromErrno(err, fmt::format("listen tcp {}: socket", addr)));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && hp->host.empty()) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    ::freeaddrinfo(found);
    return Fail(Error::FromErrno(err, fmt::format("listen tcp {}: bind", addr)));
  }
  ::freeaddrinfo(found);
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, fmt::format("listen tcp {}: listen", addr)));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  int port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return Listener(fd, FormatAddr(bound), port);
}

}  // namespace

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
