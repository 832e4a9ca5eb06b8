// Access control for the dashboard: a long random token in an owner-only file; a local caller that
// presents it gets a short-lived single-use sign-in code; the browser redeems the code once and
// receives a session cookie derived from the token. Requests without the cookie (or the token as a
// bearer credential) get the sign-in page or a 401 answer, and a connection that another account
// of this computer opened gets nothing at all.
//
// Request handlers run concurrently: the codes are guarded by a mutex; the token, the cookie name
// and value never change after construction; Page is set once before the server starts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "http/http.h"

namespace q9::access {

// The texts of the sign-in page.
struct Text {
  std::string Title;
  std::string Body;
  std::string Expired;
  std::string Searching;
  std::string Lang;
};

// s with &, <, >, " and ' written as character references.
std::string HTMLEscape(std::string_view s);

// The built-in English texts, used when no renderer was set.
Text DefaultText();

// One self-contained HTML document: the texts (escaped), and a script that, on localhost, looks for
// a tracker of this range that already accepts the browser's cookie.
std::string SignInPage(bool expired, const Text& text);

inline constexpr std::chrono::seconds kCodeLifetime{60};
inline constexpr size_t kMaxCodes = 32;

class Access {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Reads the token file of data_dir, creating it (0600, exclusive) when absent.
  static Result<std::unique_ptr<Access>> Load(const std::string& data_dir);
  static std::unique_ptr<Access> New(std::string token);

  // A fresh 32-hex-digit code valid once for 60 seconds; "" when the random source fails.
  std::string NewCode();
  // Redeems a code: true when it was outstanding and not past its expiry; it is gone either way.
  bool Redeem(const std::string& code);

  // The handler chain's access layer; canonical_host is "localhost:<port>" for a loopback
  // listener, else empty.
  http::Handler Middleware(std::string canonical_host, http::Handler next);

  const std::string& cookieName() const { return cookie_name_; }
  const std::string& session() const { return session_; }

  // Renders the sign-in page; set by the run sequence with the user's language.
  std::function<std::string(bool expired)> Page;
  // The clock (replaceable by tests).
  std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); };

 private:
  explicit Access(std::string token);

  bool ValidCookie(const http::Request& req) const;
  bool ValidBearer(const http::Request& req) const;
  void ServePage(http::Response& res, bool expired) const;
  void SetCookie(http::Response& res) const;
  void handleAuth(const std::string& canonical_host, http::Request& req, http::Response& res);
  void handleCode(http::Request& req, http::Response& res);
  void handleCheck(http::Request& req, http::Response& res) const;

  const std::string token_;
  std::string cookie_name_;
  std::string session_;
  std::mutex mu_;
  std::map<std::string, TimePoint> codes_;  // guarded by mu_
};

// Hex of HMAC-SHA256 keyed with key over label (64 lowercase digits).
std::string Derive(const std::string& key, std::string_view label);

// The per-connection hook: the kind of peer on the other end of a socket accepted on listen_fd.
// On a loopback listener a peer nobody can vouch for (its address cannot be read, or its socket
// has no owner any more) counts as another account's.
http::ConnPeer ConnContext(int fd, int listen_fd);

}  // namespace q9::access
