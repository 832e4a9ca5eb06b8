/*
 * Looks up socket owners by asking the kernel over a netlink socket-diagnostics socket. Ask opens
 * a fresh netlink socket for each request, sends one inet_diag_req_v2, and feeds each answered
 * inet_diag_msg to a callback. SocketOwner makes an exact lookup of one connection, while
 * LoopbackListenerOwners dumps the listeners of each family in turn. PutAddr and GetAddr translate
 * between the kernel's address fields and SocketAddr, so results compare with ==, and no state
 * outlives a call.
 */
#include "access/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace q9::access {
namespace {

// These kernel state numbers are used both to compare idiag_state and as a bit position in the
// idiag_states mask.
constexpr std::uint8_t kStateTimeWait = TCP_TIME_WAIT;
constexpr std::uint8_t kStateListen = TCP_LISTEN;

bool IsMappedV4(const SocketAddr& a) {
  for (int i = 0; i < 10; ++i) {
    if (a.ip[i] != 0) return false;
  }
  return a.ip[10] == 0xff && a.ip[11] == 0xff;
}

bool IsUnspecified(const SocketAddr& a) {
  const size_t from = IsMappedV4(a) ? 12 : 0;
  for (size_t i = from; i < 16; ++i) {
    if (a.ip[i] != 0) return false;
  }
  return true;
}

SocketAddr Loopback4(std::uint16_t port) {
  SocketAddr a;
  a.ip[10] = a.ip[11] = 0xff;
  a.ip[12] = 127;
  a.ip[15] = 1;
  a.port = port;
  return a;
}

SocketAddr Loopback6(std::uint16_t port) {
  SocketAddr a;
  a.ip[15] = 1;
  a.port = port;
  return a;
}

// Fills a request's endpoint: the kernel wants IPv4 addresses in the first word of the field.
void PutAddr(const SocketAddr& a, bool v4, __be32 out[4]) {
  std::memset(out, 0, 16);
  if (v4) {
    std::memcpy(out, a.ip.data() + 12, 4);
  } else {
    std::memcpy(out, a.ip.data(), 16);
  }
}

// The reverse of PutAddr: the first word of an IPv4 answer becomes the mapped form, and the port
// is turned to host order.
SocketAddr GetAddr(const __be32 in[4], __be16 port, bool v4) {
  SocketAddr a;
  if (v4) {
    a.ip[10] = a.ip[11] = 0xff;
    std::memcpy(a.ip.data() + 12, in, 4);
  } else {
    std::memcpy(a.ip.data(), in, 16);
  }
  a.port = ntohs(port);
  return a;
}

// Sends one request and hands every answered socket to each. False when the kernel could not be
// asked or answered with an error; "no such socket" is not an error.
bool Ask(const inet_diag_req_v2& r, bool dump, const std::function<void(const inet_diag_msg&)>& each) {
  // A new socket is opened for each request and closed on every path out, so requests share
  // nothing.
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // With NLM_F_DUMP the kernel lists every socket the family, protocol and state mask select;
  // without it, the kernel looks up the one socket named in r.id.
  req.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  req.nlh.nlmsg_seq = 1;
  req.r = r;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  // A failed or short send means no answer will come, so it counts as failure.
  if (sent != static_cast<ssize_t>(sizeof req)) {
    ::close(fd);
    return false;
  }
  // A dump may span several datagrams, so the loop reads until an end marker or an error message
  // arrives. The alignment lets the NLMSG macros read headers in place.
  alignas(nlmsghdr) char buf[32 * 1024];
  bool ok = true;
  bool done = false;
  while (!done) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // If the stream ends or a receive fails before the answer is complete, the whole request
    // fails, even if some sockets were already handed to each.
    if (n <= 0) {
      ok = false;
      break;
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          ok = false;
        } else if (err->error != 0 && err->error != -ENOENT) {
          ok = false;
        }
        done = true;
        break;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
        // An exact lookup answers with one message and no end marker.
        if (!dump) done = true;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<uid_t> SocketOwner(const SocketAddr& local, const SocketAddr& remote) {
  // A socket of either family may have an IPv4 end; the kernel looks IPv4 pairs up as IPv4.
  const bool v4 = IsMappedV4(local) && IsMappedV4(remote);
  inet_diag_req_v2 r{};
  r.sdiag_family = v4 ? AF_INET : AF_INET6;
  r.sdiag_protocol = IPPROTO_TCP;
  // All states are allowed so the connection is found whatever state it is in; time-wait entries
  // are weeded out in the callback.
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(local.port);
  r.id.idiag_dport = htons(remote.port);
  PutAddr(local, v4, r.id.idiag_src);
  PutAddr(remote, v4, r.id.idiag_dst);
  // With no cookie, the kernel matches on the address pair alone.
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<uid_t> owner;
  bool asked = Ask(r, false, [&](const inet_diag_msg& m) {
    // A socket no program holds any more (closed, or in time-wait) has no owner to speak of.
    if (m.idiag_state == kStateTimeWait || m.idiag_inode == 0) return;
    // The answer's ends are compared again with the ones asked for, so only an exact match sets
    // owner.
    if (GetAddr(m.id.idiag_src, m.id.idiag_sport, v4) != local) return;
    if (GetAddr(m.id.idiag_dst, m.id.idiag_dport, v4) != remote) return;
    owner = m.idiag_uid;
  });
  // A kernel failure gives nullopt just as a missing socket does, so callers cannot tell the two
  // apart.
  if (!asked) return std::nullopt;
  return owner;
}

std::optional<std::vector<uid_t>> LoopbackListenerOwners(std::uint16_t port) {
  std::vector<uid_t> out;
  // IPv4 is asked first, then IPv6, and a failure of either request throws away what the other
  // found.
  for (bool v4 : {true, false}) {
    inet_diag_req_v2 r{};
    r.sdiag_family = v4 ? AF_INET : AF_INET6;
    r.sdiag_protocol = IPPROTO_TCP;
    // Only listening sockets: the kernel walks its (short) table of listeners, not every
    // connection of the machine.
    r.idiag_states = 1u << kStateListen;
    bool asked = Ask(r, true, [&](const inet_diag_msg& m) {
      SocketAddr a = GetAddr(m.id.idiag_src, m.id.idiag_sport, v4);
      if (m.idiag_state != kStateListen || a.port != port) return;
      if (a == Loopback4(port) || a == Loopback6(port) || IsUnspecified(a)) {
        out.push_back(m.idiag_uid);
      }
    });
    if (!asked) return std::nullopt;
  }
  return out;
}

// The sin_addr and sin6_addr bytes are copied in network order and only the port is turned to host
// order; an unknown family leaves a zeroed address and returns false.
bool ToSocketAddr(const void* sockaddr_ptr, SocketAddr* out) {
  const auto* sa = static_cast<const sockaddr*>(sockaddr_ptr);
  *out = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(sockaddr_ptr);
    out->ip[10] = out->ip[11] = 0xff;
    std::memcpy(out->ip.data() + 12, &in->sin_addr, 4);
    out->port = ntohs(in->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr_ptr);
    std::memcpy(out->ip.data(), &in6->sin6_addr, 16);
    out->port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

bool IsLoopback(const SocketAddr& a) {
  if (IsMappedV4(a)) return a.ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.ip[i] != 0) return false;
  }
  return a.ip[15] == 1;
}

}  // namespace q9::access
