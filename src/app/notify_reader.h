// The notification evaluator's view of the database.
#pragma once

#include "monitor/live.h"
#include "notify/notify.h"
#include "store/reports_dashboard.h"
#include "store/store.h"
#include "sync/sync.h"

namespace q9::app {

// Serves the notify::Reader interface mostly by passing calls straight to the store. Paused asks
// the live state, and goal evaluation may count other computers through the syncer.
class NotifyReader final : public notify::Reader {
 public:
  // With a syncer, goals count the devices its goals setting names, as on the dashboard; `live`
  // (may be null) tells whether tracking is paused.
  explicit NotifyReader(store::Store& db, sync::Syncer* syncer = nullptr,
                        monitor::Live* live = nullptr)
      : db_(db), syncer_(syncer), live_(live) {}

  // Without live state, tracking is never reported as paused.
  bool Paused(WallTime now) override { return live_ && live_->Paused(now); }

  Result<store::ActivityState> ActivityState(const Context& ctx, WallTime now,
                                             std::chrono::milliseconds gap) override {
    return db_.ActivityState(ctx, now, gap);
  }
  Result<std::vector<notify::GoalProgress>> EvaluateGoals(const Context& ctx,
                                                          WallTime now) override {
    auto progress = evaluate(ctx, now);
    if (!progress) return Fail(progress.error());
    std::vector<notify::GoalProgress> out;
    out.reserve(progress->size());
    for (const store::GoalProgress& p : *progress) {
      // Braced initialisation follows the declaration order of notify::GoalProgress, so this list
      // must match that order field for field.
      out.push_back({p.ID, p.Kind, p.TargetKey, p.Period, p.Direction, p.SecondsTarget,
                     p.SecondsSoFar, p.Percent, p.Status, p.PeriodStart, p.PeriodEnd});
    }
    return out;
  }
  Result<std::string> GetLanguage(const Context& ctx) override { return db_.GetLanguage(ctx); }
  Result<store::NotifySettings> GetNotifySettings(const Context& ctx) override {
    return db_.GetNotifySettings(ctx);
  }
  Result<std::int64_t> NextActivityPhrase(const Context& ctx) override {
    return db_.NextActivityPhrase(ctx);
  }
  Status SetNextActivityPhrase(const Context& ctx, std::int64_t n) override {
    return db_.SetNextActivityPhrase(ctx, n);
  }

 private:
  // Uses the combined view only when a syncer exists and its goals setting is "all". Any other
  // setting, such as "this", falls through to the store's own evaluation of this computer's goals.
  Result<std::vector<store::GoalProgress>> evaluate(const Context& ctx, WallTime now) {
    if (syncer_) {
      auto devices = syncer_->GoalsDevices(ctx);
      // A failure to read the setting fails the whole evaluation instead of falling back.
      if (!devices) return Fail(devices.error());
      if (*devices == "all") {
        const std::int64_t t = ToUnix(now);
        // A one-second window at t is enough because only the goals part is asked for, anchored
        // and counted up to t across all devices, with the other computers' rows coming from the
        // syncer's loader.
        auto data = store::LoadDashboard(db_, ctx,
                                         {.from = t,
                                          .to = t + 1,
                                          .parts = store::kPartGoals,
                                          .goal_anchor = t,
                                          .goal_up_to = t,
                                          .goal_devices = store::DeviceChoice::All(),
                                          .others = syncer_->Loader()});
        if (!data) return Fail(data.error());
        // Without an answer from the one read (rows from years it cannot place exactly), this
        // computer's goals alone.
        if (*data) return std::move((*data)->goals);
      }
    }
    return db_.EvaluateGoals(ctx, now);
  }

  // The store is held by reference and must outlive the reader; syncer_ and live_ may be null.
  store::Store& db_;
  sync::Syncer* syncer_;
  monitor::Live* live_;
};

}  // namespace q9::app
