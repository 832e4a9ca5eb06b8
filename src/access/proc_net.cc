/*
 * Finds socket owners by reading the kernel's TCP tables as text. AllEntries reads net/tcp and
 * net/tcp6 under a given root through ReadAll and ParseProcNet, and SocketOwner and
 * LoopbackListenerOwners scan that list again on each call, so nothing is kept between calls.
 * Every address, whether parsed from a table or converted from a sockaddr, is held as 16 bytes
 * with IPv4 in its mapped form, which lets entries of both tables be compared with == against one
 * SocketAddr.
 */
#include "access/proc_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace q9::access {
namespace {

// The tables print the state in hex, so a state field of "0A" parses to 10.
constexpr int kStateListen = 10;
constexpr int kStateTimeWait = 6;

// Takes exactly eight hex digits of either case, so a shorter or signed field is refused rather
// than padded; "00000E99" gives 3737.
bool ParseHex32(std::string_view hex, std::uint32_t* out) {
  if (hex.size() != 8) return false;
  std::uint32_t v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  *out = v;
  return true;
}

// "0100007F:0E99" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit word
// of the address as a number in this machine's byte order, so copying the number's bytes back
// gives the address's bytes.
bool ParseEndpoint(std::string_view text, bool v6, SocketAddr* out) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (addr.size() != (v6 ? 32u : 8u) || port.size() != 4) return false;
  std::uint32_t port_value;
  // The port field has four digits, and prefixing four zeros lets ParseHex32 read it, so "0E99"
  // becomes 3737.
  if (!ParseHex32("0000" + std::string(port), &port_value)) return false;
  out->port = static_cast<std::uint16_t>(port_value);
  out->ip = {};
  if (v6) {
    for (int w = 0; w < 4; ++w) {
      std::uint32_t word;
      if (!ParseHex32(addr.substr(static_cast<size_t>(w) * 8, 8), &word)) return false;
      std::memcpy(out->ip.data() + w * 4, &word, 4);
    }
  } else {
    std::uint32_t word;
    if (!ParseHex32(addr, &word)) return false;
    // IPv4 entries are stored as ::ffff:a.b.c.d so they compare equal to mapped addresses from
    // tcp6 and from ToSocketAddr; on a little-endian machine "0100007F" ends as the bytes 127, 0,
    // 0, 1.
    out->ip[10] = 0xff;
    out->ip[11] = 0xff;
    std::memcpy(out->ip.data() + 12, &word, 4);
  }
  return true;
}

// An unreadable file gives empty text, which ParseProcNet turns into no entries, so a missing
// table reads as no sockets.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<SocketEntry> AllEntries(const std::string& proc_root) {
  auto v4 = ParseProcNet(ReadAll(proc_root + "/net/tcp"), false);
  auto v6 = ParseProcNet(ReadAll(proc_root + "/net/tcp6"), true);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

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

}  // namespace

std::vector<SocketEntry> ParseProcNet(const std::string& text, bool v6) {
  std::vector<SocketEntry> out;
  std::istringstream lines(text);
  std::string line;
  // This line holds column titles, not a socket, and is dropped unread.
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // A line needs at least ten whitespace-separated fields; any fields after the inode are
    // ignored.
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    SocketEntry e;
    if (!ParseEndpoint(local, v6, &e.local) || !ParseEndpoint(remote, v6, &e.remote)) continue;
    try {
      // The state is hex, while uid and inode are decimal; a field that does not convert makes
      // stoi or stoul throw, and the line is skipped.
      e.state = std::stoi(state, nullptr, 16);
      e.uid = static_cast<uid_t>(std::stoul(uid));
      e.inode = std::stoull(inode);
    } catch (const std::exception&) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

std::optional<uid_t> SocketOwner(const SocketAddr& local, const SocketAddr& remote,
                                 const std::string& proc_root) {
  for (const SocketEntry& e : AllEntries(proc_root)) {
    // A time-wait entry has no socket and so no owner; an inode of 0 likewise.
    if (e.state == kStateTimeWait || e.inode == 0) continue;
    // The first live match wins, and tcp entries are searched before tcp6 entries.
    if (e.local == local && e.remote == remote) return e.uid;
  }
  return std::nullopt;
}

std::vector<uid_t> LoopbackListenerOwners(std::uint16_t port, const std::string& proc_root) {
  std::vector<uid_t> out;
  SocketAddr loopback4;
  loopback4.ip[10] = loopback4.ip[11] = 0xff;
  loopback4.ip[12] = 127;
  loopback4.ip[15] = 1;
  for (const SocketEntry& e : AllEntries(proc_root)) {
    if (e.state != kStateListen || e.local.port != port) continue;
    SocketAddr a = e.local;
    // The port is zeroed so the address can be compared with loopback4, whose port is 0.
    a.port = 0;
    if (a == loopback4 || IsUnspecified(a)) out.push_back(e.uid);
  }
  return out;
}

bool ToSocketAddr(const void* sockaddr_ptr, SocketAddr* out) {
  const auto* sa = static_cast<const sockaddr*>(sockaddr_ptr);
  *out = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(sockaddr_ptr);
    out->ip[10] = out->ip[11] = 0xff;
    // sin_addr is already in network order, so its bytes are copied as they are; only the port
    // needs ntohs.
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
