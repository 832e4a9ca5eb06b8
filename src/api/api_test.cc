// The API's frame without sockets: the Host and Origin checks, the JSON helpers and the body
// decoder.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/json.h"
#include "api/middleware.h"
#include "http/http.h"

namespace q9 {
namespace {

// Builds a request as the server would after parsing: SplitTarget fills raw_path, path and
// raw_query from the target, and it must succeed. Headers come from a map, so each name appears
// once.
http::Request MakeRequest(std::string method, std::string target,
                          std::map<std::string, std::string> headers = {}) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  EXPECT_TRUE(http::SplitTarget(req.target, &req.raw_path, &req.path, &req.raw_query));
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  return req;
}

TEST(MiddlewareTest, OriginAllowedTable) {
  struct Case {
    std::string origin, host, path;
    bool allowed;
  } cases[] = {
      {"http://localhost:3737", "127.0.0.1:3737", "/api/goals", true},
      {"http://localhost:3738", "127.0.0.1:3737", "/api/goals", false},
      {"http://127.0.0.1:3737", "localhost:3737", "/api/goals", true},
      {"http://[::1]:3737", "localhost:3737", "/api/goals", true},
      {"http://example.com:3737", "example.com:3737", "/api/goals", true},  // same host as written
      {"http://localhost", "localhost:80", "/api/goals", true},
      {"https://localhost", "localhost:80", "/api/goals", false},
      {"http://localhost.attacker.com", "127.0.0.1:3737", "/api/goals", false},
      {"http://LOCALHOST:3737", "127.0.0.1:3737", "/api/goals", false},
      {"null", "127.0.0.1:3737", "/api/goals", false},
      {"", "127.0.0.1:3737", "/api/goals", false},
      {"ftp://localhost:3737", "127.0.0.1:3737", "/api/goals", false},
      {"chrome-extension://abc", "127.0.0.1:3737", "/api/browser-tab", true},
      {"moz-extension://abc", "127.0.0.1:3737", "/api/extension/ping", true},
      {"safari-web-extension://abc", "127.0.0.1:3737", "/api/settings/language", false},
      {"chrome-extension://", "127.0.0.1:3737", "/api/browser-tab", false},
      // Only a whole origin counts: no more text after the port, no path, no user information.
      {"http://localhost:3737.evil.example", "127.0.0.1:3737", "/api/goals", false},
      {"http://127.0.0.1:3737.evil.example", "localhost:3737", "/api/goals", false},
      {"http://[::1]:3737.evil.example", "localhost:3737", "/api/goals", false},
      {"http://localhost:3737/", "127.0.0.1:3737", "/api/goals", false},
      {"http://localhost:3737?x", "127.0.0.1:3737", "/api/goals", false},
      {"http://evil.example@localhost:3737", "127.0.0.1:3737", "/api/goals", false},
      {"http://localhost:", "localhost:80", "/api/goals", false},
      {"http://localhost:+3737", "127.0.0.1:3737", "/api/goals", false},
      {"chrome-extension://abc/x", "127.0.0.1:3737", "/api/browser-tab", false},
  };
  for (const Case& c : cases) {
    // Only the Host header is set, and the origin goes to originAllowed directly.
    http::Request req = MakeRequest("POST", c.path, {{"Host", c.host}});
    EXPECT_EQ(api::originAllowed(c.origin, req), c.allowed) << c.origin << " -> " << c.host;
  }
}

// Brackets are stripped from an IPv6 host, and a bare "::1" is taken as a host with no port. A
// missing port becomes 80 for http or 443 for https.
TEST(MiddlewareTest, SplitHostPortDefault) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(api::splitHostPortDefault("localhost:3737", "http"), P("localhost", "3737"));
  EXPECT_EQ(api::splitHostPortDefault("[::1]:3737", "http"), P("::1", "3737"));
  EXPECT_EQ(api::splitHostPortDefault("[::1]", "https"), P("::1", "443"));
  EXPECT_EQ(api::splitHostPortDefault("::1", "http"), P("::1", "80"));
  EXPECT_EQ(api::splitHostPortDefault("example.com", "https"), P("example.com", "443"));
}

// Only a POST with a non-empty Origin is checked. GET and OPTIONS pass whatever Origin they carry,
// and a POST with no Origin or an empty one passes too. A refused request never reaches the
// handler and gets 403.
TEST(MiddlewareTest, OriginCheckLeavesReadsAndNonBrowsersAlone) {
  int reached = 0;
  http::Handler h = api::OriginCheck([&](http::Request&, http::Response&) { ++reached; });
  struct Case {
    std::string method;
    std::map<std::string, std::string> headers;
    bool passes;
  } cases[] = {
      {"GET", {{"Host", "127.0.0.1:1"}, {"Origin", "https://evil.example"}}, true},
      {"OPTIONS", {{"Host", "127.0.0.1:1"}, {"Origin", "https://evil.example"}}, true},
      {"POST", {{"Host", "127.0.0.1:1"}}, true},
      {"POST", {{"Host", "127.0.0.1:1"}, {"Origin", ""}}, true},
      {"POST", {{"Host", "127.0.0.1:1"}, {"Origin", "https://evil.example"}}, false},
  };
  for (const Case& c : cases) {
    // The counter is reset for each case, so a count of 1 shows that this request reached the
    // handler.
    reached = 0;
    http::Request req = MakeRequest(c.method, "/api/goals", c.headers);
    http::Response res;
    h(req, res);
    EXPECT_EQ(reached == 1, c.passes) << c.method;
    if (!c.passes) {
      EXPECT_EQ(res.status, 403);
    }
  }
}

// The code and detail of a codedError are found through the Errorf wrapping, while "error" carries
// the whole wrapped message. An error without a code yields only the "error" key, and every body
// ends with a newline.
TEST(JsonTest, WriteErrorFindsTheCodeThroughWrapping) {
  http::Response res;
  api::writeError(res, 400,
                  Errorf("add website: {}",
                         api::codedError("invalid_char", "_", "invalid character in host: '_'")));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  boost::json::value v = boost::json::parse(res.Body());
  EXPECT_EQ(v.at("error").as_string(), "add website: invalid character in host: '_'");
  EXPECT_EQ(v.at("code").as_string(), "invalid_char");
  EXPECT_EQ(v.at("detail").as_string(), "_");
  EXPECT_TRUE(res.Body().ends_with("}\n"));

  http::Response plain;
  api::writeError(plain, 500, Error("disk I/O error"));
  EXPECT_EQ(plain.Body(), "{\"error\":\"disk I/O error\"}\n");
}

// Optional<std::string> tells three states apart: absent leaves present false, null sets both
// present and null, and a string sets present with its value. Text after the first JSON value is
// ignored, and an unknown field or a wrong type is refused. A number for the int64 field must be
// whole and in range, so 3.0 passes while 2.5 and 1e400 do not.
TEST(JsonTest, DecodeTellsAbsentNullAndPresentApartAndRefusesTheRest) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
    bool present, null;
    std::string value;
  } cases[] = {
      {"{}", "", false, false, ""},
      {"{\"name\":null}", "", true, true, ""},
      {"{\"name\":\"\"}", "", true, false, ""},
      {"{\"name\":\"x\"} {\"more\":1}", "", true, false, "x"},
      {"{\"name\":\"x\",\"other\":1}", "invalid request body: json: unknown field \"other\"", true,
       false, "x"},
      {"{\"name\":1}",
       "invalid request body: json: cannot unmarshal number into field \"name\" of type string",
       true, false, ""},
      {"[1]", "invalid request body: json: cannot unmarshal array into a request object", false,
       false, ""},
      // Numbers out of an integer's range are refused, never converted (a conversion of infinity
      // or of 1e19 would be undefined).
      {"{\"count\":1e400}",
       "invalid request body: json: cannot unmarshal number into field \"count\" of type int64",
       false, false, ""},
      {"{\"count\":-1e19}",
       "invalid request body: json: cannot unmarshal number into field \"count\" of type int64",
       false, false, ""},
      {"{\"count\":2.5}",
       "invalid request body: json: cannot unmarshal number into field \"count\" of type int64",
       false, false, ""},
      {"{\"count\":3.0}", "", false, false, ""},
      {"", "invalid request body: EOF", false, false, ""},
      {"{\"name\":", "invalid request body: unexpected EOF", false, false, ""},
      {"{\"name\" \"x\"}", "invalid request body: ", false, false, ""},
  };
  for (const Case& c : cases) {
    api::Optional<std::string> name;
    std::int64_t count = 0;
    http::Request req = MakeRequest("PUT", "/x");
    req.body = c.body;
    http::Response res;
    // Both members are bound in every case, so a body that names only one of them still decodes.
    Status st = api::decodeJSON(res, req, {api::Bind("name", &name), api::Bind("count", &count)});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.body << ": " << st.error().message();
      EXPECT_EQ(name.present, c.present) << c.body;
      EXPECT_EQ(name.null, c.null) << c.body;
      EXPECT_EQ(name.value, c.value) << c.body;
    } else {
      ASSERT_FALSE(st) << c.body;
      // The expected error is matched as a prefix, which is why the last case lists only "invalid
      // request body: " and leaves the parser's own wording open.
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    }
    // No decode error in this table asks for the connection to be closed; only an oversized body
    // does, as the next test shows.
    EXPECT_FALSE(res.close) << c.body;
  }
}

// The limit is inclusive: 65536 bytes decode, while 65537 are refused and set res.close. The body
// is padded to the exact size, so for 65536 the 9-character prefix and 2 closing characters leave
// 65525 letters.
TEST(JsonTest, DecodeCapsTheBodyAt64KiBAndClosesTheConnection) {
  for (size_t size : {size_t{65536}, size_t{65537}}) {
    std::string body = "{\"name\":\"";
    body += std::string(size - body.size() - 2, 'a') + "\"}";
    ASSERT_EQ(body.size(), size);
    api::Optional<std::string> name;
    http::Request req = MakeRequest("PUT", "/x");
    req.body = body;
    http::Response res;
    Status st = api::decodeJSON(res, req, {api::Bind("name", &name)});
    if (size == 65536) {
      EXPECT_TRUE(st);
      EXPECT_FALSE(res.close);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "invalid request body: http: request body too large");
      EXPECT_TRUE(res.close);
    }
  }
}

}  // namespace
}  // namespace q9
