// Notifications: the evaluator that decides when to tell the user something (goal milestones, the
// stand-up reminder after a stretch of unbroken activity, hydration breaks) and the interface of
// the delivery that puts it on screen. Texts come from the locale tables in the user's language.
//
// The evaluator runs on one thread of its own, owns all its state, and calls the notifier only from
// that thread. Everything it remembers lives in memory except the stand-up phrase position, which
// the reader keeps in the settings table.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "notify/notifier.h"
#include "store/store.h"

namespace q9::notify {

// One goal's progress in its current period, as the goal evaluation reports it.
struct GoalProgress {
  std::int64_t ID = 0;
  std::string Kind;
  std::string TargetKey;
  std::string Period;
  std::string Direction;
  std::int64_t SecondsTarget = 0;
  std::int64_t SecondsSoFar = 0;
  std::int64_t Percent = 0;
  std::string Status;
  std::int64_t PeriodStart = 0;
  std::int64_t PeriodEnd = 0;
};

// What the evaluator reads from the database; the store satisfies it.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<store::ActivityState> ActivityState(const Context& ctx, WallTime now,
                                                     std::chrono::milliseconds gap) = 0;
  virtual Result<std::vector<GoalProgress>> EvaluateGoals(const Context& ctx, WallTime now) = 0;
  // The user_language setting (may be empty).
  virtual Result<std::string> GetLanguage(const Context& ctx) = 0;
  virtual Result<store::NotifySettings> GetNotifySettings(const Context& ctx) = 0;
  virtual Result<std::int64_t> NextActivityPhrase(const Context& ctx) = 0;
  virtual Status SetNextActivityPhrase(const Context& ctx, std::int64_t n) = 0;
  // Whether tracking is paused at now: then no goal and no reminder is announced.
  virtual bool Paused(WallTime) { return false; }
};

// How the loop waits between ticks: true when the whole time passed, false when ctx ended.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// Sleeps on the steady clock.
class RealSleeper final : public Sleeper {
 public:
  bool Sleep(const Context& ctx, Duration d) override { return ctx.SleepFor(d); }
};

// The number of stand-up phrases; positions run 0..kActivityPhrases-1.
inline constexpr std::int64_t kActivityPhrases = 11;

// Milestones of a goal: 0 (nothing), 75 (warning), 100 (met / limit reached), 200 (over budget).
int goalMilestone(const std::string& direction, std::int64_t percent);

// "45s", "1m", "1h 0m", "2h 5m".
std::string fmtSeconds(std::int64_t seconds);
// With the seconds: "45s", "1m 5s", "1h 0m 30s".
std::string fmtSecondsExact(std::int64_t seconds);

// The evaluator. One per process, owned by its loop.
class Evaluator {
 public:
  Evaluator(Reader& reader, Notifier& notifier, std::chrono::milliseconds gap,
            std::string icon = "");

  // Reads the settings and language, then evaluates what is switched on at `now`.
  void tick(const Context& ctx, WallTime now);
  // How long to wait after a tick at `now`: the period, shorter when a reminder falls due sooner,
  // never below one second.
  Duration nextTickDelay(WallTime now, Duration period) const;

  // Runs tick at once, then after each computed delay, until ctx ends.
  void run(const Context& ctx, const WallClock& clock, Sleeper& sleeper, Duration period);

 private:
  struct goalFireState {
    int milestone = 0;
    std::uint32_t notifID = 0;
    std::int64_t periodStart = 0;
  };

  void evalGoals(const Context& ctx, WallTime now);
  void evalActivity(const Context& ctx, WallTime now);
  std::int64_t nextActivityPhrase(const Context& ctx);
  std::pair<std::string, std::string> goalNotificationText(int milestone,
                                                           const GoalProgress& p) const;
  std::string goalTargetLabel(const GoalProgress& p) const;
  Result<std::uint32_t> send(const Context& ctx, std::string title, std::string body,
                             std::uint32_t replaces);
  void sent();
  void sendFailed(const std::string& kind, const Error& err, std::vector<log::Attr> attrs = {});

  Reader& reader_;
  Notifier& notifier_;
  std::string icon_;
  std::chrono::milliseconds gap_;
  std::map<std::int64_t, goalFireState> fired_;
  WallTime streakStart_{};  // the epoch = no streak
  bool activityNotified_ = false;
  std::int64_t breaksSent_ = 0;
  store::NotifySettings settings_;
  std::string lang_;
  std::string lastSendErr_;
};

// The notification task: runs the evaluator every `period` (and exactly when a reminder falls due)
// until ctx ends, then closes the notifier.
void Run(const Context& ctx, Reader& reader, Notifier& notifier, Duration period,
         std::chrono::milliseconds gap, const WallClock& clock = SystemClock::Get());
// The same with the wait between ticks injected (tests).
void Run(const Context& ctx, Reader& reader, Notifier& notifier, Duration period,
         std::chrono::milliseconds gap, const WallClock& clock, Sleeper& sleeper);

}  // namespace q9::notify
