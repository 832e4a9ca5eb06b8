#include "monitor/samplers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/fake/scripted_probes.h"

namespace q9::monitor {
namespace {

using namespace std::chrono_literals;
using platform::fake::ScriptedProbes;

TEST(BrowserFamilyTest, Identifiers) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"COM.GOOGLE.CHROME.canary ", "chromium"},
      {"com.apple.Safari", "safari"},
      {"com.apple.Terminal", ""},
      {"org.mozilla.firefox", "firefox"},  // also the Flatpak id
      {"firefox-esr.desktop", "firefox"},
      {"firefox", "firefox"},
      {"Firefox", "firefox"},
      {"firefox_firefox.desktop", "firefox"},  // a snap's desktop id
      {"librewolf.desktop", "firefox"},
      {"zen.desktop", "firefox"},
      {"zenity", ""},
      {"Tor Browser", "firefox"},
      {"torbrowser.desktop", "firefox"},
      {"google-chrome", "chromium"},
      {"google-chrome-beta.desktop", "chromium"},
      {"chromium-browser", "chromium"},
      {"chromium.desktop", "chromium"},
      {"org.chromium.Chromium", "chromium"},
      {"brave-browser", "chromium"},
      {"microsoft-edge-dev", "chromium"},
      {"com.microsoft.Edge", "chromium"},
      {"vivaldi-stable", "chromium"},
      {"opera", "chromium"},
      {"operator", ""},
      {"org.gnome.Terminal", ""},
      {"xterm", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BrowserFamily(c.id), c.want) << Quote(c.id);
}

TEST(PlayerBelongsToTest, Cases) {
  using platform::FrontmostInfo;
  using platform::MediaPlayer;
  struct Case {
    const char* name;
    MediaPlayer player;
    FrontmostInfo app;
    bool want;
  } cases[] = {
      {"bus name", {"org.mpris.MediaPlayer2.vlc", "", {900}}, {"VLC", 10, "vlc"}, true},
      {"bus name of a reverse-domain app",
       {"org.mpris.MediaPlayer2.vlc", "", {}},
       {"VLC", 10, "org.videolan.VLC"},
       true},
      {"desktop entry",
       {"org.mpris.MediaPlayer2.totem", "org.gnome.Totem", {}},
       {"Videos", 10, "org.gnome.Totem.desktop"},
       true},
      {"desktop entry in other letters",
       {"org.mpris.MediaPlayer2.x", "Fixture-Term", {}},
       {"Terminal", 10, "fixture-term"},
       true},
      {"own process", {"org.mpris.MediaPlayer2.x", "", {10, 5}}, {"Player", 10, "player"}, true},
      {"started from a terminal",
       {"org.mpris.MediaPlayer2.ncspot", "", {300, 200, 10, 5}},
       {"Terminal", 10, "fixture-term", true},
       true},
      {"started by another application",
       {"org.mpris.MediaPlayer2.vlc", "vlc", {300, 10, 5}},
       {"Files", 10, "org.gnome.Nautilus"},
       false},
      {"browser family, instance suffix",
       {"org.mpris.MediaPlayer2.chromium.instance4242", "google-chrome", {}},
       {"Brave", 10, "brave-browser"},
       true},
      {"browser family from the bus name",
       {"org.mpris.MediaPlayer2.firefox.instance_1_77", "", {}},
       {"Firefox", 10, "firefox-esr"},
       true},
      {"another family",
       {"org.mpris.MediaPlayer2.firefox.instance_1_77", "firefox", {}},
       {"Chromium", 10, "chromium"},
       false},
      {"a browser's player, a player app in front",
       {"org.mpris.MediaPlayer2.chromium.instance1", "chromium", {}},
       {"VLC", 10, "vlc"},
       false},
      {"another application",
       {"org.mpris.MediaPlayer2.vlc", "vlc", {900}},
       {"Terminal", 10, "fixture-term"},
       false},
      {"no identifiers at all", {"org.mpris.MediaPlayer2.", "", {}}, {"", 0, ""}, false},
      {"not a player's bus name", {"org.example.vlc", "", {}}, {"VLC", 10, "vlc"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(PlayerBelongsTo(c.player, c.app), c.want) << c.name;
}

class ProbeSamplerTest : public ::testing::Test {
 protected:
  ScriptedProbes script_;
  Context ctx_;
};

TEST_F(ProbeSamplerTest, AddressOnlyFromKnownBrowsersWithPermissionAndTheSettingOn) {
  struct Case {
    const char* name;
    const char* source;
    bool setting;
    bool trusted;
    bool with_accessibility;
    const char* want_url;
    const char* want_family;  // asked of the address probe, "" when not asked
  } cases[] = {
      {"browser, all allowed", "firefox-esr.desktop", true, true, true, "https://a.example/",
       "firefox"},
      {"setting off", "firefox-esr.desktop", false, true, true, "", ""},
      {"not trusted", "google-chrome", true, false, true, "", ""},
      {"no accessibility probes", "google-chrome", true, true, false, "", ""},
      {"a terminal is never probed", "org.gnome.Terminal", true, true, true, "", ""},
  };
  for (const Case& c : cases) {
    ScriptedProbes script;
    script.SetFrontmost("App", 42, c.source);
    script.SetTrusted(c.trusted);
    script.SetURL("https://a.example/");
    script.SetIdle(1.5s);
    ProbeSampler sampler(script.Bind(c.with_accessibility), "X11");
    sampler.SetWebsiteSamplingEnabled(c.setting);
    auto got = sampler.Sample(ctx_);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->App, "App") << c.name;
    EXPECT_EQ(got->Source, c.source) << c.name;
    EXPECT_EQ(got->IdleTime, 1500ms) << c.name;
    EXPECT_EQ(got->WebsiteURL, c.want_url) << c.name;
    EXPECT_EQ(script.calls().url, *c.want_family ? 1 : 0) << c.name;
    if (*c.want_family) {
      EXPECT_EQ(script.last_url_request(), std::make_pair(42, std::string(c.want_family)));
    }
    // The cheaper question never probes the address.
    auto app = sampler.FocusedApp(ctx_);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->WebsiteURL, "") << c.name;
    EXPECT_EQ(script.calls().url, *c.want_family ? 1 : 0) << c.name;
  }
}

TEST_F(ProbeSamplerTest, MediaOfTheFrontmostApplicationOnly) {
  ProbeSampler sampler(script_.Bind(), "X11");
  script_.SetFrontmost("Videos", 12, "org.gnome.Totem");
  EXPECT_FALSE(sampler.AnyMediaPlaying());
  EXPECT_FALSE(sampler.Sample(ctx_)->MediaPlaying);

  script_.SetPlaying({{"org.mpris.MediaPlayer2.vlc", "vlc", {44}}});
  EXPECT_TRUE(sampler.AnyMediaPlaying());
  EXPECT_FALSE(sampler.Sample(ctx_)->MediaPlaying) << "another application plays";

  script_.SetPlaying({{"org.mpris.MediaPlayer2.vlc", "vlc", {44}},
                      {"org.mpris.MediaPlayer2.totem", "org.gnome.Totem", {12}}});
  EXPECT_TRUE(sampler.Sample(ctx_)->MediaPlaying);
  EXPECT_TRUE(sampler.FocusedApp(ctx_)->MediaPlaying);

  // Without the probe nothing ever plays.
  platform::Probes bare = script_.Bind();
  bare.playingMedia = nullptr;
  ProbeSampler without(bare, "X11");
  EXPECT_FALSE(without.AnyMediaPlaying());
  EXPECT_FALSE(without.Sample(ctx_)->MediaPlaying);
  LockingSampler locking(std::make_unique<ProbeSampler>(script_.Bind(), "X11"));
  EXPECT_TRUE(locking.AnyMediaPlaying());
}

TEST_F(ProbeSamplerTest, LockedScreenAndLoginWindowGiveAnEmptySample) {
  script_.SetFrontmost("loginwindow", 1, "com.apple.loginwindow");
  script_.SetIdle(3s);
  ProbeSampler sampler(script_.Bind(), "X11");
  EXPECT_EQ(*sampler.Sample(ctx_), Sample{});
  script_.SetFrontmost("Editor", 2, "org.gnome.TextEditor");
  script_.SetLocked(true);
  EXPECT_EQ(*sampler.Sample(ctx_), Sample{});
  EXPECT_EQ(*sampler.FocusedApp(ctx_), Sample{});
  script_.SetLocked(false);
  EXPECT_EQ(sampler.Sample(ctx_)->App, "Editor");
  EXPECT_EQ(sampler.TypeName(), "X11");
}

TEST_F(ProbeSamplerTest, FailuresAndMissingProbes) {
  script_.SetFrontmostFailure("no active window");
  ProbeSampler sampler(script_.Bind(), "X11");
  auto failed = sampler.Sample(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no active window");

  ProbeSampler bare(platform::Probes{}, "X11");
  auto none = bare.Sample(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(bare.IdleFor(ctx_).second, false);
  EXPECT_FALSE(bare.AccessibilityTrusted());
  bare.RequestAccessibilityTrust();  // nothing to ask: no crash

  for (double bad : {-4.0, 0.0, std::nan("")}) {
    ScriptedProbes script;
    script.SetFrontmost("A", 1, "a");
    script.SetIdle(std::chrono::duration<double>(bad));
    ProbeSampler s(script.Bind(), "X11");
    EXPECT_EQ(s.IdleFor(ctx_), std::make_pair(Duration{}, true)) << bad;
    EXPECT_EQ(s.Sample(ctx_)->IdleTime, Duration{}) << bad;
  }

  script_.SetTrusted(false);
  EXPECT_FALSE(sampler.AccessibilityTrusted());
  sampler.RequestAccessibilityTrust();
  EXPECT_TRUE(sampler.AccessibilityTrusted());

  // The locking wrapper passes both through to the sampler it wraps.
  script_.SetTrusted(false);
  LockingSampler locking(std::make_unique<ProbeSampler>(script_.Bind(), "X11"));
  EXPECT_FALSE(locking.AccessibilityTrusted());
  locking.RequestAccessibilityTrust();
  EXPECT_TRUE(locking.AccessibilityTrusted());
}

TEST_F(ProbeSamplerTest, TheIdleCheckAnswersTheSampleThatFollowsIt) {
  script_.SetFrontmost("Editor", 3, "org.gnome.TextEditor");
  script_.SetIdle(std::chrono::duration<double>(7.0));
  ProbeSampler sampler(script_.Bind(), "X11");
  // A tick: the idle check, then the sample; the display is asked once.
  EXPECT_EQ(sampler.IdleFor(ctx_), std::make_pair(Duration(7s), true));
  EXPECT_EQ(sampler.Sample(ctx_)->IdleTime, 7s);
  EXPECT_EQ(script_.calls().idle, 1);
  // The handed answer serves once: a sample without an idle check before it asks again.
  script_.SetIdle(std::chrono::duration<double>(0.0));
  EXPECT_EQ(sampler.Sample(ctx_)->IdleTime, Duration{});
  EXPECT_EQ(script_.calls().idle, 2);
}

TEST(LockingSamplerTest, OneSecondCacheOfSuccessfulAnswers) {
  ScriptedProbes script;
  script.SetFrontmost("Firefox", 7, "firefox");
  script.SetURL("https://example.com/");
  auto inner = std::make_unique<ProbeSampler>(script.Bind(), "X11");
  inner->SetWebsiteSamplingEnabled(true);
  FakeClock clock = FakeClock::AtUnix(1'700'000'000);
  LockingSampler sampler(std::move(inner), clock);
  Context ctx;

  ASSERT_TRUE(sampler.Sample(ctx));
  clock.Advance(500ms);
  ASSERT_TRUE(sampler.Sample(ctx));
  EXPECT_EQ(script.calls().frontmost, 1);
  // A full sample also answers the cheaper question, address included.
  auto app = sampler.FocusedApp(ctx);
  EXPECT_EQ(app->WebsiteURL, "https://example.com/");
  EXPECT_EQ(script.calls().frontmost, 1);
  clock.Advance(700ms);  // 1.2 s after the first
  ASSERT_TRUE(sampler.Sample(ctx));
  EXPECT_EQ(script.calls().frontmost, 2);

  // Failures are not cached: the next call asks again at once.
  clock.Advance(2s);
  script.SetFrontmostFailure("no active window");
  EXPECT_FALSE(sampler.Sample(ctx));
  EXPECT_FALSE(sampler.Sample(ctx));
  EXPECT_EQ(script.calls().frontmost, 4);
  script.SetFrontmostFailure(std::nullopt);

  // The frontmost-application answer is cached on its own and cleaned.
  script.SetFrontmost("  Text\xff Editor ", 8, "org.gnome.TextEditor");
  EXPECT_EQ(sampler.FocusedApp(ctx)->App, "Text Editor");
  clock.Advance(300ms);
  EXPECT_EQ(sampler.FocusedApp(ctx)->App, "Text Editor");
  EXPECT_EQ(script.calls().frontmost, 5);
  EXPECT_EQ(script.calls().url, 2);
  // A sample is still taken fresh: the cheaper answer cannot stand in for it.
  EXPECT_EQ(sampler.Sample(ctx)->App, "  Text\xff Editor ");
  EXPECT_EQ(sampler.TypeName(), "X11");
}

// A sampler with no optional capabilities.
class PlainSampler final : public Sampler {
 public:
  Result<monitor::Sample> Sample(const Context&) override {
    ++calls;
    return monitor::Sample{"Plain", 5s, "https://x.example/", ""};
  }
  Status Close() override {
    closed = true;
    return Ok();
  }
  int calls = 0;
  bool closed = false;
};

TEST(LockingSamplerTest, WrapsAnySampler) {
  auto plain = std::make_unique<PlainSampler>();
  PlainSampler* raw = plain.get();
  FakeClock clock = FakeClock::AtUnix(1'700'000'000);
  LockingSampler sampler(std::move(plain), clock);
  Context ctx;
  EXPECT_EQ(sampler.IdleFor(ctx), std::make_pair(Duration{}, false));
  sampler.SetWebsiteSamplingEnabled(true);           // nothing to pass on to
  EXPECT_EQ(sampler.FocusedApp(ctx)->App, "Plain");  // asks Sample when there is no FocusedApp
  EXPECT_EQ(raw->calls, 1);
  ASSERT_TRUE(sampler.Close());
  EXPECT_TRUE(raw->closed);
}

}  // namespace
}  // namespace q9::monitor
