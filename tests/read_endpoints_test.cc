// The dashboard's read and settings endpoints seen from outside: the real executable on a real
// loopback socket, its database seeded with SQL. Which members each dashboard tab fills, the
// parameter errors, the reminders block, the catalogue of an empty database, the debug view's
// limit, the settings round-trip with its refusals, and start at login in a private config home.
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>

#include <boost/json.hpp>
#include <ctime>
#include <set>

#include "support/harness.h"

namespace q9::testing {
namespace {

namespace json = boost::json;

// Turns access control off through the sandbox's environment and returns the same sandbox, so it
// can run inside a member initializer before the process starts.
Sandbox& WithoutAuth(Sandbox& s) {
  s.env["HL_AUTH"] = "off";
  return s;
}

// A tracker without access control in its own sandbox, waited for until it listens.
struct Tracker {
  // Members are built in declaration order, sandbox before process, so WithoutAuth has changed the
  // environment before the Process is launched. Swapping the two fields would start a tracker with
  // access control on.
  explicit Tracker(Sandbox& s) : sandbox(WithoutAuth(s)), process(s, {}) {
    // ready stays false if the listening line never appears; every test asserts it before sending
    // requests.
    ready = process.WaitForLog("msg=listening");
  }
  // Stopping in the destructor means a scoped Tracker, as in Seed, leaves no process behind.
  ~Tracker() { Stop(); }
  void Stop() {
    // Stop can run more than once; a process that has already exited is left alone.
    if (!process.Running()) return;
    process.Signal(SIGTERM);
    auto exit = process.Wait();
    // Besides a zero exit, stderr must hold no sanitizer report or runtime error, so such reports
    // fail the test that triggered them.
    EXPECT_TRUE(exit && exit->status == 0) << process.err();
    EXPECT_EQ(process.err().find("Sanitizer"), std::string::npos) << process.err();
    EXPECT_EQ(process.err().find("runtime error"), std::string::npos) << process.err();
  }
  // Every request goes to the port the sandbox assigned.
  HttpResponse Get(const std::string& target) { return HttpRequest(sandbox.port(), "GET", target); }
  HttpResponse Put(const std::string& target, const std::string& body) {
    // Put always labels the body as JSON, including the deliberately malformed bodies in the
    // settings table.
    return HttpRequest(sandbox.port(), "PUT", target, {{"Content-Type", "application/json"}}, body);
  }
  // A 200 answer's JSON object.
  json::object GetObject(const std::string& target) {
    // A non-200 status or wrong content type is recorded as a failure, but the body is still
    // parsed. Anything that is not a JSON object adds a failure and yields an empty object.
    HttpResponse r = Get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << target << ": not a JSON object: " << r.body;
      return {};
    }
    return v.as_object();
  }

  // A reference, so the Sandbox must outlive the Tracker; the tests keep this by declaring the
  // Sandbox first.
  Sandbox& sandbox;
  Process process;
  bool ready = false;
};

// Starts a tracker once so the database exists, then applies sql to it while nothing runs.
void Seed(Sandbox& s, const std::string& sql) {
  {
    // The scoped Tracker starts the program, which creates the database, and its destructor stops
    // it before the SQL runs. The inserts therefore meet a finished schema with no running writer.
    // A failed start returns from Seed through the ASSERT without running the SQL.
    Tracker first(s);
    ASSERT_TRUE(first.ready) << first.process.err();
  }
  // An empty result means success; anything else is printed as the failure.
  ASSERT_EQ(ExecSql(s.db_path(), sql), "");
}

// A set of member names, so comparisons of keys ignore their order.
std::set<std::string> Keys(const json::object& o) {
  std::set<std::string> keys;
  for (const auto& member : o) keys.emplace(member.key());
  return keys;
}

// Reads the "error" string of a JSON body. When there is none, it returns a marker with the whole
// body, so a mismatch shows what arrived instead.
std::string ErrorOf(const HttpResponse& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error")) return "<no error>: " + r.body;
  return std::string(v.as_object().at("error").as_string());
}

// Seconds since the epoch, the unit of every from, to and timestamp in these requests.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// On an empty database each tab answers with exactly its own members plus extension_seen_at (null)
// and total_seconds (0). Every other member is an array, even when empty.
TEST(ReadEndpointsTest, EachTabFillsItsOwnMembersAlwaysAsArrays) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();

  // Members of the full answer that must be arrays; the full answer also carries tag_colors as an
  // object and the two scalar members.
  const std::set<std::string> lists_of_all = {"summary",
                                              "apps",
                                              "buckets",
                                              "app_buckets",
                                              "app_residual_buckets",
                                              "entity_category_buckets",
                                              "entity_tag_buckets",
                                              "tag_summary",
                                              "tag_buckets",
                                              "tag_apps",
                                              "website_summary",
                                              "websites",
                                              "website_buckets",
                                              "goals",
                                              "days"};
  struct Case {
    std::string tab;
    std::set<std::string> keys;
  } cases[] = {
      {"apps", {"summary", "app_buckets", "extension_seen_at", "total_seconds"}},
      {"overview",
       {"buckets", "entity_category_buckets", "goals", "days", "extension_seen_at",
        "total_seconds"}},
      {"categories", {"buckets", "entity_category_buckets", "extension_seen_at", "total_seconds"}},
      {"tags",
       {"tag_summary", "tag_buckets", "tag_apps", "entity_tag_buckets", "extension_seen_at",
        "total_seconds"}},
      {"websites", {"website_summary", "website_buckets", "extension_seen_at", "total_seconds"}},
  };
  for (const Case& c : cases) {
    json::object o = t.GetObject("/api/dashboard?bucket=hour&tab=" + c.tab);
    EXPECT_EQ(Keys(o), c.keys) << c.tab;
    EXPECT_TRUE(o["extension_seen_at"].is_null()) << c.tab;
    EXPECT_EQ(o["total_seconds"], 0) << c.tab;
    for (const auto& member : o) {
      if (member.key() != "extension_seen_at" && member.key() != "total_seconds") {
        EXPECT_TRUE(member.value().is_array()) << c.tab << " " << member.key();
      }
    }
  }
  // No tab (and "all"): every list, the tag colours as an object.
  for (std::string target : {"/api/dashboard?bucket=dow", "/api/dashboard?bucket=month&tab=all"}) {
    // No tab and tab=all both return the full set, whatever the bucket.
    json::object all = t.GetObject(target);
    std::set<std::string> expected = lists_of_all;
    expected.insert({"tag_colors", "extension_seen_at", "total_seconds"});
    EXPECT_EQ(Keys(all), expected) << target;
    for (const std::string& key : lists_of_all) {
      EXPECT_TRUE(all[key].is_array()) << key;
    }
    EXPECT_TRUE(all["tag_colors"].is_object());
  }
}

TEST(ReadEndpointsTest, ParameterErrors) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // from is one hour ago and next is one second later. from..next is thus a one-second range, and
  // next..from a reversed one.
  const std::string from = std::to_string(Now() - 3600);
  const std::string next = std::to_string(Now() - 3599);
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"tab=apps", 400, "bucket: required (one of hour, dow, dom, month)"},
      {"bucket=&tab=apps", 400, "bucket: required (one of hour, dow, dom, month)"},
      {"bucket=Hour", 400, "unknown bucket \"Hour\""},
      {"bucket=hour&tab=everything", 400, "unknown tab \"everything\""},
      {"bucket=hour&from=abc", 400, "from: invalid number \"abc\""},
      {"bucket=hour&from=1.5", 400, "from: invalid number \"1.5\""},
      {"bucket=hour&from=1&to=%201000", 400, "to: invalid number \" 1000\""},
      {"bucket=hour&from=99999999999999999999", 400,
       "from: number \"99999999999999999999\" out of range"},
      {"bucket=hour&from=" + from + "&to=" + from, 400, "to must be after from"},
      {"bucket=hour&from=" + next + "&to=" + from, 400, "to must be after from"},
      {"bucket=hour&from=" + from + "&to=" + next, 200, ""},  // one second
      {"bucket=hour&from=-5&to=%2B7", 200, ""},
      {"bucket=hour&from=" + from + "&from=x", 200, ""},  // only the first value counts
      {"bucket=hour&from=&to=", 200, ""},                 // empty is absent
      {"bucket=hour&tab=overview&from=" + from + "&compare_from=x", 400,
       "compare_from: invalid number \"x\""},
      {"bucket=hour&tab=overview&from=" + from + "&compare_from=" + from, 400,
       "compare_from must be before from"},
  };
  // In the table, %20 and %2B decode to a space and a plus: a leading space is refused, while a
  // plus or minus sign is accepted. A second from is ignored, and empty from and to count as
  // absent. Twenty digits do not fit a 64-bit number and get their own out-of-range message.
  for (const Case& c : cases) {
    HttpResponse r = t.Get("/api/dashboard?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(ErrorOf(r), c.error) << c.query;
    }
  }
}

TEST(ReadEndpointsTest, TotalsOfARangeAndTheApplicationRows) {
  Sandbox s;
  // Two folded hours of an editor and one of an ignored program, all yesterday or earlier.
  const std::int64_t hour = (Now() / 3600 - 30) * 3600;
  // Editor (productive, tag work) has 1800 seconds in the first hour and 600 in the next. Hidden,
  // categorised ignore, has 900 in the first hour. A website row gives example.com, categorised
  // distracting, 300 seconds with app 1.
  Seed(s,
       "INSERT INTO apps (id, name, category, tag, created_at) VALUES "
       "(1, 'Editor', 'productive', 'work', 1), (2, 'Hidden', 'ignore', '', 1);"
       "INSERT INTO hourly VALUES (" +
           std::to_string(hour) + ", 1, 1800), (" + std::to_string(hour + 3600) + ", 1, 600), (" +
           std::to_string(hour) +
           ", 2, 900);"
           "INSERT INTO tag_colors VALUES ('work', '#abc');"
           "INSERT INTO websites (id, host, category, title, created_at) VALUES "
           "(1, 'example.com', 'distracting', 'Example', 1);"
           "INSERT INTO website_hourly VALUES (" +
           std::to_string(hour) + ", 1, 1, 300);");
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();

  // The range covers both seeded hours, [hour, hour + 7200).
  const std::string range = "from=" + std::to_string(hour) + "&to=" + std::to_string(hour + 7200);
  json::object all = t.GetObject("/api/dashboard?bucket=hour&" + range);
  // Only the editor appears in summary, with the ignored program left out; 2700 is 1800 + 600 +
  // the website's 300.
  ASSERT_EQ(all["summary"].as_array().size(), 1u) << json::serialize(all);
  EXPECT_EQ(
      json::serialize(all["summary"].as_array()[0]),
      R"({"app":"Editor","category":"productive","tag":"work","title":"","color":"","seconds":2700})");
  // The tags split the same time differently: work holds the editor's 2400 alone, and a second row
  // holds the rest.
  ASSERT_EQ(all["tag_summary"].as_array().size(), 2u);
  EXPECT_EQ(json::serialize(all["tag_summary"].as_array()[0]), R"({"tag":"work","seconds":2400})");
  EXPECT_EQ(json::serialize(all["tag_colors"]), R"({"work":"#abc"})");
  // The application rows carry the whole focus time, the ignored program's included.
  const json::array& apps = all["apps"].as_array();
  // apps lists Hidden too, with lifetime_seconds 900, so these rows count focus time whatever the
  // category.
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(
      json::serialize(apps[0]),
      R"({"name":"Editor","category":"productive","tag":"work","title":"","color":"","has_icon":false,"is_browser":false,"lifetime_seconds":2700,"recent_seconds":2700})");
  EXPECT_EQ(apps[1].as_object().at("lifetime_seconds").as_int64(), 900);
  // The website rules and the time on them.
  EXPECT_EQ(
      json::serialize(all["websites"]),
      R"([{"host":"example.com","category":"distracting","tag":"","title":"Example","color":""}])");
  EXPECT_EQ(
      json::serialize(all["website_summary"]),
      R"([{"host":"example.com","category":"distracting","tag":"","title":"Example","color":"","seconds":300}])");
  // Bucket rows: each bucket with all four categories.
  const json::array& buckets = all["buckets"].as_array();
  // Two hour buckets whose productive columns add to the editor's 1800 + 600. personal is present
  // as 0 though nothing is personal.
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[0].as_object().at("productive").as_int64() +
                buckets[1].as_object().at("productive").as_int64(),
            2400);
  EXPECT_EQ(buckets[0].as_object().at("personal").as_int64(), 0);

  // A range of one second at the start of the first hour holds the whole folded hour.
  json::object second =
      t.GetObject("/api/dashboard?bucket=hour&tab=apps&from=" + std::to_string(hour) +
                  "&to=" + std::to_string(hour + 1));
  // A range of [hour, hour + 1) still yields the whole first folded hour: the editor's 1800 plus
  // the website's 300 make 2100.
  ASSERT_EQ(second["summary"].as_array().size(), 1u);
  EXPECT_EQ(second["summary"].as_array()[0].as_object().at("seconds").as_int64(), 2100);
}

// Local midnight of the day that is `days` away from today.
std::int64_t LocalMidnight(int days) {
  // mktime normalises the shifted day, so days = -1 on the first of a month gives the last day of
  // the month before. tm_isdst = -1 lets mktime find the daylight-saving state of that date, which
  // keeps midnight right across a change.
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  local.tm_mday += days;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&local));
}

// A browser's time on a website categorised "ignore" leaves every total, the browser's own
// application row included: each tab heads its view with the same tracked time, and the
// categories, the tags and the applications of a range all add up to it, folded hours and raw
// samples alike.
TEST(ReadEndpointsTest, EveryViewAddsUpToTheSameTrackedTime) {
  // Seeded time in the folded hour: editor 1800, browser 1200, and under the browser good.example
  // 600 and ignored private.example 300. In the raw hour, 24 browser samples 5 seconds apart make
  // 120 seconds; 40 of them are on private.example and 20 on good.example.
  Sandbox s;
  const std::int64_t folded = (Now() / 3600 - 30) * 3600;
  // The hour before the current one stays raw: the rollup folds only the hours before it.
  const std::int64_t raw = (Now() / 3600 - 1) * 3600;
  std::string sql =
      "INSERT INTO apps (id, name, category, is_browser, created_at) VALUES "
      "(1, 'Editor', 'productive', 0, 1), (2, 'Browser', 'neutral', 1, 1);"
      "INSERT INTO websites (id, host, category, created_at) VALUES "
      "(1, 'good.example', 'productive', 1), (2, 'private.example', 'ignore', 1);"
      "INSERT INTO hourly VALUES (" +
      std::to_string(folded) + ", 1, 1800), (" + std::to_string(folded) +
      ", 2, 1200);"
      "INSERT INTO website_hourly VALUES (" +
      std::to_string(folded) + ", 1, 2, 600), (" + std::to_string(folded) + ", 2, 2, 300);";
  // 24 raw browser samples, 8 of them on the ignored website and 4 on the other.
  for (int k = 0; k < 24; ++k) {
    // Samples start at the raw hour, 5 seconds apart, so the 24 of them fill its first 120
    // seconds.
    const std::string ts = std::to_string(raw + 5 * k);
    sql += "INSERT INTO samples (ts, app_id) VALUES (" + ts + ", 2);";
    // k 0 to 7 put samples on website 2, the ignored one, and k 8 to 11 on website 1; the other 12
    // are the browser alone.
    if (k < 8)
      sql += "INSERT INTO website_samples (ts, website_id, app_id) VALUES (" + ts + ", 2, 2);";
    if (k >= 8 && k < 12) {
      sql += "INSERT INTO website_samples (ts, website_id, app_id) VALUES (" + ts + ", 1, 2);";
    }
  }
  Seed(s, sql);
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();

  // Adds the named integer fields over every row of an array member.
  auto sum = [](json::value& rows, std::initializer_list<const char*> keys) {
    std::int64_t total = 0;
    for (json::value& row : rows.as_array()) {
      for (const char* key : keys) total += row.as_object().at(key).as_int64();
    }
    return total;
  };
  struct Case {
    std::int64_t from, to;
    const char* bucket;
  } cases[] = {
      {folded, folded + 3600, "hour"},                // the folded hour alone
      {raw, raw + 3600, "hour"},                      // the raw hour alone
      {LocalMidnight(-2), LocalMidnight(1), "dow"},   // days around both
      {folded - 40 * 86400, Now() + 3600, "dom"},     // a stretch of weeks
      {folded - 200 * 86400, Now() + 3600, "month"},  // most of a year
  };
  // For each range, the category columns of buckets, the tag summary, the app summary and
  // app_buckets must all add up to total_seconds. Each single tab must report that same total.
  for (const Case& c : cases) {
    const std::string q = std::string("bucket=") + c.bucket + "&from=" + std::to_string(c.from) +
                          "&to=" + std::to_string(c.to);
    json::object all = t.GetObject("/api/dashboard?" + q);
    const std::int64_t tracked = all["total_seconds"].as_int64();
    EXPECT_GT(tracked, 0) << q;
    EXPECT_EQ(sum(all["buckets"], {"productive", "neutral", "distracting", "personal"}), tracked)
        << q;
    EXPECT_EQ(sum(all["tag_summary"], {"seconds"}), tracked) << q;
    EXPECT_EQ(sum(all["summary"], {"seconds"}), tracked) << q;
    EXPECT_EQ(sum(all["app_buckets"], {"seconds"}), tracked) << q;
    for (const char* tab : {"overview", "categories", "tags", "apps", "websites"}) {
      json::object one = t.GetObject("/api/dashboard?tab=" + std::string(tab) + "&" + q);
      EXPECT_EQ(one["total_seconds"], tracked) << tab << " " << q;
    }
  }
  // The days of a range, and the period before it for the overview's comparison.
  json::object overview =
      t.GetObject("/api/dashboard?tab=overview&bucket=dow&from=" + std::to_string(folded) + "&to=" +
                  std::to_string(Now() + 3600) + "&compare_from=" + std::to_string(folded - 86400));
  // The overview's days add up to its total. previous covers [compare_from, from), which holds no
  // data here, so every field is 0.
  EXPECT_EQ(sum(overview["days"], {"productive", "neutral", "distracting", "personal"}),
            overview["total_seconds"].as_int64());
  EXPECT_EQ(json::serialize(overview["previous"]),
            R"({"from":)" + std::to_string(folded - 86400) + R"(,"to":)" + std::to_string(folded) +
                R"(,"productive":0,"neutral":0,"distracting":0,"personal":0,"total_seconds":0})");
  json::object later = t.GetObject(
      "/api/dashboard?tab=overview&bucket=hour&from=" + std::to_string(folded + 3600) +
      "&to=" + std::to_string(folded + 7200) + "&compare_from=" + std::to_string(folded));
  // previous spans the folded hour: 1800 + 1200 + 600 = 3600, with the ignored site's 300 left
  // out. productive is the editor's 1800 plus good.example's 600.
  EXPECT_EQ(later["previous"].as_object().at("total_seconds"), 1800 + 1200 + 600);
  EXPECT_EQ(later["previous"].as_object().at("productive"), 1800 + 600);

  // Over both hours: the editor, the browser's own time and the website's, nothing of the
  // ignored one.
  json::object apps =
      t.GetObject("/api/dashboard?tab=apps&bucket=hour&from=" + std::to_string(folded) +
                  "&to=" + std::to_string(Now() + 3600));
  // 3680 in all: the folded 3600 plus 80 raw seconds, namely 12 browser-only samples (60) and 4 on
  // good.example (20). The 8 ignored samples (40) count nowhere.
  EXPECT_EQ(apps["total_seconds"], 1800 + 1200 + 600 + 60 + 20);
  // The same 3680 written as all 120 raw seconds less the ignored 40, so the browser's own row
  // also loses the ignored website time.
  EXPECT_EQ(sum(apps["summary"], {"seconds"}), 1800 + 1200 + 600 + 120 - 40);
}

TEST(ReadEndpointsTest, GoalsAreShownForThePeriodOfTheRange) {
  Sandbox s;
  const std::int64_t yesterday = LocalMidnight(-1), today = LocalMidnight(0),
                     tomorrow = LocalMidnight(1), after = LocalMidnight(2);
  // Noon of yesterday rounded down to a whole hour, like the other seeded hours. Where local
  // midnight is not on an hour boundary, the unrounded value would fall inside an hour.
  const std::int64_t noon_yesterday = (yesterday + 12 * 3600) / 3600 * 3600;
  // The enabled goal asks for at least 3600 seconds of total time per day. The second goal is
  // disabled and must not appear.
  Seed(s,
       "INSERT INTO apps (id, name, category, created_at) VALUES (1, 'Editor', 'productive', 1);"
       "INSERT INTO hourly VALUES (" +
           std::to_string(noon_yesterday) +
           ", 1, 1800);"
           "INSERT INTO goals (kind, target_key, period, direction, seconds, enabled, created_at, "
           "position) VALUES ('total', '', 'daily', 'at_least', 3600, 1, 1, 1),"
           "('category', 'productive', 'daily', 'at_most', 1000, 0, 1, 2);");
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();

  struct Case {
    std::string range;
    std::int64_t start, end, so_far;
    std::string status;
  } cases[] = {
      // A range that ended yesterday: yesterday's period, counted whole.
      {"from=" + std::to_string(yesterday) + "&to=" + std::to_string(today), yesterday, today, 1800,
       "on_track"},
      // Its last second alone: the same.
      {"from=" + std::to_string(today - 1) + "&to=" + std::to_string(today), yesterday, today, 1800,
       "on_track"},
      // A range that starts tomorrow: tomorrow's period, nothing counted yet.
      {"from=" + std::to_string(tomorrow) + "&to=" + std::to_string(after), tomorrow, after, 0,
       "on_track"},
      // Today so far (the default range).
      {"", today, tomorrow, 0, "on_track"},
  };
  // A goal's period is the day the range falls in. A range ending at today's midnight, or only its
  // last second, still belongs to yesterday, where the seeded 1800 seconds count.
  for (const Case& c : cases) {
    json::object o = t.GetObject("/api/dashboard?bucket=hour&tab=overview&" + c.range);
    // The disabled goal is left out.
    ASSERT_EQ(o["goals"].as_array().size(), 1u) << c.range << json::serialize(o);
    json::object& g = o["goals"].as_array()[0].as_object();
    EXPECT_EQ(g["kind"], "total") << c.range;
    EXPECT_EQ(g["period_start"], c.start) << c.range;
    EXPECT_EQ(g["period_end"], c.end) << c.range;
    EXPECT_EQ(g["seconds_so_far"], c.so_far) << c.range;
    EXPECT_EQ(g["seconds_target"], 3600) << c.range;
    // percent is integer division: 1800 * 100 / 3600 = 50, and 0 for the periods with nothing
    // recorded.
    EXPECT_EQ(g["percent"], c.so_far * 100 / 3600) << c.range;
    EXPECT_EQ(g["status"], json::value(c.status)) << c.range;
  }
  // A goal carries exactly these members.
  EXPECT_EQ(
      Keys(t.GetObject("/api/dashboard?bucket=hour&tab=overview")["goals"]
               .as_array()[0]
               .as_object()),
      (std::set<std::string>{"id", "kind", "target_key", "period", "direction", "seconds_target",
                             "seconds_so_far", "percent", "status", "period_start", "period_end"}));
}

TEST(ReadEndpointsTest, RemindersOnlyWhenOn) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // Returns the serialized reminders block of the overview, or "absent" when the member is
  // missing.
  auto reminders = [&] {
    json::object o = t.GetObject("/api/dashboard?bucket=hour&tab=overview");
    return o.contains("reminders") ? json::serialize(o["reminders"]) : std::string("absent");
  };
  EXPECT_EQ(reminders(), "absent");
  EXPECT_EQ(
      t.Put("/api/settings/notifications", R"({"break_enabled":true,"activity_enabled":true})")
          .status,
      204);
  EXPECT_EQ(reminders(), "absent");  // the master switch is still off
  // With the master switch on, only enabled kinds appear: break with its 45 minutes, and no
  // activity, since this request switched it off.
  EXPECT_EQ(t.Put("/api/settings/notifications",
                  R"({"enabled":true,"activity_enabled":false,"break_minutes":45})")
                .status,
            204);
  EXPECT_EQ(reminders(),
            R"({"is_active":false,"streak_seconds":0,"break":{"threshold_minutes":45}})");
  // Activity turned back on shows a threshold of 50 minutes, as no minutes were ever set for it.
  EXPECT_EQ(t.Put("/api/settings/notifications", R"({"activity_enabled":true})").status, 204);
  EXPECT_EQ(
      reminders(),
      R"({"is_active":false,"streak_seconds":0,"activity":{"threshold_minutes":50},"break":{"threshold_minutes":45}})");
  // Only the overview and all tabs carry it.
  EXPECT_FALSE(t.GetObject("/api/dashboard?bucket=hour&tab=apps").contains("reminders"));
  // No tab gives the full answer, which also carries reminders.
  EXPECT_TRUE(t.GetObject("/api/dashboard?bucket=hour").contains("reminders"));
  // With both kinds off, the block disappears even though the master switch is still on.
  EXPECT_EQ(
      t.Put("/api/settings/notifications", R"({"activity_enabled":false,"break_enabled":false})")
          .status,
      204);
  EXPECT_EQ(reminders(), "absent");
}

TEST(ReadEndpointsTest, CatalogOfAnEmptyDatabaseAndHealth) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // The whole catalogue of an empty database as one exact string: empty lists and tag colours, and
  // null extension_seen_at and data_from.
  json::object c = t.GetObject("/api/catalog");
  EXPECT_EQ(json::serialize(c),
            R"({"apps":[],"websites":[],"tag_colors":{},"extension_seen_at":null,)"
            R"("native_browser_sampling":true,"native_browser_active":false,)"
            R"("native_browser_blocked":true,"native_browser_supported":true,)"
            R"("setup_issues":[],"data_from":null})");

  json::object h = t.GetObject("/api/health");
  EXPECT_EQ(h["ok"], true);
  EXPECT_EQ(h["os"], "linux");
  // schema_version matches the user_version of 3 checked at start.
  EXPECT_EQ(h["schema_version"], 3);
  // No sample has been stored yet, so last_sample_ts is left out rather than sent as null.
  EXPECT_FALSE(h.contains("last_sample_ts"));
  // "starting" until the sampler runs, then its name.
  EXPECT_TRUE(Eventually([&] { return t.GetObject("/api/health")["monitor"] == "X11"; }));
  // Without a display the sampler cannot answer: the report says so, with the reason, so the
  // page can tell the user that nothing is being recorded and why.
  EXPECT_TRUE(Eventually([&] { return t.GetObject("/api/health")["sampling"] == "failing"; }));
  // Once sampling is failing, the reason must be present and non-empty.
  h = t.GetObject("/api/health");
  ASSERT_TRUE(h.contains("sampling_error")) << json::serialize(h);
  EXPECT_FALSE(h["sampling_error"].as_string().empty());
}

TEST(ReadEndpointsTest, DebugViewLimit) {
  Sandbox s;
  // 300 raw samples in the last 300 seconds, and the debugging switch on.
  const std::int64_t now = Now();
  // A recursive CTE counts 1 to 300 and inserts one sample per second at now - i. The meta row
  // turns the debug view on.
  Seed(s,
       "INSERT INTO apps (id, name, created_at) VALUES (1, 'Editor', 1);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO samples SELECT " +
           std::to_string(now) +
           " - i, 1 FROM n;"
           "INSERT INTO meta VALUES ('debug_enabled', '1');");
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  struct Case {
    std::string limit;
    int status;
    size_t rows;
  } cases[] = {
      {"", 200, 50},
      {"limit=7", 200, 7},
      {"limit=%2B3", 200, 3},
      {"limit=500", 200, 200},
      {"limit=99999999999999999999999", 200, 200},
      {"limit=0", 400, 0},
      {"limit=-1", 400, 0},
      {"limit=-500", 400, 0},
      {"limit=abc", 400, 0},
      {"limit=5x", 400, 0},
      {"limit=1.0", 400, 0},
  };
  // No limit gives 50 rows. Larger limits are capped at 200, even past 64 bits. %2B3 decodes to +3
  // and is accepted. Anything that is not a positive integer gets the same refusal.
  for (const Case& c : cases) {
    HttpResponse r = t.Get("/api/debug/recent?" + c.limit);
    ASSERT_EQ(r.status, c.status) << c.limit << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(ErrorOf(r), "limit must be a positive integer") << c.limit;
      continue;
    }
    json::object o = json::parse(r.body).as_object();
    EXPECT_EQ(o["samples"].as_array().size(), c.rows) << c.limit;
    // No website samples were seeded, so both website lists are empty arrays.
    EXPECT_TRUE(o["website_samples"].as_array().empty());
    EXPECT_TRUE(o["website_totals"].as_array().empty());
    // Each sample's time has eight characters, with a colon third.
    const std::string time(o["samples"].as_array()[0].as_object().at("time").as_string());
    EXPECT_EQ(time.size(), 8u) << time;
    EXPECT_EQ(time[2], ':');
  }
}

TEST(ReadEndpointsTest, DebugViewLooksAbsentWhenOff) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  HttpResponse r = t.Get("/api/debug/recent?limit=5");
  // With debugging off the route answers with a plain-text 404.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
}

TEST(SettingsEndpointsTest, RoundTripAndRefusals) {
  Sandbox s;
  // A private config home, so enabling start at login writes only inside the sandbox.
  s.env["XDG_CONFIG_HOME"] = s.root() + "/config";
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();

  json::object defaults = t.GetObject("/api/settings");
  // This computer among a person's computers: a random id, the host name, no folder yet.
  ASSERT_TRUE(defaults.contains("device_id"));
  // The id is random, so only its length of 32 is checked.
  EXPECT_EQ(defaults["device_id"].as_string().size(), 32u);
  // The buffer is zero-filled and the call is given one byte less, so the name stays
  // NUL-terminated even if gethostname truncates it.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(defaults["device_name"].as_string(), host);
  // The two machine-dependent members are removed so the rest can be compared as one exact string.
  for (const char* key : {"device_id", "device_name"}) defaults.erase(key);
  EXPECT_EQ(
      json::serialize(defaults),
      R"({"autostart":false,"autostart_off_in_windows":false,"language":"","week_start":"sunday",)"
      R"("notify_enabled":false,)"
      R"("notify_goals_enabled":false,"notify_activity_enabled":false,"notify_activity_minutes":50,)"
      R"("notify_break_enabled":false,"notify_break_minutes":60,"streak_reset_minutes":3,)"
      R"("native_browser_sampling":true,"ax_trusted":false,"native_browser_supported":true,)"
      R"("native_browser_needs_permission":true,"terminal_process":true,"update_check":true,)"
      R"("update_check_supported":true,"media_counts_as_active":true,)"
      R"("terminal_process_supported":true,"platform":"linux",)"
      R"("extension_seen_at":null,"debug":false,"sync_folder":"","goals_devices":"this"})");

  // Writes run in order against one tracker, so later rows build on earlier ones. In the 241 and 0
  // case the error names activity_minutes, so it is checked first. 4294967297 is 2^32 + 1 and must
  // be reported unchanged, not wrapped to 1.
  struct Write {
    std::string route, body;
    int status;
    std::string error;
  } writes[] = {
      {"language", R"({"language":"pt"})", 400,
       "unsupported language \"pt\" (allowed: [en es fr de it nl pt-BR ja ko zh-CN zh-TW])"},
      {"language", R"({})", 400, "language required"},
      {"language", R"({"language":null})", 400, "language required"},
      {"language", R"({"language":"pt-BR"})", 204, ""},
      {"notifications", R"({})", 400, "at least one notification field required"},
      {"notifications", R"({"break_minutes":0})", 400, "break_minutes must be 1 to 240, got 0"},
      {"notifications", R"({"activity_minutes":241,"break_minutes":0})", 400,
       "activity_minutes must be 1 to 240, got 241"},
      {"notifications", R"({"activity_minutes":4294967297})", 400,
       "activity_minutes must be 1 to 240, got 4294967297"},
      {"notifications", R"({"enabled":true,"activity_minutes":30,"break_minutes":240})", 204, ""},
      {"notifications", R"({"goals_enabled":true})", 204, ""},
      {"notifications", R"({"colour":true})", 400,
       "invalid request body: json: unknown field \"colour\""},
      {"update-check", R"({"enabled":null})", 400, "enabled required"},
      {"update-check", R"({"enabled":"yes"})", 400,
       "invalid request body: json: cannot unmarshal string into field \"enabled\" of type bool"},
      {"update-check", R"({"enabled":false})", 204, ""},
      {"terminal-process", R"({})", 400, "enabled required"},
      {"terminal-process", R"({"enabled":false})", 204, ""},
      {"native-browser-sampling", R"({"enabled":false})", 204, ""},
      {"media-counts-as-active", R"({})", 400, "enabled required"},
      {"media-counts-as-active", R"({"enabled":null})", 400, "enabled required"},
      {"media-counts-as-active", R"({"enabled":1})", 400, ""},
      {"media-counts-as-active", R"({"enabled":false,"extra":1})", 400,
       "invalid request body: json: unknown field \"extra\""},
      {"media-counts-as-active", R"({"enabled":false})", 204, ""},
      {"autostart", R"({})", 400, "enabled required"},
      {"autostart", "not json", 400, ""},
      {"week-start", R"({})", 400, "week_start must be sunday or monday"},
      {"week-start", R"({"week_start":"Monday"})", 400, "week_start must be sunday or monday"},
      {"week-start", R"({"week_start":"monday"})", 204, ""},
  };
  for (const Write& w : writes) {
    HttpResponse r = t.Put("/api/settings/" + w.route, w.body);
    EXPECT_EQ(r.status, w.status) << w.route << " " << w.body << ": " << r.body;
    if (w.status == 204) {
      EXPECT_EQ(r.body, "") << w.route;
    }
    if (w.status == 400 && !w.error.empty()) {
      EXPECT_EQ(ErrorOf(r), w.error) << w.route << w.body;
    }
    // A 400 with no expected error only has to begin with "invalid request body: ".
    if (w.status == 400 && w.error.empty()) {
      EXPECT_EQ(ErrorOf(r).rfind("invalid request body: ", 0), 0u) << r.body;
    }
  }
  // Only the successful writes show in the answer, each refused write having left its setting as
  // it was.
  json::object changed = t.GetObject("/api/settings");
  EXPECT_EQ(changed["language"], "pt-BR");
  EXPECT_EQ(changed["notify_enabled"], true);
  EXPECT_EQ(changed["notify_goals_enabled"], true);
  EXPECT_EQ(changed["notify_activity_enabled"], false);
  EXPECT_EQ(changed["notify_activity_minutes"], 30);
  EXPECT_EQ(changed["notify_break_minutes"], 240);
  EXPECT_EQ(changed["update_check"], false);
  EXPECT_EQ(changed["terminal_process"], false);
  EXPECT_EQ(changed["native_browser_sampling"], false);
  EXPECT_EQ(changed["media_counts_as_active"], false);
  EXPECT_EQ(changed["week_start"], "monday");
  // The same values are stored in meta, with booleans written as "0" or "1".
  EXPECT_EQ(QueryOne(s.db_path(), "SELECT value FROM meta WHERE key = 'week_start'"), "monday");
  EXPECT_EQ(QueryOne(s.db_path(), "SELECT value FROM meta WHERE key = 'media_counts_as_active'"),
            "0");
  EXPECT_EQ(QueryOne(s.db_path(), "SELECT value FROM meta WHERE key = 'update_check'"), "0");

  // An empty language means: follow the system.
  EXPECT_EQ(t.Put("/api/settings/language", R"({"language":""})").status, 204);
  EXPECT_EQ(t.GetObject("/api/settings")["language"], "");

  // Start at login: the entry appears in the private config home, runs this executable quietly,
  // and goes away again.
  const std::string entry = s.root() + "/config/autostart/q9.desktop";
  // Enabling writes q9.desktop under the private config home. Its Exec line quotes this binary's
  // path and passes --login, the quiet start at login.
  EXPECT_EQ(t.Put("/api/settings/autostart", R"({"enabled":true})").status, 204);
  ASSERT_TRUE(FileExists(entry));
  EXPECT_NE(ReadFile(entry).find("\nExec=\"" + BinaryPath() + "\" --login\n"), std::string::npos)
      << ReadFile(entry);
  EXPECT_EQ(t.GetObject("/api/settings")["autostart"], true);
  EXPECT_EQ(t.Put("/api/settings/autostart", R"({"enabled":false})").status, 204);
  EXPECT_FALSE(FileExists(entry));
  EXPECT_EQ(t.GetObject("/api/settings")["autostart"], false);
  // Disabling again when already off still answers 204.
  EXPECT_EQ(t.Put("/api/settings/autostart", R"({"enabled":false})").status, 204);
  // Nothing was written under the sandbox's home/.config either, so the config home from the
  // environment was the one used.
  EXPECT_FALSE(FileExists(s.root() + "/home/.config/autostart/q9.desktop"));
}

TEST(SettingsEndpointsTest, StreakResetFollowsTheThresholds) {
  Sandbox s;
  Seed(s,
       "UPDATE meta SET value = '90' WHERE key = 'idle_threshold_seconds';"
       "UPDATE meta SET value = '100' WHERE key = 'active_threshold_seconds';");
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // Idle 90 and active 100 give a streak reset of 4 minutes, where the defaults 60 and 120 give
  // the 3 seen in the settings test.
  EXPECT_EQ(t.GetObject("/api/settings")["streak_reset_minutes"], 4);
}

}  // namespace
}  // namespace q9::testing
