/*
 * Tests the store's website rules and website samples, each case on a freshly opened database. A
 * sample is kept only for a browser on a host a rule covers, aligned to the sample interval, once
 * per instant and within the hour's 3600 counted seconds. Each test seeds tables with raw SQL,
 * calls the store and then checks the tables or the returned errors. Further tests cover adding,
 * updating and deleting rules, the order of the rule cache read at open, and which strings pass as
 * colours.
 */
#include "store/store_testing.h"

namespace q9::store {
namespace {

constexpr std::int64_t kHour = 1'700'002'800;  // a whole UTC hour
static_assert(kHour % 3600 == 0);

class WebsitesTest : public StoreFixture {
 protected:
  // A browser, an editor and the rule example.com, opened with the default 5-second interval.
  std::unique_ptr<Store> OpenWithBrowser() {
    auto store = OpenStore();
    // Fixed ids let later SQL name the apps: 1 is the browser and 2 the editor.
    Exec(*store,
         "INSERT INTO apps (id, name, is_browser, created_at) VALUES (1, 'Browser', 1, 1);"
         "INSERT INTO apps (id, name, is_browser, created_at) VALUES (2, 'Editor', 0, 1);");
    // Later tests write folded rows for website 1 and expect them to belong to example.com, so
    // this rule must take the first id.
    EXPECT_TRUE(store->AddWebsite(ctx_, "example.com", {}));
    return store;
  }
  // The default condition "1" is true for every row, so it counts all website samples.
  std::int64_t Count(Store& store, const std::string& where = "1") {
    return QueryInt(store, "SELECT count(*) FROM website_samples WHERE " + where);
  }
};

TEST_F(WebsitesTest, ASampleIsStoredOnlyForABrowserOnAListedSite) {
  // Setup timestamps are kHour plus an offset, so 1700002815 is kHour + 15. With no focused app,
  // the sample at kHour + 10 takes the app of the nearest focus sample within one 5 s interval.
  // +15 (app 1) is 5 away and counts, and +12 (app 2) is nearer than +15. +7 and +13 are both 3
  // away, and the later one, app 1, wins. +16 is 6 away, so nothing matches.
  struct Case {
    const char* name;
    const char* setup;  // SQL run before the sample
    WebsiteSample sample;
    std::int64_t want;  // website samples stored afterwards
  } cases[] = {
      {"a browser on a listed site", "", {FromUnix(kHour + 12), "docs.example.com", "/a", "Browser"},
       1},
      {"aligned to the interval", "",
       {FromUnix(kHour + 14), "example.com", "", "Browser"}, 1},
      {"an unlisted site", "", {FromUnix(kHour + 12), "example.org", "/", "Browser"}, 0},
      {"not a browser", "", {FromUnix(kHour + 12), "example.com", "/", "Editor"}, 0},
      {"a new application is registered, and is no browser", "",
       {FromUnix(kHour + 12), "example.com", "/", "Newcomer"}, 0},
      {"no focused app: the focus sample one interval away",
       "INSERT INTO samples VALUES (1700002815, 1)", {FromUnix(kHour + 10), "example.com", "/", ""},
       1},
      {"no focused app: the nearest focus sample is the editor's",
       "INSERT INTO samples VALUES (1700002815, 1); INSERT INTO samples VALUES (1700002812, 2)",
       {FromUnix(kHour + 10), "example.com", "/", ""}, 0},
      {"no focused app: on a tie the later sample",
       "INSERT INTO samples VALUES (1700002807, 2); INSERT INTO samples VALUES (1700002813, 1)",
       {FromUnix(kHour + 10), "example.com", "/", ""}, 1},
      {"no focused app and no focus sample within one interval",
       "INSERT INTO samples VALUES (1700002816, 1)", {FromUnix(kHour + 10), "example.com", "/", ""},
       0},
  };
  // Each case removes the file and opens a new store, so no rows leak between cases; the previous
  // case's store is destroyed at the end of its iteration, before the removal.
  for (const Case& c : cases) {
    std::filesystem::remove(path_);
    auto store = OpenWithBrowser();
    if (*c.setup) Exec(*store, c.setup);
    auto st = store->RecordWebsiteSample(ctx_, c.sample);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(Count(*store), c.want) << c.name;
    // Samples at kHour + 12 and kHour + 14 are both stored at kHour + 10, rounded down to the 5 s
    // interval.
    if (c.want) {
      EXPECT_EQ(Count(*store, "ts = " + std::to_string(kHour + 10)), 1) << c.name;
    }
  }

  auto store = OpenStore();
  // An empty host is returned as an error, unlike an unlisted host, which is dropped without one.
  auto empty = store->RecordWebsiteSample(ctx_, {FromUnix(kHour), "", "/", "Browser"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "website sample: Host is required");
}

TEST_F(WebsitesTest, OneRuleAndBrowserPerInstant) {
  auto store = OpenWithBrowser();
  ASSERT_TRUE(store->AddWebsite(ctx_, "example.org", {}));
  // A second browser, so the once-per-instant check is exercised across apps as well as across
  // rules.
  Exec(*store, "INSERT INTO apps (id, name, is_browser, created_at) VALUES (3, 'Other', 1, 1)");
  const WallTime t = FromUnix(kHour + 20);
  ASSERT_TRUE(store->RecordWebsiteSample(ctx_, {t, "example.com", "/", "Browser"}));
  // The same triple again is stored once; another rule or another browser at the same instant is
  // dropped, and none of it is an error.
  ASSERT_TRUE(store->RecordWebsiteSample(ctx_, {t, "example.com", "/", "Browser"}));
  ASSERT_TRUE(store->RecordWebsiteSample(ctx_, {t, "example.org", "/", "Browser"}));
  ASSERT_TRUE(store->RecordWebsiteSample(ctx_, {t, "example.com", "/", "Other"}));
  EXPECT_EQ(Count(*store), 1);
  // Only the first call's row survives: browser 1 on example.com.
  EXPECT_EQ(Count(*store, "app_id = 1 AND website_id = (SELECT id FROM websites WHERE host = "
                          "'example.com')"),
            1);
}

TEST_F(WebsitesTest, AnHourTakesWebsiteTimeUpTo3600CountedSeconds) {
  // The sample is kept when folded application seconds plus folded website seconds plus 5 s per
  // raw sample stay at or below 3600. For example, 3595 + 0 + 5 = 3600 keeps it and 3596 + 0 + 5 =
  // 3601 drops it; 720 raw samples fill the hour exactly, and 5 more folded seconds tip it over.
  struct Case {
    const char* name;
    std::int64_t folded_app;      // hourly seconds of another application
    std::int64_t folded_website;  // website_hourly seconds
    int raw_samples;              // raw application samples of the hour, 5 s each
    bool want;
  } cases[] = {
      {"room to spare", 0, 0, 1, true},
      {"exactly 3600 with folded application time", 3595, 0, 1, true},
      {"3601 with folded application time", 3596, 0, 1, false},
      {"exactly 3600 with folded website time", 3000, 595, 1, true},
      {"3601 with folded website time", 3000, 596, 1, false},
      {"exactly 3600 from raw samples alone", 0, 0, 720, true},
      {"3605 from raw samples alone", 5, 0, 720, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path_);
    auto store = OpenWithBrowser();
    // A non-browser app whose folded seconds still count toward the hour's total.
    Exec(*store, "INSERT INTO apps (id, name, created_at) VALUES (3, 'Folded', 1)");
    if (c.folded_app) {
      Exec(*store, fmt::format("INSERT INTO hourly VALUES ({}, 3, {})", kHour, c.folded_app));
    }
    if (c.folded_website) {
      Exec(*store, fmt::format("INSERT INTO website_hourly VALUES ({}, 1, 1, {})", kHour,
                               c.folded_website));
    }
    // Generates i = 0 .. raw_samples - 1 and inserts browser focus samples at kHour + 5i; the
    // anchor row always yields the sample at kHour, the instant recorded below.
    Exec(*store, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i + 1 < {}) INSERT INTO samples SELECT {} + i * 5, 1 FROM n",
                             c.raw_samples, kHour));
    ASSERT_TRUE(store->RecordWebsiteSample(ctx_, {FromUnix(kHour), "example.com", "/", "Browser"}));
    EXPECT_EQ(Count(*store), c.want ? 1 : 0) << c.name;
  }
}

TEST_F(WebsitesTest, DeletingARuleGivesItsTimeBackToTheBrowser) {
  auto store = OpenWithBrowser();
  ASSERT_TRUE(store->AddWebsite(ctx_, "example.org", {}));
  // A folded hour: the browser had 600 s, 120 of them on example.com; a second hour where the
  // rule holds time the browser has no hourly row for; a raw sample not yet folded.
  Exec(*store, fmt::format("INSERT INTO hourly VALUES ({0}, 1, 480);"
                           "INSERT INTO website_hourly VALUES ({0}, 1, 1, 120);"
                           "INSERT INTO website_hourly VALUES ({0}, 2, 1, 60);"
                           "INSERT INTO website_hourly VALUES ({1}, 1, 1, 30);"
                           "INSERT INTO website_samples VALUES ({2}, 1, 1);",
                           kHour, kHour + 3600, kHour + 7200));
  // Per-app totals over the first hour only, the hour whose seconds move between tables when the
  // rule goes.
  auto before = store->SummaryByApp(ctx_, FromUnix(kHour), FromUnix(kHour + 3600));
  ASSERT_TRUE(before);

  ASSERT_TRUE(store->DeleteWebsite(ctx_, "example.com"));
  // 480 + 120 = 600: example.com's folded seconds return to the browser's hourly row, while
  // example.org's 60 stay in website_hourly, so the app's total is unchanged.
  EXPECT_EQ(QueryInt(*store, fmt::format("SELECT seconds FROM hourly WHERE hour_start = {}", kHour)),
            600);
  // The 30 s the rule held at kHour + 3600 have no hourly row to return to, and no row is made for
  // them.
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM hourly"), 1) << "no hourly row is created";
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM website_hourly"), 1) << "example.org stays";
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM website_samples"), 0);
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM websites WHERE host = 'example.com'"), 0);
  auto after = store->SummaryByApp(ctx_, FromUnix(kHour), FromUnix(kHour + 3600));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before) << "the browser's whole focus time is unchanged";

  // The cache forgot the rule: its visits are no longer recorded.
  EXPECT_EQ(store->activeAllowlist().first, std::vector<std::string>{"example.org"});
  // A later visit to the deleted host is accepted but not stored, as for any unlisted site.
  ASSERT_TRUE(store->RecordWebsiteSample(ctx_, {FromUnix(kHour + 9000), "example.com", "/", "Browser"}));
  EXPECT_EQ(Count(*store), 0);

  auto missing = store->DeleteWebsite(ctx_, "example.com");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "website \"example.com\": not found");
}

TEST_F(WebsitesTest, AddingAndChangingRules) {
  auto store = OpenStore();
  // An app already carries the tag 'Work'; the rule's tag " work " below is listed in that
  // spelling, trimmed and with its case changed.
  Exec(*store, "INSERT INTO apps (name, tag, created_at) VALUES ('Editor', 'Work', 1)");
  ASSERT_TRUE(store->AddWebsite(ctx_, "example.com", {.Category = "productive"}));
  const std::int64_t created =
      QueryInt(*store, "SELECT created_at FROM websites WHERE host = 'example.com'");
  // Backdating the row lets the check below tell a kept creation time from a fresh one.
  Exec(*store, "UPDATE websites SET created_at = 5 WHERE host = 'example.com'");
  // Adding it again applies the fields and keeps the row, its id and its creation time.
  ASSERT_TRUE(store->AddWebsite(ctx_, "example.com",
                                {.Category = "distracting", .Tag = " work ", .Title = "Ex"}));
  EXPECT_GT(created, 0);
  auto list = store->ListWebsites(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (Website{"example.com", "distracting", "Work", "Ex", ""}));
  EXPECT_EQ(QueryInt(*store, "SELECT created_at FROM websites"), 5);

  // Refused fields change nothing.
  auto bad_category = store->AddWebsite(ctx_, "new.example", {.Category = "fun"});
  ASSERT_FALSE(bad_category);
  EXPECT_TRUE(Is(bad_category.error(), ErrCategory));
  auto bad_color = store->UpdateWebsite(ctx_, "example.com", {.Color = "#abcd"});
  ASSERT_FALSE(bad_color);
  EXPECT_TRUE(Is(bad_color.error(), ErrColor));
  EXPECT_EQ(bad_color.error().message(),
            "invalid color (must be #rgb or #rrggbb hex, or empty to clear): \"#abcd\"");
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM websites"), 1);
  auto empty = store->AddWebsite(ctx_, "", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "host is required");

  // An explicitly empty Title clears the title, and the colour is kept in the case given.
  ASSERT_TRUE(store->UpdateWebsite(ctx_, "example.com", {.Title = "", .Color = "#A1B2C3"}));
  // An update with no fields set changes nothing: unset fields are left alone, not cleared.
  ASSERT_TRUE(store->UpdateWebsite(ctx_, "example.com", {}));
  list = store->ListWebsites(ctx_);
  EXPECT_EQ((*list)[0], (Website{"example.com", "distracting", "Work", "", "#A1B2C3"}));
  auto missing = store->UpdateWebsite(ctx_, "nowhere.example", {.Title = "x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "website \"nowhere.example\": not found");
}

TEST_F(WebsitesTest, RuleOrderIsCreationThenIdAndTheCacheFollowsTheTable) {
  {
    auto store = OpenStore();
    // a.example (id 2) and C.example (id 3) share created_at 10, so the id breaks the tie, and
    // b.example at 20 comes last.
    Exec(*store,
         "INSERT INTO websites (id, host, created_at) VALUES (1, 'b.example', 20);"
         "INSERT INTO websites (id, host, created_at) VALUES (2, 'a.example', 10);"
         "INSERT INTO websites (id, host, created_at) VALUES (3, 'C.example', 10);");
  }
  // Rows written behind the store's back are read at the next open.
  auto store = OpenStore();
  // Returns the rules in creation-then-id order plus a host-to-id map, which must match the cache
  // snapshot.
  auto [rules, ids] = store->activeAllowlist();
  EXPECT_EQ(rules, (std::vector<std::string>{"a.example", "C.example", "b.example"}));
  EXPECT_EQ(ids.at("C.example"), 3);
  EXPECT_EQ(store->websiteCacheSnapshot(), ids);
  // ListWebsites uses a different order from the cache: here C.example comes first.
  auto list = store->ListWebsites(ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> hosts;
  for (const Website& w : *list) hosts.push_back(w.Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"C.example", "a.example", "b.example"}));
}

TEST(CatalogChecksTest, Colors) {
  // Valid colours are empty or '#' followed by 3 or 6 hex digits of either case; surrounding
  // spaces, four digits, non-hex letters and a bare '#' are refused.
  for (const char* ok : {"", "#abc", "#A1B2C3", "#000000"}) EXPECT_TRUE(ValidColor(ok)) << ok;
  for (const char* bad : {"abc", "#abcd", "#ggg", "#", " #abc", "#abc "}) {
    EXPECT_FALSE(ValidColor(bad)) << bad;
  }
}

}  // namespace
}  // namespace q9::store
