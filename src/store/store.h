// Store: the one database façade of the process. Every storage operation of every subsystem is a
// method of it; every background task and HTTP handler shares one instance, which is safe for
// concurrent use. The pool holds at most four connections in write-ahead-log mode, so readers run
// beside one writer; each in-memory cache sits behind its own reader-writer lock, never held while
// taking another.
//
// The methods are spread over one file per concern (schema and settings here; recording, recovery,
// rollup, reports and the catalogue in their own files).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "store/reports.h"
#include "store/sqlite.h"

namespace q9::store {

using Duration = std::chrono::milliseconds;

struct Options {
  Duration SampleInterval{5000};
  Duration IdleThreshold{60000};
};

// The connection string naming every pragma each pooled connection gets (informational: the pool
// applies the same pragmas itself).
std::string DSN(const std::string& path);

// True when the error text, lower-cased, contains "constraint".
bool isConstraintErr(const Error& err);
// "1" or "0".
std::string boolStr(bool on);

// The schema version this build writes.
inline constexpr int kSchemaVersion = 2;

// A found/not-found answer for settings reads.
template <typename T>
struct Found {
  T value{};
  bool found = false;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& path,
                                             Options opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status Close();
  const std::string& path() const { return path_; }

  // --- settings (the meta table) -----------------------------------------------------------
  Result<Found<std::string>> GetMetaString(const Context& ctx, const std::string& key);
  Status SetMetaString(const Context& ctx, const std::string& key, const std::string& value);
  Status DeleteMeta(const Context& ctx, const std::string& key);
  Result<Found<Duration>> getMetaDuration(const Context& ctx, const std::string& key);

  Status SeedConfigDefaults(const Context& ctx, Duration sample_interval, Duration idle_threshold,
                            Duration active_threshold, const std::string& http_addr);
  Duration LoadActiveThreshold(const Context& ctx, Duration fallback);
  Duration SampleInterval() const { return opts_.SampleInterval; }
  Duration IdleThreshold() const { return opts_.IdleThreshold; }
  // The sample interval in whole seconds, fraction cut off.
  std::int64_t intervalSeconds() const;

  Result<std::string> GetLanguage(const Context& ctx);
  Status SetLanguage(const Context& ctx, const std::string& code);
  bool NativeBrowserSamplingEnabled(const Context& ctx);
  Status SetNativeBrowserSampling(const Context& ctx, bool on);
  void SetNativeBrowserSamplingDefault(bool on) { native_browser_default_.store(on); }
  bool TerminalProcessEnabled(const Context& ctx);
  Status SetTerminalProcess(const Context& ctx, bool on);
  bool UpdateCheckEnabled(const Context& ctx);
  Status SetUpdateCheck(const Context& ctx, bool on);
  bool LoadDebugEnabled(const Context& ctx);
  // A read failure answers true together with the error, so nothing opens twice by mistake.
  std::pair<bool, std::optional<Error>> FirstLaunchDone(const Context& ctx);
  Status MarkFirstLaunchDone(const Context& ctx);
  Result<std::int64_t> GetExtensionSeenAt(const Context& ctx);
  Status SetExtensionSeenAt(const Context& ctx, std::int64_t unix_seconds);

  // Borrows a pooled connection (the store's own files use it; callers outside never do).
  Result<PooledConn> conn(const Context& ctx) { return db_->Get(ctx); }

  // --- reports (reports.cc) ------------------------------------------------------------------
  // Each report is one statement, so it sees one snapshot: a concurrent fold is wholly before or
  // wholly after it. Ranges are [from, to) in Unix time; bucketed reports fail with
  // "unknown bucket %d" before any query when the kind is not one of the four.
  Result<std::map<std::string, std::int64_t>> SummaryByCategoryRange(const Context& ctx,
                                                                     WallTime from, WallTime to);
  Result<std::vector<TagSummary>> SummaryByTag(const Context& ctx, WallTime from, WallTime to);
  Result<std::vector<AppByTagSummary>> SummaryByTagAndApp(const Context& ctx, WallTime from,
                                                          WallTime to);
  Result<std::vector<AppSummary>> SummaryByApp(const Context& ctx, WallTime from, WallTime to);
  Result<std::vector<WebsiteSummary>> SummaryByWebsite(const Context& ctx, WallTime from,
                                                       WallTime to);
  Result<std::vector<BucketSummary>> SummaryByBucket(const Context& ctx, WallTime from, WallTime to,
                                                     BucketKind kind);
  Result<std::vector<BucketTagSummary>> SummaryByBucketAndTag(const Context& ctx, WallTime from,
                                                              WallTime to, BucketKind kind);
  Result<std::vector<BucketAppSummary>> SummaryByBucketAndApp(const Context& ctx, WallTime from,
                                                              WallTime to, BucketKind kind);
  Result<std::vector<BucketAppSummary>> SummaryByBucketAndAppResidual(const Context& ctx,
                                                                      WallTime from, WallTime to,
                                                                      BucketKind kind);
  Result<std::vector<BucketWebsiteSummary>> SummaryByBucketAndWebsite(const Context& ctx,
                                                                      WallTime from, WallTime to,
                                                                      BucketKind kind);
  Result<std::vector<BucketEntityCategorySummary>> SummaryByBucketEntityAndCategory(
      const Context& ctx, WallTime from, WallTime to, BucketKind kind);
  Result<std::vector<BucketEntityTagSummary>> SummaryByBucketEntityAndTag(const Context& ctx,
                                                                          WallTime from,
                                                                          WallTime to,
                                                                          BucketKind kind);
  // Every application, "ignore" included, with its whole focus time since `since` (the zero time
  // for all of it) and the part of it from the start of the seventh most recent active local day.
  Result<std::map<std::string, AppFocusTotals>> AppFocusTotalsByName(const Context& ctx,
                                                                     WallTime since);
  // Local midnight of the seventh most recent local day with samples or folded hours at or after
  // `since_unix`; the largest int64 when there is none, so nothing counts as recent.
  Result<std::int64_t> recentActivityFloor(const Context& ctx, std::int64_t since_unix);
  Result<std::vector<App>> ListApps(const Context& ctx);
  Result<std::map<std::string, std::string>> ListTagColors(const Context& ctx);
  Result<store::Stats> Stats(const Context& ctx);
  // Raw rows for the debug endpoint, newest first / heaviest first.
  Result<std::vector<RecentSampleRow>> RecentSamples(const Context& ctx, std::int64_t limit);
  Result<std::vector<RecentWebsiteSampleRow>> RecentWebsiteSamples(const Context& ctx,
                                                                   std::int64_t limit);
  Result<std::vector<DebugTotalRow>> RecentAppTotals(const Context& ctx, WallTime since);
  Result<std::vector<DebugTotalRow>> RecentWebsiteTotals(const Context& ctx, WallTime since);

  // When the last rollup committed in this process (the zero time until then). The rollup sets
  // it after each commit; Stats reads it.
  WallTime lastRollup() const {
    std::shared_lock lock(lastRollupMu_);
    return lastRollup_;
  }
  void setLastRollup(WallTime t) {
    std::unique_lock lock(lastRollupMu_);
    lastRollup_ = t;
  }
  // --- end of reports ------------------------------------------------------------------------

 private:
  Store(std::unique_ptr<Pool> db, Options opts, std::string path);

  Status migrate(const Context& ctx);

  // Fields in the order the rest of the store relies on.
  std::unique_ptr<Pool> db_;
  Options opts_;
  std::string path_;
  std::atomic<bool> native_browser_default_{false};

  mutable std::shared_mutex lastRollupMu_;
  WallTime lastRollup_{};  // guarded by lastRollupMu_

 public:
  // Test seam: the migrations Open applies, keyed by version.
  using Migrations = std::map<int, std::vector<std::string>>;
  static const Migrations& DefaultMigrations();
  static Status migrateWith(Conn& conn, const Migrations& migrations, int target);
};

}  // namespace q9::store
