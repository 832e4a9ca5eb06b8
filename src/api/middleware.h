// The three small layers the dashboard server puts in front of everything: security headers on
// every answer, the Host check that stops DNS-rebinding pages, and the Origin check that stops
// other web pages from changing anything.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

namespace q9::api {

// Sets the fixed security headers on every answer, then calls next.
http::Handler SecurityHeaders(http::Handler next);
// Passes only requests whose Host header is byte for byte one of allowed_hosts; 403 otherwise.
http::Handler HostCheck(std::vector<std::string> allowed_hosts, http::Handler next);
// For methods other than GET, HEAD and OPTIONS: a present, non-empty Origin must pass
// originAllowed; 403 otherwise. A request without Origin (not from a browser) passes.
http::Handler OriginCheck(http::Handler next);

bool originAllowed(std::string_view origin, const http::Request& req);

// Splits "host:port" or "[v6]:port"; without a port, the host is the whole value with brackets
// trimmed and the port is the scheme's default ("443" for https, else "80").
std::pair<std::string, std::string> splitHostPortDefault(std::string_view hostport,
                                                         std::string_view scheme);

// The browser-extension origin schemes and the only paths they may call with a changing method.
bool IsExtensionScheme(std::string_view scheme);
bool IsExtensionPath(std::string_view path);

}  // namespace q9::api
