// The activity state (is the user at the computer, and for how long without a break), computed
// from raw samples, and the notification settings with their defaults and bounds. Nothing is
// cached, so a change on the settings page is seen at the evaluator's next tick.
#include "store/sqlite.h"
#include "store/store.h"
#include "store/text_internal.h"

namespace q9::store {
namespace {

constexpr const char* kUpsertMeta =
    "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value";

}  // namespace

Result<store::ActivityState> Store::ActivityState(const Context& ctx, WallTime now,
                                                  std::chrono::milliseconds gap) {
  auto last = LastSampleTime(ctx);
  if (!last) return Fail(last.error());
  const std::int64_t now_unix = ToUnix(now);
  const std::int64_t g = std::chrono::duration_cast<std::chrono::seconds>(gap).count();
  if (!last->found) return store::ActivityState{};
  const std::int64_t last_unix = ToUnix(last->value);
  if (now - last->value > gap) return store::ActivityState{};

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("scan samples for streak: {}", conn.error()));
  auto stmt = (*conn)->Query("SELECT ts FROM samples WHERE ts <= ? ORDER BY ts DESC", now_unix);
  if (!stmt) return Fail(Errorf("scan samples for streak: {}", stmt.error()));
  std::int64_t start = last_unix;
  bool first = true;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("rows iter: {}", row.error()));
    if (!*row) break;
    const std::int64_t ts = stmt->Int64(0);
    if (first) {
      first = false;
      continue;
    }
    if (start - ts > g) break;
    start = ts;
  }
  return store::ActivityState{true, last_unix - start};
}

Result<store::NotifySettings> Store::GetNotifySettings(const Context& ctx) {
  store::NotifySettings out;
  struct Setting {
    const char* key;
    bool* flag;
    int* minutes;
  } settings[] = {
      {"notify_enabled", &out.Enabled, nullptr},
      {"notify_goals_enabled", &out.GoalsEnabled, nullptr},
      {"notify_activity_enabled", &out.ActivityEnabled, nullptr},
      {"notify_activity_minutes", nullptr, &out.ActivityMinutes},
      {"notify_break_enabled", &out.BreakEnabled, nullptr},
      {"notify_break_minutes", nullptr, &out.BreakMinutes},
  };
  for (const Setting& s : settings) {
    auto got = GetMetaString(ctx, s.key);
    if (!got) return Fail(got.error());  // already "read meta %q: %w"
    if (!got->found) continue;
    if (s.flag) {
      *s.flag = got->value == "1";
      continue;
    }
    // Unreadable or non-positive values keep the default; large ones are capped.
    auto parsed = ParseInt64(got->value);
    if (parsed && *parsed > 0) {
      *s.minutes = static_cast<int>(std::min<std::int64_t>(*parsed, kMaxNotifyMinutes));
    }
  }
  return out;
}

Status Store::SetNotifySettings(const Context& ctx, std::optional<bool> enabled,
                                std::optional<bool> goals_enabled,
                                std::optional<bool> activity_enabled,
                                std::optional<int> activity_minutes,
                                std::optional<bool> break_enabled,
                                std::optional<int> break_minutes) {
  if (activity_minutes && (*activity_minutes < 1 || *activity_minutes > kMaxNotifyMinutes)) {
    return Fail(fmt::format("activity_minutes must be 1 to {}, got {}", kMaxNotifyMinutes,
                            *activity_minutes));
  }
  if (break_minutes && (*break_minutes < 1 || *break_minutes > kMaxNotifyMinutes)) {
    return Fail(
        fmt::format("break_minutes must be 1 to {}, got {}", kMaxNotifyMinutes, *break_minutes));
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  auto flag = [&](const char* key, std::optional<bool> v) {
    if (v) pairs.emplace_back(key, boolStr(*v));
  };
  auto minutes = [&](const char* key, std::optional<int> v) {
    if (v) pairs.emplace_back(key, std::to_string(*v));
  };
  flag("notify_enabled", enabled);
  flag("notify_goals_enabled", goals_enabled);
  flag("notify_activity_enabled", activity_enabled);
  minutes("notify_activity_minutes", activity_minutes);
  flag("notify_break_enabled", break_enabled);
  minutes("notify_break_minutes", break_minutes);
  if (pairs.empty()) return Ok();

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin notify settings tx: {}", conn.error()));
  auto tx = Tx::Begin(**conn);
  if (!tx) return Fail(Errorf("begin notify settings tx: {}", tx.error()));
  for (const auto& [key, value] : pairs) {
    if (auto st = (*conn)->Exec(kUpsertMeta, key, value); !st) {
      return Fail(Errorf("upsert {}: {}", Quote(key), st.error()));
    }
  }
  return tx->Commit();
}

Result<std::int64_t> Store::NextActivityPhrase(const Context& ctx) {
  auto got = GetMetaString(ctx, "notify_activity_phrase");
  if (!got) return Fail(got.error());
  if (!got->found) return 0;
  auto parsed = ParseInt64(TrimSpace(got->value));
  if (!parsed || *parsed < 0) return 0;
  return *parsed;
}

Status Store::SetNextActivityPhrase(const Context& ctx, std::int64_t n) {
  return SetMetaString(ctx, "notify_activity_phrase", std::to_string(n));
}

}  // namespace q9::store
