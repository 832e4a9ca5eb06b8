#include "api/middleware.h"

#include <array>
#include <boost/url/parse.hpp>

namespace q9::api {
namespace {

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
  std::string_view h = hostport;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return {std::string(h), scheme == "https" ? "443" : "80"};
}

bool originAllowed(std::string_view origin, const http::Request& req) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return false;
  const auto& url = *parsed;
  std::string host_part(url.encoded_host_and_port());
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  std::string scheme(url.scheme());
  if (IsExtensionScheme(scheme)) return IsExtensionPath(req.path);
  if (scheme != "http" && scheme != "https") return false;
  std::string host_header = req.Host();
  if (host_part == host_header) return true;
  auto [req_host, req_port] = splitHostPortDefault(host_header, "http");
  auto [origin_host, origin_port] = splitHostPortDefault(host_part, scheme);
  return IsLoopbackName(req_host) && IsLoopbackName(origin_host) && req_port == origin_port;
}

http::Handler SecurityHeaders(http::Handler next) {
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
      if (origin && !origin->empty() && !originAllowed(*origin, req)) {
        http::PlainError(res, 403, "origin not allowed");
        return;
      }
    }
    next(req, res);
  };
}

}  // namespace q9::api
