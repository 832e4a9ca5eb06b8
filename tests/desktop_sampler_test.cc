// The sampler rules over the real Linux probes against real programs: a GTK window whose entry
// holds an address, Firefox ESR and Chromium showing pages of a local HTTP server. Each test starts
// its own X server, window manager, session bus and accessibility bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "monitor/samplers.h"
#include "platform/linux/desktop.h"
#include "platform/linux/desktop_session_testing.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;
namespace lnx = q9::platform::linux;
using namespace std::chrono_literals;

std::string Fixture(const std::string& name) {
  return std::string(Q9_TEST_SOURCE_DIR) + "/src/platform/linux/testdata/" + name;
}

class DesktopSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q9-sampler-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto s = DesktopSession::Start(dir_);
    if (!s) GTEST_SKIP() << "the X server cannot start here: " << s.error().message();
    session_ = std::move(*s);
    session_->UseInThisProcess();
  }
  void TearDown() override {
    sampler_.reset();
    session_.reset();
    fs::remove_all(dir_);
  }

  // A sampler over the desktop's probes with website sampling on; `index` names the applications.
  monitor::ProbeSampler& NewSampler(std::function<lnx::AppIndex()> index = nullptr) {
    auto desktop = lnx::Desktop::Create({.load_index = std::move(index)});
    sampler_ = std::make_unique<monitor::ProbeSampler>(desktop->MakeProbes(), "X11");
    sampler_->SetWebsiteSamplingEnabled(true);
    return *sampler_;
  }

  // Samples until the address satisfies `ok` or the time passes; the last sample.
  monitor::Sample SampleUntil(const std::function<bool(const monitor::Sample&)>& ok,
                              std::chrono::milliseconds timeout) {
    monitor::Sample last;
    WaitUntil(
        [&] {
          auto got = sampler_->Sample(Context());
          if (!got) return false;
          last = *got;
          return ok(last);
        },
        timeout);
    return last;
  }

  // Starts the local page server and answers its port.
  int StartPageServer() {
    auto server = session_->Spawn({"/usr/bin/python3", Fixture("http_server.py")}, {}, "http.log");
    EXPECT_TRUE(server);
    int port = 0;
    WaitUntil(
        [&] {
          std::ifstream f(dir_ + "/http.log");
          std::string word;
          return f >> word >> port && word == "port" && port > 0;
        },
        30s);
    return port;
  }

  std::string Log(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (text.size() > 4000) text = text.substr(text.size() - 4000);
    return name + ": " + text;
  }

  std::string dir_;
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<monitor::ProbeSampler> sampler_;
};

TEST_F(DesktopSamplerTest, GtkEntryGivesItsAddressOnlyWithAccessibilityOn) {
  // The fixture poses as a Chromium variant by its desktop entry, so the rules probe it.
  auto& sampler = NewSampler([] {
    return lnx::AppIndex({{.id = "chromium-fixture",
                           .name = "Fixture Browser",
                           .startup_wm_class = "Q9-entry-fixture"}});
  });
  ASSERT_TRUE(session_->Spawn(
      {"/usr/bin/python3", Fixture("gtk_entry.py"), "https://example.org/reading?x=1"}, {},
      "gtk.log"));
  std::string win = session_->WaitForWindow("Q9-entry-fixture", 60s);
  ASSERT_FALSE(win.empty()) << Log("gtk.log");
  ASSERT_TRUE(session_->Activate(win, 30s));

  // Accessibility off: the application is named, but its address is not read.
  monitor::Sample off = SampleUntil([](const auto& s) { return s.App == "Fixture Browser"; }, 30s);
  EXPECT_EQ(off.App, "Fixture Browser");
  EXPECT_EQ(off.Source, "chromium-fixture");
  EXPECT_FALSE(sampler.AccessibilityTrusted());
  EXPECT_EQ(off.WebsiteURL, "");

  sampler.RequestAccessibilityTrust();
  ASSERT_TRUE(WaitUntil([&] { return sampler.AccessibilityTrusted(); }, 30s));
  monitor::Sample on = SampleUntil([](const auto& s) { return !s.WebsiteURL.empty(); }, 60s);
  EXPECT_EQ(on.WebsiteURL, "https://example.org/reading?x=1");

  // Website sampling switched off by the setting: no address, even with accessibility on.
  sampler.SetWebsiteSamplingEnabled(false);
  auto plain = sampler.Sample(Context());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->WebsiteURL, "");
}

// The real browsers take a while to start, and are the same programs under either build, so they
// run once, in the build without sanitizers.
bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

struct BrowserCase {
  std::string name;
  std::string family_source;  // the desktop id the sample names
};

TEST_F(DesktopSamplerTest, RealBrowsersShowTheirAddresses) {
  if (SanitizerBuild()) GTEST_SKIP() << "real browsers run in the build without sanitizers only";
  const int port = StartPageServer();
  ASSERT_GT(port, 0) << Log("http.log");
  auto& sampler = NewSampler();
  sampler.RequestAccessibilityTrust();
  ASSERT_TRUE(WaitUntil([&] { return sampler.AccessibilityTrusted(); }, 30s));

  const std::string host = "127.0.0.1:" + std::to_string(port);
  struct Browser {
    std::string label;
    std::vector<std::string> argv;
    std::string window_class;
    std::string path;
  };
  fs::create_directories(dir_ + "/firefox-profile");
  // A fresh profile that stays off the network and never asks anything at start.
  std::ofstream(dir_ + "/firefox-profile/user.js")
      << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
         "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
         "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
         "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
         "user_pref(\"app.update.enabled\", false);\n"
         "user_pref(\"network.captive-portal-service.enabled\", false);\n"
         "user_pref(\"network.connectivity-service.enabled\", false);\n"
         "user_pref(\"browser.safebrowsing.update.enabled\", false);\n"
         "user_pref(\"extensions.update.enabled\", false);\n"
         "user_pref(\"browser.aboutwelcome.enabled\", false);\n";
  std::vector<Browser> browsers = {
      {"firefox",
       {"firefox-esr", "--no-remote", "--new-instance", "--profile", dir_ + "/firefox-profile",
        "http://" + host + "/firefox-page"},
       "firefox-esr",
       "/firefox-page"},
      {"chromium",
       {"chromium", "--no-sandbox", "--user-data-dir=" + dir_ + "/chromium-profile",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--disable-gpu", "--force-renderer-accessibility",
        "http://" + host + "/chromium-page"},
       "chromium",
       "/chromium-page"},
  };
  for (const Browser& b : browsers) {
    SCOPED_TRACE(b.label);
    ASSERT_TRUE(
        session_->Spawn(b.argv, {{"HOME", dir_}, {"GNOME_ACCESSIBILITY", "1"}}, b.label + ".log"));
    std::string win = session_->WaitForWindow(b.window_class, 120s);
    ASSERT_FALSE(win.empty()) << Log(b.label + ".log");
    ASSERT_TRUE(session_->Activate(win, 30s));
    // The browsers hide the scheme of the page they show, so the address reads as https with the
    // page's host and path.
    monitor::Sample s = SampleUntil(
        [&](const auto& got) { return got.WebsiteURL.find(host + b.path) != std::string::npos; },
        120s);
    const std::size_t scheme_end = s.WebsiteURL.find("://");
    ASSERT_NE(scheme_end, std::string::npos)
        << "app " << Quote(s.App) << " source " << Quote(s.Source) << " address "
        << Quote(s.WebsiteURL) << "\n"
        << Log(b.label + ".log");
    EXPECT_EQ(s.WebsiteURL.substr(scheme_end + 3), host + b.path);
    EXPECT_TRUE(s.WebsiteURL.starts_with("http://") || s.WebsiteURL.starts_with("https://"))
        << s.WebsiteURL;
  }
}

}  // namespace
}  // namespace q9::testing
