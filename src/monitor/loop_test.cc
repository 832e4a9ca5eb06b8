#include "monitor/loop.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "monitor/samplers.h"
#include "platform/fake/scripted_probes.h"

namespace q9::monitor {
namespace {

using namespace std::chrono_literals;
using platform::fake::ScriptedProbes;

TEST(CleanAppNameTest, Cases) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"Editor \xff ", "Editor"},
      {"  \t Files\n", "Files"},
      {"\xc2\xa0Nbsp\xe3\x80\x80", "Nbsp"},  // Unicode blanks trimmed too
      {"Bad\xc0\xafOverlong", "BadOverlong"},
      {"Surrogate\xed\xa0\x80", "Surrogate"},
      {"Cut\xe2\x82", "Cut"},
      {std::string(250, 'a'), std::string(200, 'a')},
      // The 201st byte is inside a three-byte character: cut before that character.
      {std::string(199, 'b') + euro + "tail", std::string(199, 'b')},
      {std::string(197, 'c') + euro + "tail", std::string(197, 'c') + euro},
      // Cutting may leave a blank at the end, which goes too.
      {std::string(198, 'd') + " " + euro, std::string(198, 'd')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanAppName(c.name), c.want) << Quote(c.name);
}

TEST(ParseHTTPURLTest, Cases) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    const char* path;
  } cases[] = {
      {"HTTPS://Docs.Example.COM:8443", true, "docs.example.com:8443", "/"},
      {"http://example.com/a/b?q=1#frag", true, "example.com", "/a/b"},
      {"https://user:secret@example.com/x", true, "example.com", "/x"},
      {"https://[::1]:3000/app", true, "[::1]:3000", "/app"},
      {"https://example.com/a%20b", true, "example.com", "/a b"},
      {"https://example.com/with space", true, "example.com", "/with space"},
      // An international host comes back in its own script, as the user reads it.
      {"https://ex\xc3\xa4mple.com/caf\xc3\xa9", true, "ex\xc3\xa4mple.com", "/caf\xc3\xa9"},
      {"https://B\xc3\xbc\x63her.DE:8080/x", true, "b\xc3\xbc\x63her.de:8080", "/x"},
      {"https://xn--exmple-cua.com/", true, "xn--exmple-cua.com", "/"},
      {"https://intranet/wiki", true, "intranet", "/wiki"},
      {"file:///etc/passwd", false, "", ""},
      {"about:blank", false, "", ""},
      {"chrome://settings", false, "", ""},
      {"http:///nohost", false, "", ""},
      {"example.com/path", false, "", ""},
      {"not a url at all", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = parseHTTPURL(c.address);
    ASSERT_EQ(got.has_value(), c.ok) << Quote(c.address);
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << Quote(c.address);
    EXPECT_EQ(got->path, c.path) << Quote(c.address);
  }
}

// A writer that keeps what it was given and fails on demand.
class FakeWriter final : public Writer,
                         public AppSourceRecorder,
                         public WebSignalBumper,
                         public BrowserMarker,
                         public MediaActivitySetting,
                         public SamplingObserver {
 public:
  void SamplingState(const std::string& error) override {
    std::lock_guard lock(mu);
    states.push_back(error);
  }
  bool MediaCountsAsActive(const Context&) override {
    std::lock_guard lock(mu);
    ++media_reads;
    return media;
  }
  bool NativeBrowserSamplingEnabled(const Context&) override {
    std::lock_guard lock(mu);
    return native;
  }
  Status Record(const Context&, const store::Sample& sample) override {
    std::lock_guard lock(mu);
    if (busy) return Fail(Error::FromSqlite(SQLITE_BUSY, "database is locked (5)"));
    if (!record_error.empty()) return Fail(Error(record_error));
    samples.push_back(sample);
    return Ok();
  }
  Status RecordWebsiteSample(const Context&, const store::WebsiteSample& sample) override {
    std::lock_guard lock(mu);
    websites.push_back(sample);
    return Ok();
  }
  void RememberAppSource(const std::string& app, const std::string& source) override {
    std::lock_guard lock(mu);
    sources.emplace_back(app, source);
  }
  void BumpExtensionSeen() override {
    std::lock_guard lock(mu);
    ++bumps;
  }
  Result<bool> MarkBrowser(const Context&, const std::string& app) override {
    std::lock_guard lock(mu);
    marks.push_back(app);
    if (mark_failures > 0) {
      --mark_failures;
      return Fail(Error("database is locked"));
    }
    return true;
  }

  std::mutex mu;
  bool busy = false;  // another writer holds the database
  bool native = true;
  bool media = true;
  int media_reads = 0;
  std::string record_error;
  int mark_failures = 0;
  std::vector<store::Sample> samples;
  std::vector<store::WebsiteSample> websites;
  std::vector<std::pair<std::string, std::string>> sources;
  std::vector<std::string> marks;
  std::vector<std::string> states;
  int bumps = 0;

  template <typename F>
  auto With(F f) {
    std::lock_guard lock(mu);
    return f();
  }
};

// Runs the loop on its own thread until stopped; captures the log meanwhile.
class LoopRun {
 public:
  LoopRun(Sampler& sampler, Writer& writer, Duration idle_threshold = 60s) {
    log::SetSinkForTesting(&sink_);
    thread_ = std::jthread([&, idle_threshold] {
      result_ = Run(cancel_.context(), sampler, writer, 10ms, idle_threshold);
    });
  }
  ~LoopRun() { Stop(); }
  Status Stop() {
    if (thread_.joinable()) {
      cancel_.Cancel();
      thread_.join();
      log::SetSinkForTesting(nullptr);
    }
    return result_;
  }
  // The log so far; only read after Stop (the sink is not guarded).
  const std::string& log() const { return sink_; }

 private:
  CancelSource cancel_;
  std::string sink_;
  Status result_;
  std::jthread thread_;
};

template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SamplingLoopTest, RecordsCleanedNamesAndTheirSites) {
  ScriptedProbes script;
  script.SetFrontmost("Firefox \xff", 9, "firefox-esr.desktop");
  script.SetURL("HTTPS://Docs.Example.COM:8443");
  LockingSampler sampler(std::make_unique<ProbeSampler>(script.Bind(), "X11"));
  FakeWriter writer;
  LoopRun run(sampler, writer);
  ASSERT_TRUE(Eventually([&] { return writer.With([&] { return writer.websites.size() >= 3; }); }));
  auto st = run.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));

  ASSERT_FALSE(writer.samples.empty());
  EXPECT_EQ(writer.samples[0].App, "Firefox");
  EXPECT_EQ(writer.sources[0],
            std::make_pair(std::string("Firefox"), std::string("firefox-esr.desktop")));
  const store::WebsiteSample& site = writer.websites[0];
  EXPECT_EQ(site.Host, "docs.example.com:8443");
  EXPECT_EQ(site.Path, "/");
  EXPECT_EQ(site.FocusedApp, "Firefox");
  // The website sample carries the tick's time, the same as the application sample's.
  EXPECT_EQ(site.TS, writer.samples[0].TS);
  EXPECT_EQ(writer.marks, std::vector<std::string>{"Firefox"}) << "marked once per run";
  EXPECT_EQ(writer.bumps, static_cast<int>(writer.websites.size()));
  EXPECT_EQ(Count(run.log(), "counted as a browser now"), 1u) << run.log();
  EXPECT_NE(run.log().find("component=monitor app=Firefox"), std::string::npos) << run.log();
}

TEST(SamplingLoopTest, NoAddressWhenTheSettingIsOffOrItIsNotHTTP) {
  for (const char* url : {"https://example.com/", "about:blank", "file:///tmp/x"}) {
    ScriptedProbes script;
    script.SetFrontmost("Firefox", 9, "firefox");
    script.SetURL(url);
    LockingSampler sampler(std::make_unique<ProbeSampler>(script.Bind(), "X11"));
    FakeWriter writer;
    writer.native = std::string(url) != "https://example.com/";
    LoopRun run(sampler, writer);
    ASSERT_TRUE(
        Eventually([&] { return writer.With([&] { return writer.samples.size() >= 3; }); }));
    run.Stop();
    EXPECT_TRUE(writer.websites.empty()) << url;
    EXPECT_TRUE(writer.marks.empty()) << url;
    EXPECT_EQ(writer.bumps, 0) << url;
  }
}

TEST(SamplingLoopTest, IdleAndLockedTicksRecordNothing) {
  struct Case {
    const char* name;
    Duration idle;
    bool locked;
    bool want_records;
  } cases[] = {
      {"idle for exactly the threshold", 60s, false, false},
      {"idle just below the threshold", 59999ms, false, true},
      {"screen locked", 0s, true, false},
  };
  for (const Case& c : cases) {
    ScriptedProbes script;
    script.SetFrontmost("Editor", 3, "org.gnome.TextEditor");
    script.SetIdle(c.idle);
    script.SetLocked(c.locked);
    LockingSampler sampler(std::make_unique<ProbeSampler>(script.Bind(), "X11"));
    FakeWriter writer;
    LoopRun run(sampler, writer);
    // Enough ticks to have recorded had they not been dropped.
    ASSERT_TRUE(Eventually([&] { return script.calls().idle >= 6; })) << c.name;
    run.Stop();
    EXPECT_EQ(!writer.samples.empty(), c.want_records) << c.name;
    EXPECT_EQ(run.log().find("level=ERROR"), std::string::npos) << c.name << run.log();
  }
}

TEST(SamplingLoopTest, MediaOfTheFrontmostApplicationKeepsAnIdleUserPresent) {
  using platform::MediaPlayer;
  const MediaPlayer own{"org.mpris.MediaPlayer2.firefox.instance_1_9", "firefox", {9}};
  const MediaPlayer other{"org.mpris.MediaPlayer2.vlc", "vlc", {44}};
  struct Case {
    const char* name;
    Duration idle;
    std::vector<MediaPlayer> playing;
    bool setting;
    bool locked;
    bool want_records;
  } cases[] = {
      {"playing in front", 120s, {own}, true, false, true},
      {"playing in front, just under four hours", 4h - 1s, {other, own}, true, false, true},
      {"playing in front for four hours without input", 4h, {own}, true, false, false},
      {"paused or stopped", 120s, {}, true, false, false},
      {"playing in another application", 120s, {other}, true, false, false},
      {"the setting off", 120s, {own}, false, false, false},
      {"screen locked", 120s, {own}, true, true, false},
  };
  for (const Case& c : cases) {
    ScriptedProbes script;
    script.SetFrontmost("Firefox", 9, "firefox-esr");
    script.SetURL("https://video.example.com/watch");
    script.SetIdle(c.idle);
    script.SetLocked(c.locked);
    script.SetPlaying(c.playing);
    LockingSampler sampler(std::make_unique<ProbeSampler>(script.Bind(), "X11"));
    FakeWriter writer;
    writer.media = c.setting;
    LoopRun run(sampler, writer);
    ASSERT_TRUE(Eventually([&] { return script.calls().idle >= 6; })) << c.name;
    run.Stop();
    EXPECT_EQ(!writer.samples.empty(), c.want_records) << c.name;
    // The sample is recorded as usual, the address in the browser with it.
    EXPECT_EQ(writer.websites.size(), writer.samples.size()) << c.name;
    if (!writer.websites.empty()) {
      EXPECT_EQ(writer.websites[0].Host, "video.example.com");
    }
    // While nothing plays an idle tick asks no more than the idle time.
    if (c.playing.empty()) {
      EXPECT_EQ(script.calls().frontmost, 0) << c.name;
    }
  }
}

TEST(SamplingLoopTest, TheMediaSettingIsReadOnlyWhileIdle) {
  ScriptedProbes script;
  script.SetFrontmost("Firefox", 9, "firefox");
  script.SetPlaying({{"org.mpris.MediaPlayer2.firefox", "", {}}});
  LockingSampler sampler(std::make_unique<ProbeSampler>(script.Bind(), "X11"));
  FakeWriter writer;
  {
    LoopRun run(sampler, writer);
    ASSERT_TRUE(
        Eventually([&] { return writer.With([&] { return writer.samples.size() >= 3; }); }));
  }
  EXPECT_EQ(writer.media_reads, 0);
  // Idle: read on each tick, so a change from the dashboard holds from the next tick on.
  script.SetIdle(90s);
  LoopRun run(sampler, writer);
  ASSERT_TRUE(Eventually([&] { return writer.With([&] { return writer.media_reads >= 3; }); }));
  writer.With([&] { writer.media = false; });
  const int reads = writer.With([&] { return writer.media_reads; });
  ASSERT_TRUE(
      Eventually([&] { return writer.With([&] { return writer.media_reads >= reads + 2; }); }));
  const size_t recorded = writer.With([&] { return writer.samples.size(); });
  const int reads_after = writer.With([&] { return writer.media_reads; });
  ASSERT_TRUE(Eventually(
      [&] { return writer.With([&] { return writer.media_reads >= reads_after + 5; }); }));
  run.Stop();
  EXPECT_EQ(writer.samples.size(), recorded);
}

// A sampler that only answers Sample, with a scripted idle time in the sample itself.
class ScriptSampler final : public Sampler {
 public:
  explicit ScriptSampler(Duration idle) : idle_(idle) {}
  Result<monitor::Sample> Sample(const Context&) override {
    ++calls;
    return monitor::Sample{"Editor", idle_, "", ""};
  }
  Status Close() override { return Ok(); }
  std::atomic<int> calls = 0;

 private:
  Duration idle_;
};

TEST(SamplingLoopTest, TheSamplesOwnIdleTimeCountsWithoutAnIdleProber) {
  for (auto [idle, want] : {std::pair{60s, false}, std::pair{59s, true}}) {
    ScriptSampler sampler(idle);
    FakeWriter writer;
    LoopRun run(sampler, writer);
    ASSERT_TRUE(Eventually([&] { return sampler.calls >= 5; }));
    run.Stop();
    EXPECT_EQ(!writer.samples.empty(), want) << idle.count();
    EXPECT_TRUE(writer.sources.empty()) << "no source, nothing remembered";
  }
}

// A sampler that fails its first `failures` calls with "no display", then answers.
class FailingSampler final : public Sampler {
 public:
  explicit FailingSampler(int failures) : failures_(failures) {}
  Result<monitor::Sample> Sample(const Context&) override {
    if (++calls <= failures_) return Fail(Error("no display"));
    return monitor::Sample{"Editor", 0s, "", ""};
  }
  Status Close() override { return Ok(); }
  std::atomic<int> calls = 0;

 private:
  int failures_;
};

// The observer hears each change of the sampler's state once: the failure with its reason, then
// that it answers again.
TEST(SamplingLoopTest, TheObserverHearsWhenSamplingFailsAndWhenItWorksAgain) {
  FailingSampler sampler(4);
  FakeWriter writer;
  LoopRun run(sampler, writer);
  ASSERT_TRUE(Eventually([&] { return sampler.calls >= 8; }));
  run.Stop();
  EXPECT_EQ(writer.states, (std::vector<std::string>{"no display", ""}));
}

TEST(SamplingLoopTest, RepeatedFailuresAreLoggedOnceAndCountedOnTheNextDifferentOne) {
  ScriptedProbes script;
  script.SetFrontmost("Firefox", 9, "firefox");
  script.SetURL("https://example.com/");
  ProbeSampler sampler(script.Bind(), "X11");  // unwrapped: every tick reaches the probes
  FakeWriter writer;
  writer.record_error = "disk I/O error";
  LoopRun run(sampler, writer);
  ASSERT_TRUE(Eventually([&] { return script.calls().frontmost >= 5; }));
  writer.With([&] { writer.record_error = "database is locked"; });
  const int seen = script.calls().frontmost;
  ASSERT_TRUE(Eventually([&] { return script.calls().frontmost >= seen + 3; }));
  writer.With([&] { writer.record_error.clear(); });
  ASSERT_TRUE(Eventually([&] { return writer.With([&] { return !writer.samples.empty(); }); }));
  run.Stop();
  EXPECT_EQ(Count(run.log(), "msg=\"record failed\""), 2u) << run.log();
  EXPECT_NE(run.log().find("msg=\"record failed\" component=monitor err=\"disk I/O error\"\n"),
            std::string::npos)
      << run.log();
  EXPECT_NE(run.log().find("err=\"database is locked\" previous_err=\"disk I/O error\" "
                           "previous_suppressed="),
            std::string::npos)
      << run.log();
  // A website sample is attempted only after the application sample was stored.
  for (const auto& site : writer.websites) EXPECT_GE(site.TS, writer.samples.front().TS);
}

TEST(SamplingLoopTest, SamplesThatFindTheDatabaseBusyAreWrittenOnceItTakesWritesAgain) {
  ScriptedProbes script;
  script.SetFrontmost("Firefox", 9, "firefox");
  script.SetURL("https://example.com/");
  ProbeSampler sampler(script.Bind(), "X11");  // unwrapped: every tick reaches the probes
  FakeWriter writer;
  writer.busy = true;
  LoopRun run(sampler, writer);
  // The ticks go on while nothing can be written...
  ASSERT_TRUE(Eventually([&] { return script.calls().frontmost >= 20; }));
  const int ticks = script.calls().frontmost;
  writer.With([&] { writer.busy = false; });
  // ...and what they saw is written afterwards, in order, with its website samples.
  ASSERT_TRUE(Eventually([&] {
    return writer.With([&] { return writer.samples.size() >= static_cast<size_t>(ticks); });
  }));
  run.Stop();
  for (size_t i = 1; i < writer.samples.size(); ++i) {
    EXPECT_LT(writer.samples[i - 1].TS, writer.samples[i].TS) << i;
  }
  EXPECT_GE(writer.websites.size() + 1, writer.samples.size());
  EXPECT_EQ(Count(run.log(), "msg=\"record failed\""), 1u) << run.log();
  EXPECT_NE(run.log().find("the database takes writes again"), std::string::npos) << run.log();
}

TEST(SamplingLoopTest, AFailedMarkingIsTriedAgain) {
  ScriptedProbes script;
  script.SetFrontmost("Browser", 9, "chromium");
  script.SetURL("https://example.com/");
  LockingSampler sampler(std::make_unique<ProbeSampler>(script.Bind(), "X11"));
  FakeWriter writer;
  writer.mark_failures = 2;
  LoopRun run(sampler, writer);
  ASSERT_TRUE(Eventually([&] { return writer.With([&] { return writer.websites.size() >= 6; }); }));
  run.Stop();
  EXPECT_EQ(writer.marks.size(), 3u);
  EXPECT_EQ(Count(run.log(), "msg=\"mark browser failed\""), 1u) << run.log();
  // The website sample is recorded whether or not the marking succeeded.
  EXPECT_GE(writer.websites.size(), writer.samples.size() - 1);
}

TEST(SamplingLoopTest, AHungSamplerDoesNotStopTheTicks) {
  ScriptedProbes script;
  script.SetFrontmost("Editor", 3, "org.gnome.TextEditor");
  script.SetDelay(3s);
  LockingSampler sampler(std::make_unique<ProbeSampler>(script.Bind(), "X11"));
  FakeWriter writer;
  LoopRun run(sampler, writer);
  ASSERT_TRUE(Eventually([&] { return script.calls().frontmost >= 1; }));
  script.SetDelay(0ms);
  ASSERT_TRUE(Eventually([&] { return writer.With([&] { return !writer.samples.empty(); }); }));
  run.Stop();
  EXPECT_NE(run.log().find("msg=\"sample failed\" component=monitor err=\"context deadline "
                           "exceeded\""),
            std::string::npos)
      << run.log();
}

}  // namespace
}  // namespace q9::monitor
