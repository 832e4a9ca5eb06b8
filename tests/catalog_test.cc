// The catalogue and goal endpoints seen from outside: the real executable on a real loopback
// socket, its database read and changed with SQLite beside it. Every route's statuses and coded
// errors, and that a refused request changes nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/harness.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;

// A tracker without access control, so requests need no sign-in; waited for until it listens.
struct Tracker {
  // Starts the executable with no extra arguments and records in ready whether the listening log
  // line appeared. A failed start does not throw, so whoever builds a Tracker must assert on
  // ready.
  explicit Tracker(Sandbox& s) : sandbox(s), process(s, {}) {
    ready = process.WaitForLog("msg=listening");
  }
  // Stops a tracker that is still running with SIGTERM, then requires a zero exit and no sanitizer
  // or runtime-error report in its standard error. If the process has already exited, none of
  // these checks run.
  ~Tracker() {
    if (!process.Running()) return;
    process.Signal(SIGTERM);
    auto exit = process.Wait();
    // Wait can return an empty result, so the status is read only after that emptiness check.
    EXPECT_TRUE(exit && exit->status == 0) << process.err();
    EXPECT_EQ(process.err().find("Sanitizer"), std::string::npos) << process.err();
    EXPECT_EQ(process.err().find("runtime error"), std::string::npos) << process.err();
  }
  // Held by reference, so the Sandbox must outlive this Tracker. The fixture gets that by
  // declaring s_ before tracker_ and by resetting tracker_ in TearDown.
  Sandbox& sandbox;
  Process process;
  bool ready = false;
};

// One request and exactly what it must answer. Run compares the status and the complete body, so
// even the trailing newline of a JSON answer is part of the expectation.
struct Call {
  const char* name;
  const char* method;
  std::string target;
  std::string body;
  int status;
  std::string answer;  // the whole body expected; "" for none
};

class CatalogRoutesTest : public ::testing::Test {
 protected:
  // Everything the tracker reads at start (the sign-in switch, the data folder and the icon files)
  // is prepared before the Tracker is constructed.
  void SetUp() override {
    // Set on the sandbox environment before the process starts, which is what lets every request
    // here go out without an Authorization header.
    s_.env["HL_AUTH"] = "off";
    fs::create_directories(s_.data_dir());
    // The application sources and an icon theme, as the sampler and the desktop leave them.
    WriteFile(s_.data_dir() + "/app-sources.json",
              R"({"Mail":"mailapp","Paint":"paintapp","Fake":"fakeapp"})");
    // Icon files live under the data home's hicolor 64x64 apps folder, named by the icon names
    // that app-sources.json maps Mail, Paint and Fake to; Nobody has no entry at all.
    const std::string icons = s_.data_home() + "/icons/hicolor/64x64/apps";
    fs::create_directories(icons);
    // A PNG signature followed by filler. The Icons test expects exactly these bytes back, and its
    // range request reads offsets 1 to 3 of them.
    WriteFile(icons + "/mailapp.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
    WriteFile(icons + "/paintapp.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // A .png file that starts with GIF header bytes. The Icons test expects 404 for Fake, so an
    // icon whose content does not match its extension must not be served.
    WriteFile(icons + "/fakeapp.png", "GIF89a");
    tracker_ = std::make_unique<Tracker>(s_);
    // A failed ASSERT in SetUp skips the test body; the tracker's standard error is printed to
    // show why it never listened.
    ASSERT_TRUE(tracker_->ready) << tracker_->process.err();
  }
  // Destroys the Tracker while s_ still exists, so its shutdown checks run against a live sandbox.
  void TearDown() override { tracker_.reset(); }

  // ExecSql returns an empty string on success and the error text otherwise. The SQL goes straight
  // into the database file while the tracker runs, and a failing statement is printed.
  void Sql(const std::string& sql) { ASSERT_EQ(ExecSql(s_.db_path(), sql), "") << sql; }
  // Returns the single answer as text, which is why counts are compared with strings such as "0".
  std::string One(const std::string& sql) { return QueryOne(s_.db_path(), sql); }

  // Content-Type is sent only with a body, so a call with an empty body reaches the route as a
  // bare request, as the "no body" case needs.
  HttpResponse Do(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    std::map<std::string, std::string> headers;
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return HttpRequest(s_.port(), method, target, headers, body);
  }
  // Calls run in the listed order, and each sees the effects of the ones before it. EXPECT rather
  // than ASSERT lets every call be checked, and the name labels whichever one fails.
  void Run(const std::vector<Call>& calls) {
    for (const Call& c : calls) {
      HttpResponse r = Do(c.method, c.target, c.body);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
  }

  Sandbox s_;
  std::unique_ptr<Tracker> tracker_;
};

TEST_F(CatalogRoutesTest, Applications) {
  // Code gets two goals that differ only in direction, so the later delete of Code reports
  // goals_removed 2. Both apps get an hourly row, which must disappear with them.
  Sql("INSERT INTO apps (id, name, tag, created_at) VALUES (101, 'Code', 'Work', 1),"
      " (102, 'Term/inal', '', 1);"
      "INSERT INTO hourly VALUES (3600, 101, 60), (3600, 102, 60);"
      "INSERT INTO goals (kind, target_key, direction, seconds, created_at, position) VALUES"
      " ('app', 'Code', 'at_most', 60, 1, 1), ('app', 'Code', 'at_least', 60, 1, 2)");
  // Its call also sends tag "x". The final read still shows tag Work, which proves that a refused
  // body writes none of its fields.
  const std::string untouched =
      "{\"error\":\"category must be one of: productive, neutral, distracting, personal, "
      "ignore\"}\n";
  Run({
      {"patch", "PUT", "/api/apps/Code",
       R"({"category":"productive","tag":" work ","title":"Editor","color":"#0af"})", 204, ""},
      {"null is absent", "PUT", "/api/apps/Code", R"({"category":null,"title":"Ed"})", 204, ""},
      {"escaped name", "PUT", "/api/apps/Term%2Final", R"({"tag":"shell"})", 204, ""},
      {"bad category", "PUT", "/api/apps/Code", R"({"category":"work","tag":"x"})", 400, untouched},
      {"bad colour", "PUT", "/api/apps/Code", R"({"color":"blue","tag":"x"})", 400,
       "{\"error\":\"invalid color (must be #rgb or #rrggbb hex, or empty to clear): "
       "\\\"blue\\\"\"}\n"},
      {"nothing to set", "PUT", "/api/apps/Code", R"({"category":null})", 400,
       "{\"error\":\"category, tag, title, or color required\"}\n"},
      {"unknown member", "PUT", "/api/apps/Code", R"({"name":"x"})", 400,
       "{\"error\":\"invalid request body: json: unknown field \\\"name\\\"\"}\n"},
      {"no body", "PUT", "/api/apps/Code", "", 400, "{\"error\":\"invalid request body: EOF\"}\n"},
      {"unknown app", "PUT", "/api/apps/Nobody", R"({"category":"ignore"})", 404,
       "{\"error\":\"app \\\"Nobody\\\": not found\"}\n"},
  });
  // Category productive comes from the first call and survives the second, because null counts as
  // absent. The tag " work " is trimmed and takes the existing spelling Work. Title Ed comes from
  // the second call and colour #0af from the first. The tag "x" of both refused calls never lands.
  EXPECT_EQ(One("SELECT category || '|' || tag || '|' || title || '|' || color FROM apps WHERE "
                "name = 'Code'"),
            "productive|Work|Ed|#0af");
  // %2F in the path is decoded to a slash, so a name containing one can still be addressed.
  EXPECT_EQ(One("SELECT tag FROM apps WHERE name = 'Term/inal'"), "shell");

  // Deleting answers with the number of goals removed along with the app; a second delete of the
  // same name is a 404.
  Run({
      {"delete", "DELETE", "/api/apps/Code", "", 200, "{\"goals_removed\":2}\n"},
      {"delete again", "DELETE", "/api/apps/Code", "", 404,
       "{\"error\":\"app \\\"Code\\\": not found\"}\n"},
      {"delete without goals", "DELETE", "/api/apps/Term%2Final", "", 200,
       "{\"goals_removed\":0}\n"},
  });
  // Deleting an app also removes its hourly rows and its goals, so all three tables end empty.
  EXPECT_EQ(One("SELECT COUNT(*) FROM apps"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM hourly"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM goals"), "0");
}

TEST_F(CatalogRoutesTest, Icons) {
  HttpResponse png = Do("GET", "/api/apps/Mail/icon");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("content-type"), "image/png");
  // The icon answer carries this exact content-security-policy, private caching for an hour, and a
  // Last-Modified header.
  EXPECT_EQ(png.header("content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(png.header("cache-control"), "private, max-age=3600");
  EXPECT_EQ(png.body, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  const std::string modified = png.header("last-modified");
  EXPECT_FALSE(modified.empty());
  // Sending the Last-Modified value back as If-Modified-Since must give 304.
  EXPECT_EQ(HttpRequest(s_.port(), "GET", "/api/apps/Mail/icon", {{"If-Modified-Since", modified}})
                .status,
            304);
  // A byte range is inclusive at both ends: bytes=1-3 yields offsets 1, 2 and 3, the three letters
  // after the first byte, with status 206.
  HttpResponse part =
      HttpRequest(s_.port(), "GET", "/api/apps/Mail/icon", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  HttpResponse svg = Do("GET", "/api/apps/Paint/icon");
  EXPECT_EQ(svg.status, 200);
  // The content type follows the SVG file, so icons are not limited to PNG.
  EXPECT_EQ(svg.header("content-type"), "image/svg+xml");
  // An app whose icon is refused and an app with no entry at all both get the same plain-text 404,
  // not a JSON error.
  for (const char* app : {"Fake", "Nobody"}) {
    HttpResponse r = Do("GET", std::string("/api/apps/") + app + "/icon");
    EXPECT_EQ(r.status, 404) << app;
    EXPECT_EQ(r.body, "404 page not found\n") << app;
  }
}

TEST_F(CatalogRoutesTest, Tags) {
  // Seeds the tag work on an app and a site, and Deep on another app. Of the three tag goals, work
  // daily and Deep daily match on kind, period and direction. Only work has a colour.
  Sql("INSERT INTO apps (name, tag, created_at) VALUES ('a', 'work', 1), ('b', 'Deep', 1);"
      "INSERT INTO websites (host, tag, created_at) VALUES ('docs.org', 'work', 1);"
      "INSERT INTO goals (kind, target_key, period, direction, seconds, created_at, position)"
      " VALUES ('tag', 'work', 'daily', 'at_least', 60, 1, 1),"
      " ('tag', 'Deep', 'daily', 'at_least', 90, 1, 2),"
      " ('tag', 'work', 'weekly', 'at_least', 60, 1, 3);"
      "INSERT INTO tag_colors VALUES ('work', '#111')");
  // Each refusal carries a name or colour that must not be applied. A colour alone for a tag used
  // nowhere is accepted and creates that tag's colour.
  Run({
      {"blank name", "PUT", "/api/tags/work", R"({"name":"  "})", 400,
       "{\"code\":\"tag_name_required\",\"error\":\"a tag name is required\"}\n"},
      {"bad colour", "PUT", "/api/tags/work", R"({"color":"red","name":"x"})", 400,
       "{\"error\":\"invalid color (must be #rgb or #rrggbb hex, or empty to clear)\"}\n"},
      {"nothing", "PUT", "/api/tags/work", "{}", 400, "{\"error\":\"color or name required\"}\n"},
      {"unknown member", "PUT", "/api/tags/work", R"({"title":"x"})", 400,
       "{\"error\":\"invalid request body: json: unknown field \\\"title\\\"\"}\n"},
      {"unknown tag", "PUT", "/api/tags/play", R"({"name":"fun"})", 404,
       "{\"error\":\"tag not found\"}\n"},
      {"unknown tag, colour only", "PUT", "/api/tags/play", R"({"color":"#123"})", 204, ""},
  });
  // One app is still tagged work after the refusals, so no rename happened.
  EXPECT_EQ(One("SELECT COUNT(*) FROM apps WHERE tag = 'work'"), "1");
  EXPECT_EQ(One("SELECT color FROM tag_colors WHERE tag = 'play'"), "#123");  // a new tag

  // Renaming onto an existing spelling merges: the daily goal of Deep stays, the weekly moves.
  Run({{"merge", "PUT", "/api/tags/work", R"({"name":"deep"})", 204, ""}});
  // Renaming work to deep matches the existing Deep regardless of case and keeps the spelling
  // Deep, so both apps and the site end up tagged Deep.
  EXPECT_EQ(One("SELECT group_concat(tag, ',') FROM (SELECT tag FROM apps ORDER BY name)"),
            "Deep,Deep");
  EXPECT_EQ(One("SELECT tag FROM websites"), "Deep");
  // The work daily goal would duplicate Deep daily, so it is dropped and Deep's 90 seconds are
  // kept. The weekly goal has no twin and moves to Deep.
  EXPECT_EQ(One("SELECT group_concat(target_key || ':' || period || ':' || seconds, ',') FROM "
                "(SELECT * FROM goals ORDER BY position)"),
            "Deep:daily:90,Deep:weekly:60");
  // work's colour #111 moves to Deep, which had none, and play's colour from the earlier call
  // stays.
  EXPECT_EQ(One("SELECT group_concat(tag || '=' || color, ',') FROM (SELECT * FROM tag_colors "
                "ORDER BY tag)"),
            "Deep=#111,play=#123");

  // Both members: rename first, then the empty colour removes the renamed tag's colour.
  Run({{"rename and clear colour", "PUT", "/api/tags/Deep", R"({"name":"x","color":""})", 204,
        ""}});
  // The rename to x is applied first, and the empty colour then removes the colour that came
  // along, so neither name keeps a colour row.
  EXPECT_EQ(One("SELECT COUNT(*) FROM tag_colors WHERE tag IN ('Deep', 'x')"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM apps WHERE tag = 'x'"), "2");

  // Deleting x removes its two goals. The colour-only tag play is renamed to a name with a slash
  // and a space, which the delete reaches through %2F and %20.
  Run({
      {"delete", "DELETE", "/api/tags/x", "", 200, "{\"goals_removed\":2}\n"},
      {"delete again", "DELETE", "/api/tags/x", "", 404, "{\"error\":\"tag not found\"}\n"},
      {"escaped tag", "PUT", "/api/tags/play", R"({"name":"a/b c"})", 204, ""},
      {"delete escaped", "DELETE", "/api/tags/a%2Fb%20c", "", 200, "{\"goals_removed\":0}\n"},
  });
  EXPECT_EQ(One("SELECT COUNT(*) FROM apps WHERE tag <> ''"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM goals"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM tag_colors"), "0");
}

TEST_F(CatalogRoutesTest, Goals) {
  Sql("INSERT INTO apps (name, tag, created_at) VALUES ('a', 'work', 1)");
  // An empty goal list is the JSON array [], not null.
  Run({{"empty list", "GET", "/api/goals", "", 200, "[]\n"}});

  // Only kind, direction and seconds are sent; the answer shows target_key empty, period daily and
  // enabled true filled in.
  HttpResponse added =
      Do("POST", "/api/goals", R"({"kind":"total","direction":"at_least","seconds":7200})");
  ASSERT_EQ(added.status, 201) << added.body;
  // The id and created_at are read from the database because the answer is compared whole. The
  // created_at query is unambiguous since this is the only goal.
  const std::string id1 = One("SELECT MAX(id) FROM goals");
  const std::string created = One("SELECT created_at FROM goals");
  EXPECT_EQ(added.body, "{\"id\":" + id1 +
                            ",\"kind\":\"total\",\"target_key\":\"\",\"period\":\"daily\","
                            "\"direction\":\"at_least\",\"seconds\":7200,\"enabled\":true,"
                            "\"created_at\":" +
                            created + "}\n");
  // The target key is sent as WORK and comes back as work, the spelling of the tag stored on app
  // a; enabled false is kept.
  HttpResponse tag = Do("POST", "/api/goals",
                        R"({"kind":"tag","target_key":"WORK","period":"weekly",)"
                        R"("direction":"at_most","seconds":3600,"enabled":false})");
  ASSERT_EQ(tag.status, 201) << tag.body;
  EXPECT_NE(tag.body.find("\"target_key\":\"work\""), std::string::npos) << tag.body;
  EXPECT_NE(tag.body.find("\"enabled\":false"), std::string::npos) << tag.body;
  const std::string id2 = One("SELECT MAX(id) FROM goals");

  // The first goal has 7200 seconds and this one 60, yet it is a 409, so a duplicate is judged by
  // kind, target, period and direction without the seconds. 86401 is one second longer than a
  // daily period, and leaving seconds out counts as zero.
  Run({
      {"same goal again", "POST", "/api/goals",
       R"({"kind":"total","direction":"at_least","seconds":60})", 409,
       "{\"code\":\"goal_exists\",\"error\":\"this goal already exists\"}\n"},
      {"too long", "POST", "/api/goals",
       R"({"kind":"total","direction":"at_most","seconds":86401})", 400,
       "{\"code\":\"goal_too_long\",\"error\":\"invalid goal: the time is longer than the "
       "period\"}\n"},
      {"zero seconds", "POST", "/api/goals", R"({"kind":"total","direction":"at_most"})", 400,
       "{\"error\":\"invalid goal: seconds must be > 0\"}\n"},
      {"bad kind", "POST", "/api/goals", R"({"kind":"mood","direction":"at_most","seconds":1})",
       400, "{\"error\":\"invalid goal: kind must be category, tag, total, app, or website\"}\n"},
      {"unknown member", "POST", "/api/goals",
       R"({"kind":"total","direction":"at_most","seconds":60,"colour":"red"})", 400,
       "{\"error\":\"invalid request body: json: unknown field \\\"colour\\\"\"}\n"},
      {"seconds of the wrong type", "POST", "/api/goals",
       R"({"kind":"total","direction":"at_most","seconds":"60"})", 400,
       "{\"error\":\"invalid request body: json: cannot unmarshal string into field "
       "\\\"seconds\\\" of type int64\"}\n"},
  });
  EXPECT_EQ(One("SELECT COUNT(*) FROM goals"), "2");

  // The order must name each goal exactly once. One missing or one repeated is a 409 with code
  // goal_order_stale, while a body of the wrong shape is a 400.
  Run({
      {"reorder", "PUT", "/api/goals/order", "{\"ids\":[" + id2 + "," + id1 + "]}", 204, ""},
      {"reorder missing one", "PUT", "/api/goals/order", "{\"ids\":[" + id2 + "]}", 409,
       "{\"code\":\"goal_order_stale\",\"error\":\"the order must list every goal once\"}\n"},
      {"reorder twice one", "PUT", "/api/goals/order", "{\"ids\":[" + id2 + "," + id2 + "]}", 409,
       "{\"code\":\"goal_order_stale\",\"error\":\"the order must list every goal once\"}\n"},
      {"reorder unreadable", "PUT", "/api/goals/order", "{\"ids\":\"all\"}", 400,
       "{\"error\":\"invalid request body: json: cannot unmarshal string into field \\\"ids\\\" "
       "of type []int64\"}\n"},
  });
  // Positions now follow the order sent, with id2 before id1.
  EXPECT_EQ(One("SELECT group_concat(id, ',') FROM (SELECT id FROM goals ORDER BY position)"),
            id2 + "," + id1);

  // active false disables id1. When enabled and active disagree, active decides, so id2 ends
  // enabled. 604800 seconds is exactly one week and fits the weekly goal, while 90000 exceeds the
  // 86400 of id1's daily period.
  Run({
      {"only active", "PUT", "/api/goals/" + id1, R"({"active":false})", 204, ""},
      {"active wins", "PUT", "/api/goals/" + id2, R"({"enabled":false,"active":true})", 204, ""},
      {"seconds and direction", "PUT", "/api/goals/" + id2,
       R"({"seconds":604800,"direction":"at_least"})", 204, ""},
      {"nothing", "PUT", "/api/goals/" + id1, "{}", 400,
       "{\"error\":\"seconds, enabled, direction, or active required\"}\n"},
      {"bad id", "PUT", "/api/goals/abc", R"({"enabled":true})", 400,
       "{\"error\":\"bad id: parsing \\\"abc\\\": invalid syntax\"}\n"},
      {"missing goal", "PUT", "/api/goals/999999", R"({"enabled":false})", 404,
       "{\"error\":\"goal 999999: not found\"}\n"},
      {"too long for the period", "PUT", "/api/goals/" + id1, R"({"seconds":90000})", 400,
       "{\"code\":\"goal_too_long\",\"error\":\"invalid goal: the time is longer than the "
       "period\"}\n"},
      {"bad direction", "PUT", "/api/goals/" + id1, R"({"direction":"up"})", 400,
       "{\"error\":\"invalid goal: direction must be at_least or at_most\"}\n"},
  });
  // id1 keeps its 7200 seconds because the refused 90000 changed nothing.
  EXPECT_EQ(One("SELECT enabled || ',' || seconds FROM goals WHERE id = " + id1), "0,7200");
  EXPECT_EQ(
      One("SELECT enabled || ',' || seconds || ',' || direction FROM goals WHERE id = " + id2),
      "1,604800,at_least");

  HttpResponse list = Do("GET", "/api/goals");
  EXPECT_EQ(list.status, 200);
  // The list follows the stored positions, so id2 appears before id1.
  EXPECT_LT(list.body.find("\"id\":" + id2), list.body.find("\"id\":" + id1)) << list.body;

  // Unlike apps and tags, deleting a goal answers 204 with no body. Ids that do not parse are a
  // 400.
  Run({
      {"delete", "DELETE", "/api/goals/" + id1, "", 204, ""},
      {"delete again", "DELETE", "/api/goals/" + id1, "", 404,
       "{\"error\":\"goal " + id1 + ": not found\"}\n"},
      {"delete bad id", "DELETE", "/api/goals/1x", "", 400,
       "{\"error\":\"bad id: parsing \\\"1x\\\": invalid syntax\"}\n"},
  });
  EXPECT_EQ(One("SELECT COUNT(*) FROM goals"), "1");
}

}  // namespace
}  // namespace q9::testing
