// Pausing and following the real tracker from outside: the status, pause and resume routes with
// every body they refuse, the terminal commands and their exit statuses, a pause that outlives a
// restart and one that ends by itself, nothing recorded while paused (tab reports included), and a
// status bar that follows the tracker through one waiting request at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "support/harness.h"

namespace q9::testing {
namespace {

namespace json = boost::json;

// The tracker's own clock: time() reads a coarser clock, which may still say the second before
// the one the tracker has reached.
std::int64_t Now() {
  // Whole seconds since the epoch from system_clock, truncated toward zero, to compare with the
  // pause times the tracker stores.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The path comes from the Q9_SCRIPTED_TRACKER macro defined at build time; passing it to Tracker
// starts that program in place of the default one.
std::string ScriptedTracker() { return Q9_SCRIPTED_TRACKER; }

// A tracker started in its own sandbox, waited for until it listens and has written its token.
struct Tracker {
  // Ready also waits for the token file to reach 65 bytes, the 64 that Bearer sends plus one more,
  // so requests never read a half-written token.
  explicit Tracker(Sandbox& s, const std::string& program = "") : sandbox(s), process(s, {}, program) {
    ready = process.WaitForLog("msg=listening") &&
            Eventually([&] { return ReadFile(s.data_dir() + "/token").size() == 65; });
  }
  // Stops a running tracker through StopInOrder, which returns an empty string on success. It then
  // scans standard error for sanitizer reports and any msg="http handler" log line; those scans
  // run even if the process had already stopped.
  ~Tracker() {
    if (process.Running()) EXPECT_EQ(StopInOrder(process), "");
    EXPECT_EQ(process.err().find("Sanitizer"), std::string::npos) << process.err();
    EXPECT_EQ(process.err().find("msg=\"http handler\""), std::string::npos) << process.err();
  }
  // Reads the token file on every call and keeps its first 64 bytes, dropping the final one.
  std::map<std::string, std::string> Bearer() const {
    return {{"Authorization",
             "Bearer " + ReadFile(sandbox.data_dir() + "/token").substr(0, 64)}};
  }
  // Every POST carries the bearer token and a JSON content type, even with an empty body.
  HttpResponse Post(const std::string& path, const std::string& body) {
    auto h = Bearer();
    h["Content-Type"] = "application/json";
    return HttpRequest(sandbox.port(), "POST", path, h, body);
  }
  // Expects 200 and a JSON object; as_object throws on any other shape, which fails the calling
  // test.
  json::object Status() {
    HttpResponse r = HttpRequest(sandbox.port(), "GET", "/api/status", Bearer());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).as_object();
  }
  Sandbox& sandbox;
  Process process;
  bool ready = false;
};

// An empty string means no paused_until row, "-1" means a pause until resumed, and any other value
// is the epoch second the pause ends.
std::string PausedRow(const Sandbox& s) {
  return QueryOne(s.db_path(), "SELECT value FROM meta WHERE key = 'paused_until'");
}

TEST(ControlProcessTest, EveryBadBodyIsRefusedAndChangesNothing) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // Each body is wrong in one way: not JSON or not an object, seconds out of range, of the wrong
  // type or null, an unknown until word, until as a number, both members at once, or an unknown
  // member. 604801 is one second past seven days.
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/pause", ""},
      {"/api/pause", "{}"},
      {"/api/pause", "[]"},
      {"/api/pause", "not json"},
      {"/api/pause", R"({"seconds":59})"},
      {"/api/pause", R"({"seconds":604801})"},
      {"/api/pause", R"({"seconds":-60})"},
      {"/api/pause", R"({"seconds":"600"})"},
      {"/api/pause", R"({"seconds":90.5})"},
      {"/api/pause", R"({"seconds":null})"},
      {"/api/pause", R"({"until":"later"})"},
      {"/api/pause", R"({"until":"Tomorrow"})"},
      {"/api/pause", R"({"until":null})"},
      {"/api/pause", R"({"until":4102444800})"},
      {"/api/pause", R"({"seconds":600,"until":"resumed"})"},
      {"/api/pause", R"({"seconds":600,"for":"me"})"},
      {"/api/resume", R"({"now":true})"},
      {"/api/resume", "[]"},
  };
  // Every case must be a 400 with an error member, must write no paused_until row, and must leave
  // the reported state not paused.
  for (const Case& c : cases) {
    HttpResponse r = t.Post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body << ": " << r.body;
    EXPECT_NE(r.body.find("\"error\""), std::string::npos) << c.body;
    EXPECT_EQ(PausedRow(s), "") << c.body;
    EXPECT_EQ(std::string(t.Status()["state"].as_string()) == "paused", false) << c.body;
  }
  // A bad body after a good pause leaves that pause exactly as it was.
  ASSERT_EQ(t.Post("/api/pause", R"({"until":"resumed"})").status, 200);
  EXPECT_EQ(PausedRow(s), "-1");
  // Replaying every bad body must leave -1 unchanged, so a refusal never touches the pause already
  // in force.
  for (const Case& c : cases) {
    EXPECT_EQ(t.Post(c.path, c.body).status, 400) << c.body;
    EXPECT_EQ(PausedRow(s), "-1") << c.body;
  }
  // The status's own parameters are checked too.
  for (const char* target : {"/api/status?wait=x&after=1", "/api/status?wait=301&after=1",
                             "/api/status?wait=5&after=-"}) {
    EXPECT_EQ(HttpRequest(s.port(), "GET", target, t.Bearer()).status, 400) << target;
  }
  // Without the token or a session nothing is told.
  EXPECT_EQ(HttpRequest(s.port(), "GET", "/api/status").status, 401);
  EXPECT_EQ(HttpRequest(s.port(), "POST", "/api/resume").status, 401);
  EXPECT_EQ(PausedRow(s), "-1");
}

TEST(ControlProcessTest, TheCommandsPauseAndResumeAndThePauseOutlivesARestart) {
  Sandbox s;
  // TZ is UTC so that the next-four computation below matches the tracker's idea of tomorrow.
  s.env["TZ"] = "UTC";
  {
    Tracker t(s);
    ASSERT_TRUE(t.ready) << t.process.err();

    // The command asks the running tracker; with nothing recorded it reports today 0m.
    Exit e = RunQ9(s, {"status"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.out.find("today 0m"), std::string::npos) << e.out;
    e = RunQ9(s, {"status", "--json"});
    ASSERT_EQ(e.status, 0) << e.err;
    json::object st = json::parse(e.out).as_object();
    EXPECT_EQ(st["paused_until"].as_int64(), 0);
    EXPECT_EQ(st["today_seconds"].as_int64(), 0);
    EXPECT_TRUE(st["current"].is_null());  // no desktop here: nothing is in front
    EXPECT_EQ(st["state"].as_string(), "unknown");

    // Usage errors: 2, with the usage on standard error, and nothing changed.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"pause", "soon"}, {"pause", "30s"}, {"pause", "8d"},
          {"pause", "15"}, {"pause", "15m", "1h"}, {"resume", "now"}, {"status", "--yaml"},
          {"forget"}, {"forget", "ages"}}) {
      e = RunQ9(s, args);
      EXPECT_EQ(e.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << e.err;
      EXPECT_NE(e.err.find("usage: q9 " + args[0]), std::string::npos) << e.err;
      EXPECT_EQ(PausedRow(s), "");
    }

    // Reading Now before and after brackets the stored end: 15m adds 900 seconds to whatever
    // second the tracker read.
    const std::int64_t before = Now();
    e = RunQ9(s, {"pause", "15m"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.out.find("paused until"), std::string::npos) << e.out;
    const std::int64_t until = std::stoll(PausedRow(s));
    EXPECT_GE(until, before + 900);
    EXPECT_LE(until, Now() + 900);
    st = t.Status();
    EXPECT_EQ(st["state"].as_string(), "paused");
    EXPECT_EQ(st["paused_until"].as_int64(), until);
    e = RunQ9(s, {"status"});
    EXPECT_NE(e.out.find("paused until"), std::string::npos) << e.out;

    e = RunQ9(s, {"pause", "tomorrow"});
    ASSERT_EQ(e.status, 0) << e.err;
    // This is the next 04:00 UTC. At 02:00 on day D, Now minus four hours falls on D-1 and floors
    // to D-1 00:00, giving D 04:00. At 05:00 on D the same steps give D+1 04:00.
    const std::int64_t next_four = (Now() - 4 * 3600) / 86400 * 86400 + 86400 + 4 * 3600;
    EXPECT_EQ(PausedRow(s), std::to_string(next_four));

    e = RunQ9(s, {"pause", "1h30m"});
    ASSERT_EQ(e.status, 0) << e.err;
    // 1h30m is 5400 seconds; five seconds of slack cover the time the command takes to run.
    EXPECT_NEAR(std::stoll(PausedRow(s)), Now() + 5400, 5);
    ASSERT_TRUE(t.process.Running());
  }
  // The pause is still there after a restart.
  const std::string kept = PausedRow(s);
  {
    Tracker t(s);
    ASSERT_TRUE(t.ready) << t.process.err();
    json::object st = t.Status();
    EXPECT_EQ(st["state"].as_string(), "paused");
    EXPECT_EQ(std::to_string(st["paused_until"].as_int64()), kept);

    // forever stores -1, and resume removes the row entirely rather than writing zero.
    Exit e = RunQ9(s, {"pause", "forever"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(PausedRow(s), "-1");
    e = RunQ9(s, {"resume"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(PausedRow(s), "");
    EXPECT_NE(std::string(t.Status()["state"].as_string()), "paused");
  }
  // With no tracker: 1, and the reason.
  for (const char* cmd : {"status", "pause", "resume"}) {
    Exit e = RunQ9(s, {cmd});
    EXPECT_EQ(e.status, 1) << cmd;
    EXPECT_NE(e.err.find("Q9 doesn't seem to be running"), std::string::npos) << e.err;
  }
}

TEST(ControlProcessTest, APauseEndsByItselfAtItsTimeEvenAcrossARestart) {
  Sandbox s;
  // A pause a previous run left, ending a few seconds from now.
  const std::int64_t end = Now() + 4;
  // FirstRunThen returns an empty string on success, so the row is in the database before the
  // Tracker starts.
  ASSERT_EQ(FirstRunThen(s, "INSERT OR REPLACE INTO meta (key, value) VALUES ('paused_until', '" +
                                std::to_string(end) + "')"),
            "");
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // Startup can take longer than four seconds, so the paused state is checked only if the end has
  // not yet passed.
  if (Now() < end) {
    EXPECT_EQ(t.Status()["state"].as_string(), "paused");
  }
  // The status drops paused_until to 0 once the end passes, with no resume request, and the
  // database row is cleared afterwards.
  EXPECT_TRUE(Eventually([&] { return t.Status()["paused_until"].as_int64() == 0; }, 30s));
  EXPECT_GE(Now(), end);
  EXPECT_TRUE(Eventually([&] { return PausedRow(s).empty(); }, 30s));
}

// The scripted desktop always has "Editor" in front, so every tick records unless paused.
TEST(ControlProcessTest, PausedTimeRecordsNothingAndTabReportsAreDropped) {
  Sandbox s;
  // One-second sampling makes ticks frequent. Editor is marked as a browser so tab reports can
  // attach to it, and example.com is listed so a report about it can be recorded.
  ASSERT_EQ(FirstRunThen(s,
                         "UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';"
                         "INSERT INTO apps (name, created_at, is_browser) VALUES ('Editor', 1, 1);"
                         "INSERT INTO websites (host, created_at) VALUES ('example.com', 1);",
                         60s),
            "");
  Tracker t(s, ScriptedTracker());
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string db = s.db_path();
  // At least two Editor samples prove recording runs before the pause; the tracker's standard
  // error is printed if not.
  ASSERT_TRUE(Eventually([&] { return SampleCount(db, "Editor") >= 2; }, 40s)) << t.process.err();
  ASSERT_TRUE(Eventually([&] { return t.Status()["state"].as_string() == "active"; }, 20s));
  json::object current = t.Status()["current"].as_object();
  EXPECT_EQ(current["app"].as_string(), "Editor");

  // A 600-second pause outlasts the rest of the checks, so it cannot end by itself before resume.
  ASSERT_EQ(t.Post("/api/pause", R"({"seconds":600})").status, 200);
  const std::int64_t paused_at = Now();
  // A tick already under way may still land at its own (earlier) instant; nothing after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Samples counted after the pause has had time to settle; nothing may be added to this number
  // while paused.
  const long long held = SampleCount(db, "Editor");
  // The tab report is sent without the token and still gets 204, yet while paused it must leave
  // website_samples empty.
  HttpResponse tab = HttpRequest(s.port(), "POST", "/api/browser-tab",
                                 {{"Content-Type", "application/json"}},
                                 R"({"host":"example.com","path":"/x","browser_family":"firefox"})");
  EXPECT_EQ(tab.status, 204) << tab.body;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(SampleCount(db, "Editor"), held);
  // A sample may still carry the second of paused_at itself, so only seconds from paused_at + 1 on
  // must be empty.
  EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM samples WHERE ts >= " +
                             std::to_string(paused_at + 1)),
            "0");
  EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM website_samples"), "0");
  EXPECT_EQ(t.Status()["state"].as_string(), "paused");
  // While paused, the status shows no current app.
  EXPECT_TRUE(t.Status()["current"].is_null());

  ASSERT_EQ(t.Post("/api/resume", "").status, 200);
  EXPECT_TRUE(Eventually([&] { return SampleCount(db, "Editor") > held; }, 20s));
  tab = HttpRequest(s.port(), "POST", "/api/browser-tab", {{"Content-Type", "application/json"}},
                    R"({"host":"example.com","path":"/x","browser_family":"firefox"})");
  EXPECT_EQ(tab.status, 204);
  // After resume the same report is recorded, giving exactly one website sample.
  EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM website_samples"), "1");
}

// Seconds of every category in a dashboard answer's buckets.
std::int64_t BucketTotal(const json::object& dashboard) {
  // Sums only the four listed categories of every bucket and ignores any other member; a bucket
  // missing one of them makes at throw.
  std::int64_t total = 0;
  for (const json::value& b : dashboard.at("buckets").as_array()) {
    for (const char* c : {"productive", "neutral", "distracting", "personal"}) {
      total += b.as_object().at(c).as_int64();
    }
  }
  return total;
}

TEST(ControlProcessTest, ForgettingRemovesExactlyTheRangeAndEveryTotalAgrees) {
  Sandbox s;
  s.env["TZ"] = "UTC";
  const std::int64_t now = Now();
  // Start of the current hour; h3 and h4 are the starts of the hours three and four hours before
  // it.
  const std::int64_t hour = now / 3600 * 3600;
  const std::int64_t h3 = hour - 3 * 3600, h4 = hour - 4 * 3600;
  // Raw samples every 5 seconds for the last ten minutes, two folded hours, and website time in
  // the later of them.
  std::string sql =
      "INSERT INTO apps (id, name, created_at) VALUES (7, 'Editor', 1);"
      "INSERT INTO websites (id, host, created_at) VALUES (3, 'example.com', 1);";
  // Starts on a multiple of 5: with now = 1000003, (now - 600) / 5 * 5 = 999400, and samples
  // follow every 5 seconds below now, about 120 rows.
  for (std::int64_t ts = (now - 600) / 5 * 5; ts < now; ts += 5) {
    sql += "INSERT INTO samples (ts, app_id) VALUES (" + std::to_string(ts) + ", 7);";
  }
  sql += "INSERT INTO hourly (hour_start, app_id, seconds) VALUES (" + std::to_string(h3) +
         ", 7, 1800), (" + std::to_string(h4) + ", 7, 1200);";
  // Website time goes in h3 only, so forgetting h3 must also remove this row.
  sql += "INSERT INTO website_hourly (hour_start, website_id, app_id, seconds) VALUES (" +
         std::to_string(h3) + ", 3, 7, 300);";
  ASSERT_EQ(FirstRunThen(s, sql), "");
  // An older safety copy that still holds every row.
  const std::string copy = s.db_path() + ".bak";
  // Copied before the tracker starts; the last checks expect forgetting to overwrite this copy.
  std::filesystem::copy_file(s.db_path(), copy, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(QueryOne(copy, "SELECT count(*) FROM hourly"), "2");

  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  const std::string db = s.db_path();
  // Counts raw samples matching a WHERE clause, with "1" matching all of them.
  auto count = [&](const std::string& where) {
    return std::stoll(QueryOne(db, "SELECT count(*) FROM samples WHERE " + where));
  };
  // Spans from an hour before h4 to a minute after now, so every seeded row is inside.
  auto dashboard = [&] {
    HttpResponse r = HttpRequest(
        s.port(), "GET",
        "/api/dashboard?from=" + std::to_string(h4 - 3600) + "&to=" + std::to_string(Now() + 60) +
            "&bucket=hour&tab=overview",
        t.Bearer());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).as_object();
  };
  const std::int64_t total_before = BucketTotal(dashboard());
  const long long raw_before = count("1");

  // Refused: nothing changes.
  const std::string n = std::to_string(Now());
  // The bodies cover from or to missing, an empty or backward range, a range ending an hour ahead,
  // one starting 32 days back, a string from, an unknown member, an array and no body. Each must
  // leave the samples and both hourly rows.
  for (const std::string& body : std::vector<std::string>{
           "{}", R"({"from":100})", R"({"to":100})", "{\"from\":" + n + ",\"to\":" + n + "}",
        "{\"from\":" + n + ",\"to\":" + std::to_string(Now() - 10) + "}",
        "{\"from\":" + n + ",\"to\":" + std::to_string(Now() + 3600) + "}",
        "{\"from\":" + std::to_string(Now() - 32 * 86400) + ",\"to\":" + n + "}",
        "{\"from\":\"" + n + "\",\"to\":" + n + "}", "{\"from\":1,\"to\":2,\"all\":true}",
        "[1,2]", ""}) {
    HttpResponse r = t.Post("/api/forget", body);
    EXPECT_EQ(r.status, 400) << body << ": " << r.body;
    EXPECT_EQ(count("1"), raw_before) << body;
    EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM hourly"), "2") << body;
  }

  // A dry run says how far a range touching a folded hour widens, and removes nothing.
  const std::string folded_range =
      "\"from\":" + std::to_string(h3 + 100) + ",\"to\":" + std::to_string(h3 + 200);
  HttpResponse r = t.Post("/api/forget", "{" + folded_range + ",\"dry_run\":true}");
  ASSERT_EQ(r.status, 200) << r.body;
  json::object dry = json::parse(r.body).as_object();
  // The range widens to the whole folded hour, h3 to h3 + 3600. It reports the one hourly row of
  // 1800 seconds and the one website row of 300.
  EXPECT_EQ(dry["hours_from"].as_int64(), h3);
  EXPECT_EQ(dry["hours_to"].as_int64(), h3 + 3600);
  EXPECT_EQ(dry["hourly_rows"].as_int64(), 1);
  EXPECT_EQ(dry["website_hourly_rows"].as_int64(), 1);
  EXPECT_EQ(dry["app_seconds"].as_int64(), 1800);
  EXPECT_EQ(dry["website_seconds"].as_int64(), 300);
  EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM hourly"), "2");

  // The folded hour goes whole, the hour beside it stays.
  r = t.Post("/api/forget", "{" + folded_range + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Only h4 remains; the widening reached neither neighbouring hour.
  EXPECT_EQ(QueryOne(db, "SELECT group_concat(hour_start) FROM hourly"), std::to_string(h4));
  EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM website_hourly"), "0");

  // The last five minutes, from the command line: exactly the samples inside them go.
  const std::int64_t cut_from = Now() + 1 - 300;
  // Two-second margins on each side of cut_from let the command's own clock differ slightly
  // without failing the counts.
  const long long inside = count("ts >= " + std::to_string(cut_from - 2));
  const long long outside = count("ts < " + std::to_string(cut_from - 2));
  Exit e = RunQ9(s, {"forget", "5m"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_NE(e.out.find("Forgot the last 5m"), std::string::npos) << e.out;
  EXPECT_GT(inside, 0);
  EXPECT_EQ(count("ts < " + std::to_string(cut_from - 2)), outside);
  EXPECT_EQ(count("ts >= " + std::to_string(cut_from + 2)), 0);

  // Totals agree: the dashboard lost exactly what was removed, the goal counts what is left.
  const long long raw_after = count("1");
  const std::int64_t total_after = BucketTotal(dashboard());
  // Each raw sample stands for 5 seconds: if 60 samples went, the dashboard drops by 1800 + 300 +
  // 300 = 2400.
  EXPECT_EQ(total_before - total_after, 1800 + 300 + (raw_before - raw_after) * 5);
  ASSERT_EQ(t.Post("/api/goals", R"({"kind":"total","direction":"at_least","seconds":7200})").status,
            201);
  // SQLite's start of day is UTC midnight, which is local midnight too because the sandbox sets TZ
  // to UTC.
  const std::int64_t midnight = std::stoll(QueryOne(
      db, "SELECT CAST(strftime('%s', 'now', 'start of day') AS INTEGER)"));  // UTC sandbox
  HttpResponse today = HttpRequest(
      s.port(), "GET",
      "/api/dashboard?from=" + std::to_string(midnight) + "&to=" + std::to_string(Now() + 1) +
          "&bucket=hour&tab=overview",
      t.Bearer());
  json::object td = json::parse(today.body).as_object();
  // The goal's seconds so far must equal today's bucket total, so goal progress and the dashboard
  // count the same time after forgetting.
  EXPECT_EQ(td["goals"].as_array()[0].as_object()["seconds_so_far"].as_int64(), BucketTotal(td));

  // The safety copy was refreshed and keeps none of it.
  EXPECT_EQ(QueryOne(copy, "SELECT count(*) FROM hourly"), "1");
  EXPECT_EQ(QueryOne(copy, "SELECT count(*) FROM website_hourly"), "0");
  EXPECT_EQ(QueryOne(copy, "SELECT count(*) FROM samples WHERE ts >= " +
                               std::to_string(cut_from + 2)),
            "0");
  EXPECT_EQ(QueryOne(copy, "SELECT count(*) FROM samples"), std::to_string(raw_after));
}

// Seconds by name in one report's JSON rows.
std::map<std::string, std::int64_t> ReportRows(const json::object& report) {
  std::map<std::string, std::int64_t> out;
  for (const json::value& r : report.at("rows").as_array()) {
    // A repeated name keeps its last value.
    out[std::string(r.at("name").as_string())] = r.at("seconds").as_int64();
  }
  return out;
}

// The same rows computed here from a dashboard answer.
std::map<std::string, std::int64_t> DashboardRows(const json::object& d, const std::string& by) {
  std::map<std::string, std::int64_t> out;
  // Categories are summed over all buckets, and a category with no time gets no entry.
  if (by == "category") {
    for (const json::value& b : d.at("buckets").as_array()) {
      for (const char* c : {"productive", "neutral", "distracting", "personal"}) {
        if (std::int64_t v = b.at(c).as_int64(); v > 0) out[c] += v;
      }
    }
    return out;
  }
  // Chooses the dashboard list: summary for app, website_summary for website, and tag_summary
  // otherwise.
  const char* key = by == "app" ? "summary" : by == "website" ? "website_summary" : "tag_summary";
  for (const json::value& v : d.at(key).as_array()) {
    const json::object& o = v.as_object();
    std::string name;
    if (by == "app") {
      // An app is named by its title when it has one, and by its app name otherwise.
      name = o.at("title").as_string().empty() ? std::string(o.at("app").as_string())
                                               : std::string(o.at("title").as_string());
    } else if (by == "website") {
      name = o.at("host").as_string().c_str();
    } else {
      name = o.at("tag").as_string().empty() ? "(untagged)" : o.at("tag").as_string().c_str();
    }
    // Rows with zero seconds are left out here, so equality with the report means the report
    // leaves them out too.
    if (o.at("seconds").as_int64() > 0) out[name] = o.at("seconds").as_int64();
  }
  return out;
}

TEST(ControlProcessTest, TheReportMatchesTheDashboardAndReadsAStoppedTrackersDatabaseUnchanged) {
  Sandbox s;
  s.env["TZ"] = "UTC";
  // Tuesday 10 March 2026 (UTC) and hours around it: in the day, the week (from Sunday 8 March),
  // the month and the year.
  const std::int64_t day = 1773100800;  // 2026-03-10 00:00 UTC
  std::string sql =
      "INSERT INTO apps (id, name, created_at, category, tag) VALUES "
      "(7, 'Editor', 1, 'productive', 'work'), (8, 'Browser', 1, 'neutral', ''), "
      "(9, 'Chat, Pro', 1, 'personal', 'talk');"
      "UPDATE apps SET is_browser = 1 WHERE id = 8;"
      "INSERT INTO websites (id, host, created_at, category, tag) VALUES "
      "(3, 'example.com', 1, 'distracting', 'fun');";
  // One folded hour; web is the part of seconds spent on example.com, which only the browser app
  // has.
  struct Hour {
    std::int64_t at;
    int app;
    int seconds;
    int web;  // of those, on example.com (browser only)
  } hours[] = {
      {day + 9 * 3600, 7, 3000, 0},         {day + 10 * 3600, 8, 1200, 600},
      {day + 11 * 3600, 9, 900, 0},         {day - 2 * 86400 + 3600, 7, 1800, 0},
      {day + 4 * 86400, 8, 2400, 1200},     {day - 9 * 86400, 9, 3600, 0},
      {day + 20 * 86400, 7, 600, 0},        {day - 60 * 86400, 8, 3000, 300},
      {day + 200 * 86400, 7, 1500, 0},      {day - 1, 9, 60, 0},
  };
  // The app row stores seconds minus web, and the website row stores web: the Browser hour at
  // 10:00 becomes 600 app seconds plus 600 on example.com. Flooring to the hour puts day - 1 at
  // 23:00 the day before, inside the week but not the day.
  for (const Hour& h : hours) {
    sql += "INSERT INTO hourly (hour_start, app_id, seconds) VALUES (" +
           std::to_string(h.at / 3600 * 3600) + ", " + std::to_string(h.app) + ", " +
           std::to_string(h.seconds - h.web) + ");";
    if (h.web > 0) {
      sql += "INSERT INTO website_hourly (hour_start, website_id, app_id, seconds) VALUES (" +
             std::to_string(h.at / 3600 * 3600) + ", 3, " + std::to_string(h.app) + ", " +
             std::to_string(h.web) + ");";
    }
  }
  // Raw samples inside the day too (every 5 s for ten minutes from 14:00).
  for (std::int64_t ts = day + 14 * 3600; ts < day + 14 * 3600 + 600; ts += 5) {
    sql += "INSERT INTO samples (ts, app_id) VALUES (" + std::to_string(ts) + ", 7);";
  }
  ASSERT_EQ(FirstRunThen(s, sql), "");

  const std::vector<std::string> periods = {"day", "week", "month", "year"};
  const std::vector<std::string> bys = {"category", "app", "website", "tag"};
  struct Span {
    std::int64_t from, to;
  };
  // The week runs from Sunday 8 March to Sunday 15 March and the month from 1 March to 1 April.
  const std::map<std::string, Span> spans = {
      {"day", {day, day + 86400}},
      {"week", {day - 2 * 86400, day + 5 * 86400}},
      {"month", {day - 9 * 86400, day + 22 * 86400}},
      {"year", {1767225600, 1798761600}},  // 2026-01-01 to 2027-01-01
  };
  const std::map<std::string, std::string> tabs = {
      {"category", "categories"}, {"app", "apps"}, {"website", "websites"}, {"tag", "tags"}};
  // Each JSON report taken while the tracker runs, keyed "period by grouping", for comparison once
  // it has stopped.
  std::map<std::string, std::string> online;
  {
    Tracker t(s);
    ASSERT_TRUE(t.ready) << t.process.err();
    for (const std::string& period : periods) {
      for (const std::string& by : bys) {
        const std::string what = period + " by " + by;
        // Covers all sixteen period and grouping pairs: each span must match, and each set of rows
        // must equal the rows worked out from the dashboard over the same span.
        Exit e = RunQ9(s, {"report", period, "--date", "2026-03-10", "--by", by, "--format",
                           "json"});
        ASSERT_EQ(e.status, 0) << what << ": " << e.err;
        json::object report = json::parse(e.out).as_object();
        const Span span = spans.at(period);
        EXPECT_EQ(report["from"].as_int64(), span.from) << what;
        EXPECT_EQ(report["to"].as_int64(), span.to) << what;
        HttpResponse d = HttpRequest(s.port(), "GET",
                                     "/api/dashboard?from=" + std::to_string(span.from) +
                                         "&to=" + std::to_string(span.to) +
                                         "&bucket=hour&tab=" + tabs.at(by),
                                     t.Bearer());
        ASSERT_EQ(d.status, 200) << d.body;
        const auto want = DashboardRows(json::parse(d.body).as_object(), by);
        EXPECT_EQ(ReportRows(report), want) << what << ": " << e.out;
        // Every pair must have rows, so an empty match on both sides cannot pass.
        EXPECT_FALSE(want.empty()) << what;
        std::int64_t total = 0;
        for (const auto& [name, seconds] : want) total += seconds;
        EXPECT_EQ(report["total_seconds"].as_int64(), total) << what;
        online[what] = e.out;
      }
    }
    // The table and the CSV say the same.
    Exit e = RunQ9(s, {"report", "--date", "2026-03-10"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.out.find("Tuesday 10 March 2026 · by category"), std::string::npos) << e.out;
    // 3000 s folded and 600 s of raw samples productive, the browser's 1200 s split into its own
    // 600 s and 600 s on a listed (distracting) site, 900 s personal.
    EXPECT_NE(e.out.find("productive     1h 00m   63.2%\npersonal          15m   15.8%\n"),
              std::string::npos)
        << e.out;
    // 3600 productive plus 1200 of the browser plus 900 personal is 5700 seconds, or 1h 35m. 3600
    // / 5700 is 63.2% and 900 / 5700 is 15.8%. The 23:00 row of the day before is not counted.
    EXPECT_NE(e.out.find("total          1h 35m  100.0%"), std::string::npos) << e.out;
    // The options also work in their equals forms. Grouped by app, Browser keeps all 1200 seconds
    // including its site time, and a name holding a comma is quoted.
    e = RunQ9(s, {"report", "day", "--date=2026-03-10", "--by=app", "--format=csv"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out,
              "name,seconds,percent\nEditor,3600,63.2\nBrowser,1200,21.1\n\"Chat, Pro\",900,15.8\n");
  }

  // Stopped: the same answers from the database itself, which stays exactly as it was.
  const std::string before = ReadFile(s.db_path());
  std::vector<std::string> files_before;
  for (const auto& f : std::filesystem::directory_iterator(s.data_dir())) {
    files_before.push_back(f.path().filename().string());
  }
  const auto mtime = std::filesystem::last_write_time(s.db_path());
  // Each earlier report is repeated from the database alone and must match its running-tracker
  // output byte for byte.
  for (const auto& [what, out] : online) {
    const std::string period = what.substr(0, what.find(' '));
    const std::string by = what.substr(what.rfind(' ') + 1);
    Exit e = RunQ9(s, {"report", period, "--date", "2026-03-10", "--by", by, "--format", "json"});
    ASSERT_EQ(e.status, 0) << what << ": " << e.err;
    EXPECT_EQ(e.out, out) << what;
  }
  // Same bytes, same modification time, and no file added or removed.
  EXPECT_TRUE(ReadFile(s.db_path()) == before);
  EXPECT_EQ(std::filesystem::last_write_time(s.db_path()), mtime);
  std::vector<std::string> files_after;
  for (const auto& f : std::filesystem::directory_iterator(s.data_dir())) {
    files_after.push_back(f.path().filename().string());
  }
  std::sort(files_before.begin(), files_before.end());
  std::sort(files_after.begin(), files_after.end());
  EXPECT_EQ(files_after, files_before);

  // Usage errors are 2; a device the database cannot tell apart is an error, 1.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"report", "fortnight"}, {"report", "--by", "colour"},
        {"report", "--format", "xml"}, {"report", "--date", "2026-02-30"},
        {"report", "--date"}, {"report", "day", "week"}}) {
    Exit e = RunQ9(s, args);
    EXPECT_EQ(e.status, 2) << args[1] << " " << e.err;
    EXPECT_NE(e.err.find("usage: q9 report"), std::string::npos) << e.err;
  }
  // An unknown device is a plain error, exit 1, and still writes nothing.
  Exit e = RunQ9(s, {"report", "--device", "laptop"});
  EXPECT_EQ(e.status, 1) << e.err;
  EXPECT_TRUE(ReadFile(s.db_path()) == before);
}

TEST(ControlProcessTest, AStatusBarFollowsThroughOneWaitingRequestAtATime) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  Process bar(s, {"status", "--waybar", "--follow"});
  // Parses each complete newline-ended line as one JSON object; a partial last line waits for a
  // later call, since each call rereads the whole output.
  auto lines = [&] {
    std::vector<json::object> out;
    std::string text = bar.out();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(json::parse(text.substr(start, nl - start)).as_object());
    }
    return out;
  };
  // Exactly one line at first: the bar prints once and then waits rather than repeating itself.
  ASSERT_TRUE(Eventually([&] { return lines().size() == 1; }, 20s)) << bar.err();
  json::object first = lines()[0];
  EXPECT_EQ(first["class"].as_string(), "unknown");
  EXPECT_TRUE(first.contains("text"));
  EXPECT_TRUE(first.contains("tooltip"));
  EXPECT_FALSE(first.contains("percentage"));  // no goal

  // A pause shows at once: the waiting request is answered by the change.
  ASSERT_EQ(t.Post("/api/pause", R"({"until":"resumed"})").status, 200);
  ASSERT_TRUE(Eventually([&] { return lines().size() == 2; }, 20s)) << bar.err();
  json::object paused = lines()[1];
  EXPECT_EQ(paused["class"].as_string(), "paused");
  EXPECT_NE(std::string(paused["tooltip"].as_string()).find("Paused until resumed"),
            std::string::npos);
  ASSERT_EQ(t.Post("/api/resume", "{}").status, 200);
  ASSERT_TRUE(Eventually([&] { return lines().size() == 3; }, 20s)) << bar.err();
  EXPECT_EQ(lines()[2]["class"].as_string(), "unknown");

  // The tracker stops: the bar says so and keeps waiting for it.
  EXPECT_EQ(StopInOrder(t.process), "");
  ASSERT_TRUE(Eventually([&] { return lines().size() == 4; }, 30s)) << bar.err();
  EXPECT_EQ(lines()[3]["class"].as_string(), "stopped");
  EXPECT_TRUE(bar.Running());
  // The bar does not end by itself, so it is sent SIGTERM and waited for.
  bar.Signal(SIGTERM);
  bar.Wait();
}

}  // namespace
}  // namespace q9::testing
