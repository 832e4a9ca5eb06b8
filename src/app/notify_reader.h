// The notification evaluator's view of the database.
#pragma once

#include "notify/notify.h"
#include "store/store.h"

namespace q9::app {

class NotifyReader final : public notify::Reader {
 public:
  explicit NotifyReader(store::Store& db) : db_(db) {}

  Result<store::ActivityState> ActivityState(const Context& ctx, WallTime now,
                                             std::chrono::milliseconds gap) override {
    return db_.ActivityState(ctx, now, gap);
  }
  Result<std::vector<notify::GoalProgress>> EvaluateGoals(const Context& ctx,
                                                          WallTime now) override {
    auto progress = db_.EvaluateGoals(ctx, now);
    if (!progress) return Fail(progress.error());
    std::vector<notify::GoalProgress> out;
    out.reserve(progress->size());
    for (const store::GoalProgress& p : *progress) {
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
  store::Store& db_;
};

}  // namespace q9::app
