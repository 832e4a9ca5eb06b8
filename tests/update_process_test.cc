// The update check in the running tracker: a minute after start it asks a local HTTPS feed, and
// the catalogue then offers the newer release with the download page in place of an address on
// another host; a tracker started with HL_UPDATE_URL=off asks nothing and offers nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include "support/harness.h"
#include "update/feed_testing.h"

namespace q9::testing {
namespace {

namespace json = boost::json;

json::object Catalog(const Sandbox& s) {
  HttpResponse r = HttpRequest(s.port(), "GET", "/api/catalog");
  EXPECT_EQ(r.status, 200) << r.body;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

TEST(UpdateProcessTest, TheCatalogueOffersANewerReleaseFromTheFeed) {
  Sandbox on;
  update::testing::TestFeed feed(on.root() + "/ca.pem");
  feed.Respond(update::testing::TestFeed::Answer(
      200, R"({"version":"9.1.0","url":"https://downloads.elsewhere.example/q9"})"));
  on.env["HL_AUTH"] = "off";
  on.env["HL_LOG_LEVEL"] = "debug";
  on.env["SSL_CERT_FILE"] = on.root() + "/ca.pem";
  on.env["HL_UPDATE_URL"] = " " + feed.url() + " ";
  Sandbox off;
  off.env["HL_AUTH"] = "off";
  off.env["HL_LOG_LEVEL"] = "debug";
  off.env["HL_UPDATE_URL"] = "Off";

  Process tracker(on, {});
  Process quiet(off, {});
  ASSERT_TRUE(tracker.WaitForLog("msg=listening")) << tracker.err();
  ASSERT_TRUE(quiet.WaitForLog("msg=listening")) << quiet.err();
  EXPECT_FALSE(Catalog(on).contains("update"));

  // The first check comes a minute after the start.
  ASSERT_TRUE(tracker.WaitForLog("msg=\"a newer Q9 is available\" version=v9.1.0", 180s))
      << tracker.err();
  json::object catalog = Catalog(on);
  ASSERT_TRUE(catalog.contains("update")) << json::serialize(catalog);
  json::object& update = catalog["update"].as_object();
  EXPECT_EQ(update["version"], "v9.1.0");
  const std::string url(update["url"].as_string());
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  EXPECT_EQ(url.find("elsewhere"), std::string::npos) << url;
  ASSERT_EQ(feed.requests().size(), 1u);
  EXPECT_NE(feed.requests()[0].find("User-Agent: Q9-update-check\r\n"), std::string::npos);

  // The tracker that was told "off" started at the same time and never asked anyone.
  EXPECT_FALSE(Catalog(off).contains("update"));
  EXPECT_EQ(quiet.err().find("update check"), std::string::npos) << quiet.err();
  EXPECT_EQ(feed.connections(), 1);

  for (Process* p : {&tracker, &quiet}) {
    p->Signal(SIGTERM);
    auto exit = p->Wait();
    EXPECT_TRUE(exit && exit->status == 0) << p->err();
  }
}

}  // namespace
}  // namespace q9::testing
