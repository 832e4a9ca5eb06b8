// The page-file handler over small trees: names, caching rules, compression, entity tags,
// conditional and range requests, large binary files and the fallback page.
#include "web/web.h"

#include <gtest/gtest.h>

namespace q9::web {
namespace {

// Builds a request from the target, splitting it into raw path, path and query with SplitTarget
// (the test fails if that refuses the target), adds each header in the map's key order, and runs
// the handler synchronously on a fresh response.
http::Response Get(const http::Handler& h, std::string target,
                   std::map<std::string, std::string> headers = {}, std::string method = "GET") {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  EXPECT_TRUE(http::SplitTarget(req.target, &req.raw_path, &req.path, &req.raw_query));
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  http::Response res;
  h(req, res);
  return res;
}

// Every test gets one handler over a five-file tree: the page, a hashed bundle under assets/, a
// two-byte text, a tiny image and a large binary ending in .gz.
class WebTest : public ::testing::Test {
 protected:
  WebTest() {
    // 400 near-identical lines, so gzip shrinks the script well below its size; the same text
    // serves the range tests.
    for (int i = 0; i < 400; ++i) script_ += "console.log('line " + std::to_string(i) + "');\n";
    // 300 × 1024 = 307200 bytes, each below 251.
    for (size_t i = 0; i < 300 * 1024; ++i) font_.push_back(static_cast<char>((i * 7919) % 251));
    // 31 bytes of markup plus 200 spaces make a 231-byte page.
    index_ = "<!doctype html><title>x</title>" + std::string(200, ' ');
    handler_ = HandlerFor({{"index.html", index_},
                           {"assets/index-abc.js", script_},
                           {"tiny.txt", "hi"},
                           {"q9.png", "\x89PNG\r\n\x1a\n...."},
                           {"fonts/NotoSans.ttf.gz", font_}});
  }
  // The tree's bytes must outlive the handler, as embedded data does.
  std::string index_;
  std::string script_;
  std::string font_;
  http::Handler handler_;
};

// An empty expected header means the handler set none; "/./assets//../index.html" cleans to
// "/index.html" and so gets the page's headers.
TEST_F(WebTest, NamesAndCacheRules) {
  struct Case {
    std::string target;
    int status;
    std::string cache_control;
    std::string content_type;
  } cases[] = {
      {"/", 200, "no-cache", "text/html; charset=utf-8"},
      {"/index.html", 200, "no-cache", "text/html; charset=utf-8"},
      {"/./assets//../index.html", 200, "no-cache", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", 200, "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8"},
      {"/q9.png", 200, "no-cache", "image/png"},
      {"/assets/", 404, "", "text/plain; charset=utf-8"},
      {"/nothing.js", 404, "", "text/plain; charset=utf-8"},
      {"/assets", 301, "", ""},  // a directory name: the plain handler adds the slash
  };
  for (const Case& c : cases) {
    http::Response res = Get(handler_, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.headers.Get("Cache-Control"), c.cache_control) << c.target;
    EXPECT_EQ(res.headers.Get("Content-Type"), c.content_type) << c.target;
    // Every 404 carries the same plain-text body, whatever the missing name.
    if (c.status == 404) {
      EXPECT_EQ(res.Body(), "404 page not found\n");
    }
  }
  EXPECT_EQ(Get(handler_, "/assets").headers.Get("Location"), "/assets/");
  // The redirect names the cleaned directory, never the request's own text; a control character
  // in a path (an encoded line break that would start a header of its own) is refused outright.
  EXPECT_EQ(Get(handler_, "/x/../assets").headers.Get("Location"), "/assets/");
  // Encoded CR/LF, LF alone, DEL and TAB each make the whole request a 400 with no Location, not a
  // redirect.
  for (const char* target : {"/assets%0d%0aSet-Cookie:%20a=b", "/x%0aY", "/%7f", "/a%09b"}) {
    http::Response res = Get(handler_, target);
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.headers.Get("Location"), "") << target;
  }
  // Other methods go to the plain static-file behaviour.
  EXPECT_EQ(Get(handler_, "/", {}, "POST").status, 200);
  // A POST still gets 404 for an unknown name, so other methods don't reach a catch-all page.
  EXPECT_EQ(Get(handler_, "/nothing", {}, "POST").status, 404);
}

// The same script is fetched plainly, with gzip accepted, and with gzip refused by q=0; the gzip
// answer's tag is the plain tag with the "-gz" suffix, so caches keep the two apart.
TEST_F(WebTest, TextIsCompressedOnceAndTaggedApart) {
  http::Response plain = Get(handler_, "/assets/index-abc.js");
  http::Response gz = Get(handler_, "/assets/index-abc.js", {{"Accept-Encoding", "gzip, deflate"}});
  http::Response refused = Get(handler_, "/assets/index-abc.js", {{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_EQ(plain.Body(), script_);
  EXPECT_EQ(plain.headers.Get("ETag"), EntityTag(script_));
  // Vary is set even on the plain answer, since this name also has a compressed form.
  EXPECT_EQ(plain.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(gz.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.headers.Get("ETag"), EntityTag(script_, "-gz"));
  EXPECT_LT(gz.Body().size(), script_.size());
  // The first two bytes are the gzip format's magic number.
  EXPECT_EQ(gz.Body().substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(refused.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(refused.Body(), script_);

  // A text that would not shrink is sent as is, without Vary.
  http::Response tiny = Get(handler_, "/tiny.txt", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(tiny.Body(), "hi");
  EXPECT_EQ(tiny.headers.Get("Vary"), "");
  EXPECT_EQ(tiny.headers.Get("Content-Encoding"), "");
}

// A matching tag, alone or anywhere in a list, gives 304; a tag that doesn't match gives 200 under
// If-None-Match and 412 under If-Match.
TEST_F(WebTest, ConditionalAndRangeRequests) {
  std::string tag = EntityTag(script_);
  EXPECT_EQ(Get(handler_, "/assets/index-abc.js", {{"If-None-Match", tag}}).status, 304);
  EXPECT_EQ(Get(handler_, "/assets/index-abc.js", {{"If-None-Match", "\"other\", " + tag}}).status,
            304);
  EXPECT_EQ(Get(handler_, "/assets/index-abc.js", {{"If-None-Match", "\"other\""}}).status, 200);
  EXPECT_EQ(Get(handler_, "/assets/index-abc.js", {{"If-Match", "\"other\""}}).status, 412);

  // Ranges are inclusive: 10-19 is 10 bytes, and Content-Range ends with the whole file's size.
  http::Response part = Get(handler_, "/assets/index-abc.js", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Body(), script_.substr(10, 10));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 10-19/" + std::to_string(script_.size()));
  http::Response suffix = Get(handler_, "/assets/index-abc.js", {{"Range", "bytes=-5"}});
  EXPECT_EQ(suffix.Body(), script_.substr(script_.size() - 5));
  // Two ranges give one multipart answer, with a Content-Range line per part.
  http::Response several = Get(handler_, "/assets/index-abc.js", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(several.status, 206);
  EXPECT_EQ(several.headers.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(several.Body().find("Content-Range: bytes 5-6/"), std::string::npos);
  // A start past the end, a unit other than bytes, or an end that isn't a number each give 416.
  EXPECT_EQ(Get(handler_, "/assets/index-abc.js", {{"Range", "bytes=999999-"}}).status, 416);
  EXPECT_EQ(Get(handler_, "/assets/index-abc.js", {{"Range", "lines=1-2"}}).status, 416);
  EXPECT_EQ(Get(handler_, "/assets/index-abc.js", {{"Range", "bytes=5-x"}}).status, 416);
  // A range set with nothing in it asks for no range: the whole file.
  for (const char* empty : {"bytes=", "bytes= , "}) {
    http::Response whole = Get(handler_, "/assets/index-abc.js", {{"Range", empty}});
    EXPECT_EQ(whole.status, 200) << empty;
    EXPECT_EQ(whole.Body().size(), script_.size()) << empty;
  }
  // Spaces around the dash are allowed: "10 - 19" reads as 10-19.
  EXPECT_EQ(Get(handler_, "/assets/index-abc.js", {{"Range", "bytes=10 - 19"}}).Body(),
            script_.substr(10, 10));
  // A stale If-Range sends the whole file.
  EXPECT_EQ(Get(handler_, "/assets/index-abc.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}})
                .status,
            200);
}

// The .gz name is sent byte for byte as application/gzip, never re-encoded, so the answer has no
// Content-Encoding or Vary, its tag has no suffix and ranges cut the stored bytes; it is outside
// assets/ and so gets no-cache.
TEST_F(WebTest, LargeBinaryFilesAreStreamedAsStored) {
  http::Response font = Get(handler_, "/fonts/NotoSans.ttf.gz",
                            {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-99"}});
  EXPECT_EQ(font.status, 206);
  EXPECT_EQ(font.Body(), font_.substr(0, 100));
  EXPECT_EQ(font.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(font.headers.Get("Vary"), "");
  EXPECT_EQ(font.headers.Get("ETag"), EntityTag(font_));
  EXPECT_EQ(font.headers.Get("Content-Type"), "application/gzip");
  EXPECT_EQ(font.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(font.headers.Get("Accept-Ranges"), "bytes");
}

// An empty tree serves the fallback at "/" and nothing else.
TEST(WebFallbackTest, WithoutADashboardOnlyTheFallbackPageExists) {
  http::Handler h = HandlerFor({});
  http::Response page = Get(h, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Body(), FallbackPage());
  // The fallback's length is pinned at 271 bytes.
  EXPECT_EQ(FallbackPage().size(), 271u);
  EXPECT_NE(page.Body().find("Q9 \u2014 Small Hours Ledger"), std::string::npos);
  EXPECT_EQ(Get(h, "/assets/index-abc.js").status, 404);
}

// Matching is case-insensitive and tolerates spaces. q=0 refuses whatever its trailing zeros,
// while q=0.001 accepts. Parameters other than q are ignored. "*" doesn't count as gzip, and a
// later plain "gzip" doesn't undo an earlier q=0.
TEST(WebGzipTest, AcceptsGzip) {
  struct Case {
    std::string header;
    bool accepts;
  } cases[] = {
      {"gzip", true},
      {"deflate, gzip", true},
      {"GZIP", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;level=1", true},
      {"*", false},
      {"", false},
      {"br", false},
      {"gzip;q=0, gzip", false},
      {" gzip ;q=0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.accepts) << c.header;
}

}  // namespace
}  // namespace q9::web
