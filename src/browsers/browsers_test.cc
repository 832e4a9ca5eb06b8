/*
 * Tests scanning over temporary directories, menu filtering, launching through a script that
 * records its arguments, and scan-and-mark against a real store with the log captured. Each
 * BrowsersTest case gets a fresh directory under /tmp from SetUp. TearDown removes that directory
 * and detaches the log sink.
 */
#include "browsers/browsers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace q9::browsers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BrowsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/q9-browsers-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // The sink points at a test's local string. Detaching it here keeps later logging from writing
    // into a string that no longer exists.
    log::SetSinkForTesting(nullptr);
    fs::remove_all(dir_);
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, before any scan
    // reads the file.
    std::ofstream(p) << text;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(fs::path(dir_) / rel);
    // A missing file reads as "", which the polling loop in the Open test relies on.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(BrowsersTest, ScanFindsBrowsersByCategoryOrHttpsHandlerUserEntriesFirst) {
  Write("home/applications/firefox-esr.desktop",
        "[Desktop Entry]\nType=Application\nName=My Firefox\nExec=/opt/ff/firefox-esr %u\n"
        "Categories=Network;WebBrowser;\n");
  Write(
      "sys/applications/firefox-esr.desktop",
      "[Desktop Entry]\nType=Application\nName=Firefox ESR\nExec=/usr/lib/firefox-esr/firefox-esr "
      "%u\nCategories=Network;WebBrowser;\nStartupWMClass=Firefox-esr\n");
  Write("sys/applications/chromium.desktop",
        "[Desktop Entry]\nType=Application\nName=Chromium\nExec=/usr/bin/chromium %U\n"
        "MimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;\n");
  Write("sys/applications/lynx.desktop",
        "[Desktop Entry]\nType=Application\nName=Lynx\nExec=lynx %u\nTerminal=true\n"
        "Categories=Network;WebBrowser;ConsoleOnly;\n");
  Write("sys/applications/editor.desktop",
        "[Desktop Entry]\nType=Application\nName=Editor\nExec=ed\nMimeType=text/plain;\n");
  // The home directory comes first, so its firefox-esr.desktop shadows the system one of the same
  // id. Editor has neither the category nor the https handler and is left out. Lynx stays, because
  // dropping terminal browsers is the job of Choices, not of the scan.
  auto found = ScanDirs({dir_ + "/home/applications", dir_ + "/sys/applications"});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].Name, "My Firefox");
  EXPECT_EQ((*found)[0].DesktopFile, dir_ + "/home/applications/firefox-esr.desktop");
  EXPECT_EQ((*found)[1].Name, "Chromium");
  EXPECT_EQ((*found)[1].ExecBinary, "chromium");
  EXPECT_EQ((*found)[2].Name, "Lynx");
  EXPECT_TRUE((*found)[2].Terminal);
  // With no StartupWMClass, the candidates are ExecBinary, the desktop id and the Name, with the
  // duplicate kept.
  EXPECT_EQ((*found)[1].CandidateNames(),
            (std::vector<std::string>{"chromium", "chromium", "Chromium"}));

  // A directory that does not exist is not an error: the scan succeeds with no entries.
  auto none = ScanDirs({dir_ + "/missing"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ChoicesTest, FiltersDeduplicatesAndSortsByName) {
  // Builds entries with only the fields Choices looks at.
  auto e = [](std::string file, std::string name, bool terminal = false) {
    return Entry{.DesktopFile = file, .Name = name, .Terminal = terminal};
  };
  std::vector<Entry> got = Choices({
      e("/u/zeta.desktop", "Zeta"),
      e("/u/chromium.desktop", "Chromium"),
      e("/u/lynx.desktop", "Lynx", true),
      e("/u/noname.desktop", ""),
      e("", "No File"),
      e("/s/zeta.desktop", "Zeta Newer"),          // same id: replaces the first in its place
      e("/s/other-chromium.desktop", "chromium"),  // same name: the first is kept
      e("/s/arc.desktop", "arc"),
  });
  std::vector<std::string> names;
  for (const Entry& c : got) names.push_back(c.Name);
  // Lynx is dropped as a terminal browser. The unnamed entry and the one without a file are
  // dropped. "chromium" loses to "Chromium". "Zeta Newer" replaces "Zeta". What remains is sorted
  // case-insensitively.
  EXPECT_EQ(names, (std::vector<std::string>{"arc", "Chromium", "Zeta Newer"}));
  // The replacement sits in the first zeta's slot but carries the later entry's path.
  EXPECT_EQ(got[2].DesktopFile, "/s/zeta.desktop");
}

TEST_F(BrowsersTest, OpenPassesTheAddressAsOneArgumentWithoutAShell) {
  // The "browser" records each argument it got on a line of its own.
  Write("bin/fake-browser",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
        "mv \"$0.args.tmp\" \"$0.args\"\n");
  ::chmod((dir_ + "/bin/fake-browser").c_str(), 0755);
  // The address holds a space, a semicolon, a $(...) and backticks. If a shell parsed it, the
  // argument would split or the touch would create the pwned file.
  const std::string url = "http://localhost:3737/auth?code=a b;$(touch " + dir_ + "/pwned)&x=`id`";
  Entry entry{.DesktopFile = dir_ + "/fake.desktop",
              .Name = "Fake",
              .Exec = "\"" + dir_ + "/bin/fake-browser\" --new-window %u"};
  ASSERT_TRUE(Open(url, entry));
  std::string args;
  // Polls up to 300 times at 100 ms, so for up to 30 seconds, because Open does not wait for the
  // browser.
  for (int i = 0; i < 300 && args.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    args = Read("bin/fake-browser.args");
  }
  EXPECT_EQ(args, "--new-window\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));

  // An entry without a desktop file fails before its Exec is looked at.
  auto no_file = Open(url, Entry{.Name = "Ghost"});
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message(), "browsers: no app bundle for Ghost");
  // An unbalanced quote in Exec makes Open fail.
  EXPECT_FALSE(Open(url, Entry{.DesktopFile = "/x.desktop", .Name = "Broken", .Exec = "\"open"}));
  // The test expects Open to fail when the Exec names a program that does not exist.
  EXPECT_FALSE(Open(
      url,
      Entry{.DesktopFile = "/x.desktop", .Name = "Gone", .Exec = dir_ + "/bin/does-not-exist %u"}));
}

TEST_F(BrowsersTest, ScanAndMarkSetsCandidatesPromotesAndLogs) {
  Context ctx;
  auto store = store::Store::Open(ctx, dir_ + "/q9.db", {});
  ASSERT_TRUE(store) << store.error().message();
  auto conn = (*store)->conn(ctx);
  // The rows are inserted directly so that promotion has a Chromium row to mark and an Editor row
  // that must stay unmarked.
  ASSERT_TRUE((*conn)->ExecScript(
      "INSERT INTO apps (name, created_at) VALUES ('Chromium', 1), ('Editor', 1)"));
  std::string sink;
  log::SetSinkForTesting(&sink);

  // Nothing installed: silence, and no name is a candidate.
  scanBrowsersIn(ctx, **store, "auto-detected browsers", {dir_ + "/empty"});
  EXPECT_EQ(sink, "");
  EXPECT_FALSE((*store)->IsBrowserCandidate("chromium"));

  Write("apps/chromium.desktop",
        "[Desktop Entry]\nType=Application\nName=Chromium\nExec=/usr/bin/chromium %U\n"
        "Categories=WebBrowser;\n");
  scanBrowsersIn(ctx, **store, "auto-detected browsers", {dir_ + "/apps"});
  EXPECT_NE(sink.find("msg=\"auto-detected browsers\""), std::string::npos) << sink;
  EXPECT_NE(sink.find("count=1"), std::string::npos) << sink;
  EXPECT_NE(sink.find("promoted=1"), std::string::npos) << sink;
  EXPECT_NE(sink.find("names=Chromium"), std::string::npos) << sink;
  // The candidate lookup is expected to match regardless of case.
  EXPECT_TRUE((*store)->IsBrowserCandidate("CHROMIUM"));
  EXPECT_FALSE((*store)->IsBrowserCandidate("Editor"));
  auto stmt = (*conn)->Query("SELECT is_browser FROM apps WHERE name = 'Chromium'");
  ASSERT_TRUE(stmt && *stmt->Step());
  // Promotion sets is_browser to 1 on the row whose name matches a candidate.
  EXPECT_EQ(stmt->Int64(0), 1);
}

}  // namespace
}  // namespace q9::browsers
