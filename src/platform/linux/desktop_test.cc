// The Linux probes against a real X server, window manager, session bus and accessibility bus,
// started privately for each test.
#include "platform/linux/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/atspi.h"
#include "platform/linux/desktop_session_testing.h"

namespace q9::platform::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSession;

std::string SourceDir() { return Q9_TEST_SOURCE_DIR; }

std::string Fixture(const std::string& name) {
  return SourceDir() + "/src/platform/linux/testdata/" + name;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q9-desktop-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto s = DesktopSession::Start(dir_);
    if (!s) GTEST_SKIP() << "the X server cannot start here: " << s.error().message();
    session_ = std::move(*s);
    session_->UseInThisProcess();
    WriteEntry("fixture-term.desktop",
               "[Desktop Entry]\nType=Application\nName=Terminal Fixture\nExec=xterm\n"
               "StartupWMClass=XTerm\nCategories=System;TerminalEmulator;\n");
    WriteEntry("q9-message.desktop",
               "[Desktop Entry]\nType=Application\nName=Message Fixture\nExec=xmessage\n");
  }
  void TearDown() override {
    session_.reset();
    fs::remove_all(dir_);
  }

  void WriteEntry(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ + "/data/applications");
    std::ofstream(dir_ + "/data/applications/" + name) << text;
  }

  std::shared_ptr<Desktop> NewDesktop(std::function<bool()> terminal_process = nullptr) {
    std::string apps = dir_ + "/data/applications";
    return Desktop::Create(
        {.display = session_->display(),
         .terminal_process = std::move(terminal_process),
         .load_index = [apps] { return AppIndex(LoadDesktopEntries({apps}).entries); }});
  }

  // Waits until the frontmost application has this name.
  Result<FrontmostInfo> WaitFrontmost(Desktop& d, const std::string& name) {
    Result<FrontmostInfo> got = Fail("never asked");
    testing::WaitUntil(
        [&] {
          got = d.Frontmost();
          return got && got->name == name;
        },
        30s);
    return got;
  }

  // A program's log in the session directory, for failure messages.
  std::string Log(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    return name + ": " + std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(DesktopTest, FrontmostFollowsFocusWithNamesFromTheIndex) {
  auto desktop = NewDesktop();
  // Before any window: the window manager has no active window to report.
  auto none = desktop->Frontmost();
  if (none) {
    EXPECT_TRUE(none->name.empty() || none->bundleID.empty()) << none->name;
  }

  ASSERT_TRUE(session_->Spawn({"xterm", "-e", "sleep", "300"}, {}, "xterm.log"));
  ASSERT_TRUE(session_->Spawn({"xmessage", "-name", "q9-message", "hello"}, {}, "xmessage.log"));
  std::string term = session_->WaitForWindow("XTerm", 30s);
  std::string message = session_->WaitForWindow("q9-message", 30s, "--classname");
  ASSERT_FALSE(term.empty());
  ASSERT_FALSE(message.empty());

  ASSERT_TRUE(session_->Activate(term, 30s));
  auto got = WaitFrontmost(*desktop, "Terminal Fixture");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "Terminal Fixture");
  EXPECT_EQ(got->bundleID, "fixture-term");
  EXPECT_GT(got->pid, 0);

  ASSERT_TRUE(session_->Activate(message, 30s));
  // xmessage has an entry only by its executable name; its window class is "Xmessage".
  got = WaitFrontmost(*desktop, "Message Fixture");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->bundleID, "q9-message");
}

TEST_F(DesktopTest, TerminalIsNamedByItsForegroundProgramWhenAsked) {
  bool terminal_process = false;
  auto desktop = NewDesktop([&] { return terminal_process; });
  ASSERT_TRUE(session_->Spawn({"xterm", "-e", "sleep", "300"}, {}, "xterm.log"));
  std::string term = session_->WaitForWindow("XTerm", 30s);
  ASSERT_FALSE(term.empty());
  ASSERT_TRUE(session_->Activate(term, 30s));
  auto got = WaitFrontmost(*desktop, "Terminal Fixture");
  ASSERT_TRUE(got) << got.error().message();

  terminal_process = true;
  got = WaitFrontmost(*desktop, "sleep");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "sleep");
  EXPECT_EQ(got->bundleID, "fixture-term");  // the terminal stays the source
}

TEST_F(DesktopTest, IdleTimeGrowsWithoutInputAndResetsWithIt) {
  auto desktop = NewDesktop();
  ASSERT_TRUE(testing::WaitUntil([&] { return desktop->IdleSeconds().count() >= 1.5; }, 30s));
  ASSERT_TRUE(session_->Run({"xdotool", "mousemove", "100", "100"}));
  ASSERT_TRUE(session_->Run({"xdotool", "mousemove", "200", "150"}));
  EXPECT_LT(desktop->IdleSeconds().count(), 1.5);
}

TEST_F(DesktopTest, ScreenLockFollowsTheScreensaverService) {
  auto desktop = NewDesktop();
  EXPECT_FALSE(desktop->ScreenLocked());
  ASSERT_TRUE(session_->Spawn({"/usr/bin/python3", Fixture("screensaver.py"), "active"}, {},
                              "screensaver.log"));
  EXPECT_TRUE(testing::WaitUntil([&] { return desktop->ScreenLocked(); }, 30s))
      << Log("screensaver.log");
}

TEST_F(DesktopTest, ScreensaverAnsweringInactiveIsNotLocked) {
  auto desktop = NewDesktop();
  ASSERT_TRUE(session_->Spawn({"/usr/bin/python3", Fixture("screensaver.py"), "inactive"}, {},
                              "screensaver.log"));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::ifstream f(dir_ + "/screensaver.log");
        std::string line;
        return std::getline(f, line) && line == "ready";
      },
      30s))
      << Log("screensaver.log");
  EXPECT_FALSE(desktop->ScreenLocked());
}

TEST_F(DesktopTest, GtkEntryAddressIsReadOnceAccessibilityIsOnWithinTheWalkBounds) {
  auto desktop = NewDesktop();
  EXPECT_FALSE(desktop->AccessibilityTrusted());

  ASSERT_TRUE(session_->Spawn(
      {"/usr/bin/python3", Fixture("gtk_entry.py"), "https://example.org/reading?x=1"}, {},
      "gtk.log"));
  std::string win = session_->WaitForWindow("Q9-entry-fixture", 60s);
  ASSERT_FALSE(win.empty()) << Log("gtk.log");
  ASSERT_TRUE(session_->Activate(win, 30s));
  auto front = WaitFrontmost(*desktop, "Q9-entry-fixture");
  ASSERT_TRUE(front) << front.error().message();
  EXPECT_EQ(front->bundleID, "q9-entry-fixture");

  desktop->RequestAccessibility();
  EXPECT_TRUE(testing::WaitUntil([&] { return desktop->AccessibilityTrusted(); }, 30s));
  std::string url;
  testing::WaitUntil(
      [&] {
        url = desktop->FocusedURL(front->pid, "");
        return !url.empty();
      },
      60s);
  EXPECT_EQ(url, "https://example.org/reading?x=1");
  EXPECT_EQ(desktop->FocusedURL(999999, ""), "");

  // The walk's bounds on real trees (here, since libatspi keeps the first accessibility bus it
  // met for the whole process): the window is depth 0, the fixture's entry sits at depth 3 plus
  // its extra boxes and is the (5 + fillers + extra boxes)th element visited.
  struct Case {
    std::string label;
    int extra_depth;
    int fillers;
    std::string want;       // what the walk finds
    std::string page = "";  // "web": the first entry is inside a web document
  } cases[] = {
      {"depth-12", 9, 0, "https://deep.example/"},
      // Too deep: passed over, and the walk goes on to the entry after it.
      {"depth-13", 10, 0, "https://after.example/"},
      {"element-600", 0, 595, "https://deep.example/"},
      // The budget is spent before the entry: nothing, not even the entry after it.
      {"element-601", 0, 596, ""},
      // What a page shows is never taken for its address.
      {"in-page", 0, 0, "https://after.example/", "web"},
  };
  std::vector<pid_t> pids;
  for (const Case& c : cases) {
    auto child = session_->Spawn({"/usr/bin/python3", Fixture("gtk_entry.py"),
                                  "https://deep.example/", c.label, std::to_string(c.extra_depth),
                                  std::to_string(c.fillers), "https://after.example/", c.page},
                                 {}, c.label + ".log");
    ASSERT_TRUE(child) << child.error().message();
    pids.push_back((*child)->pid());
  }
  std::vector<std::string> got(std::size(cases));
  // Every fixture that should answer does so; the silent one had as long to register as they did.
  testing::WaitUntil(
      [&] {
        bool all = true;
        for (std::size_t i = 0; i < got.size(); ++i) {
          if (got[i].empty()) got[i] = desktop->FocusedURL(pids[i], "");
          all = all && (got[i] == cases[i].want);
        }
        return all;
      },
      60s);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].want) << cases[i].label << "\n" << Log(cases[i].label + ".log");
  }
  EXPECT_EQ(desktop->FocusedURL(pids[3], ""), "");
}

TEST(AddressFromFieldTest, PrefixesAsShownSchemeLessAsHttps) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"https://example.org/a", "https://example.org/a"},
      {"HTTP://Example.org", "HTTP://Example.org"},
      {"about:blank", "about:blank"},
      {"chrome://settings", "chrome://settings"},
      {"example.org", "https://example.org"},
      {"example.org/path?q=a b", ""},
      {"127.0.0.1:8080/page.html", "https://127.0.0.1:8080/page.html"},
      {"localhost:3737/", "https://localhost:3737/"},
      {"localhost", "https://localhost"},
      {"sub.example.co.uk#frag", "https://sub.example.co.uk#frag"},
      {"search words", ""},
      {"plainword", ""},
      {"example.org:99999999/", ""},
      {"example.org:/", ""},
      {".example.org", ""},
      {"exa..mple.org", ""},
      {"ftp://example.org", ""},
      {"", ""},
      // International names, IPv6 literals and single-label intranet hosts with a port or path.
      {"b\xc3\xbc\x63her.de/x", "https://b\xc3\xbc\x63her.de/x"},
      {"[::1]:8080/x", "https://[::1]:8080/x"},
      {"[::1]/", "https://[::1]/"},
      {"[fe80::1", ""},
      {"[::1]x/", ""},
      {"intranet/wiki", "https://intranet/wiki"},
      {"intranet:8080", "https://intranet:8080"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressFromField(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace q9::platform::linux
