// The evaluator over a scripted database, a clock that stands still and a notifier that records
// what it is asked to show.
#include <gtest/gtest.h>

#include <functional>

#include "i18n/i18n.h"
#include "notify/notify.h"

namespace q9::notify {
namespace {

using namespace std::chrono_literals;

// A Reader whose answers are public fields a test sets directly; goal_reads and activity_reads
// count calls so a test can prove a tick read nothing.
class ScriptedReader : public Reader {
 public:
  store::NotifySettings settings{.Enabled = true};
  std::string language = "en";
  std::vector<GoalProgress> goals;
  // The activity at an instant; inactive when empty.
  std::function<store::ActivityState(WallTime)> activity;
  std::int64_t phrase = 0;
  std::optional<Error> phrase_read_error;
  int goal_reads = 0;
  int activity_reads = 0;
  std::vector<std::int64_t> saved_phrases;

  Result<store::ActivityState> ActivityState(const Context&, WallTime now,
                                             std::chrono::milliseconds gap) override {
    // Every evaluator in these tests is built with a 120s gap, so any other gap reaching the
    // reader fails the test.
    EXPECT_EQ(gap, 120s);
    ++activity_reads;
    // With no scripted function the default state is returned, which the tests use as "no streak":
    // setting activity to nullptr ends a streak.
    return activity ? activity(now) : store::ActivityState{};
  }
  Result<std::vector<GoalProgress>> EvaluateGoals(const Context&, WallTime) override {
    ++goal_reads;
    return goals;
  }
  Result<std::string> GetLanguage(const Context&) override { return language; }
  Result<store::NotifySettings> GetNotifySettings(const Context&) override { return settings; }
  Result<std::int64_t> NextActivityPhrase(const Context&) override {
    // A scripted read error is returned before the stored position is looked at.
    if (phrase_read_error) return Fail(*phrase_read_error);
    return phrase;
  }
  Status SetNextActivityPhrase(const Context&, std::int64_t n) override {
    phrase = n;
    // Every write is kept in order, so a test can check both the value and that it was written
    // exactly once.
    saved_phrases.push_back(n);
    return Ok();
  }
};

// Answers as a notification server does: a replacement keeps its identifier, a new notification
// gets the next one.
class RecordingNotifier : public Notifier {
 public:
  std::vector<Notification> sent;
  std::vector<std::uint32_t> ids;
  std::optional<std::string> fail_with;

  Result<std::uint32_t> Send(const Context&, const Notification& n) override {
    // A failing send records nothing and uses up no identifier, so the first success still gets 1.
    if (fail_with) return Fail(*fail_with);
    sent.push_back(n);
    // A replacement answers with the identifier it replaces; a new one takes next_ and
    // post-increments it, giving 1, 2, 3 in send order; ids stays parallel to sent.
    ids.push_back(n.ReplacesID ? n.ReplacesID : next_++);
    return ids.back();
  }
  Status Close() override {
    closed = true;
    return Ok();
  }
  bool closed = false;

 private:
  std::uint32_t next_ = 1;
};

// Builds a daily goal of one day (PeriodEnd is PeriodStart + 86400) with Percent derived by
// integer division, e.g. 2700 * 100 / 3600 = 75.
GoalProgress Goal(std::int64_t id, const std::string& direction, std::int64_t target,
                  std::int64_t so_far, std::int64_t period_start = 1'000'000,
                  const std::string& kind = "category", const std::string& key = "productive") {
  std::int64_t percent = so_far * 100 / target;
  // Truncation can make a slight overrun read as exactly met (3601 * 100 / 3600 = 100); bumping it
  // to 101 keeps it over target, which goalMilestone maps to 200 for at_most.
  if (so_far > target && percent <= 100) percent = 101;
  return GoalProgress{.ID = id,
                      .Kind = kind,
                      .TargetKey = key,
                      .Period = "daily",
                      .Direction = direction,
                      .SecondsTarget = target,
                      .SecondsSoFar = so_far,
                      .Percent = percent,
                      .PeriodStart = period_start,
                      .PeriodEnd = period_start + 86400};
}

// 2026-03-02 09:00:00 UTC, a Monday; the offsets below are read as wall-clock times.
constexpr std::int64_t kNine = 1'772'442'000;
WallTime At(int hour, int minute, int second = 0) {
  // The hour is taken as an offset from kNine, so earlier hours go backwards: At(8, 50) is kNine -
  // 600 and At(10, 1) is kNine + 3660.
  return FromUnix(kNine + (hour - 9) * 3600 + minute * 60 + second);
}

// A streak that began at `start` and has lasted until now, unbroken.
std::function<store::ActivityState(WallTime)> StreakSince(WallTime start) {
  // Before start there is no streak; from start on it is active with the whole seconds elapsed,
  // e.g. At(9, 50) against At(9, 0) gives 3000.
  return [start](WallTime now) {
    if (now < start) return store::ActivityState{};
    return store::ActivityState{true, ToUnix(now) - ToUnix(start)};
  };
}

class EvaluatorTest : public ::testing::Test {
 protected:
  ScriptedReader reader_;
  RecordingNotifier notifier_;
  // evaluator_ holds references to reader_ and notifier_; they are declared above it, so they are
  // constructed first.
  Evaluator evaluator_{reader_, notifier_, 120s};
  Context ctx_;
};

TEST_F(EvaluatorTest, AtLeastGoalWarnsAtThreeQuartersThenReplacesItWhenMet) {
  reader_.settings.GoalsEnabled = true;
  reader_.goals = {Goal(7, "at_least", 3600, 2700)};
  // 2700 of 3600 is 75%, the at_least warning milestone; nothing was shown for goal 7 before, so
  // ReplacesID is 0.
  evaluator_.tick(ctx_, At(10, 0));
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].Title, "75% of your productive goal");
  EXPECT_EQ(notifier_.sent[0].Body, "45m of 1h 0m today — you're close.");
  EXPECT_EQ(notifier_.sent[0].ReplacesID, 0u);
  EXPECT_EQ(notifier_.sent[0].ExpireMs, -1);
  EXPECT_EQ(notifier_.sent[0].Path, "");

  reader_.goals = {Goal(7, "at_least", 3600, 3600)};
  evaluator_.tick(ctx_, At(10, 1));
  ASSERT_EQ(notifier_.sent.size(), 2u);
  EXPECT_EQ(notifier_.sent[1].Title, "Goal met: productive");
  EXPECT_EQ(notifier_.sent[1].Body, "1h 0m on productive today. Nice.");
  // Same goal and same period: the met notice takes over the warning's on-screen identifier.
  EXPECT_EQ(notifier_.sent[1].ReplacesID, notifier_.ids[0]);

  reader_.goals = {Goal(7, "at_least", 3600, 4000)};
  // 4000 of 3600 is 111%, which still maps to milestone 100 for at_least; that milestone has
  // already fired, so neither tick sends.
  evaluator_.tick(ctx_, At(10, 2));
  evaluator_.tick(ctx_, At(10, 3));
  EXPECT_EQ(notifier_.sent.size(), 2u);
}

TEST_F(EvaluatorTest, BudgetJumpingPastItsLimitSendsOnlyTheOverBudgetNotice) {
  reader_.settings.GoalsEnabled = true;
  reader_.goals = {Goal(3, "at_most", 1800, 900, 1'000'000, "website", "news.example")};
  // 900 of 1800 is 50%, below every at_most milestone.
  evaluator_.tick(ctx_, At(10, 0));
  EXPECT_TRUE(notifier_.sent.empty());
  reader_.goals = {Goal(3, "at_most", 1800, 2700, 1'000'000, "website", "news.example")};
  // 2700 of 1800 is 150%, milestone 200 at once; the 75 and 100 notices are skipped, and with
  // nothing on screen yet ReplacesID stays 0.
  evaluator_.tick(ctx_, At(10, 1));
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].Title, "Over budget: news.example");
  EXPECT_EQ(notifier_.sent[0].Body, "45m on news.example today (limit was 30m).");
  EXPECT_EQ(notifier_.sent[0].ReplacesID, 0u);
  // Falling back below the limit announces nothing.
  reader_.goals = {Goal(3, "at_most", 1800, 1400, 1'000'000, "website", "news.example")};
  // 1400 of 1800 is 77%, milestone 75, lower than the 200 already fired, so nothing is sent.
  evaluator_.tick(ctx_, At(10, 2));
  EXPECT_EQ(notifier_.sent.size(), 1u);
}

// When both amounts would print the same at minute precision the body adds seconds: fmtSeconds(65)
// is "1m", like the 1m limit, so it reads "1m 5s"; 1900 against 1800 is already 31m against 30m,
// so plain minutes suffice.
TEST_F(EvaluatorTest, ABudgetOverByLessThanAMinuteSaysHowFarOver) {
  reader_.settings.GoalsEnabled = true;
  struct Case {
    std::int64_t target, so_far;
    const char* want;
  } cases[] = {
      {60, 65, "1m 5s on news.example today (limit was 1m)."},
      {5400, 5455, "1h 30m 55s on news.example today (limit was 1h 30m)."},
      {1800, 1900, "31m on news.example today (limit was 30m)."},  // whole minutes already differ
      {30, 45, "45s on news.example today (limit was 30s)."},
  };
  std::int64_t id = 10;
  for (const Case& c : cases) {
    // ++id gives each case a fresh goal (11, 12, …), so a milestone fired for an earlier case
    // cannot suppress this one at the same tick time.
    reader_.goals = {Goal(++id, "at_most", c.target, c.so_far, 1'000'000, "website",
                          "news.example")};
    evaluator_.tick(ctx_, At(10, 0));
    ASSERT_FALSE(notifier_.sent.empty());
    EXPECT_EQ(notifier_.sent.back().Body, c.want);
  }
}

TEST_F(EvaluatorTest, ANotificationOffersALabelledOpenActionInTheUsersLanguage) {
  reader_.settings = {.Enabled = true, .ActivityEnabled = true, .ActivityMinutes = 1};
  reader_.language = "de";
  reader_.phrase = 1;
  reader_.activity = StreakSince(At(9, 0));
  // The first tick sees a streak of zero seconds, below the one-minute threshold; the second, 60
  // seconds in, reaches it.
  evaluator_.tick(ctx_, At(9, 0));
  evaluator_.tick(ctx_, At(9, 1));
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].OpenLabel, "Dashboard öffnen");
  // One minute is counted in the singular.
  EXPECT_EQ(notifier_.sent[0].Body,
            "1 Minute ohne Pause. Ein kurzer Spaziergang macht den Kopf frei.");
}

TEST_F(EvaluatorTest, ANewPeriodStartsOverWithANewNotification) {
  reader_.settings.GoalsEnabled = true;
  reader_.goals = {Goal(1, "at_least", 3600, 2800, 1'000'000)};
  evaluator_.tick(ctx_, At(10, 0));
  reader_.goals = {Goal(1, "at_least", 3600, 2900, 1'086'400)};
  // PeriodStart moved by one day, so goal 1 starts over: 2900 of 3600 (80%, milestone 75) fires
  // again as a new notification with a new identifier, even though 2800 had already fired
  // milestone 75.
  evaluator_.tick(ctx_, At(10, 1));
  ASSERT_EQ(notifier_.sent.size(), 2u);
  EXPECT_EQ(notifier_.sent[1].ReplacesID, 0u);
  EXPECT_NE(notifier_.ids[1], notifier_.ids[0]);
  EXPECT_EQ(notifier_.sent[1].Title, notifier_.sent[0].Title);
}

TEST_F(EvaluatorTest, TargetLabelsAndPeriodWordsFollowTheLanguage) {
  reader_.settings.GoalsEnabled = true;
  GoalProgress untagged = Goal(1, "at_most", 3600, 2700, 5, "tag", "");
  untagged.Period = "weekly";
  GoalProgress tagged = Goal(2, "at_most", 3600, 3600, 5, "tag", "deep work");
  tagged.Period = "monthly";
  GoalProgress total = Goal(3, "at_least", 7200, 7200, 5, "total", "");
  // An unknown direction has no milestones, so four goals give three notifications.
  GoalProgress odd = Goal(4, "sideways", 3600, 3600);
  reader_.goals = {untagged, tagged, total, odd};
  // untagged is 75% of an at_most budget (warning), tagged is exactly 100% (limit reached), total
  // is 7200 of 7200 (met); weekly and monthly choose the period words.
  evaluator_.tick(ctx_, At(10, 0));
  ASSERT_EQ(notifier_.sent.size(), 3u);
  EXPECT_EQ(notifier_.sent[0].Title, "75% of your untagged time budget");
  EXPECT_EQ(notifier_.sent[0].Body, "45m of 1h 0m this week — winding down would help.");
  EXPECT_EQ(notifier_.sent[1].Title, "Limit reached: tag “deep work”");
  EXPECT_EQ(notifier_.sent[1].Body,
            "You've used your full this month tag “deep work” budget (1h 0m).");
  EXPECT_EQ(notifier_.sent[2].Title, "Goal met: total active time");

  // The language is read at every tick.
  reader_.language = "de";
  // A fresh goal id, so the met milestone fires under the German texts; the expected title is
  // built from the same tables rather than written out.
  reader_.goals = {Goal(9, "at_least", 3600, 3600, 5, "total", "")};
  evaluator_.tick(ctx_, At(10, 1));
  ASSERT_EQ(notifier_.sent.size(), 4u);
  EXPECT_EQ(notifier_.sent[3].Title, i18n::T("de", "notify.goal.atLeast.met.title",
                                             {{"target", i18n::T("de", "notify.target.total")}}));
}

TEST_F(EvaluatorTest, TheMasterSwitchForgetsEverythingAndReadsNothingElse) {
  reader_.settings = {.Enabled = true, .GoalsEnabled = true, .ActivityEnabled = true};
  reader_.goals = {Goal(1, "at_least", 3600, 2700)};
  reader_.activity = StreakSince(At(9, 0));
  // Goal 1 at 75% fires; the ten-minute streak prompts no reminder here, so exactly one notice is
  // sent.
  evaluator_.tick(ctx_, At(9, 10));
  ASSERT_EQ(notifier_.sent.size(), 1u);

  reader_.settings.Enabled = false;
  const int goal_reads = reader_.goal_reads, activity_reads = reader_.activity_reads;
  // With the master switch off neither goals nor activity are read, as the unchanged counters
  // show.
  evaluator_.tick(ctx_, At(9, 11));
  evaluator_.tick(ctx_, At(9, 12));
  EXPECT_EQ(reader_.goal_reads, goal_reads);
  EXPECT_EQ(reader_.activity_reads, activity_reads);
  // Without a watched streak the loop just waits its period.
  EXPECT_EQ(evaluator_.nextTickDelay(At(9, 12), 60s), 60s);

  reader_.settings.Enabled = true;
  // After re-enabling, goal 1 fires its warning again as a new notification, showing its fired
  // state was dropped.
  evaluator_.tick(ctx_, At(9, 13));
  ASSERT_EQ(notifier_.sent.size(), 2u);
  EXPECT_EQ(notifier_.sent[1].Title, notifier_.sent[0].Title);
  EXPECT_EQ(notifier_.sent[1].ReplacesID, 0u);
}

// Advances the clock by each wait it is asked for, records when the loop woke, and ends the run
// after a number of waits.
class FakeSleeper : public Sleeper {
 public:
  // waits is how many sleeps complete before the run is stopped.
  FakeSleeper(FakeClock& clock, CancelSource& stop, int waits)
      : clock_(clock), stop_(stop), left_(waits) {}
  std::vector<WallTime> wakes;
  // Each requested wait must be at least one second. While waits remain, the fake clock advances
  // by d and the wake time is recorded; once they run out, stop is cancelled and false is returned
  // so Run ends.
  bool Sleep(const Context&, Duration d) override {
    EXPECT_GE(d, 1s);
    // The post-decrement compares the old count, so with 22 the first 22 calls wait and the 23rd
    // stops the loop.
    if (left_-- == 0) {
      stop_.Cancel();
      return false;
    }
    clock_.Advance(d);
    wakes.push_back(clock_.Now());
    return true;
  }

 private:
  FakeClock& clock_;
  CancelSource& stop_;
  int left_;
};

TEST_F(EvaluatorTest, TheLoopWakesExactlyWhenTheStandUpReminderFallsDue) {
  reader_.settings = {.Enabled = true, .ActivityEnabled = true, .ActivityMinutes = 50};
  reader_.activity = StreakSince(At(9, 0));
  reader_.phrase = 3;
  FakeClock clock(At(9, 30, 20));
  CancelSource stop;
  FakeSleeper sleeper(clock, stop, 22);
  // Run ticks at 09:30:20, then sleeps 60s between ticks until the fake sleeper cancels, then
  // closes the notifier.
  notify::Run(stop.context(), reader_, notifier_, 60s, 120s, clock, sleeper);

  // Once a minute from 09:30:20, then at 09:50:00 sharp rather than at 09:50:20.
  ASSERT_GE(sleeper.wakes.size(), 21u);
  // wakes[18] is 19 minutes after 09:30:20. The reminder is due 50 minutes into the 09:00 streak,
  // so the next wait shrinks to 40s, landing wakes[19] on 09:50:00; the following wait is the full
  // minute again.
  EXPECT_EQ(sleeper.wakes[18], At(9, 49, 20));
  EXPECT_EQ(sleeper.wakes[19], At(9, 50, 0));
  EXPECT_EQ(sleeper.wakes[20], At(9, 51, 0));
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].Title, "Time to step away");
  EXPECT_EQ(notifier_.sent[0].Body, "Stand up, roll your shoulders and take a few deep breaths.");
  // Stored position 3 chose the phrase, and the position was advanced and written once.
  EXPECT_EQ(reader_.saved_phrases, std::vector<std::int64_t>{4});
  EXPECT_TRUE(notifier_.closed);
}

TEST_F(EvaluatorTest, StandUpPhrasesRotateAndWrapAfterTheEleventh) {
  reader_.settings = {.Enabled = true, .ActivityEnabled = true, .ActivityMinutes = 50};
  reader_.phrase = 10;
  reader_.activity = StreakSince(At(9, 0));
  // The 09:01 tick starts watching the streak; the 09:50 tick is 50 minutes in and fires.
  evaluator_.tick(ctx_, At(9, 1));
  evaluator_.tick(ctx_, At(9, 50));
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].Body, "You've been active for 50 minutes — step away for a moment.");
  // Position 10 is the last of kActivityPhrases (0..10), so the next position wraps to 0.
  EXPECT_EQ(reader_.phrase, 0);

  // A pause ends the streak; the next streak takes the next phrase.
  reader_.activity = nullptr;
  // No activity at 10:00 ends the streak, so the one starting at 10:05 can be announced at 10:55
  // with phrase 0.
  evaluator_.tick(ctx_, At(10, 0));
  reader_.activity = StreakSince(At(10, 5));
  evaluator_.tick(ctx_, At(10, 6));
  evaluator_.tick(ctx_, At(10, 55));
  ASSERT_EQ(notifier_.sent.size(), 2u);
  EXPECT_EQ(notifier_.sent[1].Body,
            "You've been at it for 50 minutes. Stand up and stretch for a moment.");
  EXPECT_EQ(reader_.phrase, 1);

  // A stored position past the end is reduced; one that cannot be read starts at the first.
  reader_.phrase = 12;
  reader_.activity = nullptr;
  evaluator_.tick(ctx_, At(11, 0));
  reader_.activity = StreakSince(At(11, 1));
  evaluator_.tick(ctx_, At(11, 2));
  evaluator_.tick(ctx_, At(11, 51));
  ASSERT_EQ(notifier_.sent.size(), 3u);
  EXPECT_EQ(notifier_.sent[2].Body, i18n::T("en", "notify.activityBody.2", {{"minutes", "50"}}));
  EXPECT_EQ(reader_.phrase, 2);
}

TEST_F(EvaluatorTest, AStreakAlreadyPastTheThresholdsAtStartIsNotAnnounced) {
  reader_.settings = {.Enabled = true,
                      .ActivityEnabled = true,
                      .ActivityMinutes = 50,
                      .BreakEnabled = true,
                      .BreakMinutes = 60};
  reader_.activity = StreakSince(At(8, 50));
  // Already 70 minutes in, past both the 50-minute stand-up and the 60-minute break, so neither is
  // announced late.
  evaluator_.tick(ctx_, At(10, 0));  // 70 minutes in
  evaluator_.tick(ctx_, At(10, 1));
  EXPECT_TRUE(notifier_.sent.empty());
  // The next break interval is still announced, at its time.
  EXPECT_EQ(evaluator_.nextTickDelay(At(10, 49), 60s), 1min);
  evaluator_.tick(ctx_, At(10, 50));
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].Title, "Hydration break");
}

TEST_F(EvaluatorTest, BreakRemindersAtEveryIntervalOfTheStreak) {
  reader_.settings = {.Enabled = true, .BreakEnabled = true, .BreakMinutes = 60};
  reader_.activity = StreakSince(At(9, 0));
  evaluator_.tick(ctx_, At(9, 0, 30));
  // The first boundary is 10:00, so from 09:59:30 the wait is 30s rather than the 60s period.
  EXPECT_EQ(evaluator_.nextTickDelay(At(9, 59, 30), 60s), 30s);
  evaluator_.tick(ctx_, At(9, 59, 59));
  EXPECT_TRUE(notifier_.sent.empty());
  // 10:00 reaches the first interval and fires; 10:30 is mid-interval and sends nothing.
  evaluator_.tick(ctx_, At(10, 0));
  evaluator_.tick(ctx_, At(10, 30));
  // Two intervals passed unseen: one reminder says it.
  evaluator_.tick(ctx_, At(12, 10));
  evaluator_.tick(ctx_, At(12, 11));
  ASSERT_EQ(notifier_.sent.size(), 2u);
  for (const Notification& n : notifier_.sent) {
    EXPECT_EQ(n.Title, "Hydration break");
    EXPECT_EQ(n.Body, "Drink a glass of water — your future self will thank you.");
    EXPECT_EQ(n.ReplacesID, 0u);
  }
  EXPECT_NE(notifier_.ids[0], notifier_.ids[1]);
}

TEST_F(EvaluatorTest, NeverWakesMoreThanOnceASecond) {
  reader_.settings = {.Enabled = true, .ActivityEnabled = true, .ActivityMinutes = 50};
  reader_.activity = StreakSince(At(9, 0));
  evaluator_.tick(ctx_, At(9, 1));
  // The reminder is 0.4s away, but the delay is raised to one second; a 100ms period is raised the
  // same way.
  EXPECT_EQ(evaluator_.nextTickDelay(At(9, 49, 59) + 600ms, 60s), 1s);
  EXPECT_EQ(evaluator_.nextTickDelay(At(9, 1), 100ms), 1s);
}

TEST_F(EvaluatorTest, ARepeatedDeliveryFailureIsLoggedOnceAtWarnAndRetriedWhileDue) {
  std::string sink;
  // The sink and level are process-wide, so they are restored before the assertions can fail and
  // leave them changed.
  log::SetSinkForTesting(&sink);
  log::SetLevel(log::Level::kDebug);
  reader_.settings.GoalsEnabled = true;
  reader_.goals = {Goal(5, "at_least", 3600, 2700)};
  notifier_.fail_with = "no session bus";
  evaluator_.tick(ctx_, At(10, 0));
  evaluator_.tick(ctx_, At(10, 1));
  // Three failing ticks with the same error for goal 5 yield one WARN line; the milestone is not
  // marked fired, so the fourth tick still delivers it.
  evaluator_.tick(ctx_, At(10, 2));
  notifier_.fail_with.reset();
  evaluator_.tick(ctx_, At(10, 3));
  log::SetSinkForTesting(nullptr);
  log::SetLevel(log::Level::kInfo);

  auto count = [&](const std::string& text) {
    size_t n = 0;
    // Searching again from one past each hit counts every occurrence, overlapping ones included.
    for (size_t at = sink.find(text); at != std::string::npos; at = sink.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("level=WARN msg=\"notify: could not show the goal notification (it is retried "
                  "while due)\" err=\"no session bus\" goal_id=5"),
            1u)
      << sink;
  EXPECT_EQ(count("level=DEBUG msg=\"notify: send goal notif\""), 2u) << sink;
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].Title, "75% of your productive goal");
}

TEST(FormatTest, Seconds) {
  struct Case {
    std::int64_t s;
    const char* want;
  } cases[] = {{0, "0s"},       {59, "59s"},      {60, "1m"},     {3599, "59m"},
               {3600, "1h 0m"}, {5430, "1h 30m"}, {7500, "2h 5m"}};
  for (const Case& c : cases) EXPECT_EQ(fmtSeconds(c.s), c.want) << c.s;
  EXPECT_EQ(fmtSecondsExact(45), "45s");
  EXPECT_EQ(fmtSecondsExact(65), "1m 5s");
  // The exact form keeps the seconds: 3630 is 1h 0m 30s.
  EXPECT_EQ(fmtSecondsExact(3630), "1h 0m 30s");
}

TEST(FormatTest, Milestones) {
  struct Case {
    const char* direction;
    std::int64_t percent;
    int want;
  } cases[] = {{"at_most", 150, 200}, {"at_most", 101, 200}, {"at_most", 100, 100},
               {"at_most", 75, 75},   {"at_most", 74, 0},    {"at_least", 250, 100},
               {"at_least", 99, 75},  {"at_least", 10, 0},   {"sideways", 100, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(goalMilestone(c.direction, c.percent), c.want) << c.direction << " " << c.percent;
  }
}

}  // namespace
}  // namespace q9::notify
