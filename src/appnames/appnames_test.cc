/*
 * Tests for the remembered application sources and the resolver, each in a fresh temporary
 * directory whose "data/q9" subdirectory starts absent. The fixture's resolver gets a fake index
 * loader that counts loads and builds the index from `entries_` as it stands at each call, a clock
 * that returns `now_`, and an icon finder that counts lookups and maps a name to
 * "/icons/<name>.png". The tests change `entries_`, advance `now_` and compare the counters to
 * show when the resolver reloads and when it answers from its caches.
 */
#include "appnames/appnames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace q9::appnames {
namespace {

namespace fs = std::filesystem;
namespace xdg = q9::platform::linux;
using namespace std::chrono_literals;

class AppNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX part in place, so the template must be a writable array; data_
    // is left uncreated so that the first save has to create it.
    char tmpl[] = "/tmp/q9-appnames-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    data_ = dir_ + "/data/q9";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Only the permission bits are kept; if stat fails, the zeroed struct makes the result 0, which
  // fails any mode check below.
  static int Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  std::unique_ptr<Resolver> NewResolver() {
    return Resolver::NewResolver(
        data_,
        [this] {
          ++loads_;
          // The copy is taken at load time, so entries pushed later appear only after the resolver
          // reloads.
          return xdg::AppIndex(entries_);
        },
        [this] { return now_; },
        [this](const std::string& icon) {
          ++icon_lookups_;
          // "missing-icon" stands for an icon the theme cannot find, giving the empty answer.
          return icon == "missing-icon" ? std::string() : "/icons/" + icon + ".png";
        });
  }

  std::string dir_, data_;
  std::vector<xdg::DesktopEntry> entries_;
  // The clock starts one hour after the steady clock's epoch.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  int loads_ = 0;
  int icon_lookups_ = 0;
};

TEST_F(AppNamesTest, SourcesSurviveARestartAndBadFilesStartEmpty) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {{"malformed", "{\"A\": "},
               {"not an object", "[\"A\"]"},
               {"non-string member", "{\"A\": \"a\", \"B\": 2}"},
               {"missing", nullptr}};  // last, so the directory is the one the save created
  // Each case starts without a directory and may write a bad file. After loading, "A" must be
  // absent, and after one Remember the reloaded file must hold only the new pair. In the
  // "non-string member" case, the valid "A" member is therefore dropped with the rest of the file.
  for (const Case& c : cases) {
    fs::remove_all(data_);
    if (c.content) {
      fs::create_directories(data_);
      std::ofstream(data_ + "/app-sources.json") << c.content;
    }
    auto s = Sources::LoadSources(data_ + "/app-sources.json");
    EXPECT_EQ(s->Lookup("A"), "") << c.name;
    s->Remember("Firefox ESR", "firefox-esr");
    auto again = Sources::LoadSources(data_ + "/app-sources.json");
    EXPECT_EQ(again->Lookup("Firefox ESR"), "firefox-esr") << c.name;
    EXPECT_EQ(again->Lookup("A"), "") << c.name;
    // The saved file must be private to the owner, and the save must leave no ".tmp" file behind.
    EXPECT_EQ(Mode(data_ + "/app-sources.json"), 0600) << c.name;
    EXPECT_FALSE(fs::exists(data_ + "/app-sources.json.tmp")) << c.name;
  }
  // The "missing" case runs last, so this directory is the one its save created, which must be
  // 0700.
  EXPECT_EQ(Mode(data_), 0700);
}

TEST_F(AppNamesTest, RememberWritesOnlyOnChangeAndIgnoresEmptyParts) {
  auto s = Sources::LoadSources(data_ + "/app-sources.json");
  s->Remember("", "x");
  s->Remember("x", "");
  // Neither call with an empty part created the file.
  EXPECT_FALSE(fs::exists(data_ + "/app-sources.json"));
  s->Remember("Editor", "org.example.Editor");
  // Deleting the file after the first write shows that the repeated identical pair causes no
  // second write.
  fs::remove(data_ + "/app-sources.json");
  s->Remember("Editor", "org.example.Editor");  // same pair: no write
  EXPECT_FALSE(fs::exists(data_ + "/app-sources.json"));
  s->Remember("Editor", "editor2");
  EXPECT_EQ(Sources::LoadSources(data_ + "/app-sources.json")->Lookup("Editor"), "editor2");
}

TEST_F(AppNamesTest, TitleComesFromTheIndexAndAMissReloadsOnlyWhenStale) {
  entries_ = {
      {.id = "org.gnome.TextEditor", .name = "Text Editor", .exec_binary = "gnome-text-editor"}};
  auto r = NewResolver();
  EXPECT_EQ(r->Title("gnome-text-editor"), "Text Editor");
  // The padded name is expected to match through the package, and both hits come from the one
  // index load.
  EXPECT_EQ(r->Title(" TextEditor "), "Text Editor");  // by package
  EXPECT_EQ(loads_, 1);

  entries_.push_back({.id = "newapp", .name = "New App"});
  // A miss within 300 s of the last load keeps the old index, so the new entry stays unseen.
  EXPECT_EQ(r->Title("newapp"), "");  // loaded a moment ago: no reload
  EXPECT_EQ(loads_, 1);
  // Exactly 300 s is old enough, since the rule is "at least 300 s".
  now_ += 300s;
  EXPECT_EQ(r->Title("newapp"), "New App");
  EXPECT_EQ(loads_, 2);
}

TEST_F(AppNamesTest, IconsFollowTheRememberedIdAndAreCachedUntilReload) {
  entries_ = {{.id = "firefox-esr", .name = "Firefox ESR", .icon = "firefox-esr"},
              {.id = "broken", .name = "Broken", .icon = "missing-icon"}};
  auto r = NewResolver();
  EXPECT_FALSE(r->HasIcon("Firefox ESR"));
  EXPECT_EQ(r->Icon("Firefox ESR"), "");

  r->sources().Remember("Firefox ESR", "firefox-esr");
  r->sources().Remember("Firefox", "firefox-esr");
  r->sources().Remember("Broken", "broken");
  r->sources().Remember("Some Window", "somewindow");
  EXPECT_TRUE(r->HasIcon("Firefox ESR"));
  EXPECT_EQ(r->Icon("Firefox ESR"), "/icons/firefox-esr.png");
  // Two names remembered with the same id resolve to the same file.
  EXPECT_EQ(r->Icon("Firefox"), "/icons/firefox-esr.png");  // same id, same file
  // No entry: the window class is tried as an icon name.
  EXPECT_EQ(r->Icon("Some Window"), "/icons/somewindow.png");
  // Known id without an icon file: HasIcon still answers true.
  EXPECT_TRUE(r->HasIcon("Broken"));
  EXPECT_EQ(r->Icon("Broken"), "");
  // From this snapshot on, repeated Icon calls, including the one whose answer was empty, must not
  // reach the finder.
  int lookups = icon_lookups_;
  EXPECT_EQ(r->Icon("Broken"), "");  // the empty answer is cached
  EXPECT_EQ(r->Icon("Firefox ESR"), "/icons/firefox-esr.png");
  EXPECT_EQ(icon_lookups_, lookups);

  // A changed pair leads to the new id's icon.
  entries_.push_back({.id = "chromium", .name = "Chromium", .icon = "chromium"});
  now_ += 300s;
  // The miss comes after 300 s, so it reloads the index, and the reload empties the icon cache.
  EXPECT_EQ(r->Title("chromium"), "Chromium");  // reloads, emptying the icon cache
  r->sources().Remember("Firefox", "chromium");
  // The cache is keyed by name and id together, so the changed id for "Firefox" misses the cache
  // and finds the new icon.
  EXPECT_EQ(r->Icon("Firefox"), "/icons/chromium.png");
}

}  // namespace
}  // namespace q9::appnames
