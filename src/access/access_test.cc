// Access control without sockets: the token file, codes and their clock, the cookie derivations,
// the middleware's decisions, the sign-in page, and reading the kernel's socket tables.
#include "access/access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "access/listen.h"
#include "access/sock_diag.h"

namespace q9::access {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory from mkdtemp, removed with everything in it when the object goes out of scope,
// so each test starts without a token or port file.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/q9-access-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole file as one string; a file that cannot be opened yields an empty string, which the
// size checks then catch.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Checks the created file: 64 lowercase hex digits, then exactly one other character.
TEST(AccessTest, LoadCreatesAnOwnerOnlyTokenAndKeepsIt) {
  TempDir dir;
  auto first = Access::Load(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  std::string token = Slurp(dir.path() + "/token");
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second load reads the same token (same cookie) and narrows wider permissions.
  ::chmod((dir.path() + "/token").c_str(), 0644);
  // Loading after the chmod must give the same derived cookie, showing the existing token is read
  // and not replaced, and must bring the mode back to 0600.
  auto second = Access::Load(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->cookieName(), (*first)->cookieName());
  EXPECT_EQ((*second)->session(), (*first)->session());
  ASSERT_EQ(::stat((dir.path() + "/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The surrounding spaces and newline are trimmed before the length is judged, and the characters
// need not be hex digits: 31 is refused and 32 accepted.
TEST(AccessTest, TokenLengthBoundary) {
  for (int length : {31, 32}) {
    TempDir dir;
    std::ofstream(dir.path() + "/token") << "  " << std::string(length, '%') << " \n";
    auto loaded = Access::Load(dir.path());
    if (length == 31) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(),
                "access: token file \"" + dir.path() +
                    "/token\" is too short; delete it to generate a new one");
    } else {
      EXPECT_TRUE(loaded);
    }
  }
}

// Equal tokens give equal derivations and different tokens give different ones. The cookie name is
// "q9_" plus 10 characters (13 in all) and the session is 64.
TEST(AccessTest, DerivationsAreStablePerTokenAndDistinct) {
  auto a = Access::New(std::string(64, 'a'));
  auto a2 = Access::New(std::string(64, 'a'));
  auto b = Access::New(std::string(64, 'b'));
  EXPECT_EQ(a->cookieName(), a2->cookieName());
  EXPECT_EQ(a->session(), a2->session());
  EXPECT_NE(a->cookieName(), b->cookieName());
  EXPECT_NE(a->session(), b->session());
  EXPECT_EQ(a->cookieName().size(), 13u);
  EXPECT_EQ(a->cookieName().substr(0, 3), "q9_");
  EXPECT_EQ(a->session().size(), 64u);
  // The cookie name's suffix must not be the start of the session, so the name, which every
  // request shows, is no prefix of the secret value.
  EXPECT_NE(a->session().substr(0, 10), a->cookieName().substr(3));
  // HMAC-SHA256 itself, against RFC 4231 test case 2.
  EXPECT_EQ(Derive("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The clock is frozen at t, so both codes are issued at the same instant and every expiry is known
// exactly.
TEST(AccessTest, CodesLiveSixtySecondsOnceAndAtMostThirtyTwo) {
  auto access = Access::New(std::string(64, 'c'));
  Access::TimePoint t = Access::TimePoint() + 1000h;
  access->now = [&] { return t; };

  std::string at_60 = access->NewCode();
  std::string at_61 = access->NewCode();
  EXPECT_EQ(at_60.size(), 32u);
  EXPECT_NE(at_60, at_61);
  // At exactly 60 seconds a code still redeems: only a time past its expiry is refused.
  t += 60s;
  EXPECT_TRUE(access->Redeem(at_60));
  EXPECT_FALSE(access->Redeem(at_60));  // single use
  // At 61 seconds at_61 has expired; that failed redeem also removes it, so no codes are
  // outstanding before the loop.
  t += 1s;
  EXPECT_FALSE(access->Redeem(at_61));
  EXPECT_FALSE(access->Redeem(""));
  EXPECT_FALSE(access->Redeem("unknown"));

  // The 33rd outstanding code pushes out the one that expires first.
  std::vector<std::string> codes;
  // Issuing 32 codes 1 ms apart fills the table to kMaxCodes, with expiries t+60.000s, t+60.001s
  // and so on.
  for (int i = 0; i < 32; ++i) {
    codes.push_back(access->NewCode());
    t += 1ms;
  }
  // The 33rd code evicts codes[0], whose expiry is earliest, while codes[1] and the newest code
  // both stay redeemable.
  std::string newest = access->NewCode();
  EXPECT_FALSE(access->Redeem(codes.front()));
  EXPECT_TRUE(access->Redeem(codes[1]));
  EXPECT_TRUE(access->Redeem(newest));
}

// What the middleware produced for one request, with the full response kept for headers the other
// fields do not copy.
struct Answer {
  int status = 0;
  std::string body;
  std::string location;
  std::string set_cookie;
  bool reached = false;
  http::Response res;
};

// The middleware wraps a handler that only records that it ran, so reached tells whether access
// was granted.
class MiddlewareTest : public ::testing::Test {
 protected:
  // The canonical host "localhost:3737" matches the default Host that Do sends.
  MiddlewareTest() : access_(Access::New(std::string(64, 'd'))) {
    handler_ = access_->Middleware("localhost:3737", [this](http::Request&, http::Response& res) {
      reached_ = true;
      res.SetBody("served");
    });
  }

  // Builds a request as the server would, splitting the target into path and query. Unless a test
  // gives another Host, the canonical one is used, and the peer defaults to the same account.
  Answer Do(std::string method, std::string target, std::map<std::string, std::string> headers,
            http::PeerKind peer = http::PeerKind::kSameAccount) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    http::SplitTarget(req.target, &req.raw_path, &req.path, &req.raw_query);
    if (!headers.contains("Host")) headers["Host"] = "localhost:3737";
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    req.peer = peer;
    // Reset before each call, so reached describes only this request.
    reached_ = false;
    Answer a;
    handler_(req, a.res);
    a.status = a.res.status;
    a.body = std::string(a.res.Body());
    a.location = a.res.headers.Get("Location");
    a.set_cookie = a.res.headers.Get("Set-Cookie");
    a.reached = reached_;
    return a;
  }
  // The Cookie header a signed-in browser would send.
  std::string Cookie() const { return access_->cookieName() + "=" + access_->session(); }
  // The same token the fixture was built with.
  std::string Token() const { return std::string(64, 'd'); }

  std::unique_ptr<Access> access_;
  http::Handler handler_;
  bool reached_ = false;
};

// With no credentials the canonical "/" gets the 401 sign-in page, marked no-store so it is not
// cached.
TEST_F(MiddlewareTest, RequestsWithoutSignIn) {
  Answer page = Do("GET", "/", {});
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(page.res.headers.Get("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("This dashboard is private"), std::string::npos);
  EXPECT_FALSE(page.reached);

  // API paths get a JSON 401 even on a host name other than the canonical one.
  Answer api = Do("POST", "/api/goals", {{"Host", "127.0.0.1:3737"}});
  EXPECT_EQ(api.status, 401);  // no redirect for the API
  EXPECT_EQ(api.body, "{\"error\":\"sign-in required\"}\n");

  // Other pages on a non-canonical host are sent to the same path and query on the canonical host.
  Answer moved = Do("GET", "/assets/a.js?v=1", {{"Host", "127.0.0.1:3737"}});
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.location, "http://localhost:3737/assets/a.js?v=1");
  // The request's own target never reaches the redirect's markup unescaped.
  Answer reflected = Do("GET", "/x?a=\"><script>", {{"Host", "127.0.0.1:3737"}});
  // The Location header keeps the target as it was sent; only the HTML body escapes it, with " as
  // &#34;, > as &gt; and < as &lt;.
  EXPECT_EQ(reflected.location, "http://localhost:3737/x?a=\"><script>");
  EXPECT_EQ(reflected.body,
            "<a href=\"http://localhost:3737/x?a=&#34;&gt;&lt;script&gt;\">Found</a>.\n\n");

  // These two paths reach the handler with no credentials at all.
  for (const char* open : {"/api/browser-tab", "/api/extension/ping"}) {
    EXPECT_TRUE(Do("POST", open, {}).reached) << open;
  }
}

// The scheme is matched case-insensitively and trailing spaces are ignored; a token one character
// short or a Basic scheme is refused.
TEST_F(MiddlewareTest, BearerAndCookie) {
  Answer bearer =
      Do("GET", "/", {{"Host", "127.0.0.1:3737"}, {"Authorization", "bearer " + Token() + "  "}});
  EXPECT_TRUE(bearer.reached);  // served directly, no redirect
  EXPECT_FALSE(Do("GET", "/api/x", {{"Authorization", "Bearer " + Token().substr(1)}}).reached);
  EXPECT_FALSE(Do("GET", "/api/x", {{"Authorization", "Basic " + Token()}}).reached);

  // The session cookie is found among other cookies.
  Answer root = Do("GET", "/", {{"Cookie", "other=1; " + Cookie()}});
  EXPECT_TRUE(root.reached);
  // On "/" the cookie is sent again with a Max-Age of one year (31536000 seconds is 365 days of
  // 86400 seconds).
  EXPECT_NE(root.set_cookie.find("Max-Age=31536000"), std::string::npos);  // renewed on "/"
  Answer api = Do("GET", "/api/x", {{"Cookie", Cookie()}});
  EXPECT_TRUE(api.reached);
  // API responses do not renew the cookie.
  EXPECT_EQ(api.set_cookie, "");
  EXPECT_FALSE(Do("GET", "/api/x", {{"Cookie", access_->cookieName() + "=wrong"}}).reached);
}

// Covers getting a code with the token, redeeming it at /auth, and the cross-origin /auth/check
// probe.
TEST_F(MiddlewareTest, AuthEndpoints) {
  // /auth/code: POST with the token and without Origin only.
  Answer code = Do("POST", "/auth/code", {{"Authorization", "Bearer " + Token()}});
  ASSERT_EQ(code.status, 200);
  // The body starts with the 9 characters {"code":" and the code fills the next 32.
  std::string value = code.body.substr(9, 32);
  EXPECT_EQ(code.body, "{\"code\":\"" + value + "\"}\n");
  EXPECT_EQ(Do("GET", "/auth/code", {{"Authorization", "Bearer " + Token()}}).status, 405);
  // Without the token the code endpoint answers 403, and so it does with the token when an Origin
  // header is present.
  EXPECT_EQ(Do("POST", "/auth/code", {}).status, 403);
  EXPECT_EQ(Do("POST", "/auth/code",
               {{"Authorization", "Bearer " + Token()}, {"Origin", "http://localhost:3737"}})
                .body,
            "forbidden\n");

  // /auth: on another host name first to the canonical one, keeping the code.
  Answer other_host = Do("GET", "/auth?code=" + value, {{"Host", "127.0.0.1:3737"}});
  // This redirect does not spend the code: the same code still redeems on the canonical host just
  // after.
  EXPECT_EQ(other_host.status, 302);
  EXPECT_EQ(other_host.location, "http://localhost:3737/auth?code=" + value);
  Answer redeemed = Do("GET", "/auth?code=" + value, {});
  EXPECT_EQ(redeemed.status, 302);
  EXPECT_EQ(redeemed.location, "/");
  EXPECT_EQ(redeemed.set_cookie.substr(0, Cookie().size() + 1), Cookie() + ";");
  // The second use finds the code gone and gets the sign-in page with its expired text.
  Answer spent = Do("GET", "/auth?code=" + value, {});
  EXPECT_EQ(spent.status, 401);
  EXPECT_NE(spent.body.find("expired"), std::string::npos);
  // A valid cookie takes priority over a spent code: the browser is sent straight to "/".
  EXPECT_EQ(Do("GET", "/auth?code=" + value, {{"Cookie", Cookie()}}).location, "/");
  EXPECT_EQ(Do("POST", "/auth", {}).status, 405);

  // /auth/check answers CORS only to plain-http loopback origins.
  struct Case {
    std::string origin;
    bool cors;
  } cases[] = {{"http://127.0.0.1:3738", true},
               {"http://localhost:3739", true},
               {"http://[::1]:3737", true},
               {"https://127.0.0.1:3738", false},
               {"http://localhost.attacker.com:3737", false},
               {"null", false}};
  // Each origin gets the same ok answer, because the cookie decides that; only plain-http loopback
  // origins, on any port, also get CORS headers with credentials allowed.
  for (const Case& c : cases) {
    Answer check = Do("GET", "/auth/check", {{"Origin", c.origin}, {"Cookie", Cookie()}});
    EXPECT_EQ(check.body, "{\"ok\":true}\n") << c.origin;
    EXPECT_EQ(check.res.headers.Get("Access-Control-Allow-Origin"), c.cors ? c.origin : "")
        << c.origin;
    EXPECT_EQ(check.res.headers.Get("Access-Control-Allow-Credentials"), c.cors ? "true" : "");
  }
  // Without the cookie the check answers ok:false rather than an error status.
  EXPECT_EQ(Do("GET", "/auth/check", {}).body, "{\"ok\":false}\n");
}

// A peer from another account is refused even with a valid cookie: the API gets the JSON refusal,
// "/" gets the 401 page, and the check says false.
TEST_F(MiddlewareTest, AnotherAccount) {
  const auto other = http::PeerKind::kOtherAccount;
  const std::string refusal =
      "{\"error\":\"this Q9 belongs to another account on this computer\"}\n";
  EXPECT_EQ(Do("GET", "/api/x", {{"Cookie", Cookie()}}, other).body, refusal);
  EXPECT_EQ(Do("POST", "/auth/code", {}, other).status, 403);
  Answer page = Do("GET", "/", {{"Cookie", Cookie()}}, other);
  EXPECT_EQ(page.status, 401);
  EXPECT_FALSE(page.reached);
  EXPECT_EQ(Do("GET", "/auth/check", {{"Cookie", Cookie()}}, other).body, "{\"ok\":false}\n");
  // The token itself still works (it can only come from the owner's file).
  EXPECT_TRUE(Do("GET", "/api/x", {{"Authorization", "Bearer " + Token()}}, other).reached);
  // An undetermined peer is treated like any other caller: the cookie decides.
  EXPECT_TRUE(Do("GET", "/api/x", {{"Cookie", Cookie()}}, http::PeerKind::kUndetermined).reached);
}

// A connected pair over loopback in one family, with the listener; -1s when it cannot be made.
struct Pair {
  // -1 marks a socket that was never opened or that a test has already closed.
  int listener = -1, client = -1, server = -1;
  SocketAddr client_end, server_end;
  // Closes only the sockets still open, so a test may close one early after setting it to -1.
  ~Pair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Binds the listener to the family's loopback address on port, where 0 lets the system choose. It
// reads the real port back, then connects and accepts. A port already taken makes bind fail, so a
// false result also proves that port is held.
bool Connect(Pair& p, int family, std::uint16_t port = 0) {
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  p.listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(p.listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(p.listener, 4)) {
    return false;
  }
  // The port chosen by the system is written back into ss; len still holds the size for this
  // family.
  socklen_t l = sizeof ss;
  ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&ss), &l);
  p.client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
  p.server = ::accept(p.listener, nullptr, nullptr);
  sockaddr_storage a{};
  l = sizeof a;
  ::getsockname(p.client, reinterpret_cast<sockaddr*>(&a), &l);
  // Records each end's own address, so the client's end is the remote address as the server sees
  // it.
  ToSocketAddr(&a, &p.client_end);
  l = sizeof a;
  ::getsockname(p.server, reinterpret_cast<sockaddr*>(&a), &l);
  ToSocketAddr(&a, &p.server_end);
  // Success depends on accept returning a descriptor.
  return p.server >= 0;
}

// "localhost:0" must bind 127.0.0.1. When a second descriptor exists, binding ::1 at the same port
// has to fail, proving the listener also holds that port.
TEST(ListenTest, PortsAndHostNames) {
  // A name binds its IPv4 address, where clients come; "localhost" may list ::1 first. The same
  // port is held on ::1 too, where a browser may go for "localhost".
  auto named = Listen("localhost:0", false);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->addr().rfind("127.0.0.1:", 0), 0u) << named->addr();
  if (named->fds().size() == 2) {
    Pair taken;
    EXPECT_FALSE(Connect(taken, AF_INET6, static_cast<std::uint16_t>(named->port())))
        << "::1 port " << named->port() << " was free";
  }
  // The resolver would wrap 99999 round to 34463; a port must be a number up to 65535.
  for (const char* addr : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:http"}) {
    auto l = Listen(addr, false);
    EXPECT_FALSE(l) << addr << " gave " << (l ? l->addr() : "");
  }
}

// The title's <, >, ", ' and & must all come out escaped, and the language lands in the html tag.
TEST(SignInPageTest, EscapesTextsAndAsksOnlyItsOwnTracker) {
  Text text{.Title = "<b>\"x\" & 'y'</b>",
            .Body = "body",
            .Expired = "gone",
            .Searching = "s…",
            .Lang = "pt-BR"};
  std::string plain = SignInPage(false, text);
  std::string expired = SignInPage(true, text);
  EXPECT_NE(plain.find("<h1>&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;</h1>"),
            std::string::npos);
  EXPECT_NE(plain.find("<html lang=\"pt-BR\">"), std::string::npos);
  // The expired text appears only on the expired variant.
  EXPECT_EQ(plain.find("gone"), std::string::npos);
  EXPECT_NE(expired.find("gone"), std::string::npos);
  // Any listener of the range could answer for a localhost cookie: the page follows none.
  EXPECT_EQ(plain.find("3737"), std::string::npos);
  EXPECT_EQ(plain.find("3739"), std::string::npos);
  EXPECT_EQ(plain.find("location.href"), std::string::npos);
  // The searching message starts hidden, and the page asks search engines not to index it.
  EXPECT_NE(plain.find("id=\"s\" hidden"), std::string::npos);
  EXPECT_NE(plain.find("\"noindex\""), std::string::npos);
}

// Runs for IPv4 and IPv6; IPv6 is skipped when this machine cannot connect over it, but IPv4 must
// work.
TEST(SockDiagTest, OwnersOfConnectionsAndListenersInBothFamilies) {
  for (int family : {AF_INET, AF_INET6}) {
    Pair p;
    if (!Connect(p, family)) {
      if (family == AF_INET6) continue;  // no IPv6 loopback here
      FAIL() << "cannot connect over IPv4 loopback";
    }
    EXPECT_TRUE(IsLoopback(p.client_end));
    // The owner is found from either end of the connection and is this process's effective user.
    EXPECT_EQ(SocketOwner(p.client_end, p.server_end), std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(SocketOwner(p.server_end, p.client_end), std::optional<uid_t>(::geteuid()));
    // The listener on the server's port must have exactly one owner: this user.
    auto owners = LoopbackListenerOwners(p.server_end.port);
    ASSERT_TRUE(owners);
    EXPECT_EQ(*owners, std::vector<uid_t>{::geteuid()}) << family;
    // A client that closed its end has no owner to name: the lookup says so instead of guessing.
    ::close(p.client);
    p.client = -1;
    EXPECT_EQ(SocketOwner(p.client_end, p.server_end), std::nullopt);
    SocketAddr nobody = p.client_end;
    nobody.port = 1;
    // A client address with port 1 matches no connection, so no owner is reported.
    EXPECT_EQ(SocketOwner(nobody, p.server_end), std::nullopt);
  }
}

// A live loopback peer is the same account, and its account number is this user's id.
TEST(ConnContextTest, ALoopbackPeerNobodyCanVouchForIsAnotherAccount) {
  for (int family : {AF_INET, AF_INET6}) {
    Pair p;
    if (!Connect(p, family)) {
      if (family == AF_INET6) continue;  // no IPv6 loopback here
      FAIL() << "cannot connect over IPv4 loopback";
    }
    http::ConnPeer live = ConnContext(p.server, p.listener);
    EXPECT_EQ(live.kind, http::PeerKind::kSameAccount) << family;
    EXPECT_EQ(live.account, static_cast<long long>(::geteuid())) << family;
    // Reset before the server looks: the peer's address can no longer be read.
    linger reset{1, 0};
    ASSERT_EQ(::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(p.client);
    p.client = -1;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Loopback delivers the reset at once; the loop only waits for the kernel to get to it.
    bool gone = false;
    // Polls at most 500 times, 10 ms apart, so about 5 seconds, until the server's socket no
    // longer has a peer address.
    for (int i = 0; i < 500 && !gone; ++i) {
      len = sizeof peer;
      gone = ::getpeername(p.server, reinterpret_cast<sockaddr*>(&peer), &len) != 0;
      if (!gone) ::usleep(10000);
    }
    ASSERT_TRUE(gone) << "the reset did not arrive";
    // Once the peer address is unreadable, the connection counts as another account's.
    EXPECT_EQ(ConnContext(p.server, p.listener).kind, http::PeerKind::kOtherAccount) << family;
    // A descriptor that is no socket at all, on a loopback listener, is nobody's either.
    EXPECT_EQ(ConnContext(-1, p.listener).kind, http::PeerKind::kOtherAccount) << family;
  }
}

}  // namespace
}  // namespace q9::access
