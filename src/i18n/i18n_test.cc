/*
 * Tests the i18n functions against the embedded locale tables and the process environment. The
 * first test checks the tables themselves: each of the eleven files listed by EmbeddedLocales must
 * parse as a flat JSON object of strings, with English's keys in English's order and the same
 * placeholder names. The other tests cover four things in turn. Resolve is exercised through
 * LangEnv, which sets LANG, LC_ALL and LC_MESSAGES for one case and restores them when it goes out
 * of scope. Then come IsSupported, T's fallbacks and one-pass substitution, and plural blocks with
 * their exact and category branches.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <fstream>
#include <optional>
#include <sstream>

namespace q9::i18n {

// The tables are data; only the parts this file cannot see through types are checked here: every
// file parses, holds the same keys in the same order, and keeps the placeholders of English.
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedLocales();

namespace {

// Sets or unsets the three language variables for one test, restoring them afterwards.
class LangEnv {
 public:
  // Each variable is saved before it is changed, so the destructor can put back what the process
  // had. std::nullopt means unset, which differs from an empty value; some Resolve cases rely on
  // that difference.
  LangEnv(std::optional<std::string> lang, std::optional<std::string> lc_all,
          std::optional<std::string> lc_messages) {
    Set("LANG", lang);
    Set("LC_ALL", lc_all);
    Set("LC_MESSAGES", lc_messages);
  }
  // Puts each variable back to its saved value, or unsets it if it was unset before, so the next
  // case or test sees the environment as it was.
  ~LangEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    // The old value is copied into a std::string before setenv runs, because setenv may replace
    // the storage that getenv's pointer refers to.
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(I18n, EveryLocaleHasTheEnglishKeysInOrderWithTheirPlaceholders) {
  auto files = EmbeddedLocales();
  ASSERT_EQ(files.size(), 11u);
  auto keys_of = [](std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    // as_object and as_string throw on anything but an object of strings, which fails the test.
    // The object keeps the file's member order, and the key-order check below depends on that.
    boost::json::value parsed = boost::json::parse(text);
    for (const auto& m : parsed.as_object()) {
      out.emplace_back(std::string(m.key()), std::string(m.value().as_string()));
    }
    return out;
  };
  // The names only: a language may spell a count's words with a plural block where another
  // needs none.
  auto placeholders = [](const std::string& s) {
    std::multiset<std::string> out;
    // For each "{{", the name runs up to the first comma or closing brace, so "{{n, plural, one {#
    // item}}}" yields "n". A multiset keeps repeats, so a name used twice in English must be used
    // twice everywhere.
    for (size_t i = s.find("{{"); i != std::string::npos; i = s.find("{{", i + 2)) {
      out.insert(s.substr(i + 2, s.find_first_of(",}", i) - i - 2));
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> english;
  for (const auto& [name, text] : files) {
    // English is picked by file name and serves as the reference table for every code in
    // Supported, itself included.
    if (name == "locales/en.json") english = keys_of(text);
  }
  // 51 is English's key count; a key added to or removed from every table still fails here until
  // this number changes.
  ASSERT_EQ(english.size(), 51u);
  for (std::string_view code : Supported()) {
    SCOPED_TRACE(code);
    std::string name = "locales/" + std::string(code) + ".json";
    auto it = std::find_if(files.begin(), files.end(), [&](auto& f) { return f.first == name; });
    ASSERT_NE(it, files.end());
    auto table = keys_of(it->second);
    // Sizes are compared first so the index loop below never reads past either table.
    ASSERT_EQ(table.size(), english.size());
    for (size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(table[i].first, english[i].first);
      EXPECT_EQ(placeholders(table[i].second), placeholders(english[i].second)) << table[i].first;
      EXPECT_FALSE(table[i].second.empty()) << table[i].first;
    }
    // Every language keeps the "Q9 — " prefix of the tray tooltip title.
    EXPECT_TRUE(T(code, "tray.tooltipTitle").starts_with("Q9 — "));
  }
}

TEST(I18n, ResolveTakesTheSettingThenTheEnvironmentThenEnglish) {
  struct Case {
    std::string preference;
    std::optional<std::string> lang, lc_all, lc_messages;
    std::string want;
  };
  // The cases trace the order. "DE" is not supported, so LANG fr_CA.UTF-8 gives "fr". "C" and
  // "POSIX" map to nothing and are skipped, so LC_ALL de_DE wins. An empty LANG is skipped like an
  // unset one. pt_PT maps to pt-BR. LANG en_GB wins over LC_ALL ja_JP because LANG is read first.
  // Chinese gives zh-TW for HK, MO, TW and Hant, and zh-CN otherwise unless Hans is named.
  const Case cases[] = {
      {"de", "fr_FR.UTF-8", {}, {}, "de"},
      {"pt-BR", {}, {}, {}, "pt-BR"},
      {"DE", "fr_CA.UTF-8", {}, {}, "fr"},
      {"pt", {}, {}, {}, "en"},
      {"", "fr_CA.UTF-8", {}, {}, "fr"},
      {"", "C", "de_DE", {}, "de"},
      {"", "", "", "ko_KR.UTF-8", "ko"},
      {"", "POSIX", "C", "C.UTF-8", "en"},
      {"", {}, {}, {}, "en"},
      {"", "pt_PT", {}, {}, "pt-BR"},
      {"", "en_GB.UTF-8", "ja_JP", {}, "en"},
      {"", "zh_HK", {}, {}, "zh-TW"},
      {"", "zh-Hans-HK", {}, {}, "zh-CN"},
      {"", "zh_Hant", {}, {}, "zh-TW"},
      {"", "zh_SG", {}, {}, "zh-CN"},
      {"", "zh", {}, {}, "zh-CN"},
      {"", "zh_TW.Big5", {}, {}, "zh-TW"},
      {"", "zh_MO", {}, {}, "zh-TW"},
  };
  for (const Case& c : cases) {
    // env lives inside the loop, so each case's variables are restored before the next case sets
    // its own.
    LangEnv env(c.lang, c.lc_all, c.lc_messages);
    EXPECT_EQ(Resolve(c.preference), c.want)
        << "preference " << c.preference << " LANG " << c.lang.value_or("(unset)");
  }
}

TEST(I18n, IsSupportedIsExact) {
  for (std::string_view code : Supported()) EXPECT_TRUE(IsSupported(code)) << code;
  // Near misses that must be rejected: the wrong case, a base language without its region, and a
  // region variant of English.
  for (const char* code : {"", "EN", "pt", "zh", "zh-cn", "en-US"}) {
    EXPECT_FALSE(IsSupported(code)) << code;
  }
}

TEST(I18n, TFallsBackAndFillsPlaceholdersInOnePass) {
  EXPECT_EQ(T("ja", "notify.breakTitle"), "水分補給の時間");
  EXPECT_EQ(T("", "notify.breakTitle"), "Hydration break");
  EXPECT_EQ(T("xx", "notify.breakTitle"), "Hydration break");
  EXPECT_EQ(T("de", "no.such.key"), "no.such.key");
  EXPECT_EQ(T("en", "notify.target.tag", {{"tag", "deep work"}}), "tag “deep work”");
  EXPECT_EQ(T("en", "notify.goal.atMost.over.body",
              {{"target", "Mail"}, {"targetTime", "1h"}, {"soFar", "2h"}, {"when", "today"}}),
            "2h on Mail today (limit was 1h).");
  // A value is not scanned again, and a placeholder without a variable stays.
  EXPECT_EQ(T("en", "notify.goal.atLeast.met.title", {{"target", "{{soFar}}"}}),
            "Goal met: {{soFar}}");
  EXPECT_EQ(T("en", "notify.goal.atLeast.met.body", {{"target", "Code"}}),
            "{{soFar}} on Code {{when}}. Nice.");
}

TEST(I18n, CountsFollowEachLanguagesPluralRules) {
  struct Case {
    std::string lang;
    std::string minutes;
    std::string want;  // the start of notify.activityBody.2
  };
  // Each row checks only the start of notify.activityBody.2, since that text goes on after the
  // count's sentence. The ja, ko and Chinese rows check that the count is filled into text without
  // plural forms.
  const Case cases[] = {
      {"en", "1", "1 minute without a pause."},
      {"en", "0", "0 minutes without a pause."},
      {"en", "50", "50 minutes without a pause."},
      {"fr", "1", "1 minute sans pause."},
      {"fr", "0", "0 minute sans pause."},  // French counts zero as one
      {"fr", "2", "2 minutes sans pause."},
      {"de", "1", "1 Minute ohne Pause."},
      {"de", "45", "45 Minuten ohne Pause."},
      {"es", "1", "1 minuto sin pausa."},
      {"es", "2", "2 minutos sin pausa."},
      {"it", "1", "1 minuto senza pause."},
      {"it", "3", "3 minuti senza pause."},
      {"nl", "1", "1 minuut zonder pauze."},
      {"nl", "20", "20 minuten zonder pauze."},
      {"pt-BR", "1", "1 minuto sem pausa."},
      {"pt-BR", "0", "0 minuto sem pausa."},  // so is zero in Brazilian Portuguese
      {"pt-BR", "7", "7 minutos sem pausa."},
      {"ja", "1", "1 分間休みなしです。"},
      {"ko", "1", "1분 동안 쉬지 않았어요."},
      {"zh-CN", "1", "1 分钟没有停歇。"},
      {"zh-TW", "1", "1 分鐘沒有停歇。"},
  };
  for (const Case& c : cases) {
    const std::string got = T(c.lang, "notify.activityBody.2", {{"minutes", c.minutes}});
    EXPECT_TRUE(got.starts_with(c.want)) << c.lang << " " << c.minutes << ": " << got;
  }
  // Other variants of the message carry the same plural block; one English and one German variant
  // are checked in full.
  EXPECT_EQ(T("en", "notify.activityBody.1", {{"minutes", "1"}}),
            "You've been at it for 1 minute. Stand up and stretch for a moment.");
  EXPECT_EQ(T("de", "notify.activityBody.11", {{"minutes", "1"}}),
            "Du bist seit 1 Minute aktiv — mach einen Moment Pause.");
  // Portuguese puts 0 in the category one, which is why the pt-BR row above reads "0 minuto".
  // Japanese has no category one, so even 1 is other.
  EXPECT_EQ(pluralCategory("pt-BR", 0), "one");
  EXPECT_EQ(pluralCategory("ja", 1), "other");
}

TEST(I18n, PluralBlocksTakeExactBranchesFirstAndStayWhenTheyCannotApply) {
  // Through the key-as-text fallback, a block of the test's own: an "=N" branch wins over the
  // category, "other" serves a category without a branch, and a count that is no number leaves the
  // block as written, like a placeholder without a variable.
  const std::string block = "{{n, plural, =0 {none} one {# item} other {# items}}}";
  EXPECT_EQ(T("en", block, {{"n", "0"}}), "none");
  EXPECT_EQ(T("en", block, {{"n", "1"}}), "1 item");
  EXPECT_EQ(T("en", block, {{"n", "12"}}), "12 items");
  // French's lone "other" branch serves 1. The "#" in m's value stays, because "#" is replaced
  // only inside a plural block and values are not scanned again.
  EXPECT_EQ(T("fr", "{{n, plural, other {# x}}} {{m}}", {{"n", "1"}, {"m", "#"}}), "1 x #");
  EXPECT_EQ(T("en", block, {{"n", "many"}}), block);
  EXPECT_EQ(T("en", block, {{"m", "1"}}), block);
  // Without its closing braces the block is not recognised, and the text comes back unchanged.
  EXPECT_EQ(T("en", "{{n, plural, one {# item}", {{"n", "1"}}), "{{n, plural, one {# item}");
}

}  // namespace
}  // namespace q9::i18n
