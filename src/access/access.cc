#include "access/access.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>

#include "access/files.h"
#include "access/listen.h"
#include "access/sock_diag.h"

namespace q9::access {
namespace {

// The two labels the cookie's name and value are derived under. Fixed forever: changing either
// signs every browser out.
constexpr std::string_view kCookieIDLabel = "q9 dashboard cookie id v1";
constexpr std::string_view kSessionLabel = "q9 dashboard session v1";

constexpr std::string_view kOtherAccountBody =
    "{\"error\":\"this Q9 belongs to another account on this computer\"}\n";

std::string Hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
    return Fail("random source failed");
  }
  return Hex(buf.data(), bytes);
}

// Equal texts, compared in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An origin with the scheme exactly "http" whose host name, without port, is a loopback name.
bool IsLoopbackOrigin(std::string_view origin) {
  auto url = boost::urls::parse_uri(origin);
  if (!url || url->scheme() != "http" || !url->has_authority()) return false;
  std::string host(url->encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

void Redirect(http::Response& res, const std::string& location) {
  res.status = 302;
  res.headers.Set("Location", location);
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  // The location carries the request's own target, so it is escaped before it goes into markup.
  res.SetBody("<a href=\"" + HTMLEscape(location) + "\">Found</a>.\n\n");
}

void WriteJSONText(http::Response& res, int status, std::string_view body) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.SetBody(std::string(body));
}

}  // namespace

std::string Derive(const std::string& key, std::string_view label) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(label.data()), label.size(), out, &len);
  return Hex(out, len);
}

Result<std::unique_ptr<Access>> Access::Load(const std::string& data_dir) {
  const std::string path = data_dir + "/token";
  auto token = ReadToken(data_dir);
  if (!token && IsNotExist(token.error())) {
    auto fresh = RandomHex(32);
    if (!fresh) return Fail(Errorf("access: generate token: {}", fresh.error()));
    // Written aside in full, then linked into place: a `q9 open` or a test reading the token while
    // the first start writes it sees either no file or the whole token, never an empty one. link()
    // refuses an existing name, so two first starts still cannot replace each other's token.
    const std::string tmp = path + ".tmp";
    IgnoreError(::unlink(tmp.c_str()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Fail(Errorf("access: create token file: {}", Error::FromErrno(errno, "open " + tmp)));
    }
    std::string body = *fresh + "\n";
    std::optional<Error> failed;
    if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
      failed = Error::FromErrno(errno ? errno : EIO, "write " + tmp);
    }
    if (::close(fd) != 0) {
      Error close_err = Error::FromErrno(errno, "close " + tmp);
      failed = failed ? Error(failed->message() + "\n" + close_err.message()) : close_err;
    }
    if (!failed && ::link(tmp.c_str(), path.c_str()) != 0) {
      failed = Error::FromErrno(errno, "link " + path);
    }
    IgnoreError(::unlink(tmp.c_str()));
    if (failed) return Fail(Errorf("access: write token file: {}", *failed));
    token = *fresh;
  } else if (!token) {
    return Fail(Errorf("access: read token file: {}", token.error()));
  }
  IgnoreError(::chmod(path.c_str(), 0600));
  if (token->size() < 32) {
    return Fail(fmt::format("access: token file {} is too short; delete it to generate a new one",
                            Quote(path)));
  }
  return New(*token);
}

std::unique_ptr<Access> Access::New(std::string token) {
  return std::unique_ptr<Access>(new Access(std::move(token)));
}

Access::Access(std::string token) : token_(std::move(token)) {
  cookie_name_ = "q9_" + Derive(token_, kCookieIDLabel).substr(0, 10);
  session_ = Derive(token_, kSessionLabel);
}

std::string Access::NewCode() {
  auto code = RandomHex(16);
  if (!code) return "";
  std::lock_guard lock(mu_);
  TimePoint t = now();
  std::erase_if(codes_, [&](const auto& entry) { return entry.second < t; });
  if (codes_.size() >= kMaxCodes) {
    auto oldest = std::min_element(codes_.begin(), codes_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    codes_.erase(oldest);
  }
  codes_[*code] = t + kCodeLifetime;
  return *code;
}

bool Access::Redeem(const std::string& code) {
  if (code.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return false;
  TimePoint expiry = it->second;
  codes_.erase(it);
  return !(now() > expiry);
}

bool Access::ValidCookie(const http::Request& req) const {
  bool valid = false;
  for (const std::string& header : req.headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = TrimSpace(pair.substr(0, eq));
      std::string_view value = TrimSpace(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (name == cookie_name_ && ConstantTimeEqual(value, session_)) valid = true;
    }
  }
  return valid;
}

bool Access::ValidBearer(const http::Request& req) const {
  const std::string* auth = req.headers.Find("Authorization");
  if (!auth || auth->size() <= 7) return false;
  if (!http::EqualFold(std::string_view(*auth).substr(0, 7), "Bearer ")) return false;
  return ConstantTimeEqual(TrimSpace(std::string_view(*auth).substr(7)), token_);
}

void Access::ServePage(http::Response& res, bool expired) const {
  res.status = 401;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.headers.Set("Cache-Control", "no-store");
  res.SetBody(Page ? Page(expired) : SignInPage(expired, DefaultText()));
}

void Access::SetCookie(http::Response& res) const {
  res.headers.Add("Set-Cookie", cookie_name_ + "=" + session_ +
                                    "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
}

http::Handler Access::Middleware(std::string canonical_host, http::Handler next) {
  return [this, canonical = std::move(canonical_host), next = std::move(next)](
             http::Request& req, http::Response& res) {
    const bool other_account = req.peer == http::PeerKind::kOtherAccount;
    if (other_account && !ValidBearer(req)) {
      if (req.path == "/auth/check") {
        handleCheck(req, res);
      } else if (req.path.starts_with("/api/") || req.path == "/auth/code") {
        WriteJSONText(res, 403, kOtherAccountBody);
      } else {
        ServePage(res, false);
      }
      return;
    }
    if (req.path == "/auth") return handleAuth(canonical, req, res);
    if (req.path == "/auth/code") return handleCode(req, res);
    if (req.path == "/auth/check") return handleCheck(req, res);
    if (req.path == "/api/browser-tab" || req.path == "/api/extension/ping") return next(req, res);
    if (ValidBearer(req)) return next(req, res);
    const bool is_api = req.path.starts_with("/api/");
    if (!is_api && !canonical.empty() && req.Host() != canonical &&
        (req.method == "GET" || req.method == "HEAD")) {
      return Redirect(res, "http://" + canonical + req.target);
    }
    if (!ValidCookie(req)) {
      if (is_api) return WriteJSONText(res, 401, "{\"error\":\"sign-in required\"}\n");
      return ServePage(res, false);
    }
    if (req.path == "/") SetCookie(res);
    next(req, res);
  };
}

void Access::handleAuth(const std::string& canonical_host, http::Request& req,
                        http::Response& res) {
  if (req.method != "GET") return http::PlainError(res, 405, "method not allowed");
  if (!canonical_host.empty() && req.Host() != canonical_host) {
    return Redirect(res, "http://" + canonical_host + req.target);
  }
  if (Redeem(req.Query("code"))) {
    SetCookie(res);
    res.headers.Set("Cache-Control", "no-store");
    return Redirect(res, "/");
  }
  if (ValidCookie(req)) return Redirect(res, "/");
  ServePage(res, true);
}

void Access::handleCode(http::Request& req, http::Response& res) {
  if (req.method != "POST") return http::PlainError(res, 405, "method not allowed");
  if (req.headers.Has("Origin") || !ValidBearer(req)) {
    return http::PlainError(res, 403, "forbidden");
  }
  res.headers.Set("Cache-Control", "no-store");
  std::string code = NewCode();
  // The code is hexadecimal, so it needs no escaping.
  WriteJSONText(res, 200, "{\"code\":\"" + code + "\"}\n");
}

void Access::handleCheck(http::Request& req, http::Response& res) const {
  const std::string* origin = req.headers.Find("Origin");
  if (origin && IsLoopbackOrigin(*origin)) {
    res.headers.Set("Access-Control-Allow-Origin", *origin);
    res.headers.Set("Access-Control-Allow-Credentials", "true");
    res.headers.Set("Vary", "Origin");
  }
  res.headers.Set("Cache-Control", "no-store");
  bool ok = ValidCookie(req) && req.peer != http::PeerKind::kOtherAccount;
  WriteJSONText(res, 200, ok ? "{\"ok\":true}\n" : "{\"ok\":false}\n");
}

namespace {

// The wildcard address of either family, which takes loopback connections too.
bool IsWildcard(const SocketAddr& a) {
  static const SocketAddr any6{};
  SocketAddr any4{};
  any4.ip[10] = any4.ip[11] = 0xff;
  SocketAddr ip_only = a;
  ip_only.port = 0;
  return ip_only == any6 || ip_only == any4;
}

// Whether a listening socket takes connections on a loopback address; one whose address cannot
// be read is taken to, so that a failure never opens the door.
bool LoopbackListener(int listen_fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (listen_fd < 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return true;
  }
  SocketAddr a;
  if (!ToSocketAddr(&addr, &a)) return false;  // not TCP over IP: no other account to tell
  return IsLoopback(a) || IsWildcard(a);
}

}  // namespace

http::ConnPeer ConnContext(int fd, int listen_fd) {
  const bool loopback_listener = LoopbackListener(listen_fd);
  // A connection on a loopback listener that cannot be looked at (the client reset it between
  // the handshake and the accept, for one) is nobody's to vouch for: another account's.
  const http::ConnPeer unvouched{loopback_listener ? http::PeerKind::kOtherAccount
                                                   : http::PeerKind::kUndetermined};
  sockaddr_storage remote{}, local{};
  socklen_t rlen = sizeof remote, llen = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    return unvouched;
  }
  SocketAddr r, l;
  if (!ToSocketAddr(&remote, &r) || !ToSocketAddr(&local, &l)) return unvouched;
  if (!IsLoopback(r)) return {};
  // The client's socket: its local end is our remote end and the other way round. A live
  // loopback client always has an owner the kernel can name; when it cannot (the client closed
  // its end before we got to it, or the kernel could not be asked), nobody vouches for the
  // connection, and it is treated as another account's.
  auto uid = SocketOwner(r, l);
  if (!uid) return {http::PeerKind::kOtherAccount};
  return {*uid == ::geteuid() ? http::PeerKind::kSameAccount : http::PeerKind::kOtherAccount,
          static_cast<long long>(*uid)};
}

}  // namespace q9::access
