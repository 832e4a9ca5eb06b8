// The dashboard server seen from outside: the real executable on a real loopback socket. Signing
// in through `q9 open`, the Host and Origin checks, request bodies, methods, the page files, the
// port range, another account of this computer, and running without access control.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>

#include "support/harness.h"

namespace q9::testing {
namespace {

// A tracker started in its own sandbox, waited for until it listens.
struct Tracker {
  explicit Tracker(Sandbox& s) : sandbox(s), process(s, {}) {
    ready = process.WaitForLog("msg=listening");
    // The token file is written just after listening starts.
    if (ready && !s.env.contains("HL_AUTH")) {
      ready = Eventually([&] { return ReadFile(s.data_dir() + "/token").size() == 65; });
    }
  }
  // Every tracker must stop cleanly: status 0, and nothing from a sanitizer on its way out.
  ~Tracker() {
    if (!process.Running()) return;
    process.Signal(SIGTERM);
    auto exit = process.Wait();
    EXPECT_TRUE(exit && exit->status == 0) << process.err();
    EXPECT_EQ(process.err().find("Sanitizer"), std::string::npos) << process.err();
    EXPECT_EQ(process.err().find("runtime error"), std::string::npos) << process.err();
    for (const char* record :
         {"msg=\"http server\"", "msg=\"http shutdown\"", "msg=\"http handler\""}) {
      EXPECT_EQ(process.err().find(record), std::string::npos) << process.err();
    }
  }
  std::string Token() const { return ReadFile(sandbox.data_dir() + "/token").substr(0, 64); }
  std::map<std::string, std::string> Bearer() const {
    return {{"Authorization", "Bearer " + Token()}};
  }
  // Signs in the way a user does: `q9 open --print`, then the link. Returns "name=value".
  std::string SignIn() {
    Exit e = RunQ9(sandbox, {"open", "--print"});
    EXPECT_EQ(e.status, 0) << e.err;
    std::string link = e.out.substr(0, e.out.find('\n'));
    std::string prefix = "http://localhost:" + std::to_string(sandbox.port());
    EXPECT_EQ(link.rfind(prefix + "/auth?code=", 0), 0u) << link;
    HttpResponse r = HttpRequest(sandbox.port(), "GET", link.substr(prefix.size()),
                                 {{"Host", "localhost:" + std::to_string(sandbox.port())}});
    EXPECT_EQ(r.status, 302);
    std::string cookie = r.header("set-cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  Sandbox& sandbox;
  Process process;
  bool ready = false;
};

std::string Port(const Sandbox& s) { return std::to_string(s.port()); }

TEST(DashboardTest, SignInThroughOpenSetsACookieAndTheCodeWorksOnce) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  EXPECT_EQ(ReadFile(s.data_dir() + "/port"), Port(s) + "\n");

  Exit e = RunQ9(s, {"open", "-p"});
  ASSERT_EQ(e.status, 0) << e.err;
  std::string link = e.out.substr(0, e.out.find('\n'));
  std::string target = link.substr(link.find("/auth?code="));
  std::map<std::string, std::string> host = {{"Host", "localhost:" + Port(s)}};

  HttpResponse signed_in = HttpRequest(s.port(), "GET", target, host);
  ASSERT_EQ(signed_in.status, 302);
  EXPECT_EQ(signed_in.header("location"), "/");
  EXPECT_EQ(signed_in.header("cache-control"), "no-store");
  std::string set_cookie = signed_in.header("set-cookie");
  EXPECT_NE(set_cookie.find("; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict"),
            std::string::npos)
      << set_cookie;
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  ASSERT_EQ(cookie.rfind("q9_", 0), 0u);

  HttpResponse health = HttpRequest(s.port(), "GET", "/api/health", {{"Cookie", cookie}});
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_NE(health.body.find("\"ok\":true"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"monitor\":"), std::string::npos) << health.body;

  // The code is spent: without the cookie the page says the link expired; with it, on to "/".
  HttpResponse again = HttpRequest(s.port(), "GET", target, host);
  EXPECT_EQ(again.status, 401);
  EXPECT_NE(again.body.find("That sign-in link has expired or was already used."),
            std::string::npos);
  HttpResponse again_signed_in =
      HttpRequest(s.port(), "GET", target, {{"Host", "localhost:" + Port(s)}, {"Cookie", cookie}});
  EXPECT_EQ(again_signed_in.status, 302);

  // Without the cookie: the API says so in JSON, pages show the sign-in page (no expired note).
  HttpResponse api = HttpRequest(s.port(), "GET", "/api/health");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.body, "{\"error\":\"sign-in required\"}\n");
  HttpResponse page = HttpRequest(s.port(), "GET", "/", host);
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.body.find("This dashboard is private"), std::string::npos);
  EXPECT_EQ(page.body.find("expired"), std::string::npos);
  // A page asked for under 127.0.0.1 moves to localhost, so the cookie has one home.
  HttpResponse moved = HttpRequest(s.port(), "GET", "/x?y=1");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "http://localhost:" + Port(s) + "/x?y=1");

  // The token itself works as a bearer credential; a code is never issued to a web page.
  EXPECT_EQ(HttpRequest(s.port(), "GET", "/api/health", t.Bearer()).status, 200);
  auto from_page = t.Bearer();
  from_page["Origin"] = "http://localhost:" + Port(s);
  HttpResponse code = HttpRequest(s.port(), "POST", "/auth/code", from_page);
  EXPECT_EQ(code.status, 403);
  EXPECT_EQ(code.body, "forbidden\n");
}

TEST(DashboardTest, HostHeaderMustNameThisServerExactly) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string p = Port(s);
  const std::string other = std::to_string(s.port() == 65535 ? 1 : s.port() + 1);
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"localhost:" + p, true},   {"127.0.0.1:" + p, true},      {"[::1]:" + p, true},
      {"LOCALHOST:" + p, false},  {"attacker.example", false},   {"attacker.example:" + p, false},
      {"localhost6:" + p, false}, {"localhost:" + other, false}, {"127.0.0.1", false},
      {"localhost", false},
  };
  for (const Case& c : cases) {
    auto headers = t.Bearer();
    headers["Host"] = c.host;
    HttpResponse r = HttpRequest(s.port(), "GET", "/api/health", headers);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << c.host;
    } else {
      EXPECT_EQ(r.status, 403) << c.host;
      EXPECT_EQ(r.body, "host not allowed\n") << c.host;
    }
    // Security headers are on every answer, refusals included.
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << c.host;
    EXPECT_EQ(r.header("content-security-policy"),
              "frame-ancestors 'none'; base-uri 'none'; object-src 'none'")
        << c.host;
  }
}

TEST(DashboardTest, OriginMustBeThisServerOrAnExtensionOnItsTwoPaths) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string p = Port(s);
  const std::string other = std::to_string(s.port() + 1);
  const std::string dismiss = "/api/setup-issues/database_recovered";
  struct Case {
    std::string method, path, origin;
    bool allowed;
  } cases[] = {
      {"DELETE", dismiss, "", true},
      {"DELETE", dismiss, "http://localhost:" + p, true},
      {"DELETE", dismiss, "http://127.0.0.1:" + p, true},
      {"DELETE", dismiss, "http://[::1]:" + p, true},
      {"DELETE", dismiss, "http://localhost.attacker.com", false},
      {"DELETE", dismiss, "http://localhost.attacker.com:" + p, false},
      {"DELETE", dismiss, "null", false},
      {"DELETE", dismiss, "http://localhost:" + other, false},
      {"DELETE", dismiss, "http://localhost", false},
      {"DELETE", dismiss, "file://", false},
      {"DELETE", dismiss, "chrome-extension://abcdefghijklmnop", false},
      {"PUT", "/api/settings/language", "moz-extension://1234-5678", false},
      {"POST", "/api/browser-tab", "chrome-extension://abcdefghijklmnop", true},
      {"POST", "/api/extension/ping", "moz-extension://1234-5678", true},
      {"POST", "/api/extension/ping", "safari-web-extension://x", true},
      {"POST", "/api/extension/ping", "https://evil.example", false},
      // Reading is never refused for its Origin.
      {"GET", "/api/health", "https://evil.example", true},
  };
  for (const Case& c : cases) {
    auto headers = t.Bearer();
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    HttpResponse r = HttpRequest(s.port(), c.method, c.path, headers);
    std::string name = c.method + " " + c.path + " Origin " + c.origin;
    if (c.allowed) {
      EXPECT_NE(r.status, 403) << name << ": " << r.body;
      EXPECT_NE(r.status, 0) << name;
    } else {
      EXPECT_EQ(r.status, 403) << name;
      EXPECT_EQ(r.body, "origin not allowed\n") << name;
    }
  }
  EXPECT_EQ(HttpRequest(s.port(), "DELETE", dismiss, t.Bearer()).status, 204);
}

TEST(DashboardTest, RequestBodiesMethodsAndHead) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string path = "/api/settings/language";
  std::string big = "{\"language\":\"de\",\"pad\":\"";
  big += std::string(65537 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65537u);
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {big, 400, "invalid request body: http: request body too large"},
      {"{\"language\":\"de\",\"extra\":1}", 400,
       "invalid request body: json: unknown field \\\"extra\\\""},
      {"{\"language\":", 400, "invalid request body: "},
      {"{\"language\":7}", 400, "invalid request body: "},
      {"{}", 400, "language required"},
      {"{\"language\":\"pt\"}", 400,
       "unsupported language \\\"pt\\\" (allowed: [en es fr de it nl pt-BR ja ko zh-CN zh-TW])"},
      {"{\"language\":\"pt-BR\"}", 204, ""},
      {"{\"language\":\"\"} trailing", 204, ""},
  };
  for (const Case& c : cases) {
    HttpResponse r = HttpRequest(s.port(), "PUT", path, t.Bearer(), c.body);
    std::string name = c.body.substr(0, 40);
    EXPECT_EQ(r.status, c.status) << name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body.rfind("{\"error\":\"" + c.error, 0), 0u) << name << ": " << r.body;
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }

  HttpResponse put = HttpRequest(s.port(), "PUT", "/api/health", t.Bearer(), "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("allow"), "GET, HEAD");
  HttpResponse get_dismiss =
      HttpRequest(s.port(), "GET", "/api/setup-issues/database_recovered", t.Bearer());
  EXPECT_EQ(get_dismiss.status, 405);
  EXPECT_EQ(get_dismiss.header("allow"), "DELETE");

  HttpResponse get = HttpRequest(s.port(), "GET", "/api/health", t.Bearer());
  HttpResponse head = HttpRequest(s.port(), "HEAD", "/api/health", t.Bearer());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

TEST(DashboardTest, PageFilesAreCompressedRevalidatedAndServedInRanges) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  std::map<std::string, std::string> base = {{"Host", "localhost:" + Port(s)},
                                             {"Cookie", t.SignIn()}};
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  HttpResponse plain = HttpRequest(s.port(), "GET", "/", base);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(plain.header("cache-control"), "no-cache");
  EXPECT_EQ(plain.header("content-encoding"), "");
  std::string etag = plain.header("etag");
  ASSERT_EQ(etag.size(), 26u) << etag;

  HttpResponse gz = HttpRequest(s.port(), "GET", "/", with({{"Accept-Encoding", "gzip, deflate"}}));
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(gz.header("vary"), "Accept-Encoding");
  EXPECT_EQ(gz.header("etag"), etag.substr(0, 25) + "-gz\"");
  ASSERT_GE(gz.body.size(), 2u);
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(gz.body.size(), plain.body.size());
  HttpResponse refused =
      HttpRequest(s.port(), "GET", "/", with({{"Accept-Encoding", "gzip;q=0, deflate"}}));
  EXPECT_EQ(refused.header("content-encoding"), "");
  EXPECT_EQ(refused.header("etag"), etag);

  HttpResponse not_modified =
      HttpRequest(s.port(), "GET", "/index.html", with({{"If-None-Match", etag}}));
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");

  HttpResponse part = HttpRequest(s.port(), "GET", "/", with({{"Range", "bytes=0-99"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, plain.body.substr(0, 100));
  EXPECT_EQ(part.header("content-range"), "bytes 0-99/" + std::to_string(plain.body.size()));
  HttpResponse beyond = HttpRequest(s.port(), "GET", "/", with({{"Range", "bytes=99999-"}}));
  EXPECT_EQ(beyond.status, 416);

  EXPECT_EQ(HttpRequest(s.port(), "GET", "/assets/", base).status, 404);
  HttpResponse missing = HttpRequest(s.port(), "GET", "/assets/index-0000.js", base);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

// Binds 127.0.0.1:port; -1 when it is taken.
// The loopback address of a family at port.
sockaddr_storage LoopbackAddr(int family, int port, socklen_t* len) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *in6;
  }
  return ss;
}

// Listens on the loopback address of family at port; -1 when it is taken.
int Occupy(int port, int family = AF_INET) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage addr = LoopbackAddr(family, port, &len);
  if (family == AF_INET6) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool HasIPv6Loopback() {
  int fd = Occupy(0, AF_INET6);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(DashboardTest, DefaultPortTakenFallsBackWithinTheRange) {
  DefaultPortsLock ports;
  int a = Occupy(3737);
  if (a < 0) GTEST_SKIP() << "port 3737 is in use by something else; cannot test the fallback";
  // A port held on either loopback family counts as taken: 3738 is held on ::1 only, where a
  // browser may go for "localhost".
  const bool v6 = HasIPv6Loopback();
  int b = v6 ? Occupy(3738, AF_INET6) : Occupy(3738);
  int c = Occupy(3739);
  if (b < 0 || c < 0) {
    ::close(a);
    if (b >= 0) ::close(b);
    if (c >= 0) ::close(c);
    GTEST_SKIP() << "ports 3738 and 3739 must be free for this test";
  }
  ::close(c);  // 3739 is the one the tracker should find

  {
    Sandbox s;
    s.env.erase("HL_HTTP_ADDR");
    s.unset.push_back("HL_HTTP_ADDR");
    Tracker t(s);
    ASSERT_TRUE(t.ready) << t.process.err();
    EXPECT_NE(t.process.err().find("msg=listening addr=127.0.0.1:3739"), std::string::npos)
        << t.process.err();
    EXPECT_EQ(ReadFile(s.data_dir() + "/port"), "3739\n");
    Exit e = RunQ9(s, {"open", "--print"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out.rfind("http://localhost:3739/auth?code=", 0), 0u) << e.out;
  }

  // With the whole range taken the tracker runs without a dashboard and says why.
  c = Occupy(3739);
  if (c >= 0) {
    Sandbox s;
    s.env.erase("HL_HTTP_ADDR");
    s.unset.push_back("HL_HTTP_ADDR");
    Process p(s, {});
    EXPECT_TRUE(p.WaitForLog("no free port in 3737-3739")) << p.err();
    EXPECT_TRUE(p.WaitForLog("msg=\"http listen\""));
    EXPECT_FALSE(FileExists(s.data_dir() + "/port"));
    p.Signal(SIGTERM);
    auto exit = p.Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0);
    ::close(c);
  }
  ::close(a);
  ::close(b);
}

TEST(DashboardTest, AnAddressThatCannotBeListenedOnLeavesTrackingRunning) {
  for (const char* addr : {"127.0.0.1:abc", "127.0.0.1:99999"}) {
    SCOPED_TRACE(addr);
    Sandbox s;
    s.env["HL_HTTP_ADDR"] = addr;
    Process p(s, {});
    EXPECT_TRUE(p.WaitForLog("msg=\"http listen\"")) << p.err();
    // Logged after the handler chain is built, which is where a port that is not a number once
    // brought the tracker down.
    EXPECT_TRUE(p.WaitForLog("first launch")) << p.err();
    EXPECT_TRUE(p.Running()) << p.err();
    EXPECT_FALSE(FileExists(s.data_dir() + "/port"));
    EXPECT_EQ(StopInOrder(p), "");
  }
}

// Makes a request from a child process running as another user ("nobody").
HttpResponse RequestAsNobody(int port, const std::string& method, const std::string& target,
                             const std::map<std::string, std::string>& headers) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    HttpResponse r = HttpRequest(port, method, target, headers);
    std::string out = std::to_string(r.status) + "\n" + r.body;
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    _exit(0);
  }
  ::close(fds[1]);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  HttpResponse r;
  size_t nl = data.find('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(data.substr(0, nl).c_str());
  r.body = data.substr(nl + 1);
  return r;
}

TEST(DashboardTest, AnotherAccountOfThisComputerGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a request as another user";
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  std::string cookie = t.SignIn();
  const std::string refusal =
      "{\"error\":\"this Q9 belongs to another account on this computer\"}\n";
  // Even a copied cookie does not help from another account.
  std::map<std::string, std::string> with_cookie = {{"Cookie", cookie},
                                                    {"Host", "localhost:" + Port(s)}};
  struct Case {
    std::string method, target;
    int status;
    std::string body_has;
  } cases[] = {
      {"GET", "/api/health", 403, refusal},
      {"DELETE", "/api/setup-issues/database_recovered", 403, refusal},
      {"POST", "/auth/code", 403, refusal},
      {"GET", "/", 401, "This dashboard is private"},
      {"GET", "/index.html", 401, "This dashboard is private"},
      {"GET", "/auth/check", 200, "{\"ok\":false}"},
  };
  for (const Case& c : cases) {
    HttpResponse r = RequestAsNobody(s.port(), c.method, c.target, with_cookie);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.target << ": " << r.body;
    // The same request from this account is served (a code still needs the token).
    if (c.target == "/auth/code") continue;
    HttpResponse own = HttpRequest(s.port(), c.method, c.target, with_cookie);
    EXPECT_NE(own.status, 403) << c.target;
    EXPECT_NE(own.status, 401) << c.target;
  }
}

TEST(DashboardTest, AccessControlOffServesWithoutSignIn) {
  Sandbox s;
  s.env["HL_AUTH"] = "Off";
  std::filesystem::create_directories(s.data_dir());
  // A token left from an earlier run is neither read nor used.
  WriteFile(s.data_dir() + "/token", std::string(64, 'b') + "\n");
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // Written just after listening starts.
  EXPECT_TRUE(t.process.WaitForLog("access control disabled by HL_AUTH=off")) << t.process.err();
  EXPECT_EQ(HttpRequest(s.port(), "GET", "/api/health").status, 200);
  HttpResponse page = HttpRequest(s.port(), "GET", "/", {{"Host", "localhost:" + Port(s)}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("set-cookie"), "");
  Exit e = RunQ9(s, {"open", "--print"});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.out, "http://localhost:" + Port(s) + "\n");
  // The first launch opened the bare address too.
  EXPECT_TRUE(Eventually([&] { return !s.opened_links().empty(); }));
  EXPECT_EQ(s.opened_links(), "http://localhost:" + Port(s) + "\n");
}

TEST(DashboardTest, ShutdownDoesNotWaitForAConnectionThatNeverSentARequest) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(s.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  t.process.Signal(SIGTERM);
  auto exit = t.process.Wait();
  ::close(fd);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  // An overrun of the grace period would have been logged.
  EXPECT_EQ(exit->err.find("http shutdown"), std::string::npos) << exit->err;
  EXPECT_FALSE(FileExists(s.data_dir() + "/port"));
}

// Reads until the peer closes (or 30 s pass); true when it closed.
bool ReadUntilClosed(int fd, std::string* data) {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    data->append(buf, static_cast<size_t>(n));
  }
}

TEST(DashboardTest, KeepAliveServesSeveralRequestsAndSlowHeadersAreCutOff) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + Port(s) +
                        "\r\nAuthorization: Bearer " + t.Token() + "\r\n\r\n";
  int fd = ConnectLoopback(s.port());
  ASSERT_GE(fd, 0);
  std::string both = request + request.substr(0, request.size() - 2) + "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  std::string answers;
  EXPECT_TRUE(ReadUntilClosed(fd, &answers));
  ::close(fd);
  size_t first = answers.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << answers;

  // Headers that never finish: the server hangs up after its 5-second limit.
  fd = ConnectLoopback(s.port());
  ASSERT_GE(fd, 0);
  std::string partial = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + Port(s) + "\r\n";
  ASSERT_GT(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), 0);
  std::string nothing;
  EXPECT_TRUE(ReadUntilClosed(fd, &nothing));
  EXPECT_EQ(nothing, "");
  ::close(fd);
}

TEST(DashboardTest, OpenKeepsTheTokenFromAListenerOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  Sandbox s;
  std::filesystem::create_directories(s.data_dir());
  WriteFile(s.data_dir() + "/token", std::string(64, 'e') + "\n");
  WriteFile(s.data_dir() + "/port", Port(s) + "\n");
  // The lock is held, so the open command believes a tracker runs.
  int lock = ::open((s.data_dir() + "/q9.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  // "nobody" listens on the tracker's port and reports whatever it is sent.
  int ready[2], got[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(got), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(got[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(s.port()));
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 4) != 0) {
      _exit(4);
    }
    ssize_t w = ::write(ready[1], "r", 1);
    (void)w;
    int c = ::accept(l, nullptr, nullptr);
    char buf[4096];
    ssize_t n = c >= 0 ? ::recv(c, buf, sizeof buf, 0) : 0;
    if (n > 0) w = ::write(got[1], buf, static_cast<size_t>(n));
    _exit(0);
  }
  ::close(ready[1]);
  ::close(got[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);

  Exit e = RunQ9(s, {"open", "--print"});
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.err.find("belongs to another account on this computer"), std::string::npos) << e.err;

  // Unblock the listener and check it never saw the token.
  int fd = ConnectLoopback(s.port());
  if (fd >= 0) ::close(fd);
  std::string seen;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(got[0], buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(seen.find(std::string(64, 'e')), std::string::npos);
  ::close(ready[0]);
  ::close(got[0]);
  ::close(lock);
}


// --- Holes found by attacking the running tracker from outside ------------------------------

// Sends raw bytes on a fresh connection and reads until the server closes (or 30 s pass).
std::string Exchange(int port, const std::string& bytes) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  ReadUntilClosed(fd, &answer);
  ::close(fd);
  return answer;
}

TEST(DashboardTest, TheIPv6SideOfTheDashboardPortIsTheTrackers) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // Nobody else can listen on [::1] at the dashboard's port...
  int other = Occupy(s.port(), AF_INET6);
  EXPECT_LT(other, 0);
  if (other >= 0) ::close(other);
  // ...because the tracker answers there itself.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage addr = LoopbackAddr(AF_INET6, s.port(), &len);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  std::string req = "GET /api/health HTTP/1.1\r\nHost: [::1]:" + Port(s) +
                    "\r\nAuthorization: Bearer " + t.Token() + "\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  ReadUntilClosed(fd, &answer);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// Runs `q9 open --print` while the account "nobody" listens on the port in the given family; the
// token must never reach that listener.
void OpenRefusesAForeignListener(int family) {
  Sandbox s;
  std::filesystem::create_directories(s.data_dir());
  WriteFile(s.data_dir() + "/token", std::string(64, 'e') + "\n");
  WriteFile(s.data_dir() + "/port", Port(s) + "\n");
  int lock = ::open((s.data_dir() + "/q9.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    int l = Occupy(s.port(), family);
    if (l < 0) _exit(4);
    ssize_t w = ::write(ready[1], "r", 1);
    (void)w;
    ::pause();
    _exit(0);
  }
  ::close(ready[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  Exit e = RunQ9(s, {"open", "--print"});
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(e.status, 1) << e.out;
  EXPECT_NE(e.err.find("belongs to another account on this computer"), std::string::npos) << e.err;
  ::close(ready[0]);
  ::close(lock);
}

TEST(DashboardTest, OpenChecksTheListenerOnBothLoopbackFamilies) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  OpenRefusesAForeignListener(AF_INET6);
}

TEST(DashboardTest, AClientGoneBeforeItsOwnerIsKnownIsRefused) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // A code from the tracker, to be spent by a client that has closed its end before the tracker
  // gets to its connection: with the tracker stopped, the kernel takes the connection, the
  // request and the close on its own.
  HttpResponse code = HttpRequest(s.port(), "POST", "/auth/code", t.Bearer());
  ASSERT_EQ(code.status, 200);
  std::string value = code.body.substr(9, 32);
  t.process.Signal(SIGSTOP);
  // The stop lands on every thread in its own time: wait until none of them runs any more.
  ASSERT_TRUE(Eventually([&] {
    const std::string tasks = "/proc/" + std::to_string(t.process.pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::string stat = ReadFile(task.path().string() + "/stat");
      size_t paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') {
        return false;
      }
    }
    return true;
  }));
  int fd = ConnectLoopback(s.port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /auth?code=" + value + " HTTP/1.1\r\nHost: localhost:" + Port(s) +
                    "\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ::close(fd);
  t.process.Signal(SIGCONT);
  // Connections are accepted in order and classified as they are: once a later one is answered,
  // the gone client's owner was looked up (and found to be nobody the tracker can name).
  EXPECT_EQ(HttpRequest(s.port(), "GET", "/api/health", t.Bearer()).status, 200);
  HttpResponse own = HttpRequest(s.port(), "GET", "/auth?code=" + value,
                                 {{"Host", "localhost:" + Port(s)}});
  EXPECT_EQ(own.status, 302) << "the code was spent by a client nobody could vouch for";
  EXPECT_NE(own.header("set-cookie"), "");
}

TEST(DashboardTest, PagePathsCannotWriteHeaders) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  for (const char* target : {"/assets%0d%0aSet-Cookie:%20q9x=1", "/a%0aLocation:%20http://x/"}) {
    HttpResponse r = HttpRequest(s.port(), "GET", target, t.Bearer());
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.header("set-cookie"), "") << target;
    EXPECT_EQ(r.header("location"), "") << target;
  }
}

// The resident set of a process in kB.
long ResidentKB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

TEST(DashboardTest, MissingPagePathsDoNotAccumulate) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's quarantine hides what the process keeps";
#endif
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  int fd = ConnectLoopback(s.port());
  ASSERT_GE(fd, 0);
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + Port(s) +
                           "\r\nAuthorization: Bearer " + t.Token() + "\r\n\r\n";
  int next = 0;
  // Sends n requests for names never asked before, pipelined, and reads their answers.
  auto batch = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "GET /missing-" + std::to_string(next++) + "-" +
                                       std::string(40, 'x') + head;
    ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    std::string in;
    int answers = 0;
    char buf[65536];
    while (answers < n) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(got, 0);
      in.append(buf, static_cast<size_t>(got));
      size_t at;
      while ((at = in.find("404 page not found\n")) != std::string::npos) {
        ++answers;
        in.erase(0, at + 19);
      }
    }
  };
  for (int i = 0; i < 10; ++i) batch(500);  // the allocator settles
  const long before = ResidentKB(t.process.pid());
  for (int i = 0; i < 80; ++i) batch(500);
  const long after = ResidentKB(t.process.pid());
  ::close(fd);
  // 40,000 names kept would take well over 10 MB.
  EXPECT_LT(after - before, 6 * 1024) << before << " kB before, " << after << " kB after";
}

// Sets a receive limit on a socket.
void ReceiveLimit(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TEST(DashboardTest, BodiesAndHeadersMustArriveInTime) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // A body that stops after its first byte: the server hangs up instead of waiting for ever.
  int fd = ConnectLoopback(s.port());
  ASSERT_GE(fd, 0);
  ReceiveLimit(fd, 90);
  std::string req = "PUT /api/settings/language HTTP/1.1\r\nHost: 127.0.0.1:" + Port(s) +
                    "\r\nAuthorization: Bearer " + t.Token() +
                    "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  EXPECT_TRUE(ReadUntilClosed(fd, &answer)) << "still open after 90 s";
  ::close(fd);

  // Headers get 5 seconds from the connection's start in all, not 5 more after a late first byte.
  fd = ConnectLoopback(s.port());
  ASSERT_GE(fd, 0);
  ReceiveLimit(fd, 60);
  const auto start = std::chrono::steady_clock::now();
  struct timespec four{4, 0};
  nanosleep(&four, nullptr);
  std::string partial = "GET /api/health HTTP/1.1\r\n";
  ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  std::string nothing;
  EXPECT_TRUE(ReadUntilClosed(fd, &nothing));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8000));
  ::close(fd);
}

TEST(DashboardTest, ContinueOnlyAfterTheChecksPass) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string body = "{\"language\":\"de\"}";
  auto request = [&](const std::string& extra) {
    return "PUT /api/settings/language HTTP/1.1\r\nHost: 127.0.0.1:" + Port(s) + "\r\n" + extra +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  };
  // Without sign-in, from a foreign page, for a foreign host: the refusal comes at once and the
  // body is never asked for.
  struct Case {
    std::string extra;
    std::string status;
  } refused[] = {
      {"", "HTTP/1.1 401"},
      {"Authorization: Bearer " + t.Token() + "\r\nOrigin: http://evil.example\r\n",
       "HTTP/1.1 403"},
  };
  for (const Case& c : refused) {
    std::string answer = Exchange(s.port(), request(c.extra));
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
  }
  std::string wrong_host = request("Authorization: Bearer " + t.Token() + "\r\n");
  wrong_host.replace(wrong_host.find("127.0.0.1:"), 9, "evil.test");
  EXPECT_EQ(Exchange(s.port(), wrong_host).rfind("HTTP/1.1 403", 0), 0u);

  // A signed-in request is asked for its body, and then answered.
  int fd = ConnectLoopback(s.port());
  ASSERT_GE(fd, 0);
  std::string head = request("Authorization: Bearer " + t.Token() + "\r\n");
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 100 Continue", 0), 0u);
  ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  std::string answer;
  ReadUntilClosed(fd, &answer);
  ::close(fd);
  EXPECT_NE(answer.find("HTTP/1.1 204"), std::string::npos) << answer;
}

TEST(DashboardTest, TwoHostsOrABrokenChunkedBodyAreBadRequests) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string host = "Host: 127.0.0.1:" + Port(s) + "\r\n";
  const std::string auth = "Authorization: Bearer " + t.Token() + "\r\n";
  const std::string cases[] = {
      "GET /api/health HTTP/1.1\r\n" + host + host + auth + "\r\n",
      "GET /api/health HTTP/1.1\r\n" + host + "Host: evil.test\r\n" + auth + "\r\n",
      "PUT /api/settings/language HTTP/1.1\r\n" + host + auth +
          "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
  };
  for (const std::string& c : cases) {
    std::string answer = Exchange(s.port(), c);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << c << "\n---\n" << answer;
  }
}

// Mode bits of a file, or -1 when it does not exist.
int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(DashboardTest, ACleanStopLeavesNoLogAndALogFromElsewhereIsNeverApplied) {
  Sandbox s;
  {
    Tracker t(s);
    ASSERT_TRUE(t.ready) << t.process.err();
    // The database and its companions are the user's alone.
    for (const char* name : {"/q9.db", "/q9.db-wal", "/q9.db-shm", "/q9.lock"}) {
      EXPECT_EQ(Mode(s.data_dir() + name), 0600) << name;
    }
  }
  EXPECT_FALSE(FileExists(s.db_path() + "-wal"));
  ASSERT_EQ(ExecSql(s.db_path(), "INSERT INTO meta(key, value) VALUES('mine', 'kept')"), "");

  // Another database with writes still in its log; the log is left beside ours.
  TempDir other;
  const std::string foreign = other.path() + "/other.db";
  ASSERT_EQ(ExecSql(foreign, "PRAGMA journal_mode=WAL; CREATE TABLE meta(key TEXT, value TEXT);"),
            "");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA wal_autocheckpoint=0; CREATE TABLE foreign_rows(x);"
                         "INSERT INTO meta VALUES('mine', 'replaced');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::filesystem::copy_file(foreign + "-wal", s.db_path() + "-wal");
  sqlite3_close(db);

  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  EXPECT_NE(t.process.err().find("set aside, not applied"), std::string::npos) << t.process.err();
  EXPECT_TRUE(FileExists(s.db_path() + ".damaged-wal"));
  EXPECT_EQ(QueryOne(s.db_path(), "SELECT value FROM meta WHERE key = 'mine'"), "kept");
  EXPECT_EQ(QueryOne(s.db_path(), "SELECT count(*) FROM sqlite_schema WHERE name = 'foreign_rows'"),
            "0");
}

TEST(DashboardTest, AfterAKillOnlyTheDatabasesOwnLogIsApplied) {
  // A tracker killed with writes still in its log; what it logged.
  auto killed_after = [](Sandbox& s, const std::string& sql) {
    Tracker t(s);
    EXPECT_TRUE(t.ready) << t.process.err();
    EXPECT_EQ(ExecSql(s.db_path(), sql), "");
    t.process.Signal(SIGKILL);
    t.process.Wait();
    EXPECT_TRUE(FileExists(s.db_path() + "-wal"));
    return t.process.err();
  };
  Sandbox a;
  killed_after(a, "INSERT INTO meta(key, value) VALUES('mine', 'kept')");
  // Its own log is applied at the next start without a word about it.
  const std::string second = killed_after(a, "INSERT INTO meta(key, value) VALUES('again', 'kept')");
  EXPECT_EQ(second.find("write-ahead log"), std::string::npos) << second;
  EXPECT_EQ(QueryOne(a.db_path(), "SELECT value FROM meta WHERE key = 'mine'"), "kept");

  // Another tracker's database, killed the same way; its log is copied over the first one's.
  Sandbox b;
  killed_after(b, "INSERT INTO meta(key, value) VALUES('mine', 'replaced');"
                  "CREATE TABLE foreign_rows(x)");
  std::filesystem::copy_file(b.db_path() + "-wal", a.db_path() + "-wal",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string foreign = ReadFile(b.db_path() + "-wal");
  Tracker t(a);
  ASSERT_TRUE(t.ready) << t.process.err();
  EXPECT_NE(t.process.err().find("set aside, not applied"), std::string::npos) << t.process.err();
  EXPECT_TRUE(ReadFile(a.db_path() + ".damaged-wal") == foreign) << "the log kept aside whole";
  EXPECT_NE(QueryOne(a.db_path(), "SELECT value FROM meta WHERE key = 'mine'"), "replaced");
  EXPECT_EQ(QueryOne(a.db_path(), "SELECT count(*) FROM sqlite_schema WHERE name = 'foreign_rows'"),
            "0");
}

TEST(DashboardTest, RecoveryKeepsEarlierDamagedSetsAndClearsAPartialCopy) {
  Sandbox s;
  { Tracker t(s); ASSERT_TRUE(t.ready) << t.process.err(); }
  // A sound safety copy, and a partial one left by a kill during copying.
  std::filesystem::copy_file(s.db_path(), s.db_path() + ".bak");
  WriteFile(s.db_path() + ".bak.partial", std::string(4096, 'p'));
  for (const std::string& garbage : {std::string(8192, 'a'), std::string(8192, 'b')}) {
    WriteFile(s.db_path(), garbage);
    Tracker t(s);
    ASSERT_TRUE(t.ready) << t.process.err();
    EXPECT_NE(t.process.err().find("went back to its safety copy"), std::string::npos);
    EXPECT_FALSE(FileExists(s.db_path() + ".bak.partial"));
  }
  // The newest damaged file under the recovery's name, the earlier one numbered beside it.
  EXPECT_EQ(ReadFile(s.db_path() + ".damaged"), std::string(8192, 'b'));
  EXPECT_EQ(ReadFile(s.db_path() + ".damaged.1"), std::string(8192, 'a'));
  for (const char* name : {"", ".damaged", ".damaged.1", ".bak"}) {
    EXPECT_EQ(Mode(s.db_path() + name), 0600) << name;
  }
}

TEST(DashboardTest, StartedProgramsGetDefaultSignalsAndAStopNeverWaitsForThem) {
  Sandbox s;
  // An xdg-open that notes its signal state and then runs on, as one that starts the browser in
  // the foreground does. The state is read with the shell's own built-ins: a command it starts
  // would read it while the shell blocks every signal around starting that command.
  const std::string bin = s.root() + "/slow-bin";
  std::filesystem::create_directories(bin);
  const std::string state = s.root() + "/signals";
  WriteFile(bin + "/xdg-open",
            "#!/bin/sh\nwhile read -r line; do case $line in Sig[BI]*) echo \"$line\";; esac; "
            "done < /proc/$$/status > " +
                state + ".tmp\nmv " + state + ".tmp " + state + "\nexec sleep 20\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  s.env["PATH"] = bin + ":" + s.env["PATH"];
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  ASSERT_TRUE(Eventually([&] { return FileExists(state); })) << t.process.err();
  std::string got = ReadFile(state);
  // Blocked: nothing. Ignored: at most what the test runner itself ignores, and never SIGINT,
  // SIGTERM or SIGPIPE.
  EXPECT_NE(got.find("SigBlk:\t0000000000000000"), std::string::npos) << got;
  size_t ign = got.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  const unsigned long long ignored = std::stoull(got.substr(ign + 8, 16), nullptr, 16);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << "signal " << sig << " ignored: " << got;
  }
  const auto stop = std::chrono::steady_clock::now();
  t.process.Signal(SIGTERM);
  auto exit = t.process.Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(15));
}

TEST(DashboardTest, AStopDoesNotWaitForAFrozenDisplay) {
  // An X server that takes the connection and never answers.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage addr = LoopbackAddr(AF_INET, 0, &len);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(l, 8), 0);
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&bound), &blen);
  const int port = ntohs(bound.sin_port);
  if (port <= 6000) GTEST_SKIP() << "needs a port above 6000 for an X display number";
  Sandbox s;
  s.env["DISPLAY"] = "127.0.0.1:" + std::to_string(port - 6000);
  std::erase(s.unset, std::string("DISPLAY"));
  Process p(s, {});
  ASSERT_TRUE(p.WaitForLog("msg=listening")) << p.err();
  int frozen = ::accept(l, nullptr, nullptr);  // the sampler's call is now stuck in it
  ASSERT_GE(frozen, 0);
  p.Signal(SIGTERM);
  auto exit = p.Wait(30s);
  ::close(frozen);
  ::close(l);
  ASSERT_TRUE(exit) << "still running 30 s after SIGTERM: " << p.err();
  EXPECT_EQ(exit->status, 0) << exit->err;
}

TEST(DashboardTest, TheStartRecordNamesTheCommitAndBuildTime) {
  if (!std::filesystem::exists(std::string(Q9_TEST_SOURCE_DIR) + "/.git")) {
    GTEST_SKIP() << "not built from a git checkout";
  }
  Sandbox s;
  Process p(s, {});
  ASSERT_TRUE(p.WaitForLog("msg=starting")) << p.err();
  std::string err = p.err();
  std::string line = err.substr(err.find("msg=starting"));
  line = line.substr(0, line.find('\n'));
  EXPECT_EQ(line.find("commit=\"\""), std::string::npos) << line;
  EXPECT_EQ(line.find("build_date=\"\""), std::string::npos) << line;
  size_t c = line.find("commit=");
  ASSERT_NE(c, std::string::npos) << line;
  EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(line[c + 7]))) << line;
  size_t d = line.find("build_date=");
  ASSERT_NE(d, std::string::npos) << line;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[d + 11]))) << line;
  p.Signal(SIGTERM);
  EXPECT_TRUE(p.Wait());
}

}  // namespace
}  // namespace q9::testing
