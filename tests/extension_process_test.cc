// The browser extension's endpoints against the real tracker: pings and tab reports move the
// last sign of life, which an orderly stop keeps for the next start and a kill does not.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <ctime>

#include "support/harness.h"

namespace q9::testing {
namespace {

namespace json = boost::json;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The catalogue, read with the tracker's own token (the pings below carry none).
json::value SeenAt(const Sandbox& s) {
  const std::string token = ReadFile(s.data_dir() + "/token").substr(0, 64);
  HttpResponse r =
      HttpRequest(s.port(), "GET", "/api/catalog", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 200) << r.body;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return "<bad answer>";
  return v.as_object()["extension_seen_at"];
}

HttpResponse Ping(const Sandbox& s, const std::string& body) {
  return HttpRequest(s.port(), "POST", "/api/extension/ping",
                     {{"Origin", "chrome-extension://abcdef"}}, body);
}

TEST(ExtensionProcessTest, LastSignOfLifeSurvivesAnOrderlyStopButNotAKill) {
  Sandbox s;
  std::int64_t first_ping = 0;
  {
    Process tracker(s, {});
    ASSERT_TRUE(tracker.WaitForLog("msg=listening")) << tracker.err();
    ASSERT_TRUE(Eventually([&] { return ReadFile(s.data_dir() + "/token").size() == 65; }));
    EXPECT_TRUE(SeenAt(s).is_null());
    const std::int64_t before = Now();
    // Any body at all, even one that is not JSON.
    EXPECT_EQ(Ping(s, "not json at all {").status, 204);
    const std::int64_t after = Now();
    json::value seen = SeenAt(s);
    ASSERT_TRUE(seen.is_int64()) << seen;
    first_ping = seen.as_int64();
    EXPECT_GE(first_ping, before);
    EXPECT_LE(first_ping, after);
    tracker.Signal(SIGTERM);
    auto exit = tracker.Wait();
    ASSERT_TRUE(exit && exit->status == 0) << tracker.err();
  }
  EXPECT_EQ(QueryOne(s.db_path(), "SELECT value FROM meta WHERE key = 'extension_seen_at'"),
            std::to_string(first_ping));
  {
    Process tracker(s, {});
    ASSERT_TRUE(tracker.WaitForLog("msg=listening")) << tracker.err();
    ASSERT_TRUE(Eventually([&] { return ReadFile(s.data_dir() + "/token").size() == 65; }));
    EXPECT_EQ(SeenAt(s), first_ping);
    // A later ping, then the process is killed: it never writes the newer value back.
    ASSERT_TRUE(Eventually([&] { return Now() > first_ping; }, 5s));
    EXPECT_EQ(Ping(s, "").status, 204);
    ASSERT_TRUE(SeenAt(s).is_int64());
    EXPECT_GT(SeenAt(s).as_int64(), first_ping);
    tracker.Signal(SIGKILL);
    ASSERT_TRUE(tracker.Wait());
  }
  {
    Process tracker(s, {});
    ASSERT_TRUE(tracker.WaitForLog("msg=listening")) << tracker.err();
    ASSERT_TRUE(Eventually([&] { return ReadFile(s.data_dir() + "/token").size() == 65; }));
    EXPECT_EQ(SeenAt(s), first_ping);
    tracker.Signal(SIGTERM);
    auto exit = tracker.Wait();
    EXPECT_TRUE(exit && exit->status == 0) << tracker.err();
  }
}

}  // namespace
}  // namespace q9::testing
