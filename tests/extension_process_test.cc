// The browser extension's endpoints against the real tracker: pings and tab reports move the
// last sign of life, which an orderly stop keeps for the next start and a kill does not; tab
// reports are checked, and become website samples of the browser in front (or, while the user is
// idle, of the browser the focus samples name).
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

std::string ScriptedTracker() { return Q9_SCRIPTED_TRACKER; }

HttpResponse Tab(const Sandbox& s, const std::string& body) {
  return HttpRequest(s.port(), "POST", "/api/browser-tab",
                     {{"Origin", "moz-extension://abcdef"}, {"Content-Type", "application/json"}},
                     body);
}

std::string WebsiteSamples(const Sandbox& s) {
  return QueryOne(s.db_path(),
                  "SELECT group_concat(w.host || '@' || a.name, ',') FROM website_samples ws "
                  "JOIN websites w ON w.id = ws.website_id JOIN apps a ON a.id = ws.app_id");
}

// Focus samples of app on the 5-second grid around now, so a report within the next ten seconds
// finds one at its own instant.
std::string FocusSamples(const Sandbox& s, const std::string& app, std::int64_t now) {
  std::string sql;
  for (int step = -1; step <= 2; ++step) {
    sql += "INSERT INTO samples SELECT " + std::to_string(now / 5 * 5 + step * 5) +
           ", id FROM apps WHERE name = '" + app + "';";
  }
  return ExecSql(s.db_path(), sql);
}

// The scripted desktop shows an editor in front; with Q9_SCRIPTED_IDLE nobody has touched the
// keyboard for ten minutes, so the tracker records nothing of its own.
void StartOnce(Sandbox& s) {
  Process first(s, {}, ScriptedTracker());
  ASSERT_TRUE(first.WaitForLog("monitor active")) << first.err();
  first.Signal(SIGTERM);
  auto exit = first.Wait();
  ASSERT_TRUE(exit && exit->status == 0) << first.err();
  ASSERT_EQ(ExecSql(s.db_path(),
                    "DELETE FROM samples;"
                    "INSERT INTO websites (host, created_at) VALUES ('example.com/', 1);"
                    "INSERT INTO apps (name, is_browser, created_at) VALUES ('Firefox', 1, 1);"),
            "");
}

TEST(ExtensionProcessTest, TabReportsAreCheckedAndWhileIdleCarryNoFocusedApplication) {
  Sandbox s;
  s.env["Q9_SCRIPTED_IDLE"] = "600";
  StartOnce(s);
  Process tracker(s, {}, ScriptedTracker());
  ASSERT_TRUE(tracker.WaitForLog("monitor active")) << tracker.err();
  ASSERT_TRUE(Eventually([&] { return ReadFile(s.data_dir() + "/token").size() == 65; }));

  struct Case {
    std::string body, code, error;
  } refused[] = {
      {R"({"host":"example.com:0","path":"/"})", "invalid_port", "invalid port"},
      {R"({"host":"*.example.com","path":"/"})", "invalid_char", "invalid character in host: '*'"},
      {R"({"host":"","path":"/"})", "host_required", "host is required"},
      {R"({"host":"example.com","path":"docs"})", "invalid_path", "path must start with /"},
      {R"({"host":"example.com","path":"/?q=1"})", "invalid_path",
       "path must not include query, fragment, or control chars"},
      {R"({"host":"example.com","tab_id":3})", "",
       "invalid request body: json: unknown field \"tab_id\""},
  };
  for (const Case& c : refused) {
    HttpResponse r = Tab(s, c.body);
    ASSERT_EQ(r.status, 400) << c.body << ": " << r.body;
    json::object o = json::parse(r.body).as_object();
    EXPECT_EQ(o["error"], json::value(c.error)) << c.body;
    if (!c.code.empty()) {
      EXPECT_EQ(o["code"], json::value(c.code)) << c.body;
    }
  }
  // None of them counted as a sign of life.
  EXPECT_TRUE(SeenAt(s).is_null());

  // The user is idle: the report cannot name the editor in front, so the browser of the focus
  // sample at that instant takes it. Had it named the editor, nothing would be stored: an editor
  // is no browser.
  const std::int64_t now = Now();
  ASSERT_EQ(FocusSamples(s, "Firefox", now), "");
  // An empty path is the page "/", which is all the rule "example.com/" covers.
  HttpResponse r = Tab(s, R"({"host":"Example.COM","path":"","ts":1,"browser_family":"firefox"})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(WebsiteSamples(s), "example.com/@Firefox");
  ASSERT_TRUE(SeenAt(s).is_int64());
  EXPECT_GE(SeenAt(s).as_int64(), now);

  tracker.Signal(SIGTERM);
  auto exit = tracker.Wait();
  EXPECT_TRUE(exit && exit->status == 0) << tracker.err();
}

TEST(ExtensionProcessTest, ATabReportWhileAnEditorIsInFrontRecordsNothing) {
  Sandbox s;
  StartOnce(s);
  Process tracker(s, {}, ScriptedTracker());
  ASSERT_TRUE(tracker.WaitForLog("monitor active")) << tracker.err();
  ASSERT_TRUE(Eventually([&] { return ReadFile(s.data_dir() + "/token").size() == 65; }));
  const std::int64_t now = Now();
  ASSERT_EQ(FocusSamples(s, "Firefox", now), "");
  // "Chromium" in capitals is no family: the editor is never taken for a browser.
  HttpResponse r = Tab(s, R"({"host":"example.com","path":"/","browser_family":"Chromium"})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(WebsiteSamples(s), "");
  EXPECT_EQ(QueryOne(s.db_path(), "SELECT is_browser FROM apps WHERE name = 'Editor'"), "0");
  ASSERT_TRUE(SeenAt(s).is_int64());
  tracker.Signal(SIGTERM);
  auto exit = tracker.Wait();
  EXPECT_TRUE(exit && exit->status == 0) << tracker.err();
}

}  // namespace
}  // namespace q9::testing
