// The pieces the server takes a request apart with, and the checks in front of every handler.
//
// Input lines: method, request target, Host, Origin, Cookie, Authorization. The target goes
// through the splitting and decoding the server applies and the query reader; the whole request
// then goes through the security headers, the Host check, the Origin check, access control and a
// router with the kinds of pattern the dashboard uses. Beyond "no crash, no sanitizer report":
//   - a split target's decoded path is the raw path decoded, and starts with "/";
//   - no header of the answer holds a line break, whatever the request held;
//   - a request reaches a route only with a Host the server answers to, an Origin the Origin
//     check admits for its method, and the token, the session cookie or an open path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.h"
#include "api/middleware.h"
#include "http/http.h"
#include "http/router.h"

namespace {

using namespace q9;

const std::string kToken(64, 'a');
const std::vector<std::string> kHosts = {"localhost:3737", "127.0.0.1:3737", "[::1]:3737"};

[[noreturn]] void Finding(const char* what, const http::Request& req) {
  std::fprintf(stderr, "%s\n  method: %s\n  target: %s\n  host:   %s\n  origin: %s\n", what,
               req.method.c_str(), req.target.c_str(), req.Host().c_str(),
               req.headers.Get("Origin").c_str());
  std::abort();
}

struct Chain {
  Chain() : access(access::Access::New(kToken)) {
    auto mark = [this](const char* name) {
      return [this, name](http::Request& req, http::Response& res) {
        reached = name;
        res.status = 204;
        // A handler that echoes a path value into a header, as redirects and downloads do.
        if (auto v = req.PathValue("name"); !v.empty()) res.headers.Set("X-Name", v);
      };
    };
    router.Handle("GET /api/health", mark("health"));
    router.Handle("PUT /api/apps/{name}", mark("app"));
    router.Handle("GET /api/apps/{name}/icon", mark("icon"));
    router.Handle("POST /api/websites/{host...}", mark("website"));
    router.Handle("PUT /api/goals/order", mark("order"));
    router.Handle("PUT /api/goals/{id}", mark("goal"));
    router.Handle("POST /api/browser-tab", mark("tab"));
    router.Fallback(mark("page"));
    handler = api::SecurityHeaders(api::HostCheck(
        kHosts, api::OriginCheck(access->Middleware("localhost:3737", router.AsHandler()))));
  }
  std::unique_ptr<access::Access> access;
  http::Router router;
  http::Handler handler;
  const char* reached = nullptr;
};

bool OpenPath(std::string_view path) {
  return path == "/api/browser-tab" || path == "/api/extension/ping";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Chain* chain = new Chain;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0; lines.size() < 6;) {
    const size_t end = input.find('\n', start);
    lines.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  lines.resize(6);

  // What the server's parser lets through: no control characters or spaces in the method and
  // target, no line breaks or NULs in header values.
  for (size_t i = 0; i < lines.size(); ++i) {
    for (unsigned char c : lines[i]) {
      if (i < 2 ? (c <= 0x20 || c == 0x7f) : (c == '\r' || c == '\0')) return 0;
    }
  }
  http::Request req;
  req.method = lines[0];
  req.target = lines[1];
  if (!http::SplitTarget(req.target, &req.raw_path, &req.path, &req.raw_query)) return 0;
  std::string decoded;
  if (!http::PercentDecode(req.raw_path, &decoded) || decoded != req.path) {
    Finding("the decoded path is not the raw path decoded", req);
  }
  if (req.path.empty() || req.path[0] != '/') Finding("a path that does not start with /", req);
  for (const auto& [k, v] : http::ParseQuery(req.raw_query)) {
    (void)req.Query(k);
    (void)req.HasQuery(v);
  }
  if (!lines[2].empty()) req.headers.Add("Host", lines[2]);
  if (!lines[3].empty()) req.headers.Add("Origin", lines[3]);
  if (!lines[4].empty()) req.headers.Add("Cookie", lines[4]);
  if (!lines[5].empty()) req.headers.Add("Authorization", lines[5]);
  // Now and then the right cookie or token, so the way past access control is taken too.
  if (lines[4] == "c") req.headers.Set("Cookie", chain->access->cookieName() + "=" + chain->access->session());
  if (lines[5] == "t") req.headers.Set("Authorization", "Bearer " + kToken);

  http::Response res;
  chain->reached = nullptr;
  chain->handler(req, res);

  for (const auto& [name, value] : res.headers.fields()) {
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      Finding("an answer header holds a line break", req);
    }
  }
  if (chain->reached) {
    bool host_ok = false;
    for (const auto& h : kHosts) host_ok |= req.Host() == h;
    if (!host_ok) Finding("a route reached with a foreign Host", req);
    const bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    const std::string origin = req.headers.Get("Origin");
    if (!safe && !origin.empty() && !api::originAllowed(origin, req)) {
      Finding("a write reached a route from a refused Origin", req);
    }
    const bool bearer = lines[5] == "t";
    const bool cookie = lines[4] == "c";
    if (!OpenPath(req.path) && !bearer && !cookie && req.path.rfind("/auth", 0) != 0) {
      // Another token or cookie the fuzzer made up would have to equal the real ones.
      if (req.headers.Get("Authorization").find(kToken) == std::string::npos &&
          req.headers.Get("Cookie").find(chain->access->session()) == std::string::npos) {
        Finding("a route reached without sign-in", req);
      }
    }
  }
  return 0;
}
