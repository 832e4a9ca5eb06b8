// The dashboard's HTTP server itself, fed raw bytes on a real loopback connection: the request
// line and header parser, the limits on headers and bodies, chunked bodies, "Expect:
// 100-continue", pipelined requests and a route that streams its body, in front of the same
// checks the tracker puts before its routes. The input is one connection's bytes; the client then
// closes its sending side and reads until the server hangs up.
//
// Beyond "no crash, no sanitizer report": the server always hangs up in the end (a request it
// cannot finish must not hold the connection once the client is done), and the first answer is
// a status line followed by well-formed header fields that the server itself set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "access/access.h"
#include "api/json.h"
#include "api/middleware.h"
#include "http/http_server.h"
#include "http/router.h"

namespace {

using namespace q9;
using namespace std::chrono_literals;

[[noreturn]] void Finding(const char* what, std::string_view input, const std::string& answer) {
  std::fprintf(stderr, "%s\n--- input ---\n%.*s\n--- answer ---\n%s\n", what,
               static_cast<int>(input.size()), input.data(), answer.substr(0, 2000).c_str());
  std::abort();
}

class CountingSink : public http::BodySink {
 public:
  Status Write(std::string_view data) override {
    size_ += data.size();
    return Ok();
  }
  size_t size_ = 0;
};

struct Running {
  Running() : access(access::Access::New(std::string(64, 'a'))) {
    router.Handle("GET /api/health", [](http::Request&, http::Response& res) {
      api::writeJSON(res, 200, boost::json::object{{"status", "ok"}});
    });
    router.Handle("PUT /api/settings/language", [](http::Request& req, http::Response& res) {
      std::string language;
      if (auto st = api::decodeJSON(res, req, {api::Bind("language", &language)}); !st) {
        return api::writeError(res, 400, st.error());
      }
      res.status = 204;
    });
    router.Handle("DELETE /api/apps/{name}", [](http::Request&, http::Response& res) {
      res.status = 404;
    });
    router.Handle("POST /api/websites/{host...}", [](http::Request&, http::Response& res) {
      res.status = 201;
    });
    router.HandleStream(
        "POST /api/restore",
        [](const http::Request&) { return std::make_shared<CountingSink>(); },
        [](http::Request& req, http::Response& res) {
          res.status = req.body_error ? 400 : 200;
        },
        1 << 20);
    router.Fallback([](http::Request&, http::Response& res) { http::PlainError(res, 404, "404 page not found"); });

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port = ntohs(a.sin_port);
    const std::string p = std::to_string(port);
    http::Handler chain = api::SecurityHeaders(api::HostCheck(
        {"localhost:" + p, "127.0.0.1:" + p, "[::1]:" + p},
        api::OriginCheck(access->Middleware("localhost:" + p, router.AsHandler()))));
    server = std::make_unique<http::Server>(http::ServerOptions{
        .handler = chain,
        .body_limit = [this](std::string_view m, std::string_view path) {
          return router.BodyLimit(m, path);
        },
        .body_sink = [this](const http::Request& head, bool* streams) {
          return router.Sink(head, streams);
        },
        .precheck = [](http::Request&, http::Response&) { return true; },
        .read_header_timeout = 5s,
        .read_body_timeout = 5s,
    });
    thread = std::thread([this, fd] { (void)server->Serve({fd}); });
  }

  std::unique_ptr<access::Access> access;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  int port = 0;
};

const std::set<std::string> kHeaders = {
    "content-type",    "cache-control",          "content-length",  "content-security-policy",
    "x-frame-options", "x-content-type-options", "referrer-policy", "location",
    "set-cookie",      "vary",                   "allow",           "access-control-allow-origin",
    "access-control-allow-credentials", "connection", "date",       "server",
    "transfer-encoding", "keep-alive",
};

}  // namespace

namespace {

// Waits until fd is ready for `events` or the deadline passes. libFuzzer's own timer signal (for
// -timeout) interrupts blocking calls now and then; an interrupted wait is simply made again,
// within the same deadline, and never taken for the server's silence.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Running* running = new Running;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(running->port));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // An interrupted connect goes on by itself; its outcome is known once the socket is writable.
    int err = errno;
    socklen_t len = sizeof err;
    if (err == EINTR && WaitFor(fd, POLLOUT, deadline)) {
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err));
      std::abort();
    }
  }
  // The input's own Host lines are kept; "@P" in the input stands for the server's port.
  std::string bytes(input);
  for (size_t at; (at = bytes.find("@P")) != std::string::npos;) {
    bytes.replace(at, 2, std::to_string(running->port));
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[65536];
  bool closed = false;
  while (WaitFor(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      closed = true;
      break;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!closed) Finding("the server kept the connection after the client was done", input, answer);
  if (answer.empty()) return 0;
  if (answer.rfind("HTTP/1.1 ", 0) != 0 && answer.rfind("HTTP/1.0 ", 0) != 0) {
    Finding("the answer is not an HTTP status line", input, answer);
  }
  const size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) Finding("an answer without the end of its header", input, answer);
  size_t at = answer.find("\r\n") + 2;
  while (at < head_end) {
    size_t end = answer.find("\r\n", at);
    const std::string line = answer.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) Finding("a header line without a name", input, answer);
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!kHeaders.contains(name)) Finding("a header the server does not set", input, answer);
    at = end + 2;
  }
  return 0;
}
