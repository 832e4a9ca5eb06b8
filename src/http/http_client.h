// A small HTTP/1.1 client for the few requests the program sends itself: the sign-in code from the
// running tracker (`q9 open`, plain HTTP on loopback) and the daily look at the release feed
// (HTTPS). It uses the networking library and the TLS library the server already links, so the
// tracker carries no further HTTP stack.
//
// One request per connection; no redirect is ever followed (a 3xx is returned as it is); no proxy
// is used. HTTPS verifies the server's certificate against the system's certificate store (which
// SSL_CERT_FILE and SSL_CERT_DIR may point elsewhere) and its name against the address's host.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/http.h"

namespace q9::http {

struct FetchRequest {
  std::string method = "GET";
  std::string url;  // http://… or https://…
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For the whole exchange, from resolving the name to the last byte kept.
  std::chrono::milliseconds timeout{15000};
  // Bytes of the body kept; reading stops there, so an endless answer costs nothing more.
  size_t max_body = 1 << 20;
};

struct FetchResponse {
  int status = 0;
  Headers headers;
  std::string body;        // at most max_body bytes
  bool truncated = false;  // the body went on past max_body
};

// Sends one request and reads the answer. A transport failure, a time-out ("timed out"), or the
// context ending ("canceled") is an error; any status is an answer.
Result<FetchResponse> Fetch(const Context& ctx, const FetchRequest& request);

}  // namespace q9::http
