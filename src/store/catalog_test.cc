// Applications, tags and colours: the colour check, the canonical spelling of tags, renaming with
// merging, deleting tags and applications, each checked against the whole catalogue afterwards
// so that a change that went too far shows as well as one that fell short.
#include "store/catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/store_testing.h"

namespace q9::store {
namespace {

// Unwraps a Result for tests that go on after a failure: a missing value records a non-fatal
// failure and yields a default T, so a failed count comes back as zero and the comparison after it
// still reports.
template <typename T>
T Must(Result<T> r) {
  // gtest builds the streamed message only when the assertion fails, so error() is read only for a
  // Result that holds an error.
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : T{};
}

// Each test gets a freshly opened store; the ASSERT in SetUp ends the test before its body when
// opening fails.
class CatalogTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = OpenStore();
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    // The store is released first, so the fixture's own teardown runs with no store open.
    store_.reset();
    StoreFixture::TearDown();
  }

  // Takes whole scripts: the tests pass several statements separated by semicolons in one call.
  void Sql(const std::string& sql) { Exec(*store_, sql); }

  // Every tag use, every application row and every goal in one text, in a fixed order.
  std::string Dump() {
    std::string out;
    auto conn = store_->conn(ctx_);
    // Each query folds a row into one line and orders by stable keys, so two dumps compare as
    // plain strings; websites show only host and tag, and goals show neither enabled nor position.
    const char* queries[] = {
        "SELECT 'app ' || name || ' tag=' || tag || ' cat=' || category || ' title=' || title "
        "|| ' color=' || color FROM apps ORDER BY name",
        "SELECT 'site ' || host || ' tag=' || tag FROM websites ORDER BY host",
        "SELECT 'goal ' || kind || ':' || target_key || ' ' || period || ' ' || direction || ' "
        "' || seconds FROM goals ORDER BY kind, target_key, period, direction",
        "SELECT 'color ' || tag || '=' || color FROM tag_colors ORDER BY tag",
    };
    // A query that fails to prepare or step records a failure, and the dump goes on with the next
    // query.
    for (const char* sql : queries) {
      auto stmt = (*conn)->Query(sql);
      EXPECT_TRUE(stmt) << sql;
      while (true) {
        auto row = stmt->Step();
        EXPECT_TRUE(row) << sql;
        // A missing row means the step failed, a false one means the query is done; both end this
        // query.
        if (!row || !*row) break;
        out += stmt->Text(0) + "\n";
      }
    }
    return out;
  }

  std::unique_ptr<Store> store_;
};

// Empty counts as valid, so it can clear a colour; otherwise only '#' with three or six hex digits
// in either case, with no space, extra '#' or other length.
TEST(ColorTest, ValidColor) {
  struct Case {
    const char* color;
    bool valid;
  } cases[] = {
      {"", true},          {"#abc", true},   {"#A1B2C3", true}, {"#aBc123", true},
      {"abc", false},      {"#abcd", false}, {"#ggg", false},   {"#", false},
      {"#abcdef0", false}, {" #abc", false}, {"#abc ", false},  {"##abc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidColor(c.color), c.valid) << c.color;
}

// Trimming covers Unicode white space such as the no-break and ideographic spaces; comparison uses
// simple case folding, one letter for one letter.
TEST(TagTextTest, TrimAndFold) {
  EXPECT_EQ(TrimUnicodeSpace("  work\t"), "work");
  EXPECT_EQ(TrimUnicodeSpace("\u00a0deep work\u3000"), "deep work");
  EXPECT_EQ(TrimUnicodeSpace(" \u2003 "), "");
  EXPECT_EQ(TrimUnicodeSpace("\xff "), "\xff");  // a broken byte is text, not space
  EXPECT_TRUE(EqualFoldUnicode("work", "WORK"));
  EXPECT_TRUE(EqualFoldUnicode("Ärger", "äRGER"));
  // The final ς and σ both fold like Σ, so the last letters match.
  EXPECT_TRUE(EqualFoldUnicode("ΣΊΣΥΦΟΣ", "σίσυφος"));
  EXPECT_FALSE(EqualFoldUnicode("straße", "STRASSE"));  // simple folding: ß stays one letter
  EXPECT_FALSE(EqualFoldUnicode("work", "works"));
  // Two different broken bytes stay different; they are not taken as one common replacement.
  EXPECT_FALSE(EqualFoldUnicode("\xfe", "\xff"));
}

TEST_F(CatalogTest, CanonicalTagAdoptsAnExistingSpelling) {
  // Each existing spelling sits in a different place (apps, a website, a tag goal, a colour row),
  // so each case shows that place being searched.
  Sql("INSERT INTO apps (name, tag, created_at) VALUES ('a', 'Work', 1), ('b', 'work', 1);"
      "INSERT INTO websites (host, tag, created_at) VALUES ('x.org', 'Reading', 1);"
      "INSERT INTO goals (kind, target_key, direction, seconds, created_at)"
      " VALUES ('tag', 'Deep', 'at_least', 60, 1);"
      "INSERT INTO tag_colors (tag, color) VALUES ('Colour', '#abc')");
  auto conn = store_->conn(ctx_);
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"work", "work"},                    // an exact match wins over another case
      {"WORK", "Work"},                    // none exact: one of them ("Work" or "work")
      {"  reading ", "Reading"},           // trimmed, then found on a website rule
      {"\u00a0reading\u3000", "Reading"},  // Unicode white space is trimmed too
      {"deep", "Deep"},                    // found on a tag goal
      {"colour", "Colour"},                // found on a colour row
      {"new tag", "new tag"},
      {"   ", ""},
      {"ärger", "ärger"},
  };
  for (const Case& c : cases) {
    std::string got = Must(canonicalTag(ctx_, **conn, c.typed));
    // Two stored spellings differ from "WORK" only in case and neither is exact, so either answer
    // passes.
    if (std::string(c.typed) == "WORK") {
      EXPECT_TRUE(got == "Work" || got == "work") << got;
    } else {
      EXPECT_EQ(got, c.stored) << c.typed;
    }
  }
  // A colour row alone counts as a use, and the lookup takes the spelling exactly as stored.
  EXPECT_TRUE(Must(tagUsed(ctx_, **conn, "Colour")));
  EXPECT_FALSE(Must(tagUsed(ctx_, **conn, "colour")));  // exact comparison
  EXPECT_FALSE(Must(tagUsed(ctx_, **conn, "nothing")));
}

TEST_F(CatalogTest, UpdateApp) {
  // The title function answers by app name; the dump below shows "code" taking its answer, while
  // "same", whose answer is its own name, is left with an empty title.
  store_->SetAppTitleFunc([](const std::string& name) {
    if (name == "code") return std::string("Visual Studio Code");
    if (name == "same") return std::string("same");
    return std::string();
  });
  Sql("INSERT INTO apps (name, title, created_at) VALUES ('code', 'mine', 1), ('same', 'x', 1),"
      " ('term', 'y', 1), ('other', '', 1);"
      "INSERT INTO apps (name, tag, created_at) VALUES ('tagged', 'Writing', 1)");
  using O = std::optional<std::string>;
  // " writing " comes back as "Writing", the spelling already on "tagged"; the colour is stored as
  // given, upper case kept.
  ASSERT_TRUE(store_->UpdateApp(ctx_, "code", "productive", " writing ", "", "#FFF"));
  ASSERT_TRUE(store_->UpdateApp(ctx_, "same", std::nullopt, std::nullopt, O(""), std::nullopt));
  // An empty tag and an empty colour clear them, while the title is set as given.
  ASSERT_TRUE(store_->UpdateApp(ctx_, "term", std::nullopt, O(""), O("Terminal"), O("")));
  // Nothing present: nothing to do, even for a name that does not exist.
  ASSERT_TRUE(
      store_->UpdateApp(ctx_, "nobody", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  const std::string before = Dump();
  EXPECT_EQ(before,
            "app code tag=Writing cat=productive title=Visual Studio Code color=#FFF\n"
            "app other tag= cat=neutral title= color=\n"
            "app same tag= cat=neutral title= color=\n"
            "app tagged tag=Writing cat=neutral title= color=\n"
            "app term tag= cat=neutral title=Terminal color=\n");

  // Every bad call also offers the valid tag "t", so the final dump shows that a rejected update
  // writes none of its fields.
  struct Bad {
    const char* name;
    O category, color;
    const Error* sentinel;
    const char* message;
  } bad[] = {
      {"code", O("work"), std::nullopt, &ErrCategory,
       "category must be one of: productive, neutral, distracting, personal, ignore"},
      {"code", O("Productive"), std::nullopt, &ErrCategory, nullptr},
      {"code", std::nullopt, O("red"), &ErrColor,
       "invalid color (must be #rgb or #rrggbb hex, or empty to clear): \"red\""},
      {"nobody", O("ignore"), std::nullopt, &ErrNotFound, "app \"nobody\": not found"},
  };
  for (const Bad& b : bad) {
    auto st = store_->UpdateApp(ctx_, b.name, b.category, O("t"), std::nullopt, b.color);
    ASSERT_FALSE(st) << b.name;
    EXPECT_TRUE(Is(st.error(), *b.sentinel)) << st.error().message();
    if (b.message) {
      EXPECT_EQ(st.error().message(), b.message);
    }
  }
  // No field of any row may have changed, not even the valid tag offered with the bad values.
  EXPECT_EQ(Dump(), before);
}

TEST_F(CatalogTest, RenameTag) {
  // Each case starts from this catalogue.
  const char* kSetup =
      "INSERT INTO apps (name, tag, created_at) VALUES ('editor', 'work', 1), ('mail', 'Deep', 1),"
      " ('chat', '', 1);"
      "INSERT INTO websites (host, tag, created_at) VALUES ('docs.org', 'work', 1);"
      "INSERT INTO goals (kind, target_key, period, direction, seconds, created_at) VALUES"
      " ('tag', 'work', 'daily', 'at_least', 100, 1),"
      " ('tag', 'work', 'weekly', 'at_least', 200, 1),"
      " ('tag', 'Deep', 'daily', 'at_least', 300, 1),"
      " ('app', 'work', 'daily', 'at_most', 400, 1);"
      "INSERT INTO tag_colors (tag, color) VALUES ('work', '#111')";
  // A null dump means the catalogue must equal its state before the call, which the error cases
  // and the rename of a tag onto itself need.
  struct Case {
    const char* name;
    const char* extra_setup;
    const char* old_tag;
    const char* new_tag;
    const char* answer;  // the name returned, or null for an error
    const Error* error;  // the error expected
    const char* dump;    // the catalogue afterwards; null: unchanged
  } cases[] = {
      {"case only", "", "work", "WORK", "WORK", nullptr,
       "app chat tag= cat=neutral title= color=\n"
       "app editor tag=WORK cat=neutral title= color=\n"
       "app mail tag=Deep cat=neutral title= color=\n"
       "site docs.org tag=WORK\n"
       "goal app:work daily at_most 400\n"
       "goal tag:Deep daily at_least 300\n"
       "goal tag:WORK daily at_least 100\n"
       "goal tag:WORK weekly at_least 200\n"
       "color WORK=#111\n"},
      {"merge onto an existing spelling", "", "work", " deep ", "Deep", nullptr,
       "app chat tag= cat=neutral title= color=\n"
       "app editor tag=Deep cat=neutral title= color=\n"
       "app mail tag=Deep cat=neutral title= color=\n"
       "site docs.org tag=Deep\n"
       "goal app:work daily at_most 400\n"
       "goal tag:Deep daily at_least 300\n"  // the target's own goal stays
       "goal tag:Deep weekly at_least 200\n"
       "color Deep=#111\n"},  // Deep had no colour: it takes work's
      {"merge keeps the target's colour", "INSERT INTO tag_colors VALUES ('Deep', '#222')", "work",
       "deep", "Deep", nullptr,
       "app chat tag= cat=neutral title= color=\n"
       "app editor tag=Deep cat=neutral title= color=\n"
       "app mail tag=Deep cat=neutral title= color=\n"
       "site docs.org tag=Deep\n"
       "goal app:work daily at_most 400\n"
       "goal tag:Deep daily at_least 300\n"
       "goal tag:Deep weekly at_least 200\n"
       "color Deep=#222\n"},
      {"new name", "", "work", "focus", "focus", nullptr,
       "app chat tag= cat=neutral title= color=\n"
       "app editor tag=focus cat=neutral title= color=\n"
       "app mail tag=Deep cat=neutral title= color=\n"
       "site docs.org tag=focus\n"
       "goal app:work daily at_most 400\n"
       "goal tag:Deep daily at_least 300\n"
       "goal tag:focus daily at_least 100\n"
       "goal tag:focus weekly at_least 200\n"
       "color focus=#111\n"},
      {"own name with blanks", "", "work", "  work \t", "work", nullptr, nullptr},
      {"unused tag", "", "play", "fun", nullptr, &ErrTagNotFound, nullptr},
      {"case differs from a used tag", "", "WORK", "x", nullptr, &ErrTagNotFound, nullptr},
      {"blank new name", "", "work", "   ", nullptr, &ErrTagNameRequired, nullptr},
      {"empty old name", "", "", "x", nullptr, &ErrTagNameRequired, nullptr},
      {"a colour alone makes a tag", "INSERT INTO tag_colors VALUES ('solo', '#333')", "solo",
       "duo", "duo", nullptr,
       "app chat tag= cat=neutral title= color=\n"
       "app editor tag=work cat=neutral title= color=\n"
       "app mail tag=Deep cat=neutral title= color=\n"
       "site docs.org tag=work\n"
       "goal app:work daily at_most 400\n"
       "goal tag:Deep daily at_least 300\n"
       "goal tag:work daily at_least 100\n"
       "goal tag:work weekly at_least 200\n"
       "color duo=#333\n"
       "color work=#111\n"},
  };
  // Each case empties all four tables and loads kSetup again, so no case sees what another one
  // changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM apps; DELETE FROM websites; DELETE FROM goals; DELETE FROM tag_colors");
    Sql(kSetup);
    // An empty extra_setup is recognised by its first byte being the terminator.
    if (*c.extra_setup) Sql(c.extra_setup);
    const std::string before = Dump();
    // The answer is the stored name, which may be an existing spelling: " deep " comes back as
    // "Deep". In a merge, a tag goal of the old name whose period and direction the target already
    // has is dropped (work daily 100 against Deep daily 300), and an app goal whose target is
    // "work" is never touched.
    auto got = store_->RenameTag(ctx_, c.old_tag, c.new_tag);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.error)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.answer);
    }
    // A failing or no-op rename must leave every row exactly as it was.
    EXPECT_EQ(Dump(), c.dump ? c.dump : before);
  }
}

TEST_F(CatalogTest, TagColorsAndDeleteTag) {
  // The goal spelled 'Work' is another tag from 'work' and must survive the deletion.
  Sql("INSERT INTO apps (name, tag, created_at) VALUES ('editor', 'work', 1), ('mail', 'work', 1);"
      "INSERT INTO websites (host, tag, created_at) VALUES ('docs.org', 'work', 1);"
      "INSERT INTO goals (kind, target_key, period, direction, seconds, created_at) VALUES"
      " ('tag', 'work', 'daily', 'at_least', 100, 1), ('tag', 'work', 'weekly', 'at_most', 1, 1),"
      " ('tag', 'Work', 'daily', 'at_least', 100, 1)");
  ASSERT_TRUE(store_->SetTagColor(ctx_, "work", "#abc"));
  ASSERT_TRUE(store_->SetTagColor(ctx_, "work", "#ABCDEF"));  // replaced
  // SetTagColor does not trim, unlike canonicalTag: the key is " new " with its blanks.
  ASSERT_TRUE(store_->SetTagColor(ctx_, " new ", "#123"));    // as given: creates " new "
  auto bad = store_->SetTagColor(ctx_, "work", "blue");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrColor));
  EXPECT_EQ(Must(store_->ListTagColors(ctx_)),
            (std::map<std::string, std::string>{{" new ", "#123"}, {"work", "#ABCDEF"}}));

  // Deleting clears the tag on apps and websites and removes its tag goals and colour; the count
  // is checked as returned.
  EXPECT_EQ(Must(store_->DeleteTag(ctx_, "work")), 2);
  EXPECT_EQ(Dump(),
            "app editor tag= cat=neutral title= color=\n"
            "app mail tag= cat=neutral title= color=\n"
            "site docs.org tag=\n"
            "goal tag:Work daily at_least 100\n"  // another spelling is another tag
            "color  new =#123\n");
  auto again = store_->DeleteTag(ctx_, "work");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrTagNotFound));
  auto empty = store_->DeleteTag(ctx_, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrTagNameRequired));

  // Removing the only use of a tag, its colour, ends the tag.
  ASSERT_TRUE(store_->SetTagColor(ctx_, " new ", ""));
  auto gone = store_->DeleteTag(ctx_, " new ");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrTagNotFound));
}

TEST_F(CatalogTest, DeleteAppTakesAllItsTimeAndGoalsAndNothingElse) {
  // h is the start of the hour holding 1700000000, that is 1699999200; the samples below lie at
  // h+3600 and later, in the next hour, while the folded rows sit at h.
  const std::int64_t h = 1700000000 - 1700000000 % 3600;
  Sql("INSERT INTO apps (id, name, is_browser, created_at) VALUES (1, 'firefox', 1, 1),"
      " (2, 'chromium', 1, 1), (3, 'editor', 0, 1);"
      "INSERT INTO websites (id, host, created_at) VALUES (7, 'docs.org', 1);"
      "INSERT INTO tag_colors VALUES ('firefox', '#abc');");
  Sql(fmt::format(
      "INSERT INTO samples (ts, app_id) VALUES ({0}, 1), ({1}, 2), ({2}, 3);"
      "INSERT INTO hourly VALUES ({3}, 1, 600), ({3}, 2, 500), ({3}, 3, 400);"
      "INSERT INTO website_samples VALUES ({0}, 7, 1), ({1}, 7, 2);"
      "INSERT INTO website_hourly VALUES ({3}, 7, 1, 120), ({3}, 7, 2, 60);"
      "INSERT INTO goals (kind, target_key, period, direction, seconds, created_at) VALUES"
      " ('app', 'firefox', 'daily', 'at_most', 60, 1), ('app', 'firefox', 'weekly', 'at_most', 60, "
      "1), ('app', 'chromium', 'daily', 'at_most', 60, 1), ('website', 'docs.org', 'daily', "
      "'at_most', 60, 1)",
      h + 3600, h + 3605, h + 3610, h));
  auto totals_of = [&](const char* sql) { return QueryInt(*store_, sql); };

  // Firefox's own rows in all four time tables go, and so do both of its goals.
  EXPECT_EQ(Must(store_->DeleteApp(ctx_, "firefox")), 2);
  EXPECT_EQ(totals_of("SELECT COUNT(*) FROM apps WHERE name = 'firefox'"), 0);
  for (const char* table : {"samples", "hourly", "website_samples", "website_hourly"}) {
    EXPECT_EQ(totals_of(fmt::format("SELECT COUNT(*) FROM {} WHERE app_id = 1", table).c_str()), 0)
        << table;
  }
  // The other applications keep all their time: nothing of the deleted browser's website time is
  // handed to anyone, and the rule keeps the other browser's share.
  EXPECT_EQ(totals_of("SELECT SUM(seconds) FROM hourly"), 900);
  EXPECT_EQ(totals_of("SELECT SUM(seconds) FROM website_hourly WHERE website_id = 7"), 60);
  EXPECT_EQ(totals_of("SELECT COUNT(*) FROM samples"), 2);
  EXPECT_EQ(totals_of("SELECT COUNT(*) FROM website_samples"), 1);
  // Over [h, h+7200): chromium's 60 folded seconds plus 5 for its one raw website sample left at
  // h+3605.
  EXPECT_EQ(Must(store_->SummaryByWebsite(ctx_, FromUnix(h), FromUnix(h + 7200))).at(0).Seconds,
            60 + 5);
  EXPECT_EQ(totals_of("SELECT COUNT(*) FROM goals"), 2);
  EXPECT_EQ(totals_of("SELECT COUNT(*) FROM websites"), 1);
  // A colour row whose tag merely spells the app's name is left alone.
  EXPECT_EQ(totals_of("SELECT COUNT(*) FROM tag_colors"), 1);

  // An unknown application: the not-found error and nothing changes.
  const std::string before = Dump();
  // A second deletion of the same name must fail with the quoted name and write nothing.
  auto missing = store_->DeleteApp(ctx_, "firefox");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "app \"firefox\": not found");
  EXPECT_EQ(Dump(), before);

  // The registry forgot the name: the next sample registers it afresh instead of pointing at the
  // deleted id.
  ASSERT_TRUE(store_->Record(ctx_, Sample{FromUnix(h + 7200), "firefox"}));
  EXPECT_EQ(totals_of("SELECT COUNT(*) FROM samples s JOIN apps a ON a.id = s.app_id WHERE a.name "
                      "= 'firefox'"),
            1);
}

// A sample arriving while its application is deleted either lands before the deletion (and goes
// with it) or after (under a fresh registration); it never points at a deleted row.
TEST_F(CatalogTest, DeleteAppRacingTheRecorder) {
  std::atomic<bool> stop{false};
  // The recorder keeps registering and sampling "racer" at 5-second steps until it is told to
  // stop.
  std::thread recorder([&] {
    std::int64_t ts = 1700000000;
    while (!stop.load()) {
      // Errors from Record during the race are not checked; only the final state of the tables is.
      IgnoreError(store_->Record(ctx_, Sample{FromUnix(ts), "racer"}));
      ts += 5;
    }
  });
  // A deletion finding no row, before the recorder has registered the name again, is fine; any
  // other error fails.
  for (int i = 0; i < 20; ++i) {
    auto deleted = store_->DeleteApp(ctx_, "racer");
    if (!deleted) {
      EXPECT_TRUE(Is(deleted.error(), ErrNotFound)) << deleted.error().message();
    }
  }
  stop.store(true);
  // Joining before the check means no sample can be written after the count below.
  recorder.join();
  // Any sample whose app_id has no app row would show up in this count.
  EXPECT_EQ(QueryInt(*store_,
                     "SELECT COUNT(*) FROM samples WHERE app_id NOT IN (SELECT id FROM "
                     "apps)"),
            0);
}

}  // namespace
}  // namespace q9::store
