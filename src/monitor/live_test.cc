// The live state: the pause as it reads at any instant, its end by itself, the revision that moves
// with every change and only then, and the waiters that status requests leave behind.
#include "monitor/live.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>

namespace q9::monitor {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Live> NewLive(const WallClock& clock) {
  auto live = Live::Load(Context(), nullptr, clock);
  EXPECT_TRUE(live) << live.error().message();
  return std::move(*live);
}

TEST(LiveTest, APauseHoldsUntilItsEndAndUntilResumedHoldsForever) {
  FakeClock clock = FakeClock::AtUnix(1'000'000);
  auto live = NewLive(clock);
  EXPECT_FALSE(live->Paused(clock.Now()));
  EXPECT_EQ(live->Current().paused_until, 0);

  ASSERT_TRUE(live->Pause(Context(), 1'000'900));
  EXPECT_TRUE(live->Paused(FromUnix(1'000'000)));
  EXPECT_TRUE(live->Paused(FromUnix(1'000'899)));
  EXPECT_FALSE(live->Paused(FromUnix(1'000'900)));  // the end itself is no longer paused
  EXPECT_EQ(live->Current().paused_until, 1'000'900);
  clock.Set(FromUnix(1'000'900));
  EXPECT_EQ(live->Current().paused_until, 0);

  ASSERT_TRUE(live->Pause(Context(), kUntilResumed));
  EXPECT_TRUE(live->Paused(FromUnix(2'000'000'000)));
  EXPECT_EQ(live->Current().paused_until, kUntilResumed);
  ASSERT_TRUE(live->Resume(Context()));
  EXPECT_FALSE(live->Paused(clock.Now()));
}

TEST(LiveTest, TheRevisionMovesOnlyWhenWhatIsSeenChanges) {
  FakeClock clock = FakeClock::AtUnix(1'000'000);
  auto live = NewLive(clock);
  const std::uint64_t r0 = live->Current().revision;
  live->Observed(clock.Now(), {State::kActive, "Editor"});
  const std::uint64_t r1 = live->Current().revision;
  EXPECT_NE(r1, r0);
  live->Observed(clock.Now() + 5s, {State::kActive, "Editor"});
  EXPECT_EQ(live->Current().revision, r1);  // the same application again is no change
  EXPECT_EQ(live->Current().seen_at, clock.Now() + 5s);
  live->Observed(clock.Now() + 10s, {State::kActive, "Editor", "example.com", "/"});
  EXPECT_NE(live->Current().revision, r1);
  const std::uint64_t r2 = live->Current().revision;
  ASSERT_TRUE(live->Resume(Context()));  // nothing to resume
  EXPECT_EQ(live->Current().revision, r2);
  ASSERT_TRUE(live->Pause(Context(), kUntilResumed));
  EXPECT_NE(live->Current().revision, r2);
}

TEST(LiveTest, WaitersAreAnsweredAtTheChangeAtTheirTimeOrAtTheClose) {
  auto live = NewLive(SystemClock::Get());
  CancelSource run;
  std::thread runner([&] { live->Run(run.context()); });

  // Already different: answered at once, on the calling thread.
  bool answered = false;
  live->WaitForChange(live->Current().revision + 7, std::chrono::steady_clock::now() + 1h,
                      [&](const Live::Snapshot&) { answered = true; });
  EXPECT_TRUE(answered);

  // The same revision: answered by the change.
  std::atomic<int> by_change{0};
  const std::uint64_t r = live->Current().revision;
  live->WaitForChange(r, std::chrono::steady_clock::now() + 1h, [&](const Live::Snapshot& s) {
    EXPECT_NE(s.revision, r);
    EXPECT_EQ(s.seen.app, "Terminal");
    by_change++;
  });
  EXPECT_EQ(by_change.load(), 0);
  live->Observed(std::chrono::system_clock::now(), {State::kActive, "Terminal"});
  EXPECT_EQ(by_change.load(), 1);

  // No change: answered when its time is up, with the state unchanged.
  std::atomic<bool> by_time{false};
  const std::uint64_t r2 = live->Current().revision;
  live->WaitForChange(r2, std::chrono::steady_clock::now() + 200ms,
                      [&](const Live::Snapshot& s) {
                        EXPECT_EQ(s.revision, r2);
                        by_time = true;
                      });
  for (int i = 0; i < 500 && !by_time; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(by_time.load());

  // Left waiting at the stop: answered by the close, and later waits at once.
  std::atomic<bool> by_close{false};
  live->WaitForChange(live->Current().revision, std::chrono::steady_clock::now() + 1h,
                      [&](const Live::Snapshot&) { by_close = true; });
  run.Cancel();
  runner.join();
  EXPECT_TRUE(by_close.load());
  bool after_close = false;
  live->WaitForChange(live->Current().revision, std::chrono::steady_clock::now() + 1h,
                      [&](const Live::Snapshot&) { after_close = true; });
  EXPECT_TRUE(after_close);
}

TEST(LiveTest, APauseEndsByItselfAndTellsItsListeners) {
  auto live = NewLive(SystemClock::Get());
  std::atomic<int> heard{0};
  std::atomic<std::int64_t> last_until{99};
  live->Listen([&](const Live::Snapshot& s) {
    last_until = s.paused_until;
    heard++;
  });
  CancelSource run;
  std::thread runner([&] { live->Run(run.context()); });
  const std::int64_t end = SystemClock::Get().NowUnix() + 2;
  ASSERT_TRUE(live->Pause(Context(), end));
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(last_until.load(), end);
  // Waited for as a condition with a generous deadline: the end is announced once it passed.
  for (int i = 0; i < 1500 && heard < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(heard.load(), 2);
  EXPECT_EQ(last_until.load(), 0);
  EXPECT_GE(SystemClock::Get().NowUnix(), end);
  run.Cancel();
  runner.join();
}

TEST(LiveTest, TomorrowIsTheNextFourInTheMorningLocally) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    std::int64_t now;
    std::int64_t want;
  } cases[] = {
      {1765962000, 1766026800},  // 2025-12-17 10:00 CET → 2025-12-18 04:00
      {1765940400, 1766026800},  // 2025-12-17 04:00 exactly → the next day's
      {1765936800, 1765940400},  // 2025-12-17 03:00 → the same day's 04:00
      {1774738800, 1774749600},  // 2026-03-29 00:00 CET, the night of the change → 04:00 CEST
  };
  for (const Case& c : cases) EXPECT_EQ(NextMorning(c.now), c.want) << c.now;
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace q9::monitor
