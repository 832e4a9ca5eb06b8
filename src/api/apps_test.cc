// The application icon route over real files: what is served, with which headers, and every way
// an icon is refused. The store is not involved, so the server runs without one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/server.h"
#include "http/router.h"

namespace q9 {
namespace {

namespace fs = std::filesystem;

// Eight PNG signature bytes followed by filler text, 25 bytes in all. fake.png starts with other
// bytes and is expected to be refused, so the route must check this signature and not just the
// extension.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";
const std::string kSVG = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// Each test writes its files into a fresh temporary directory. Every request is served by a new
// server whose icon resolver points at that directory.
class IconRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q9-icons-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Write("mail.png", kPNG);
    Write("upper.PNG", kPNG);
    Write("draw.svg", kSVG);
    // 3 MiB of filler plus the signature, so this file is over the 2 MiB ceiling the refusal test
    // expects.
    Write("big.png", kPNG + std::string(3 * 1024 * 1024, 'x'));
    // Padded to exactly 2,097,152 bytes (25 signature bytes plus 2,097,127 filler bytes), the
    // largest size still served.
    Write("edge.png", kPNG + std::string(2 * 1024 * 1024 - kPNG.size(), 'x'));
    // These three files have a wrong signature, an extension other than png or svg, or no
    // extension at all, and each is expected to be refused.
    Write("fake.png", "GIF89a not a png");
    Write("photo.jpg", kPNG);
    Write("noext", kPNG);
    fs::create_directories(dir_ + "/folder.png");
    // The directory above and this named pipe both carry a .png name, so only their file kind can
    // get them refused. The pipe has no writer, so opening it for reading would block.
    ASSERT_EQ(::mkfifo((dir_ + "/pipe.png").c_str(), 0600), 0);
    // A fixed modification time, so the conditional requests can name it.
    for (const char* name : {"mail.png", "draw.svg"}) {
      // utimes takes the access time first and the modification time second; both are set to
      // kMtime.
      struct timeval times[2] = {{kMtime, 0}, {kMtime, 0}};
      ASSERT_EQ(::utimes((dir_ + "/" + name).c_str(), times), 0);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode writes the signature's CR and LF bytes unchanged.
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }

  // A new server and router are built per call, so each request sees the resolver choice it asks
  // for. The resolver maps "unknown" to an empty path, which the route is expected to treat as no
  // icon.
  http::Response Get(const std::string& app, std::map<std::string, std::string> headers = {},
                     bool with_resolver = true) {
    api::Options options;
    if (with_resolver) {
      options.app_icon = [this](const std::string& name) {
        return name == "unknown" ? std::string() : dir_ + "/" + name;
      };
    }
    auto server = api::Server::New(std::move(options));
    http::Router router;
    server->Mount(router);
    http::Request req;
    req.method = "GET";
    req.target = "/api/apps/" + app + "/icon";
    // SplitTarget fills the path fields the router matches on. A failed split is reported, but the
    // request is still served.
    EXPECT_TRUE(http::SplitTarget(req.target, &req.raw_path, &req.path, &req.raw_query));
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    http::Response res;
    router.Serve(req, res);
    return res;
  }

  // The Last-Modified header and the conditional dates used in the tests are derived from this
  // time.
  static constexpr time_t kMtime = 1700000000;
  std::string dir_;
};

TEST_F(IconRouteTest, ServesPNGAndSVGWithTheirHeaders) {
  struct Case {
    const char* app;
    const char* type;
    size_t size;
  } cases[] = {
      {"mail.png", "image/png", kPNG.size()},
      {"upper.PNG", "image/png", kPNG.size()},
      {"draw.svg", "image/svg+xml", kSVG.size()},
      {"edge.png", "image/png", 2 * 1024 * 1024},  // exactly 2 MiB is allowed
  };
  for (const Case& c : cases) {
    http::Response res = Get(c.app);
    EXPECT_EQ(res.status, 200) << c.app;
    EXPECT_EQ(res.Body().size(), c.size) << c.app;
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type) << c.app;
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers.Get("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(res.headers.Get("Cache-Control"), "private, max-age=3600");
  }
  // Last-Modified is kMtime written as an HTTP date in GMT.
  EXPECT_EQ(Get("mail.png").headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

// Every refusal has the same status, body and type, so a client cannot tell a missing icon from an
// oversized, mislabelled or non-regular one.
TEST_F(IconRouteTest, RefusesEverythingElseWithAPlain404) {
  for (const char* app : {"big.png", "fake.png", "photo.jpg", "noext", "folder.png", "pipe.png",
                          "missing.png", "unknown"}) {
    http::Response res = Get(app);
    EXPECT_EQ(res.status, 404) << app;
    EXPECT_EQ(res.Body(), "404 page not found\n") << app;
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << app;
  }
  // With no resolver configured, even an existing file is not served.
  EXPECT_EQ(Get("mail.png", {}, /*with_resolver=*/false).status, 404);
}

// Every case requests mail.png, whose modification time is kMtime. So "same" names exactly that
// time and "earlier" is one second before it.
TEST_F(IconRouteTest, ConditionalAndRangeRequests) {
  const std::string same = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"not modified", {{"If-Modified-Since", same}}, 304, "", ""},
      {"not modified, old date form",
       {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}},
       304,
       "",
       ""},
      {"modified since", {{"If-Modified-Since", earlier}}, 200, kPNG, ""},
      {"unmodified since fails", {{"If-Unmodified-Since", earlier}}, 412, "", ""},
      {"unmodified since holds", {{"If-Unmodified-Since", same}}, 200, kPNG, ""},
      {"an entity tag never matches", {{"If-Match", "\"x\""}}, 412, "", ""},
      {"range",
       {{"Range", "bytes=0-3"}},
       206,
       kPNG.substr(0, 4),
       "bytes 0-3/" + std::to_string(kPNG.size())},
      {"suffix range",
       {{"Range", "bytes=-4"}},
       206,
       kPNG.substr(kPNG.size() - 4),
       "bytes " + std::to_string(kPNG.size() - 4) + "-" + std::to_string(kPNG.size() - 1) + "/" +
           std::to_string(kPNG.size())},
      {"range past the end",
       {{"Range", "bytes=999-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */" + std::to_string(kPNG.size())},
      {"if-range with the same date",
       {{"Range", "bytes=0-3"}, {"If-Range", same}},
       206,
       kPNG.substr(0, 4),
       "bytes 0-3/" + std::to_string(kPNG.size())},
      {"if-range with another date",
       {{"Range", "bytes=0-3"}, {"If-Range", earlier}},
       200,
       kPNG,
       ""},
      {"several ranges", {{"Range", "bytes=0-1,4-5"}}, 200, kPNG, ""},
  };
  for (const Case& c : cases) {
    http::Response res = Get("mail.png", c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.Body(), c.body) << c.name;
    EXPECT_EQ(res.headers.Get("Content-Range"), c.content_range) << c.name;
  }
}

}  // namespace
}  // namespace q9
