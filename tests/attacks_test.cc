// Attacks on the running tracker from outside, swept over every route: web pages (DNS-rebinding
// Host values, cross-origin writes in the shapes a page can send without asking, extension
// origins off their two paths, header injection through the path), hostile clients (trickled
// headers and bodies, oversized bodies and uploads, endless unique paths) and another account of
// this computer (every path over both loopback families, a valid code, a replayed cookie, a
// connection gone before it is accepted, squatting the port range, thousands of idle
// connections). Each refusal happens before any handler runs, so the database does not change.
//
// Counts scale from the environment for `make faults` (Q9_IDLE_CONNECTIONS, Q9_TRICKLERS); each
// suite prints a line starting "figures:".
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "support/harness.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

std::string Port(int port) { return std::to_string(port); }

// A tracker with access control on, waited for until it listens and has written its token.
struct Tracker {
  // args and program as for Process: the tracker itself by default.
  explicit Tracker(Sandbox& s, const std::vector<std::string>& args = {},
                   const std::string& program = "")
      : sandbox(s), process(s, args, program) {
    ready = process.WaitForLog("msg=listening") &&
            Eventually([&] { return ReadFile(s.data_dir() + "/token").size() == 65; });
  }
  ~Tracker() {
    if (!process.Running()) return;
    process.Signal(SIGTERM);
    auto exit = process.Wait(60s);
    EXPECT_TRUE(exit && exit->status == 0) << process.err();
    EXPECT_EQ(process.err().find("Sanitizer"), std::string::npos) << process.err();
    EXPECT_EQ(process.err().find("runtime error"), std::string::npos) << process.err();
  }
  std::string Token() const { return ReadFile(sandbox.data_dir() + "/token").substr(0, 64); }
  std::string Bearer() const { return "Authorization: Bearer " + Token() + "\r\n"; }
  std::string Code() {
    HttpResponse r =
        HttpRequest(sandbox.port(), "POST", "/auth/code", {{"Authorization", "Bearer " + Token()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.size() >= 41 ? r.body.substr(9, 32) : "";
  }
  // The session cookie, "name=value", got the way a browser gets it.
  std::string Cookie() {
    HttpResponse r = HttpRequest(sandbox.port(), "GET", "/auth?code=" + Code(),
                                 {{"Host", "localhost:" + Port(sandbox.port())}});
    EXPECT_EQ(r.status, 302);
    std::string c = r.header("set-cookie");
    return c.substr(0, c.find(';'));
  }
  Sandbox& sandbox;
  Process process;
  bool ready = false;
};

// Every route of the server with a concrete path, and the paths the access layer answers itself.
struct Route {
  std::string method, path;
};
const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"GET", "/api/health"},
      {"GET", "/api/dashboard"},
      {"GET", "/api/catalog"},
      {"GET", "/api/export"},
      {"POST", "/api/backup"},
      {"POST", "/api/restore"},
      {"PUT", "/api/apps/Editor"},
      {"DELETE", "/api/apps/Editor"},
      {"GET", "/api/apps/Editor/icon"},
      {"PUT", "/api/tags/work"},
      {"DELETE", "/api/tags/work"},
      {"POST", "/api/websites/evil.example"},
      {"PUT", "/api/websites/example.com"},
      {"DELETE", "/api/websites/example.com"},
      {"POST", "/api/browser-tab"},
      {"POST", "/api/extension/ping"},
      {"GET", "/api/settings"},
      {"PUT", "/api/settings/autostart"},
      {"PUT", "/api/settings/notifications"},
      {"PUT", "/api/settings/language"},
      {"PUT", "/api/settings/native-browser-sampling"},
      {"PUT", "/api/settings/terminal-process"},
      {"PUT", "/api/settings/week-start"},
      {"PUT", "/api/settings/update-check"},
      {"DELETE", "/api/setup-issues/database_recovered"},
      {"GET", "/api/goals"},
      {"POST", "/api/goals"},
      {"PUT", "/api/goals/order"},
      {"PUT", "/api/goals/1"},
      {"DELETE", "/api/goals/1"},
      {"GET", "/api/debug/recent"},
      {"GET", "/"},
      {"GET", "/index.html"},
      {"GET", "/auth"},
      {"GET", "/auth/check"},
      {"POST", "/auth/code"},
  };
  return routes;
}

// A body that would change something if a handler took it.
std::string BodyFor(const Route& r) {
  if (r.path == "/api/settings/language") return "{\"language\":\"de\"}";
  if (r.path.starts_with("/api/apps/")) return "{\"category\":\"distracting\"}";
  if (r.path.starts_with("/api/tags/")) return "{\"name\":\"evil\"}";
  if (r.path == "/api/goals") {
    return "{\"kind\":\"total\",\"target_key\":\"\",\"period\":\"daily\",\"direction\":\"at_least\","
           "\"seconds\":60}";
  }
  if (r.path == "/api/browser-tab") return "{\"host\":\"example.com\",\"path\":\"/\"}";
  if (r.method == "GET") return "";
  return "{}";
}

std::string RawRequest(const Route& r, const std::string& headers, const std::string& body) {
  std::string out = r.method + " " + r.path + " HTTP/1.1\r\n" + headers;
  if (!body.empty() || r.method != "GET") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "Connection: close\r\n\r\n" + body;
}

// The loopback address of a family (4 or 6) at port, and its length.
sockaddr_storage Loopback(int family, int port, socklen_t* len) {
  sockaddr_storage out{};
  if (family == 6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *a;
  }
  return out;
}

// Connects to the loopback address of a family (4 or 6) with a receive limit.
int Connect(int family, int port, int seconds = 30) {
  int fd = ::socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  socklen_t len = 0;
  const sockaddr_storage a = Loopback(family, port, &len);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and reads until the server closes; the whole answer as text.
std::string Exchange(int port, const std::string& bytes, int family = 4) {
  int fd = Connect(family, port);
  if (fd < 0) return "";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

int StatusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

// The header block of an answer, lower-cased.
std::string HeadOf(const std::string& answer) {
  std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head;
}

std::string BodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Everything a refused request must leave as it was: the catalogue, goals and settings.
std::string Fingerprint(const std::string& db) {
  return QueryOne(db,
                  "SELECT (SELECT group_concat(name || category || tag || title || color, '|') "
                  "FROM apps) || '#' || (SELECT coalesce(group_concat(host || category || tag, "
                  "'|'), '') FROM websites) || '#' || (SELECT count(*) FROM goals) || '#' || "
                  "(SELECT group_concat(key || '=' || value, '|') FROM meta WHERE key NOT IN "
                  "('extension_seen_at', 'first_launch_done')) || '#' || (SELECT count(*) FROM "
                  "website_samples)");
}

// Starts a tracker with a catalogue worth changing: an application, a website rule, a goal.
void SeedCatalogue(Sandbox& s) {
  {
    Tracker t(s);
    ASSERT_TRUE(t.ready) << t.process.err();
  }
  ASSERT_EQ(ExecSql(s.db_path(),
                    "INSERT INTO apps (name, category, created_at) VALUES ('Editor', "
                    "'productive', 1);"
                    "INSERT INTO websites (host, category, tag, created_at) VALUES "
                    "('example.com', 'neutral', 'work', 1);"
                    "INSERT INTO goals (kind, target_key, period, direction, seconds, enabled, "
                    "position, created_at) VALUES ('total', '', 'daily', 'at_least', 3600, 1, 1, "
                    "1)"),
            "");
}

// --- Web pages ------------------------------------------------------------------------------

TEST(WebPageAttackTest, RebindingHostsCrossOriginWritesAndExtensionOriginsAreRefusedFirst) {
  Sandbox s;
  SeedCatalogue(s);
  if (HasFatalFailure()) return;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string port = Port(s.port());
  const std::string cookie = t.Cookie();
  const std::string before = Fingerprint(s.db_path());
  ASSERT_NE(before, "");
  long refused = 0;

  // DNS rebinding: a page on another name that resolves to 127.0.0.1 sends its own Host.
  const std::vector<std::string> hosts = {
      "evil.example",        "evil.example:" + port, "localhost.evil.example:" + port,
      "127.0.0.1.nip.io:" + port, "LOCALHOST:" + port, "localhost:" + port + ".",
      "localhost",           "127.0.0.1",            "[::1]",
      "0.0.0.0:" + port,     "127.1:" + port,        "127.0.0.2:" + port,
      "localhost:1" + port,  "localhost:0" + port,   "localhost:" + port + "@evil.example",
      "[::ffff:127.0.0.1]:" + port, "",
  };
  for (const Route& r : Routes()) {
    for (const std::string& host : hosts) {
      std::string answer =
          Exchange(s.port(), RawRequest(r, "Host: " + host + "\r\n" + t.Bearer() + "Cookie: " +
                                               cookie + "\r\nContent-Type: application/json\r\n",
                                        BodyFor(r)));
      const int status = StatusOf(answer);
      // An empty Host is a malformed request to the parser already.
      if (host.empty() && status == 400) continue;
      EXPECT_EQ(status, 403) << r.method << " " << r.path << " Host: " << host << "\n" << answer;
      EXPECT_EQ(BodyOf(answer), "host not allowed\n") << r.path << " Host: " << host;
      ++refused;
    }
  }

  // Cross-origin writes: what a page may send without a preflight (text/plain, forms,
  // multipart), and JSON, from other origins; with the user's cookie and even the token.
  const std::vector<std::string> origins = {
      "http://evil.example", "null", "http://localhost:1" + port, "https://localhost:1" + port,
      "http://127.0.0.1:" + std::to_string(s.port() + 1), "file://", "http://[::1]:1",
      "http://localhost.evil.example:" + port, "data:", "http://evil.example/http://localhost",
      // A port with more after it is another host's origin, not this port's.
      "http://localhost:" + port + ".evil.example", "http://127.0.0.1:" + port + ".evil.example",
      "http://[::1]:" + port + ".evil.example",
  };
  const std::vector<std::string> types = {
      "text/plain", "application/x-www-form-urlencoded",
      "multipart/form-data; boundary=x", "application/json"};
  for (const Route& r : Routes()) {
    if (r.method == "GET") continue;
    for (const std::string& origin : origins) {
      for (const std::string& type : types) {
        std::string answer = Exchange(
            s.port(), RawRequest(r,
                                 "Host: 127.0.0.1:" + port + "\r\nOrigin: " + origin + "\r\n" +
                                     t.Bearer() + "Cookie: " + cookie + "\r\nContent-Type: " +
                                     type + "\r\n",
                                 BodyFor(r)));
        EXPECT_EQ(StatusOf(answer), 403) << r.method << " " << r.path << " from " << origin;
        EXPECT_EQ(BodyOf(answer), "origin not allowed\n") << r.path << " from " << origin;
        ++refused;
      }
    }
    // Browser extensions write only to their two paths.
    for (const char* scheme : {"chrome-extension", "moz-extension", "safari-web-extension"}) {
      std::string answer = Exchange(
          s.port(), RawRequest(r,
                               "Host: 127.0.0.1:" + port + "\r\nOrigin: " + scheme +
                                   "://abcdefghijklmnop\r\nContent-Type: application/json\r\n" +
                                   t.Bearer(),
                               BodyFor(r)));
      const bool theirs = r.path == "/api/browser-tab" || r.path == "/api/extension/ping";
      if (theirs) {
        EXPECT_NE(StatusOf(answer), 403) << r.path << " from " << scheme << "\n" << answer;
      } else {
        EXPECT_EQ(StatusOf(answer), 403) << r.method << " " << r.path << " from " << scheme;
        ++refused;
      }
    }
  }
  // The extension's tab report above may have recorded a sample; nothing else changed.
  EXPECT_EQ(Fingerprint(s.db_path()).substr(0, before.rfind('#')), before.substr(0, before.rfind('#')));
  std::printf("figures: web pages: %ld requests refused before any handler\n", refused);
}

TEST(WebPageAttackTest, ThePathCannotWriteHeaders) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string port = Port(s.port());
  const std::vector<std::string> injections = {
      "%0d%0aSet-Cookie:%20q9x=1", "%0aSet-Cookie:%20q9x=1", "%0dSet-Cookie:%20q9x=1",
      "%0d%0aLocation:%20http://evil.example/", "%0d%0a%0d%0a<script>x</script>",
      "x%00y%0d%0aX-Injected:%201", "%E2%80%A8X-Injected:%201", "%c0%8d%c0%8aX-Injected:%201",
  };
  long tried = 0;
  for (const Route& r : Routes()) {
    for (const std::string& inj : injections) {
      // Into the last segment (a wildcard where the route has one) and as a query.
      std::string path = r.path;
      path = path.substr(0, path.rfind('/') + 1) + "seg" + inj;
      for (const std::string& target : {path, r.path + "?q=" + inj + "&code=" + inj}) {
        Route injected{r.method, target};
        for (const std::string& extra : {t.Bearer(), std::string()}) {
          std::string answer = Exchange(
              s.port(), RawRequest(injected, "Host: localhost:" + port + "\r\n" + extra +
                                                 "Content-Type: application/json\r\n",
                                   BodyFor(r)));
          const std::string head = HeadOf(answer);
          EXPECT_NE(StatusOf(answer), 0) << target;
          EXPECT_EQ(head.find("q9x"), std::string::npos) << target << "\n" << answer;
          EXPECT_EQ(head.find("x-injected"), std::string::npos) << target << "\n" << answer;
          EXPECT_EQ(head.find("location: http://evil"), std::string::npos) << target;
          EXPECT_EQ(head.find("<script>"), std::string::npos) << target;
          ++tried;
        }
      }
    }
  }
  std::printf("figures: header injection: %ld paths tried, none wrote a header\n", tried);
}

TEST(WebPageAttackTest, TheSignInPageFollowsNoOtherListener) {
  // Cookies on localhost are shared by every port, so any listener in the tracker's port range,
  // another account's included, could claim to know the browser: the sign-in page asks only its
  // own tracker and never moves elsewhere.
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string port = Port(s.port());
  for (const std::string& path : {std::string("/"), std::string("/auth?code=0")}) {
    HttpResponse r = HttpRequest(s.port(), "GET", path, {{"Host", "localhost:" + port}});
    ASSERT_EQ(r.status, 401) << path;
    const std::string& page = r.body;
    ASSERT_NE(page.find("<script>"), std::string::npos) << path;
    for (int other = 3737; other <= 3739; ++other) {
      EXPECT_EQ(page.find(std::to_string(other)), std::string::npos)
          << path << ": the page names port " << other << "\n" << page;
    }
    EXPECT_EQ(page.find("location.href"), std::string::npos) << path << ": the page moves away";
    // One address is asked: the page's own tracker's.
    size_t fetches = 0;
    for (size_t at = page.find("fetch("); at != std::string::npos; at = page.find("fetch(", at + 1)) {
      ++fetches;
    }
    EXPECT_EQ(fetches, 1u) << path;
    EXPECT_NE(page.find("ask(me)"), std::string::npos) << path;
    EXPECT_EQ(page.find("map(ask)"), std::string::npos) << path << ": the page asks others";
  }
}

// --- Hostile clients -----------------------------------------------------------------------------

long ResidentKB(pid_t pid, const char* field = "VmRSS:") {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field));
}

bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Whether the server answers its owner within a few seconds.
bool OwnerServed(const Tracker& t, std::chrono::seconds within = 10s) {
  const auto start = std::chrono::steady_clock::now();
  HttpResponse r = HttpRequest(t.sandbox.port(), "GET", "/api/health",
                               {{"Authorization", "Bearer " + t.Token()}});
  return r.status == 200 && std::chrono::steady_clock::now() - start < within;
}

// Whether the data directory holds only the tracker's own files (an upload spilled to disk goes
// to an unnamed file that disappears with its request).
bool LeftoverSpillFree(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "token" && name != "port" && name != "q9.lock" && !name.starts_with("q9.db")) {
      ADD_FAILURE() << "unexpected file " << name;
      return false;
    }
  }
  return true;
}

TEST(HostileClientTest, TrickledHeadersAndBodiesAreCutWithinTheirLimits) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const int tricklers = static_cast<int>(EnvLong("Q9_TRICKLERS", 16));
  const std::string port = Port(s.port());
  // Half trickle their headers one byte at a time, half send headers and then trickle a body.
  std::atomic<long> cut_headers{0}, cut_bodies{0}, late{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < tricklers; ++i) {
    threads.emplace_back([&, i] {
      const bool body = i % 2 == 1;
      std::string head = "PUT /api/settings/language HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                         "\r\n" + t.Bearer() +
                         "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
      int fd = Connect(4, s.port(), 5);
      if (fd < 0) return;
      const auto start = std::chrono::steady_clock::now();
      // A header phase is allowed 5 s from the connection's start, a body 30 s from its headers.
      const auto limit = body ? 30s + 30s : 5s + 25s;
      size_t at = 0;
      if (body) {
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        head = std::string(100000, ' ');
      }
      bool closed = false;
      while (std::chrono::steady_clock::now() - start < limit + 30s) {
        if (::send(fd, head.data() + (at++ % head.size()), 1, MSG_NOSIGNAL) < 0) {
          closed = true;
          break;
        }
        char c;
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          closed = true;
          break;
        }
        if (n > 0) {
          // An answer (a 408 or the like) before the close is fine; read on until the close.
          continue;
        }
        std::this_thread::sleep_for(200ms);
      }
      ::close(fd);
      if (!closed || std::chrono::steady_clock::now() - start > limit) ++late;
      (body ? cut_bodies : cut_headers)++;
    });
  }
  // Meanwhile the owner is served.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(OwnerServed(t)) << "the owner waited behind the tricklers";
    std::this_thread::sleep_for(1s);
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(late, 0) << "connections still open past their limits";
  EXPECT_TRUE(OwnerServed(t));
  std::printf("figures: trickling clients: %ld header and %ld body tricklers cut, %ld late\n",
              cut_headers.load(), cut_bodies.load(), late.load());
}

TEST(HostileClientTest, OversizedBodiesAndUploadsAreRefusedInFlatMemory) {
  if (SanitizerBuild()) GTEST_SKIP() << "the sanitizer's shadow memory hides what the process keeps";
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string port = Port(s.port());
  const long start_hwm = ResidentKB(t.process.pid(), "VmHWM:");
  struct Case {
    std::string name, head;
    size_t send;  // bytes of body actually sent
    bool chunked;
  };
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n" + t.Bearer();
  const std::vector<Case> cases = {
      {"JSON body declared at 1 GiB",
       "PUT /api/settings/language HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
       64 << 20, false},
      {"JSON body chunked past every limit",
       "PUT /api/settings/language HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       64 << 20, true},
      {"upload declared at 1 GiB",
       "POST /api/restore HTTP/1.1\r\n" + host +
           "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 1073741824\r\n\r\n",
       64 << 20, false},
      {"upload chunked past 256 MiB",
       "POST /api/restore HTTP/1.1\r\n" + host +
           "Content-Type: multipart/form-data; boundary=x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "--x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n\r\n",
       300u << 20, true},
      {"a body on a route that takes none",
       "GET /api/health HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n", 64 << 20,
       false},
  };
  long refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(4, s.port(), 120);
    ASSERT_GE(fd, 0);
    ::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL);
    const std::string block(1 << 16, 'a');
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", block.size());
    size_t sent = 0;
    while (sent < c.send) {
      ssize_t n;
      if (c.chunked) {
        std::string chunk = hex + block + "\r\n";
        n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      } else {
        n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) break;  // the server closed its end: refused without reading on
      sent += block.size();
    }
    std::string answer;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const int status = StatusOf(answer);
    // Refused with an answer, or cut off without one; never taken. A route that reads no body
    // answers as it would without one, and the connection ends there.
    const bool no_body_route = c.head.starts_with("GET ");
    EXPECT_TRUE(status == 0 || status == 400 || status == 413 || (no_body_route && status == 200))
        << answer.substr(0, 300);
    ++refused;
    EXPECT_TRUE(OwnerServed(t));
  }
  const long grown = ResidentKB(t.process.pid(), "VmHWM:") - start_hwm;
  // An upload may hold 32 MiB in memory before it goes to a file; nothing holds a whole body.
  EXPECT_LT(grown, 48 * 1024) << "peak resident set grew by " << grown << " kB";
  EXPECT_TRUE(LeftoverSpillFree(s.data_dir()));
  std::printf("figures: oversized bodies: %ld refused, peak memory grew by %ld kB\n", refused,
              grown);
}


TEST(HostileClientTest, EndlessUniqueRequestsLeaveMemoryFlat) {
  if (SanitizerBuild()) GTEST_SKIP() << "the sanitizer's quarantine hides what the process keeps";
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string port = Port(s.port());
  const std::string auth = t.Bearer();
  // Kinds of request that each name something never seen before.
  const std::vector<std::function<std::string(int)>> kinds = {
      [&](int i) { return "GET /missing-" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + auth + "\r\n"; },
      [&](int i) { return "GET /api/missing-" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + auth + "\r\n"; },
      [&](int i) { return "DELETE /api/apps/app-" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + auth + "\r\n"; },
      [&](int i) { return "GET /api/health?x" + std::to_string(i) + "=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + auth + "\r\n"; },
      [&](int i) { return "GET /auth?code=" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n"; },
      [&](int i) { return "GET /api/health HTTP/1.1\r\nHost: h" + std::to_string(i) + ".example\r\n\r\n"; },
      [&](int i) { return "GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\nCookie: q9_" + std::to_string(i) + "=x\r\n\r\n"; },
  };
  int fd = Connect(4, s.port(), 60);
  ASSERT_GE(fd, 0);
  int next = 0;
  long sent_total = 0;
  // Sends n pipelined requests and waits for as many answers.
  auto batch = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i, ++next) out += kinds[static_cast<size_t>(next) % kinds.size()](next);
    size_t off = 0;
    while (off < out.size()) {
      ssize_t w = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(w, 0);
      off += static_cast<size_t>(w);
    }
    sent_total += n;
    std::string in;
    int answers = 0;
    char buf[65536];
    while (answers < n) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(got, 0) << "connection closed after " << answers << " answers";
      in.append(buf, static_cast<size_t>(got));
      size_t at;
      while ((at = in.find("HTTP/1.1 ")) != std::string::npos) {
        size_t end = in.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        // Skip the body by its length.
        std::string head = in.substr(at, end - at);
        size_t cl = head.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        if (in.size() < end + 4 + len) break;
        in.erase(0, end + 4 + len);
        ++answers;
      }
    }
  };
  for (int i = 0; i < 10; ++i) batch(350);  // the allocator settles
  const long before = ResidentKB(t.process.pid());
  const int rounds = static_cast<int>(EnvLong("Q9_UNIQUE_ROUNDS", 60));
  for (int i = 0; i < rounds; ++i) batch(350);
  const long after = ResidentKB(t.process.pid());
  ::close(fd);
  EXPECT_LT(after - before, 6 * 1024) << before << " kB before, " << after << " kB after";
  std::printf("figures: unique requests: %ld sent, resident set %ld kB before and %ld kB after\n",
              sent_total, before, after);
}

// Whether every thread of a process has stopped (SIGSTOP took effect).
bool AllStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    std::string stat = ReadFile(task.path().string() + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') {
      return false;
    }
  }
  return true;
}

// --- Hostile backups ------------------------------------------------------------------------------

// A multipart upload of archive as `file`, with text fields, sent with the owner's token.
HttpResponse RestoreUpload(const Tracker& t, const std::string& archive,
                           const std::map<std::string, std::string>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--B0und\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
            "\r\n";
  }
  body += "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n"
          "Content-Type: application/zip\r\n\r\n" +
          archive + "\r\n--B0und--\r\n";
  return HttpRequest(t.sandbox.port(), "POST", "/api/restore",
                     {{"Authorization", "Bearer " + t.Token()},
                      {"Content-Type", "multipart/form-data; boundary=B0und"}},
                     body);
}

// An archive whose one entry, q9-backup.json, is the pieces given, each repeated its count of
// times, deflated as it is written (so a document of hundreds of megabytes never exists whole).
std::string DeflatedArchive(const std::string& dir,
                            const std::vector<std::pair<std::string, long>>& pieces) {
  json::array spec;
  for (const auto& [text, count] : pieces) spec.push_back(json::array{json::value(text), count});
  WriteFile(dir + "/spec.json", json::serialize(spec));
  WriteFile(dir + "/make.py",
            "import json, sys, zipfile\n"
            "spec = json.load(open(sys.argv[1]))\n"
            "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    with z.open('q9-backup.json', 'w', force_zip64=True) as f:\n"
            "        for text, count in spec:\n"
            "            b = text.encode()\n"
            "            per = max(1, (1 << 20) // max(1, len(b)))\n"
            "            full, rest = divmod(count, per)\n"
            "            block = b * per\n"
            "            for _ in range(full): f.write(block)\n"
            "            f.write(b * rest)\n");
  const std::string out = dir + "/bomb.zip";
  std::remove(out.c_str());
  const std::string cmd =
      "python3 " + dir + "/make.py " + dir + "/spec.json " + out + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  return ReadFile(out);
}

// Small archives that inflate into documents far past what a restore takes: lists of millions
// of empty entries, one string of 255 MiB, sections of millions of rows, a key of 255 MiB. Each
// is refused with a 400 as soon as the reader passes the limit, without the memory a full
// decoding would take; what it cost is printed.
TEST(HostileBackupTest, DecompressionBombsAreRefusedAtTheirLimitInBoundedMemory) {
  if (SanitizerBuild()) GTEST_SKIP() << "the sanitizer's shadow memory hides what the process keeps";
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  TempDir dir;
  const long mib = 1 << 20;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, long>> pieces;
    std::string want;  // in the refusal's message
  };
  const std::vector<Case> cases = {
      {"5600000 empty apps", {{"{\"apps\":[{}", 1}, {",{}", 5'600'000}, {"]}", 1}},
       "100001 apps rows, at most 100000"},
      {"5600000 null goals", {{"{\"goals\":[null", 1}, {",null", 5'600'000}, {"]}", 1}},
       "100001 goals rows, at most 100000"},
      {"an app name of 255 MiB",
       {{"{\"apps\":[{\"id\":0,\"name\":\"", 1}, {"a", 255 * mib}, {"\"}]}", 1}},
       "apps row 0 name is over 65536 bytes"},
      {"64 MiB of titles in 64 KiB pieces",
       {{"{\"websites\":[{}", 1}, {",{\"title\":\"" + std::string(65'000, 't') + "\"}", 1100},
        {"]}", 1}},
       "bytes of text in its lists"},
      {"a samples section of 255 MiB",
       {{"{\"samples\":[[]", 1}, {",[1,2]", 255 * mib / 6}, {"]}", 1}},
       "100001 samples rows, at most 100000"},
      {"a website_hourly section of 40000000 rows",
       {{"{\"website_hourly\":[[]", 1}, {",[1,2,3,4]", 40'000'000}, {"]}", 1}},
       "2200001 website_hourly rows, at most 2200000"},
      {"a key of 255 MiB", {{"{\"", 1}, {"k", 255 * mib}, {"\":1}", 1}}, "unexpected EOF"},
  };
  std::string figures;
  const long start_peak = ResidentKB(t.process.pid(), "VmHWM:");
  long worst = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, long>> pieces = c.pieces;
    // The key bomb never closes its document: a reader that held the key would hold 255 MiB.
    if (c.want == "unexpected EOF") pieces.pop_back();
    const std::string archive = DeflatedArchive(dir.path(), pieces);
    ASSERT_FALSE(archive.empty());
    const long before = ResidentKB(t.process.pid(), "VmHWM:");
    const auto begin = std::chrono::steady_clock::now();
    HttpResponse r = RestoreUpload(t, archive, {{"dry_run", "1"}});
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - begin)
                                          .count());
    const long grown = ResidentKB(t.process.pid(), "VmHWM:") - before;
    worst = std::max(worst, grown);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body.substr(0, 300);
    EXPECT_TRUE(OwnerServed(t));
    figures += (figures.empty() ? "" : "; ") + c.name + " (" +
               std::to_string(archive.size() / 1024) + " KiB archive) refused in " +
               std::to_string(ms) + " ms, peak +" + std::to_string(grown / 1024) + " MiB";
  }
  // The largest document the limits let through decodes into some 250 MiB of rows and text;
  // no refused one may cost more than that.
  const long total = ResidentKB(t.process.pid(), "VmHWM:") - start_peak;
  EXPECT_LT(total, 256 * 1024) << "peak resident set grew by " << total << " KiB";
  EXPECT_EQ(QueryOne(s.db_path(), "SELECT count(*) FROM apps"), "0");
  std::printf("figures: decompression bombs: %s; peak resident set +%ld MiB over all\n",
              figures.c_str(), total / 1024);
}

// Fields of an imported document that the ordinary write paths would refuse are skipped, the
// rest of the document goes in.
TEST(HostileBackupTest, ImportedFieldsGetTheChecksOfTheWritePaths) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  TempDir dir;
  const std::string long_name(60'000, 'n');
  const std::string now = std::to_string(std::time(nullptr) / 3600 * 3600 - 7200);
  const std::string doc =
      "{\"schema_version\":1,\"apps\":["
      "{\"id\":0,\"name\":\"Editor\"},"
      "{\"id\":1,\"name\":\"" + long_name + "\"},"
      "{\"id\":2,\"name\":\"" + std::string(201, 'x') + "\"},"
      "{\"id\":3,\"name\":\" padded \"},"
      "{\"id\":4,\"name\":\"Titled\",\"title\":\"" + std::string(70'000, 't') + "\"}],"
      "\"websites\":[{\"id\":0,\"host\":\"example.com/docs\"},"
      "{\"id\":1,\"host\":\"no such host/with a space\"},"
      "{\"id\":2,\"host\":\"" + std::string(300, 'h') + ".example\"}],"
      "\"hourly\":[[],[" + now + ",0,60],[" + now + ",1,60],[" + now + ",2,60]],"
      "\"goals\":[{\"kind\":\"app\",\"target_key\":\"" + std::string(201, 'x') +
      "\",\"period\":\"daily\",\"direction\":\"at_most\",\"seconds\":60,\"enabled\":true}]}";
  const std::string archive = DeflatedArchive(dir.path(), {{doc, 1}});
  ASSERT_FALSE(archive.empty());
  HttpResponse r = RestoreUpload(t, archive, {});
  // A title over what a request can carry stops the document; without it the rest goes in.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("apps row 4 title is over 65536 bytes"), std::string::npos) << r.body;
  std::string fit = doc;
  fit.replace(fit.find(std::string(70'000, 't')), 70'000, "Titled");
  r = RestoreUpload(t, DeflatedArchive(dir.path(), {{fit, 1}}), {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"apps_added\":2,\"websites_added\":1,\"tag_colors_added\":0,\"goals_added\":0,"
            "\"hourly_added\":1,\"website_hourly_added\":0,\"samples_added\":0,"
            "\"website_samples_added\":0}\n");
  EXPECT_EQ(QueryOne(s.db_path(), "SELECT group_concat(name, '|') FROM (SELECT name FROM apps "
                                  "ORDER BY name)"),
            "Editor|Titled");
  EXPECT_EQ(QueryOne(s.db_path(), "SELECT max(length(name)) FROM apps"), "6");
  EXPECT_EQ(QueryOne(s.db_path(), "SELECT group_concat(host) FROM websites"), "example.com/docs");
  // What went in can be changed and removed through the dashboard, as anything it stored.
  HttpResponse del = HttpRequest(s.port(), "DELETE", "/api/websites/example.com%2Fdocs",
                                 {{"Authorization", "Bearer " + t.Token()}});
  EXPECT_EQ(del.status, 204) << del.body;
}

// --- Hostile files ------------------------------------------------------------------------------

// Names the tracker reads that anyone who can write their folder may point anywhere: the login
// entry, desktop entries of the application folders, files of the data directory. A FIFO, a link
// to /dev/zero or a huge file at any of them neither hangs a request or the shutdown nor fills
// memory; each is read as "no such entry".
TEST(HostileFileTest, NamesThatAreNoRegularFilesNeitherHangNorFillMemory) {
  if (SanitizerBuild()) GTEST_SKIP() << "the sanitizer's shadow memory hides what the process keeps";
  struct Case {
    std::string name;
    std::string relative;  // from the sandbox's root
    char kind;             // 'f' FIFO, 'z' link to /dev/zero, 'b' a 96 MiB regular file
  };
  const std::vector<Case> cases = {
      {"login entry as a FIFO", "home/.config/autostart/q9.desktop", 'f'},
      {"login entry linked to /dev/zero", "home/.config/autostart/q9.desktop", 'z'},
      {"login entry of 96 MiB", "home/.config/autostart/q9.desktop", 'b'},
      {"desktop entry as a FIFO", "data/applications/evil.desktop", 'f'},
      {"desktop entry linked to /dev/zero", "data/applications/zero.desktop", 'z'},
      {"application sources as a FIFO", "data/q9/app-sources.json", 'f'},
  };
  std::string figures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    s.env["XDG_CONFIG_HOME"] = s.root() + "/home/.config";
    const fs::path path = fs::path(s.root()) / c.relative;
    fs::create_directories(path.parent_path());
    if (c.kind == 'f') {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (c.kind == 'z') {
      fs::create_symlink("/dev/zero", path);
    } else {
      std::string entry = "[Desktop Entry]\nType=Application\nName=Q9\nExec=q9 --login\n";
      WriteFile(path.string(), entry + std::string(96 << 20, '#'));
    }
    const auto begin = std::chrono::steady_clock::now();
    Tracker t(s);
    ASSERT_TRUE(t.ready) << t.process.err();
    HttpResponse r = HttpRequest(s.port(), "GET", "/api/settings",
                                 {{"Authorization", "Bearer " + t.Token()}});
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - begin)
                                          .count());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"autostart\":false"), std::string::npos) << r.body;
    const long peak = ResidentKB(t.process.pid(), "VmHWM:");
    EXPECT_LT(peak, 64 * 1024) << "peak resident set " << peak << " KiB";
    // The shutdown is not held up either (the tracker's destructor waits for a clean exit).
    t.process.Signal(SIGTERM);
    auto exit = t.process.Wait(20s);
    EXPECT_TRUE(exit && exit->status == 0) << t.process.err();
    figures += (figures.empty() ? "" : "; ") + c.name + ": started and served in " +
               std::to_string(ms) + " ms, peak " + std::to_string(peak / 1024) + " MiB";
  }
  std::printf("figures: hostile files: %s\n", figures.c_str());
}

// --- Another account ------------------------------------------------------------------------------

const char* kAttacker = "q9attacker";

// The attacking account, created when missing; false when this process cannot.
bool EnsureAttacker() {
  if (::geteuid() != 0) return false;
  if (::getpwnam(kAttacker)) return true;
  std::string cmd = std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                    kAttacker + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return (rc == 0 || ::getpwnam(kAttacker)) && ::getpwnam(kAttacker);
}

// The attacker script, copied where the other account can read it.
std::string AttackerScript() {
  static std::string path = [] {
    std::string dir = "/tmp/q9-attacker-XXXXXX";
    if (!::mkdtemp(dir.data())) return std::string();
    ::chmod(dir.c_str(), 0755);
    std::string to = dir + "/attacker.py";
    fs::copy_file(std::string(Q9_TEST_SOURCE_DIR) + "/tests/support/attacker.py", to);
    ::chmod(to.c_str(), 0755);
    return to;
  }();
  return path;
}

// Runs the attacker script as the other account through setpriv.
std::vector<std::string> AsAttacker(std::vector<std::string> args) {
  std::vector<std::string> argv = {"--reuid=" + std::string(kAttacker),
                                   "--regid=" + std::string(kAttacker), "--clear-groups",
                                   "--", "/usr/bin/python3", AttackerScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Writes raw requests where the other account can read them, for the attacker script.
std::string AttackList(Sandbox& s, const std::vector<std::pair<int, std::string>>& raw,
                       const std::string& name) {
  json::array items;
  for (const auto& [family, bytes] : raw) {
    json::object item;
    item["family"] = family;
    item["port"] = s.port();
    item["raw"] = bytes;
    items.push_back(std::move(item));
  }
  // Only the attacker's own files: a list it may read.
  std::string dir = fs::path(AttackerScript()).parent_path().string();
  std::string list = dir + "/" + name + "-" + std::to_string(s.port()) + ".json";
  WriteFile(list, json::serialize(items));
  ::chmod(list.c_str(), 0644);
  return list;
}

// Sends each raw request as the other account; the raw answers.
std::vector<std::string> AttackRequests(Sandbox& s,
                                        const std::vector<std::pair<int, std::string>>& raw) {
  const std::string list = AttackList(s, raw, "requests");
  Process p(s, AsAttacker({"requests", list}), "/usr/bin/setpriv");
  auto exit = p.Wait(300s);
  std::vector<std::string> out;
  if (!exit || exit->status != 0) {
    ADD_FAILURE() << "attacker failed: " << p.err();
    return out;
  }
  const json::value parsed = json::parse(exit->out);
  for (const auto& v : parsed.as_array()) out.emplace_back(v.as_string());
  return out;
}

bool HasIPv6Loopback() {
  int fd = Connect(6, 1, 1);
  if (fd >= 0) ::close(fd);
  int l = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(l);
  return ok;
}

TEST(OtherAccountTest, EveryPathStaysClosedToItAndOpenToItsOwner) {
  if (!EnsureAttacker()) GTEST_SKIP() << "needs root to create and become another account";
  Sandbox s;
  SeedCatalogue(s);
  if (HasFatalFailure()) return;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string port = Port(s.port());
  const std::string cookie = t.Cookie();
  const std::string before = Fingerprint(s.db_path());
  const std::string code = t.Code();
  const bool v6 = HasIPv6Loopback();
  std::vector<std::pair<int, std::string>> raw;
  std::vector<std::string> what;
  for (int family : {4, 6}) {
    if (family == 6 && !v6) continue;
    const std::string host = family == 6 ? "[::1]:" + port : "127.0.0.1:" + port;
    for (const Route& r : Routes()) {
      for (const std::string& host_value : {host, "localhost:" + port}) {
        // A replayed cookie, as a browser of this account would send it.
        raw.push_back({family, RawRequest(r, "Host: " + host_value + "\r\nCookie: " + cookie +
                                                 "\r\nContent-Type: application/json\r\n",
                                          BodyFor(r))});
        what.push_back(std::to_string(family) + " " + r.method + " " + r.path + " " + host_value);
      }
    }
    // A valid code, offered by the other account.
    raw.push_back({family, "GET /auth?code=" + code + " HTTP/1.1\r\nHost: localhost:" + port +
                               "\r\nConnection: close\r\n\r\n"});
    what.push_back(std::to_string(family) + " code");
  }
  std::vector<std::string> answers = AttackRequests(s, raw);
  ASSERT_EQ(answers.size(), raw.size());
  const std::string refusal = "{\"error\":\"this Q9 belongs to another account on this computer\"}\n";
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string& a = answers[i];
    const int status = StatusOf(a);
    const std::string head = HeadOf(a);
    EXPECT_EQ(head.find("set-cookie"), std::string::npos) << what[i] << "\n" << a;
    if (what[i].find("/auth/check") != std::string::npos) {
      EXPECT_EQ(status, 200) << what[i];
      EXPECT_EQ(BodyOf(a), "{\"ok\":false}\n") << what[i];
    } else if (what[i].find(" /api/") != std::string::npos ||
               what[i].find("/auth/code") != std::string::npos) {
      EXPECT_EQ(status, 403) << what[i] << "\n" << a;
      EXPECT_EQ(BodyOf(a), refusal) << what[i];
    } else {
      // Pages and the sign-in link: the sign-in page, never the dashboard.
      EXPECT_EQ(status, 401) << what[i] << "\n" << a;
      EXPECT_NE(BodyOf(a).find("This dashboard is private"), std::string::npos) << what[i];
    }
  }
  EXPECT_EQ(Fingerprint(s.db_path()), before);
  // The code the other account offered is still the owner's to spend.
  HttpResponse own =
      HttpRequest(s.port(), "GET", "/auth?code=" + code, {{"Host", "localhost:" + port}});
  EXPECT_EQ(own.status, 302);
  EXPECT_NE(own.header("set-cookie"), "");
  std::printf("figures: another account: %zu requests over %s, all refused\n", answers.size(),
              v6 ? "both loopback families" : "IPv4 only");
}

TEST(OtherAccountTest, AConnectionGoneBeforeItIsAcceptedSpendsNothing) {
  if (!EnsureAttacker()) GTEST_SKIP() << "needs root to create and become another account";
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string port = Port(s.port());
  const std::string code = t.Code();
  // With the tracker stopped, the kernel takes the connection, the request and the close.
  t.process.Signal(SIGSTOP);
  ASSERT_TRUE(Eventually([&] { return AllStopped(t.process.pid()); }));
  Process gone(s,
               AsAttacker({"gone", port,
                           "GET /auth?code=" + code + " HTTP/1.1\r\nHost: localhost:" + port +
                               "\r\nConnection: close\r\n\r\n"}),
               "/usr/bin/setpriv");
  auto exit = gone.Wait(60s);
  t.process.Signal(SIGCONT);
  ASSERT_TRUE(exit && exit->status == 0) << gone.err();
  EXPECT_TRUE(OwnerServed(t));
  HttpResponse own =
      HttpRequest(s.port(), "GET", "/auth?code=" + code, {{"Host", "localhost:" + port}});
  EXPECT_EQ(own.status, 302) << "the code went to a connection nobody could vouch for";
}

TEST(OtherAccountTest, ThousandsOfIdleConnectionsLeaveTheOwnerServed) {
  if (!EnsureAttacker()) GTEST_SKIP() << "needs root to create and become another account";
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const long n = EnvLong("Q9_IDLE_CONNECTIONS", 500);
  Process idle(s, AsAttacker({"idle", Port(s.port()), std::to_string(n)}), "/usr/bin/setpriv");
  ASSERT_TRUE(Eventually([&] { return idle.out().find("ready") != std::string::npos; }, 120s))
      << idle.err();
  const long opened = std::atol(idle.out().c_str() + 6);
  // While they are held, and after the server has dropped them for sending nothing.
  EXPECT_TRUE(OwnerServed(t, 15s)) << "owner not served while " << opened << " idle connections are held";
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(OwnerServed(t, 15s)) << "owner not served after the idle connections timed out";
  idle.Signal(SIGKILL);
  idle.Wait();
  EXPECT_TRUE(t.process.Running());
  EXPECT_TRUE(OwnerServed(t));
  std::printf("figures: idle connections: %ld held by another account, the owner served throughout\n",
              opened);
}

long MillisSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// The slowest of a few signed-in requests, in milliseconds; -1 when one went unanswered. One
// request per serving thread at least, so that whatever reached the server before them has been
// handled when this returns.
long OwnerAnswerMillis(const Tracker& t, int requests = 6) {
  long worst = 0;
  for (int i = 0; i < requests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    HttpResponse r = HttpRequest(t.sandbox.port(), "GET", "/api/health",
                                 {{"Authorization", "Bearer " + t.Token()}});
    if (r.status != 200) return -1;
    worst = std::max(worst, MillisSince(start));
  }
  return worst;
}

TEST(OtherAccountTest, ConnectionsResetRightAfterSendingSpendNothing) {
  if (!EnsureAttacker()) GTEST_SKIP() << "needs root to create and become another account";
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string port = Port(s.port());
  const std::string cookie = t.Cookie();
  const std::string before = Fingerprint(s.db_path());
  const bool v6 = HasIPv6Loopback();
  // Sign-in codes offered and a replayed cookie, each on a connection reset right after sending:
  // once while the tracker is stopped, so that every reset comes before the accept, and once
  // while it runs, as it happens.
  std::vector<std::string> codes;
  long sent = 0;
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "tracker stopped" : "tracker running");
    std::vector<std::pair<int, std::string>> raw;
    for (int i = 0; i < 10; ++i) {
      const int family = v6 && i % 2 == 1 ? 6 : 4;
      codes.push_back(t.Code());
      raw.push_back({family, "GET /auth?code=" + codes.back() + " HTTP/1.1\r\nHost: localhost:" +
                                 port + "\r\nConnection: close\r\n\r\n"});
      const std::string body = "{\"language\":\"de\"}";
      raw.push_back({family, "PUT /api/settings/language HTTP/1.1\r\nHost: localhost:" + port +
                                 "\r\nCookie: " + cookie +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body});
    }
    const std::string list = AttackList(s, raw, "reset");
    if (stopped) {
      t.process.Signal(SIGSTOP);
      ASSERT_TRUE(Eventually([&] { return AllStopped(t.process.pid()); }));
    }
    Process reset(s, AsAttacker({"reset", list}), "/usr/bin/setpriv");
    auto exit = reset.Wait(60s);
    if (stopped) t.process.Signal(SIGCONT);
    ASSERT_TRUE(exit && exit->status == 0) << reset.err();
    sent += static_cast<long>(raw.size());
  }
  const long owner_ms = OwnerAnswerMillis(t);
  EXPECT_GE(owner_ms, 0) << "the owner was not served after the resets";
  // Every code is still the owner's to spend, and nothing changed.
  long kept = 0;
  for (const std::string& code : codes) {
    HttpResponse own =
        HttpRequest(s.port(), "GET", "/auth?code=" + code, {{"Host", "localhost:" + port}});
    EXPECT_EQ(own.status, 302) << "a code went to a reset connection nobody could vouch for";
    if (own.status == 302) ++kept;
  }
  EXPECT_EQ(Fingerprint(s.db_path()), before) << "a replayed cookie on a reset connection wrote";
  std::printf("figures: reset connections: %ld requests of another account reset right after "
              "sending, %ld of %zu codes kept, the owner answered in %ld ms at most, resident "
              "set %ld kB\n",
              sent, kept, codes.size(), owner_ms, ResidentKB(t.process.pid()));
}

// The open-descriptor limits of a process: soft and hard.
std::pair<long, long> OpenFileLimits(pid_t pid) {
  const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
  size_t at = limits.find("Max open files");
  if (at == std::string::npos) return {-1, -1};
  std::istringstream in(limits.substr(at + std::strlen("Max open files")));
  std::string soft, hard;
  in >> soft >> hard;
  auto num = [](const std::string& v) { return v == "unlimited" ? -2L : std::atol(v.c_str()); };
  return {num(soft), num(hard)};
}

long OpenDescriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(OtherAccountTest, DescriptorFloodLeavesTheOwnerServedAndMemoryGivenBack) {
  if (!EnsureAttacker()) GTEST_SKIP() << "needs root to create and become another account";
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  const long idle_n = EnvLong("Q9_FLOOD_IDLE", 1100);
  const long filled_n = EnvLong("Q9_FLOOD_CONNECTIONS", 2000);
  if (mine.rlim_max != RLIM_INFINITY && static_cast<long>(mine.rlim_max) < idle_n + filled_n + 256) {
    GTEST_SKIP() << "the hard limit of open files is too low for the flood";
  }
  Sandbox s;
  // Started as a login session starts it: a soft limit of 1,024 under a higher hard limit.
  const std::string hard =
      mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max);
  Tracker t(s, {"--nofile=1024:" + hard, BinaryPath()}, "/usr/bin/prlimit");
  ASSERT_TRUE(t.ready) << t.process.err();
  const pid_t pid = t.process.pid();
  const auto [soft_now, hard_now] = OpenFileLimits(pid);
  EXPECT_EQ(soft_now, hard_now) << "the soft limit of open files was not raised to the hard one";
  const bool measure_memory = !SanitizerBuild();
  EXPECT_GE(OwnerAnswerMillis(t), 0);
  const long rss_before = ResidentKB(pid);
  long owner_worst = 0, rss_peak = rss_before;
  auto owner_during = [&](const char* what) {
    const long ms = OwnerAnswerMillis(t);
    EXPECT_GE(ms, 0) << "the owner was not served during " << what;
    EXPECT_LT(ms, 5000) << "the owner waited during " << what;
    owner_worst = std::max(owner_worst, ms < 0 ? 30000L : ms);
    rss_peak = std::max(rss_peak, ResidentKB(pid));
  };
  // Idle connections past the soft limit the tracker started with.
  Process idle(s, AsAttacker({"idle", Port(s.port()), std::to_string(idle_n)}), "/usr/bin/setpriv");
  ASSERT_TRUE(Eventually([&] { return idle.out().find("ready") != std::string::npos; }, 180s))
      << idle.err();
  owner_during("an idle flood");
  // Connections that each hold 60 KB of headers that never end.
  Process filled(s, AsAttacker({"flood", Port(s.port()), std::to_string(filled_n), "60000"}),
                 "/usr/bin/setpriv");
  ASSERT_TRUE(Eventually([&] { return filled.out().find("ready") != std::string::npos; }, 300s))
      << filled.err();
  owner_during("a flood of unfinished headers");
  const long held = OpenDescriptors(pid);
  idle.Signal(SIGKILL);
  filled.Signal(SIGKILL);
  idle.Wait();
  filled.Wait();
  // Once the connections are gone, so is what they held.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(pid) < 64; }, 30s))
      << OpenDescriptors(pid) << " descriptors still open";
  long rss_after = ResidentKB(pid);
  if (measure_memory) {
    EXPECT_LT(rss_peak - rss_before, 48 * 1024)
        << "another account's connections took " << rss_peak - rss_before << " kB";
    EXPECT_TRUE(Eventually([&] {
      rss_after = ResidentKB(pid);
      return rss_after - rss_before < 8 * 1024;
    }, 30s)) << "closed connections kept " << rss_after - rss_before << " kB";
  }
  owner_during("the end of the flood");
  // The refusals and failed accepts of a flood are told in a few lines, not one per connection.
  size_t warnings = 0;
  const std::string err = t.process.err();
  for (const char* msg : {"msg=\"http accept\"", "msg=\"http connection refused\""}) {
    for (size_t at = err.find(msg); at != std::string::npos; at = err.find(msg, at + 1)) {
      ++warnings;
    }
  }
  EXPECT_LE(warnings, 20u) << "the flood's warnings were not held back";
  std::printf("figures: descriptor flood: %ld idle and %ld filled connections of another account, "
              "%ld descriptors held at once, the owner answered in %ld ms at most; resident set "
              "%ld kB before, %ld kB at most, %ld kB after; %zu warning lines\n",
              idle_n, filled_n, held, owner_worst, rss_before, rss_peak, rss_after, warnings);
}

// --- A desktop that stops answering --------------------------------------------------------------

// A private X server on a display number of its own; nullptr when none could start.
std::unique_ptr<Process> StartXServer(Sandbox& s, std::string* display) {
  for (int n = 300 + s.port() % 400, tries = 0; tries < 40; ++n, ++tries) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (FileExists(socket) || FileExists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    auto x = std::make_unique<Process>(
        s, std::vector<std::string>{":" + std::to_string(n), "-nolisten", "tcp", "-screen", "0",
                                    "640x480x24"},
        "/usr/bin/Xvfb");
    if (Eventually([&] { return FileExists(socket) || !x->Running(); }, 20s) && x->Running()) {
      *display = ":" + std::to_string(n);
      return x;
    }
  }
  return nullptr;
}

TEST(HungDesktopTest, ExtensionReportsWhileTheSamplerHangsLeaveTheServerAnsweringAndStoppable) {
  if (!FileExists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
  Sandbox s;
  std::string display;
  std::unique_ptr<Process> x = StartXServer(s, &display);
  ASSERT_TRUE(x) << "no X server could start";
  s.env["DISPLAY"] = display;
  s.env["XDG_SESSION_TYPE"] = "x11";
  s.unset.push_back("WAYLAND_DISPLAY");
  auto tracker = std::make_unique<Tracker>(s);
  Tracker& t = *tracker;
  ASSERT_TRUE(t.ready) << t.process.err();
  ASSERT_TRUE(t.process.WaitForLog("monitor active")) << t.process.err();
  const pid_t pid = t.process.pid();
  // The X server accepts and never answers: the sampler's next call hangs inside it.
  x->Signal(SIGSTOP);
  ASSERT_TRUE(Eventually([&] { return AllStopped(x->pid()); }));
  ASSERT_TRUE(t.process.WaitForLog("sample failed", 60s)) << t.process.err();
  const int reports = static_cast<int>(EnvLong("Q9_HUNG_REPORTS", 8));
  std::vector<long> report_ms(static_cast<size_t>(reports), -1);
  std::vector<int> report_status(static_cast<size_t>(reports), 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < reports; ++i) {
    senders.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      HttpResponse r = HttpRequest(
          s.port(), "POST", "/api/browser-tab",
          {{"Origin", "chrome-extension://abcdefghijklmnop"}, {"Content-Type", "application/json"}},
          "{\"host\":\"example.com\",\"path\":\"/\",\"browser_family\":\"chromium\"}");
      report_status[static_cast<size_t>(i)] = r.status;
      report_ms[static_cast<size_t>(i)] = MillisSince(start);
    });
  }
  // Meanwhile the owner is answered at once.
  std::this_thread::sleep_for(200ms);  // the reports are in before the owner asks
  long owner_worst = 0;
  for (int i = 0; i < 3; ++i) {
    const long ms = OwnerAnswerMillis(t);
    EXPECT_GE(ms, 0) << "the owner was not served while the sampler hangs";
    EXPECT_LT(ms, 3000) << "the owner waited behind the hung sampler";
    owner_worst = std::max(owner_worst, ms < 0 ? 30000L : ms);
  }
  for (auto& th : senders) th.join();
  long report_worst = 0;
  for (int i = 0; i < reports; ++i) {
    EXPECT_EQ(report_status[static_cast<size_t>(i)], 204) << "report " << i;
    report_worst = std::max(report_worst, report_ms[static_cast<size_t>(i)]);
  }
  const long rss = ResidentKB(pid);
  // The stop does not wait for the hung call either.
  const auto stop = std::chrono::steady_clock::now();
  t.process.Signal(SIGTERM);
  auto exit = t.process.Wait(30s);
  const long stop_ms = MillisSince(stop);
  EXPECT_TRUE(exit && exit->status == 0) << "not stopped within 30 s of SIGTERM\n"
                                         << t.process.err();
  if (!exit) t.process.Signal(SIGKILL);
  tracker.reset();
  x->Signal(SIGCONT);
  x->Signal(SIGTERM);
  x->Wait();
  std::printf("figures: hung sampler: %d extension reports answered in %ld ms at most, the owner "
              "in %ld ms at most, stopped %ld ms after SIGTERM, resident set %ld kB\n",
              reports, report_worst, owner_worst, stop_ms, rss);
}

bool PortFree(int port, int family) {
  int l = ::socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == 6) ::setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  socklen_t len = 0;
  const sockaddr_storage a = Loopback(family, port, &len);
  rc = ::bind(l, reinterpret_cast<const sockaddr*>(&a), len);
  ::close(l);
  return rc == 0;
}

TEST(OtherAccountTest, SquattingAnyPortOfTheRangeOnEitherFamilyGetsNoToken) {
  if (!EnsureAttacker()) GTEST_SKIP() << "needs root to create and become another account";
  DefaultPortsLock ports;
  const bool v6 = HasIPv6Loopback();
  for (int p = 3737; p <= 3739; ++p) {
    if (!PortFree(p, 4) || (v6 && !PortFree(p, 6))) {
      GTEST_SKIP() << "port " << p << " is in use by something else (IPv4 free: " << PortFree(p, 4)
                   << ")";
    }
  }
  long squats = 0;
  for (int family : {4, 6}) {
    if (family == 6 && !v6) continue;
    for (int p = 3737; p <= 3739; ++p) {
      SCOPED_TRACE("squatting " + std::to_string(p) + " on IPv" + std::to_string(family));
      Sandbox s;
      s.env.erase("HL_HTTP_ADDR");
      s.unset.push_back("HL_HTTP_ADDR");
      std::string dir = fs::path(AttackerScript()).parent_path().string();
      std::string log = dir + "/squat-" + std::to_string(p) + "-" + std::to_string(family);
      WriteFile(log, "");
      ::chmod(log.c_str(), 0666);
      Process squatter(s, AsAttacker({"squat", std::to_string(p), std::to_string(family), log}),
                       "/usr/bin/setpriv");
      ASSERT_TRUE(Eventually([&] { return squatter.out().find("ready") != std::string::npos; }))
          << squatter.err();
      {
        Process tracker(s, {});
        ASSERT_TRUE(tracker.WaitForLog("msg=listening")) << tracker.err();
        const std::string err = tracker.err();
        // The tracker is never on the squatted port, and the link the user gets is its own.
        EXPECT_EQ(err.find("addr=127.0.0.1:" + std::to_string(p)), std::string::npos) << err;
        ASSERT_TRUE(Eventually([&] { return ReadFile(s.data_dir() + "/token").size() == 65; }));
        Exit e = RunQ9(s, {"open", "--print"});
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.out.find("localhost:" + std::to_string(p) + "/"), std::string::npos) << e.out;
        // A client that goes to the squatted port on its own finds only the squatter, and the
        // squatter never hears the token.
        EXPECT_EQ(ReadFile(log).find(ReadFile(s.data_dir() + "/token").substr(0, 64)),
                  std::string::npos);
        tracker.Signal(SIGTERM);
        tracker.Wait();
      }
      squatter.Signal(SIGKILL);
      squatter.Wait();
      ++squats;
    }
  }
  std::printf("figures: port squatting: %ld ports squatted, no token reached a squatter\n",
              squats);
}

TEST(HungDesktopTest, ASessionBusThatNeverAnswersLeavesTheSettingsAnswering) {
  if (!FileExists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
  Sandbox s;
  std::string display;
  std::unique_ptr<Process> x = StartXServer(s, &display);
  ASSERT_TRUE(x) << "no X server could start";
  // A session bus that takes connections and never says a word: a connect to it waits forever.
  const std::string bus = s.root() + "/bus";
  Process hung(s,
               {"-c",
                "import socket, sys\n"
                "s = socket.socket(socket.AF_UNIX)\n"
                "s.bind(sys.argv[1])\n"
                "s.listen(64)\n"
                "print('ready', flush=True)\n"
                "held = []\n"
                "while True:\n"
                "    held.append(s.accept()[0])\n",
                bus},
               "/usr/bin/python3");
  ASSERT_TRUE(Eventually([&] { return hung.out().find("ready") != std::string::npos; }));
  s.env["DISPLAY"] = display;
  s.env["XDG_SESSION_TYPE"] = "x11";
  s.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus;
  s.unset.push_back("WAYLAND_DISPLAY");
  Process tracker(s, {});
  ASSERT_TRUE(tracker.WaitForLog("msg=listening")) << tracker.err();
  ASSERT_TRUE(Eventually([&] { return ReadFile(s.data_dir() + "/token").size() == 65; }));
  ASSERT_TRUE(tracker.WaitForLog("monitor active")) << tracker.err();
  const std::string token = ReadFile(s.data_dir() + "/token").substr(0, 64);
  // The pages that show whether addresses can be read ask the desktop through that bus.
  long worst = 0;
  for (const std::string& path : {"/api/settings", "/api/settings", "/api/catalog"}) {
    const auto start = std::chrono::steady_clock::now();
    HttpResponse r = HttpRequest(s.port(), "GET", path, {{"Authorization", "Bearer " + token}});
    const long ms = MillisSince(start);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_LT(ms, 5000) << path << " waited for the bus";
    worst = std::max(worst, ms);
  }
  tracker.Signal(SIGKILL);  // parts of the desktop side may wait on the bus for good
  tracker.Wait();
  x->Signal(SIGTERM);
  x->Wait();
  std::printf("figures: hung session bus: settings and catalogue answered in %ld ms at most\n",
              worst);
}

}  // namespace
}  // namespace q9::testing
