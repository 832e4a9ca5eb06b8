// Website rules seen from outside: the real executable's rule endpoints with their statuses and
// coded errors, what they leave in the database, and a browser visit recorded under a rule added
// from the dashboard.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include "support/harness.h"

namespace q9::testing {
namespace {

std::string ScriptedTracker() { return Q9_SCRIPTED_TRACKER; }

// A tracker (q9 itself unless a program is named) waited for until it listens and has written its
// token; requests carry the token as a bearer credential.
struct Tracker {
  // Ready is set only once the log shows "msg=listening" and the token file holds 65 bytes; Send
  // sends the first 64 of them. A test that finds ready false stops at its ASSERT, and the
  // destructor still runs.
  Tracker(Sandbox& s, const std::string& program = "") : sandbox(s), process(s, {}, program) {
    ready = process.WaitForLog("msg=listening") &&
            Eventually([&] { return ReadFile(s.data_dir() + "/token").size() == 65; });
  }
  // A process that has already exited is left unchecked. A live one gets SIGTERM and must exit
  // with status 0, with no sanitizer report or "runtime error" on stderr. A failed EXPECT here
  // fails the test that owns the Tracker.
  ~Tracker() {
    if (!process.Running()) return;
    process.Signal(SIGTERM);
    auto exit = process.Wait();
    EXPECT_TRUE(exit && exit->status == 0) << process.err();
    EXPECT_EQ(process.err().find("Sanitizer"), std::string::npos) << process.err();
    EXPECT_EQ(process.err().find("runtime error"), std::string::npos) << process.err();
  }
  // The token is read from disk again on each call rather than cached.
  HttpResponse Send(const std::string& method, const std::string& target,
                    const std::string& body = "", bool with_body = false) {
    std::map<std::string, std::string> headers = {
        {"Authorization",
         "Bearer " + ReadFile(sandbox.data_dir() + "/token").substr(0, 64)}};
    // A PUT sent with no body still declares JSON, so the server answers about an empty body
    // ("EOF") rather than a missing content type.
    if (with_body || !body.empty()) headers["Content-Type"] = "application/json";
    return HttpRequest(sandbox.port(), method, target, headers, body);
  }
  std::string Query(const std::string& sql) { return QueryOne(sandbox.db_path(), sql); }

  // The sandbox reference is declared before process, so it is already bound when the initializer
  // list builds process from s.
  Sandbox& sandbox;
  Process process;
  bool ready = false;
};

// An expected reply. A code of "" also matches a reply with no code at all, because ExpectAnswer
// reads a missing key as "". An empty detail means the reply must not contain a detail member.
struct Answer {
  int status;
  const char* code = "";     // "" for an answer without a code
  const char* error = "";    // "" to leave the message unchecked
  const char* detail = "";
};

// Statuses below 400 must come back with an empty body. Any other status must come back as a JSON
// object with content-type application/json.
void ExpectAnswer(const std::string& what, const HttpResponse& got, const Answer& want) {
  EXPECT_EQ(got.status, want.status) << what << ": " << got.body;
  if (want.status < 400) {
    EXPECT_EQ(got.body, "") << what;
    return;
  }
  EXPECT_EQ(got.header("content-type"), "application/json") << what;
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(got.body, ec);
  ASSERT_FALSE(ec) << what << ": " << got.body;
  const boost::json::object& obj = body.as_object();
  // A key that is missing or whose value is not a string reads as "".
  const auto text = [&](const char* key) -> std::string {
    const boost::json::value* v = obj.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  EXPECT_EQ(text("code"), want.code) << what << ": " << got.body;
  if (*want.error) {
    EXPECT_EQ(text("error"), want.error) << what;
  }
  EXPECT_EQ(text("detail"), want.detail) << what << ": " << got.body;
  // This checks that detail is present, not just that its text matches, so a reply carrying
  // "detail":"" fails where no detail was wanted.
  EXPECT_EQ(obj.contains("detail"), *want.detail != '\0') << what;
}

TEST(WebsiteRoutesTest, AddingRulesAnswersWithStatusesAndCodes) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // 250 letters plus ".com" make 254 bytes, which is refused with host_too_long.
  const std::string long_name = std::string(250, 'a') + ".com";  // 254 bytes
  struct Case {
    const char* what;
    std::string entry;  // as it goes in the path
    std::string body;
    Answer want;
  } cases[] = {
      {"a pasted address", "https://Docs.Example.com/Guide/%3Fq=1%23top", "", {201}},
      {"fields from the body", "example.com", R"({"category":"productive","tag":"Work"})", {201}},
      {"adding again applies the new fields", "example.com", R"({"category":"distracting"})",
       {201}},
      {"no body", "localhost", "", {201}},
      {"a wildcard with a name", "*.example.net", "", {201}},
      {"a port kept as text", "example.com:08080", "", {201}},
      {"a Unicode name", "B%C3%BCcher.example", "", {201}},
      {"a null body", "null.example", "null", {201}},
      {"empty", "", "", {400, "host_required", "entry is required"}},
      {"no host", "%2Fdocs", "", {400, "host_required", "host is required"}},
      {"no dot", "intranet", "", {400, "no_dot", "a website needs a dot, like example.com"}},
      {"too broad", "*.com", "",
       {400, "wildcard_too_broad", "a wildcard entry needs a name, like *.example.com"}},
      {"port 0", "example.com:0", "", {400, "invalid_port", "invalid port"}},
      {"port 65536", "example.com:65536", "", {400, "invalid_port", "invalid port"}},
      {"a dot before the scheme mark", "my.site://x", "", {400, "invalid_port", "invalid port"}},
      {"a space", "exa%20mple.com", "",
       {400, "has_space", "a website address can't contain spaces"}},
      {"an underscore", "exa_mple.com", "",
       {400, "invalid_char", "invalid character in host: '_'", "_"}},
      {"a leading dot", ".example.com", "", {400, "malformed_host", "malformed host"}},
      {"a doubled dot", "example..com", "", {400, "malformed_host", "malformed host"}},
      {"a trailing dot", "example.com.", "", {400, "malformed_host", "malformed host"}},
      {"254 bytes", long_name, "", {400, "host_too_long", "host too long"}},
      {"a control character in the path", "example.com/a%0Ab", "",
       {400, "invalid_path", "path must not include query, fragment, or control chars"}},
      {"a bad category", "bad.example", R"({"category":"fun"})",
       {400, "", "category must be one of: productive, neutral, distracting, personal, ignore"}},
      {"a bad colour", "bad.example", R"({"color":"red"})",
       {400, "", "invalid color (must be #rgb or #rrggbb hex, or empty to clear): \"red\""}},
      {"an unknown member", "bad.example", R"({"colour":"#fff"})",
       {400, "", "invalid request body: json: unknown field \"colour\""}},
      {"a body that is not an object", "bad.example", "[1]", {400}},
  };
  // The cases run in order against one database, so the re-add of example.com sees the fields
  // stored by the case before it.
  for (const Case& c : cases) {
    ExpectAnswer(c.what, t.Send("POST", "/api/websites/" + c.entry, c.body), c.want);
  }
  // Eight adds succeed and example.com is added twice, so seven rows remain, and no refused entry
  // leaves a row. The pasted address keeps its host in lower case and keeps its path, and the
  // escaped query and fragment are dropped. The port keeps its leading zero. The Unicode name is
  // stored in its ASCII form.
  EXPECT_EQ(t.Query("SELECT group_concat(host, ' ') FROM (SELECT host FROM websites ORDER BY "
                    "host)"),
            "*.example.net docs.example.com/Guide example.com example.com:08080 localhost "
            "null.example xn--bcher-kva.example");
  // The second add set only the category, so the tag from the first add survives: re-adding
  // updates just the fields it is given.
  EXPECT_EQ(t.Query("SELECT category || ' ' || tag FROM websites WHERE host = 'example.com'"),
            "distracting Work");
}

TEST(WebsiteRoutesTest, ChangingAndDeletingRules) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  // A rule a strict check would refuse, as an import may bring; a browser whose folded hour gave
  // 120 of its 600 seconds to example.com.
  ASSERT_EQ(ExecSql(s.db_path(),
                    "INSERT INTO websites (host, created_at) VALUES ('intranet', 1);"
                    "INSERT INTO apps (id, name, is_browser, created_at) VALUES (90, 'Web', 1, 1);"),
            "");
  // The rule is added through the route before website_hourly is filled, because that insert looks
  // up the rule's id.
  ASSERT_EQ(t.Send("POST", "/api/websites/example.com").status, 201);
  ASSERT_EQ(ExecSql(s.db_path(),
                    "INSERT INTO hourly VALUES (1700002800, 90, 480);"
                    "INSERT INTO website_hourly SELECT 1700002800, id, 90, 120 FROM websites "
                    "WHERE host = 'example.com';"),
            "");
  // Order matters here: "delete again" expects 404 because "delete" has already removed
  // example.com. "Example.com" in the first case reaches the lower-case rule.
  struct Case {
    const char* what;
    const char* method;
    const char* entry;
    std::string body;
    Answer want;
  } cases[] = {
      {"change a field", "PUT", "Example.com", R"({"title":"Ex","tag":"t"})", {204}},
      {"change a rule a new one could not be", "PUT", "intranet", R"({"category":"ignore"})",
       {204}},
      {"nothing to change", "PUT", "example.com", "{}",
       {400, "", "category, tag, title, or color required"}},
      {"no body", "PUT", "example.com", "", {400, "", "invalid request body: EOF"}},
      {"a bad colour", "PUT", "example.com", R"({"color":"#abcd"})", {400}},
      {"a bad category", "PUT", "example.com", R"({"category":"Neutral"})", {400}},
      {"an unknown rule", "PUT", "nowhere.example", R"({"title":"x"})",
       {404, "", "website \"nowhere.example\": not found"}},
      {"a bad entry", "PUT", "exa_mple.com", R"({"title":"x"})",
       {400, "invalid_char", "invalid character in host: '_'", "_"}},
      {"delete an unknown rule", "DELETE", "nowhere.example", "",
       {404, "", "website \"nowhere.example\": not found"}},
      {"delete a bad entry", "DELETE", "example.com:0", "", {400, "invalid_port"}},
      {"delete the empty entry", "DELETE", "", "", {400, "host_required", "entry is required"}},
      {"delete", "DELETE", "example.com", "", {204}},
      {"delete a rule a new one could not be", "DELETE", "intranet", "", {204}},
      {"delete again", "DELETE", "example.com", "", {404}},
  };
  for (const Case& c : cases) {
    // Only PUT is sent with a JSON content type even when its body is empty, which gives "invalid
    // request body: EOF" for the no-body case. DELETE requests carry no body.
    const bool with_body = std::string(c.method) == "PUT";
    ExpectAnswer(c.what, t.Send(c.method, std::string("/api/websites/") + c.entry, c.body, with_body),
                 c.want);
  }
  // Both rules are gone, including intranet, which was inserted directly and would be refused by
  // the add check. Their website_hourly rows go with them.
  EXPECT_EQ(t.Query("SELECT count(*) FROM websites"), "0");
  EXPECT_EQ(t.Query("SELECT count(*) FROM website_hourly"), "0");
  // The browser has its whole hour back.
  EXPECT_EQ(t.Query("SELECT seconds FROM hourly WHERE app_id = 90"), "600");
}

// The rule is added while the tracker is already running. The scripted address is on
// docs.example.org, so a visit can only be recorded if the running tracker picks up the new rule
// and matches the subdomain to it.
TEST(WebsiteRoutesTest, ABrowserVisitIsRecordedUnderARuleAddedFromTheDashboard) {
  Sandbox s;
  s.env["Q9_SCRIPTED_URL"] = "https://docs.example.org/a";
  Tracker t(s, ScriptedTracker());
  ASSERT_TRUE(t.ready) << t.process.err();
  ASSERT_EQ(t.Send("POST", "/api/websites/example.org", R"({"category":"productive"})").status,
            201);
  const std::string visits =
      "SELECT count(*) FROM website_samples ws JOIN websites w ON w.id = ws.website_id "
      "JOIN apps a ON a.id = ws.app_id WHERE w.host = 'example.org' AND a.name = 'Firefox'";
  // Prefixing "0" lets an empty query result parse as 0, and "03" still parses as 3. The wait
  // allows up to 40 seconds for a sample.
  EXPECT_TRUE(Eventually([&] { return std::stoll("0" + t.Query(visits)) >= 1; }, 40s))
      << t.process.err();
  // This stderr check catches a failed website write even when a visit was still counted.
  EXPECT_EQ(t.process.err().find("record website sample failed"), std::string::npos)
      << t.process.err();
}

}  // namespace
}  // namespace q9::testing
