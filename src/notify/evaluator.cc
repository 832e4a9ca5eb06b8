#include <fmt/format.h>

#include <algorithm>

#include "i18n/i18n.h"
#include "notify/notify.h"

namespace q9::notify {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr Duration kMinDelay = seconds(1);

std::string periodKey(const std::string& period) {
  if (period == "weekly") return "notify.period.thisWeek";
  if (period == "monthly") return "notify.period.thisMonth";
  return "notify.period.today";
}

std::string activityPhraseKey(std::int64_t k) {
  return "notify.activityBody." + std::to_string(k + 1);
}

bool IsZero(WallTime t) { return t == WallTime{}; }

}  // namespace

int goalMilestone(const std::string& direction, std::int64_t percent) {
  if (direction == "at_most") {
    if (percent >= 101) return 200;
    if (percent == 100) return 100;
    if (percent >= 75) return 75;
    return 0;
  }
  if (direction == "at_least") {
    if (percent >= 100) return 100;
    if (percent >= 75) return 75;
  }
  return 0;
}

std::string fmtSeconds(std::int64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  std::int64_t h = s / 3600;
  std::int64_t m = (s - 3600 * h) / 60;
  if (h > 0) return fmt::format("{}h {}m", h, m);
  return fmt::format("{}m", m);
}

std::string fmtSecondsExact(std::int64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  std::int64_t h = s / 3600;
  std::int64_t m = (s - 3600 * h) / 60;
  std::int64_t rest = s % 60;
  if (h > 0) return fmt::format("{}h {}m {}s", h, m, rest);
  return fmt::format("{}m {}s", m, rest);
}

Evaluator::Evaluator(Reader& reader, Notifier& notifier, milliseconds gap, std::string icon)
    : reader_(reader), notifier_(notifier), icon_(std::move(icon)), gap_(gap) {}

void Evaluator::tick(const Context& ctx, WallTime now) {
  auto settings = reader_.GetNotifySettings(ctx);
  if (!settings) {
    log::Error("notify: read settings", {{"err", settings.error()}});
    return;
  }
  settings_ = *settings;

  // The language is read at every tick, so a change on the settings page shows in the next text.
  if (auto lang = reader_.GetLanguage(ctx); !lang) {
    log::Warn("notify: read language", {{"err", lang.error()}});
  } else {
    lang_ = i18n::Resolve(*lang);
  }

  // A pause says nothing, and what was announced before it stays announced.
  if (settings_.Enabled && reader_.Paused(now)) return;
  if (settings_.Enabled) {
    if (settings_.GoalsEnabled) evalGoals(ctx, now);
    if (settings_.ActivityEnabled || settings_.BreakEnabled) evalActivity(ctx, now);
    return;
  }
  // Off means forgotten: switching on again announces the current milestones anew.
  fired_.clear();
  streakStart_ = WallTime{};
  activityNotified_ = false;
  breaksSent_ = 0;
}

Duration Evaluator::nextTickDelay(WallTime now, Duration period) const {
  Duration d = period;
  if (settings_.Enabled && !IsZero(streakStart_)) {
    auto consider = [&](WallTime due) {
      Duration left = due - now;
      if (left > Duration::zero() && left < d) d = left;
    };
    if (settings_.ActivityEnabled && !activityNotified_ && settings_.ActivityMinutes > 0) {
      consider(streakStart_ + minutes(settings_.ActivityMinutes));
    }
    if (settings_.BreakEnabled && settings_.BreakMinutes > 0) {
      consider(streakStart_ + minutes(settings_.BreakMinutes) * (breaksSent_ + 1));
    }
  }
  return std::max(d, kMinDelay);
}

void Evaluator::run(const Context& ctx, const WallClock& clock, Sleeper& sleeper, Duration period) {
  WallTime t = clock.Now();
  while (true) {
    tick(ctx, t);
    // The wait is measured from the instant the tick began, so a reminder's due time is met
    // exactly however long the tick itself took.
    WallTime next = t + duration_cast<WallTime::duration>(nextTickDelay(t, period));
    Duration wait = std::max<Duration>(next - clock.Now(), Duration::zero());
    if (!sleeper.Sleep(ctx, wait) || ctx.Done()) return;
    t = clock.Now();
  }
}

void Evaluator::evalGoals(const Context& ctx, WallTime now) {
  auto progress = reader_.EvaluateGoals(ctx, now);
  if (!progress) {
    log::Error("notify: eval goals", {{"err", progress.error()}});
    return;
  }
  for (const GoalProgress& p : *progress) {
    goalFireState state;
    if (auto it = fired_.find(p.ID); it != fired_.end()) state = it->second;
    const bool same = state.periodStart == p.PeriodStart;
    const int previous = same ? state.milestone : 0;
    const int m = goalMilestone(p.Direction, p.Percent);
    if (m > previous) {
      auto [title, body] = goalNotificationText(m, p);
      auto id = send(ctx, std::move(title), std::move(body), same ? state.notifID : 0);
      if (!id) {
        // The state stays as it was, so the next tick tries again while the milestone holds.
        sendFailed("goal", id.error(), {{"goal_id", p.ID}});
        continue;
      }
      sent();
      fired_[p.ID] = {m, *id, p.PeriodStart};
    } else {
      fired_[p.ID] = {previous, same ? state.notifID : 0, p.PeriodStart};
    }
  }
}

std::string Evaluator::goalTargetLabel(const GoalProgress& p) const {
  if (p.Kind == "tag") {
    if (p.TargetKey.empty()) return i18n::T(lang_, "notify.target.untagged");
    return i18n::T(lang_, "notify.target.tag", {{"tag", p.TargetKey}});
  }
  if (p.Kind == "total") return i18n::T(lang_, "notify.target.total");
  return p.TargetKey;
}

std::pair<std::string, std::string> Evaluator::goalNotificationText(int m,
                                                                    const GoalProgress& p) const {
  const std::string target = goalTargetLabel(p);
  std::string so_far = fmtSeconds(p.SecondsSoFar);
  // Over a limit by less than a minute, whole minutes would read as the limit itself ("1m …
  // (limit was 1m)"): the time so far then shows its seconds.
  if (m == 200 && so_far == fmtSeconds(p.SecondsTarget)) so_far = fmtSecondsExact(p.SecondsSoFar);
  const i18n::Vars vars{
      {"target", target},
      {"soFar", so_far},
      {"targetTime", fmtSeconds(p.SecondsTarget)},
      {"when", i18n::T(lang_, periodKey(p.Period))},
  };
  std::string prefix;
  if (p.Direction == "at_most") {
    if (m == 75) prefix = "notify.goal.atMost.warn";
    if (m == 100) prefix = "notify.goal.atMost.limit";
    if (m == 200) prefix = "notify.goal.atMost.over";
  } else if (p.Direction == "at_least") {
    prefix = m == 100 ? "notify.goal.atLeast.met" : "notify.goal.atLeast.warn";
  }
  if (prefix.empty()) return {i18n::T(lang_, "notify.goal.fallback"), target};
  return {i18n::T(lang_, prefix + ".title", vars), i18n::T(lang_, prefix + ".body", vars)};
}

std::int64_t Evaluator::nextActivityPhrase(const Context& ctx) {
  auto n = reader_.NextActivityPhrase(ctx);
  if (!n) {
    log::Warn("notify: read step-away message", {{"err", n.error()}});
    return 0;
  }
  return ((*n % kActivityPhrases) + kActivityPhrases) % kActivityPhrases;
}

void Evaluator::evalActivity(const Context& ctx, WallTime now) {
  auto state = reader_.ActivityState(ctx, now, gap_);
  if (!state) {
    log::Error("notify: activity state", {{"err", state.error()}});
    return;
  }
  if (!state->IsActive) {
    streakStart_ = WallTime{};
    activityNotified_ = false;
    breaksSent_ = 0;
    return;
  }

  const std::int64_t streak = state->StreakSeconds;
  const WallTime start = now - seconds(streak);
  const bool fresh =
      IsZero(streakStart_) || start < streakStart_ - gap_ || start > streakStart_ + gap_;
  if (fresh) {
    // A streak already past a threshold when first seen (right after start-up, say) is not
    // announced for that threshold: the user may have had the reminder from the last run.
    streakStart_ = start;
    activityNotified_ = streak >= std::int64_t{settings_.ActivityMinutes} * 60;
    breaksSent_ =
        settings_.BreakMinutes >= 1 ? streak / (std::int64_t{settings_.BreakMinutes} * 60) : 0;
  }

  if (settings_.ActivityEnabled && !activityNotified_ &&
      streak >= std::int64_t{settings_.ActivityMinutes} * 60) {
    const std::int64_t k = nextActivityPhrase(ctx);
    auto id = send(ctx, i18n::T(lang_, "notify.activityTitle"),
                   i18n::T(lang_, activityPhraseKey(k),
                           {{"minutes", std::to_string(settings_.ActivityMinutes)}}),
                   0);
    if (!id) {
      sendFailed("activity", id.error());
    } else {
      sent();
      activityNotified_ = true;
      if (auto st = reader_.SetNextActivityPhrase(ctx, (k + 1) % kActivityPhrases); !st) {
        log::Warn("notify: save step-away message", {{"err", st.error()}});
      }
    }
  }

  if (settings_.BreakEnabled && settings_.BreakMinutes > 0) {
    const std::int64_t due = streak / (std::int64_t{settings_.BreakMinutes} * 60);
    if (breaksSent_ < due) {
      // However many intervals passed, one reminder says it.
      auto id =
          send(ctx, i18n::T(lang_, "notify.breakTitle"), i18n::T(lang_, "notify.breakBody"), 0);
      if (!id) {
        sendFailed("break", id.error());
      } else {
        sent();
        breaksSent_ = due;
      }
    }
  }
}

Result<std::uint32_t> Evaluator::send(const Context& ctx, std::string title, std::string body,
                                      std::uint32_t replaces) {
  Notification n{
      .Title = std::move(title),
      .Body = std::move(body),
      .ReplacesID = replaces,
      .Icon = icon_,
      .ExpireMs = -1,
      // Desktops that ignore a click on the notification itself show this as a button.
      .OpenLabel = i18n::T(lang_, "tray.open"),
  };
  return notifier_.Send(ctx, n);
}

void Evaluator::sent() { lastSendErr_.clear(); }

void Evaluator::sendFailed(const std::string& kind, const Error& err,
                           std::vector<log::Attr> attrs) {
  attrs.insert(attrs.begin(), log::Attr("err", err));
  if (err.message() == lastSendErr_) {
    log::Write(log::Level::kDebug, "notify: send " + kind + " notif", attrs);
    return;
  }
  lastSendErr_ = err.message();
  log::Write(log::Level::kWarn,
             "notify: could not show the " + kind + " notification (it is retried while due)",
             attrs);
}

void Run(const Context& ctx, Reader& reader, Notifier& notifier, Duration period, milliseconds gap,
         const WallClock& clock, Sleeper& sleeper) {
  Evaluator evaluator(reader, notifier, gap);
  evaluator.run(ctx, clock, sleeper, period);
  if (auto st = notifier.Close(); !st) log::Warn("notify: close", {{"err", st.error()}});
}

void Run(const Context& ctx, Reader& reader, Notifier& notifier, Duration period, milliseconds gap,
         const WallClock& clock) {
  RealSleeper sleeper;
  Run(ctx, reader, notifier, period, gap, clock, sleeper);
}

}  // namespace q9::notify
