#include "api/middleware.h"

#include <array>
#include <optional>

namespace q9::api {
namespace {

// Schemes and paths are compared byte for byte, with no case folding or prefix match.
constexpr std::array<std::string_view, 3> kExtensionSchemes = {"chrome-extension", "moz-extension",
                                                               "safari-web-extension"};
constexpr std::array<std::string_view, 2> kExtensionPaths = {"/api/browser-tab",
                                                             "/api/extension/ping"};

bool IsLoopbackName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Splits like a strict host:port splitter: the port follows the last colon, an IPv6 host sits in
// brackets, and a bare host with colons is refused.
bool SplitHostPortStrict(std::string_view hostport, std::string* host, std::string* port) {
  // Examples: "[::1]:3737" gives "::1" and "3737"; "localhost:3737" gives "localhost" and "3737";
  // "[::1]", "localhost" and "::1" fail. "::1" fails because the text before its last colon is
  // ":". An empty port, as in "localhost:", is accepted.
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') return false;
    std::string_view inner = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 2);
    if (rest.find_first_of("[]:") != std::string_view::npos) return false;
    *host = std::string(inner);
    *port = std::string(rest);
    return true;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (h.find_first_of("[]:") != std::string_view::npos) return false;
  std::string_view p = hostport.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

}  // namespace

bool IsExtensionScheme(std::string_view scheme) {
  for (std::string_view s : kExtensionSchemes) {
    if (s == scheme) return true;
  }
  return false;
}

bool IsExtensionPath(std::string_view path) {
  for (std::string_view p : kExtensionPaths) {
    if (p == path) return true;
  }
  return false;
}

std::pair<std::string, std::string> splitHostPortDefault(std::string_view hostport,
                                                         std::string_view scheme) {
  std::string host, port;
  if (SplitHostPortStrict(hostport, &host, &port)) return {host, port};
  // The fallback runs only when the strict split fails. It trims brackets from both ends, so
  // "[::1]" gives "::1" with "80", and "localhost" with scheme "https" gives "443".
  std::string_view h = hostport;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return {std::string(h), scheme == "https" ? "443" : "80"};
}

namespace {

// An origin as a browser serializes it: a scheme, "://", a host, optionally ":" and a port, and
// nothing else. A URL parser would also take a path, user information or a port followed by more
// text ("http://localhost:3737.evil.example"), none of which a real origin has.
struct Origin {
  std::string scheme;
  std::string host_part;  // host and port as written
  std::string host;       // without brackets
  std::string port;       // empty when not written
};

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Hosts may use uppercase letters, but '/', '@' and '%' are refused, which rejects paths and user
// information.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<Origin> ParseOrigin(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = std::string(text.substr(0, sep));
  if (o.scheme.front() < 'a' || o.scheme.front() > 'z') return std::nullopt;
  for (char c : o.scheme) {
    if (!IsSchemeChar(c)) return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  if (rest.empty()) return std::nullopt;
  o.host_part = std::string(rest);
  std::string_view host = rest, port;
  // Only the bracketed form lets colons into the host, and those characters are still checked
  // against the host set.
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    // The port after "]" is optional, but a colon must introduce it and at least one digit must
    // follow, so "[::1]:" fails.
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!AllDigits(port)) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsHostChar(c) && c != ':') return std::nullopt;
    }
  } else {
    // The first colon splits host from port; any further colon lands in the port and fails the
    // digit check.
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (!AllDigits(port)) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsHostChar(c)) return std::nullopt;
    }
  }
  o.host = std::string(host);
  o.port = std::string(port);
  return o;
}

}  // namespace

bool originAllowed(std::string_view origin, const http::Request& req) {
  const std::optional<Origin> parsed = ParseOrigin(origin);
  if (!parsed) return false;
  // Extension origins bypass the Host comparison entirely; only the listed paths may accept them.
  if (IsExtensionScheme(parsed->scheme)) return IsExtensionPath(req.path);
  if (parsed->scheme != "http" && parsed->scheme != "https") return false;
  const std::string host_header = req.Host();
  if (parsed->host_part == host_header) return true;
  auto [req_host, req_port] = splitHostPortDefault(host_header, "http");
  const std::string origin_port =
      !parsed->port.empty() ? parsed->port : (parsed->scheme == "https" ? "443" : "80");
  return IsLoopbackName(req_host) && IsLoopbackName(parsed->host) && req_port == origin_port;
}

http::Handler SecurityHeaders(http::Handler next) {
  // The headers are set before next runs, so they are present even on error answers that next
  // writes.
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    res.headers.Set("Content-Security-Policy",
                    "frame-ancestors 'none'; base-uri 'none'; object-src 'none'");
    res.headers.Set("X-Frame-Options", "DENY");
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.headers.Set("Referrer-Policy", "no-referrer");
    next(req, res);
  };
}

http::Handler HostCheck(std::vector<std::string> allowed_hosts, http::Handler next) {
  return [allowed = std::move(allowed_hosts), next = std::move(next)](http::Request& req,
                                                                      http::Response& res) {
    // A missing Host header matches nothing and gets 403, as does any difference in case or port.
    const std::string* host = req.headers.Find("Host");
    for (const std::string& h : allowed) {
      if (host && *host == h) {
        next(req, res);
        return;
      }
    }
    http::PlainError(res, 403, "host not allowed");
  };
}

http::Handler OriginCheck(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") {
      const std::string* origin = req.headers.Find("Origin");
      // A missing or empty Origin passes, as does any GET, HEAD or OPTIONS request.
      if (origin && !origin->empty() && !originAllowed(*origin, req)) {
        http::PlainError(res, 403, "origin not allowed");
        return;
      }
    }
    next(req, res);
  };
}

}  // namespace q9::api
