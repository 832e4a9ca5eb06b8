// The cost of naming a dashboard client's owner while the machine holds many sockets: opens N
// idle loopback connections (2,000 by default), then looks one client up M times (1,000) the way
// every accepted connection is classified, and prints the time per lookup. The lookup asks the
// kernel about one address pair, so the time should not grow with N.
//
//   build/bench/peers [N] [M]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "access/sock_diag.h"

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

q9::access::SocketAddr EndOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  }
  q9::access::SocketAddr out;
  q9::access::ToSocketAddr(&ss, &out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 1000;
  rlimit lim{static_cast<rlim_t>(2 * n + 64), static_cast<rlim_t>(2 * n + 64)};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::perror("setrlimit (run as root or lower N)");
    return 1;
  }
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, SOMAXCONN) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      return 1;
    }
    fds.push_back(c);
    fds.push_back(::accept(l, nullptr, nullptr));
  }
  const q9::access::SocketAddr client = EndOf(fds[0], false), server = EndOf(fds[0], true);
  const auto start = std::chrono::steady_clock::now();
  int found = 0;
  for (int i = 0; i < m; ++i) found += q9::access::SocketOwner(client, server).has_value();
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("%d connections open: %d lookups, %d found, %.1f us per lookup\n", n, m, found,
              std::chrono::duration<double, std::micro>(took).count() / m);
  for (int fd : fds) ::close(fd);
  ::close(l);
  return found == m ? 0 : 1;
}
