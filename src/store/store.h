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
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "store/catalog.h"
#include "store/export.h"
#include "store/reports.h"

namespace q9::store {

class Conn;
class Pool;
class PooledConn;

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
inline constexpr int kSchemaVersion = 3;

// A found/not-found answer for settings reads.
template <typename T>
struct Found {
  T value{};
  bool found = false;
};

// --- tracking core: records and results (recording, rollup, recovery, activity) ---------------

// One application sample as the sampling loop hands it over.
struct Sample {
  WallTime TS;
  std::string App;  // already cleaned; must not be empty
};

// One website sample: the visited address at an instant, tied to the browser that showed it.
struct WebsiteSample {
  WallTime TS;
  std::string Host;        // as reported, possibly with a port
  std::string Path;        // may be empty
  std::string FocusedApp;  // may be empty
};

// Whether the user is at the computer now, and for how long without a break.
struct ActivityState {
  bool IsActive = false;
  std::int64_t StreakSeconds = 0;
};

// The notification switches and intervals, with their defaults.
struct NotifySettings {
  bool Enabled = false;
  bool GoalsEnabled = false;
  bool ActivityEnabled = false;
  int ActivityMinutes = 50;
  bool BreakEnabled = false;
  int BreakMinutes = 60;
};
inline constexpr int kMaxNotifyMinutes = 240;

// The safety copy beside a database file, and where a damaged database is set aside.
std::string SafeCopyPath(const std::string& path);
std::string DamagedPath(const std::string& path);
// "database is damaged": every integrity failure wraps it.
const Error& ErrDamaged();
// ErrDamaged wrapped as "database is damaged: it holds no tables".
const Error& ErrNoTables();
// True for ErrDamaged anywhere in the chain, or an SQLite "corrupt" or "not a database" failure.
bool IsDamaged(const Error& err);

class Store;
// What the recovering opener reports: the store (or why it could not open) and whether the
// safety copy was put in place on the way, which is worth reporting even when the open failed.
struct OpenRecoveringResult {
  Result<std::unique_ptr<Store>> store;
  bool recovered = false;
};

// When the safety copy is refreshed: once after `first`, then every `period`.
struct SafeCopySchedule {
  std::chrono::milliseconds first{60'000};
  std::chrono::milliseconds period{900'000};
};

// The store's not-found error: a named row that does not exist.
extern const Error ErrNotFound;

// --- catalogue: website rules, tags and colours --------------------------------------------------

// "category must be one of: productive, neutral, distracting, personal, ignore".
extern const Error ErrCategory;
// "invalid color (must be #rgb or #rrggbb hex, or empty to clear)"; wrapped as "%w: %q" with the
// refused value.
extern const Error ErrColor;

// Empty (no colour), or "#" and exactly 3 or 6 hexadecimal digits of either case.
bool ValidColor(std::string_view color);
// One of the five categories, exactly.
bool validCategory(std::string_view category);

// The spelling a typed tag is stored under: the tag trimmed, or an existing tag (of an
// application, a website rule, a tag goal or a tag colour) that differs from it only in ASCII
// letter case, the exact spelling preferred. Runs on whatever connection it is given, so inside a
// transaction it sees that transaction's changes.
Result<std::string> canonicalTag(const Context& ctx, Conn& conn, const std::string& tag);

// The catalogue fields one change names. An absent field stays as it is; a present empty one is
// set to empty.
struct CatalogPatch {
  std::optional<std::string> Category;
  std::optional<std::string> Tag;
  std::optional<std::string> Title;
  std::optional<std::string> Color;
  bool Empty() const { return !Category && !Tag && !Title && !Color; }
};

// One website rule as listed: the rule text and its catalogue fields.
struct Website {
  std::string Host;  // the whole rule: name, optional ":port", optional path
  std::string Category;
  std::string Tag;
  std::string Title;
  std::string Color;
  bool operator==(const Website&) const = default;
};

// What forgetting a range removed (or, for a dry run, would remove). Raw samples inside
// [From, To) go exactly; folded hours that the range touches go whole: [HoursFrom, HoursTo), both
// 0 when no folded hour is touched.
struct ForgetResult {
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::int64_t HoursFrom = 0;
  std::int64_t HoursTo = 0;
  std::int64_t AppSamples = 0;
  std::int64_t WebsiteSamples = 0;
  std::int64_t HourlyRows = 0;
  std::int64_t WebsiteHourlyRows = 0;
  std::int64_t AppSeconds = 0;      // raw samples × interval + folded seconds
  std::int64_t WebsiteSeconds = 0;  // likewise
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& path,
                                             Options opts);
  // For reports of a process that is not the tracker: nothing is migrated, seeded or written,
  // not even at Close. The database must be of this build's schema version.
  static Result<std::unique_ptr<Store>> OpenReadOnly(const Context& ctx, const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status Close();
  const std::string& path() const { return path_; }

  // --- settings (the meta table) -----------------------------------------------------------
  Result<Found<std::string>> GetMetaString(const Context& ctx, const std::string& key);
  Status SetMetaString(const Context& ctx, const std::string& key, const std::string& value);
  // Several settings in one transaction: all of them or none.
  Status SetMetaStrings(const Context& ctx,
                        const std::vector<std::pair<std::string, std::string>>& values);
  Status DeleteMeta(const Context& ctx, const std::string& key);
  Result<Found<Duration>> getMetaDuration(const Context& ctx, const std::string& key);

  Status SeedConfigDefaults(const Context& ctx, Duration sample_interval, Duration idle_threshold,
                            Duration active_threshold, const std::string& http_addr);
  Duration LoadActiveThreshold(const Context& ctx, Duration fallback);
  Duration SampleInterval() const { return opts_.SampleInterval; }
  Duration IdleThreshold() const { return opts_.IdleThreshold; }
  // The sample interval in whole seconds, fraction cut off.
  std::int64_t intervalSeconds() const;

  // The first day of a week for weekly goals, the page's weekly view and its exports: 0 = Sunday
  // (the default, also when the setting cannot be read), 1 = Monday. Meta key "week_start",
  // "sunday" or "monday".
  int WeekStart(const Context& ctx);
  Status SetWeekStart(const Context& ctx, int first_day);
  Result<std::string> GetLanguage(const Context& ctx);
  Status SetLanguage(const Context& ctx, const std::string& code);
  bool NativeBrowserSamplingEnabled(const Context& ctx);
  Status SetNativeBrowserSampling(const Context& ctx, bool on);
  void SetNativeBrowserSamplingDefault(bool on) { native_browser_default_.store(on); }
  bool TerminalProcessEnabled(const Context& ctx);
  Status SetTerminalProcess(const Context& ctx, bool on);
  bool UpdateCheckEnabled(const Context& ctx);
  Status SetUpdateCheck(const Context& ctx, bool on);
  // Whether media playing in the frontmost application counts as activity: absent → on; a read
  // failure → off (the plain idle rule), with a warning.
  bool MediaCountsAsActive(const Context& ctx);
  Status SetMediaCountsAsActive(const Context& ctx, bool on);
  bool LoadDebugEnabled(const Context& ctx);
  // A read failure answers true together with the error, so nothing opens twice by mistake.
  std::pair<bool, std::optional<Error>> FirstLaunchDone(const Context& ctx);
  Status MarkFirstLaunchDone(const Context& ctx);
  Result<std::int64_t> GetExtensionSeenAt(const Context& ctx);
  Status SetExtensionSeenAt(const Context& ctx, std::int64_t unix_seconds);

  // --- tracking core: recording and the application registry (record.cc) -------------------
  using TitleFunc = std::function<std::string(const std::string&)>;

  // Stores one sample on the interval grid: never a second row for one aligned instant, never
  // beyond 3600 seconds in one hour. A refused sample is no error.
  Status Record(const Context& ctx, const Sample& sample);
  // The application's row id, creating the row on first sight.
  Result<std::int64_t> appID(const Context& ctx, const std::string& name);
  // Rebuilds the name → id cache from the table.
  Status loadAppCache(const Context& ctx);
  // Drops one name from the cache (after the application's row was deleted).
  void forgetApp(const std::string& name);
  // Installs the function that gives an application's display title (empty: none).
  void SetAppTitleFunc(TitleFunc title);
  // The automatic title: the title function's answer unless it only repeats the name.
  std::string autoTitle(const std::string& name) const;
  // Gives every untitled application its automatic title; answers how many it titled. On a
  // failure part-way the count so far comes with the error.
  std::pair<std::int64_t, std::optional<Error>> BackfillAppTitles(const Context& ctx);
  // The newest raw sample's time; not found when there is none.
  Result<Found<WallTime>> LastSampleTime(const Context& ctx);
  // The earliest instant with any data, raw or folded; the zero time when there is none.
  Result<WallTime> OldestActivity(const Context& ctx);

  // --- browser candidates: the names a browser scan found (browser_candidates.cc) ----------
  void SetBrowserCandidates(const std::vector<std::string>& names);
  bool IsBrowserCandidate(const std::string& name) const;
  // Marks an application as a browser; true when it was not marked before.
  Result<bool> MarkBrowser(const Context& ctx, const std::string& name);

  // --- browser registry: promotion and the user's own switch (browsers.cc) ------------------
  // Marks every not-yet-marked application whose name is a browser candidate; answers how many.
  Result<std::int64_t> PromoteKnownBrowsers(const Context& ctx);
  // Sets or clears the browser mark; ErrNotFound (wrapped as "app %q: …") for an unknown name.
  Status SetIsBrowser(const Context& ctx, const std::string& name, bool is_browser);
  // --- end of browser registry ---------------------------------------------------------------

  // --- website rules and website samples (websites.cc) --------------------------------------
  // Every rule, ordered by rule text (byte order).
  Result<std::vector<Website>> ListWebsites(const Context& ctx);
  // Adds a rule (created "neutral", untitled) and applies the present fields; adding a rule that
  // exists applies the fields to it and keeps its place in rule order. All or nothing.
  Status AddWebsite(const Context& ctx, const std::string& host, const CatalogPatch& patch);
  // Applies the present fields to an existing rule; ErrNotFound ("website %q: …") when there is
  // none. Nothing present: nothing to do.
  Status UpdateWebsite(const Context& ctx, const std::string& host, const CatalogPatch& patch);
  // Deletes a rule with its samples and folded time, giving the folded time back to the browsers
  // that showed it (only to hourly rows that exist). All or nothing; ErrNotFound for no rule.
  Status DeleteWebsite(const Context& ctx, const std::string& host);
  // Attributes an instant to the best rule for the visited address when the focused application
  // is a browser. Nothing to record (no rule, no application, not a browser, instant taken, hour
  // full) is no error.
  Status RecordWebsiteSample(const Context& ctx, const WebsiteSample& sample);
  // The application of the recorded sample nearest to ts within one interval (the later one on a
  // tie); not found when there is none.
  Result<Found<std::int64_t>> resolveFocusedAppID(const Context& ctx, WallTime ts);
  // Whether the application counts as a browser (is_browser = 1).
  Result<bool> validateBrowserAttribution(const Context& ctx, std::int64_t app_id);
  // Rebuilds the rule cache from the table (at open and after an import).
  Status loadWebsiteCache(const Context& ctx);
  // A copy of the rule text → id map.
  std::map<std::string, std::int64_t> websiteCacheSnapshot() const;
  // Every cached rule in rule order (created_at, then id), and the rule text → id map.
  std::pair<std::vector<std::string>, std::map<std::string, std::int64_t>> activeAllowlist() const;
  // Brings the cache in step after a committed add or delete (apply_change is the fallback,
  // run under the write lock, when the table cannot be read back).
  void syncWebsiteCache(const Context& ctx, const std::function<void()>& apply_change);

  // --- hourly rollup (rollup.cc) -----------------------------------------------------------
  // Folds every hour before the previous one into the hourly tables in one transaction and
  // deletes the folded raw rows; answers the number of application samples folded.
  Result<std::int64_t> RollupOnce(const Context& ctx, WallTime now);
  // Runs once at once, then once per period, until ctx ends.
  void RollupLoop(const Context& ctx, std::chrono::milliseconds period);

  // --- integrity check, safety copy and recovery (recovery.cc) ----------------------------
  // Checks the file before opening it, puts the safety copy in place of a damaged database, and
  // opens the result.
  static OpenRecoveringResult OpenRecovering(const Context& ctx, const std::string& path,
                                             Options opts);
  // Replaces the safety copy with a fresh copy of a database that passes its quick check.
  Status RefreshSafeCopy(const Context& ctx);

  // Removes what was recorded in [from, to) in one transaction (nothing with dry_run), leaving
  // no copy of the removed rows in the database's files. The safety copy is the caller's to
  // refresh. Fails when from is not before to.
  Result<ForgetResult> Forget(const Context& ctx, WallTime from, WallTime to, bool dry_run);
  void SafeCopyLoop(const Context& ctx, SafeCopySchedule schedule = {});
  // When the database was last recovered, if the notice is still pending (a value that is not a
  // number is pending with the zero time).
  Result<Found<WallTime>> RecoveryNoticePending(const Context& ctx);
  Status DismissRecoveryNotice(const Context& ctx);

  // --- activity state and notification settings (activity.cc) -----------------------------
  Result<store::ActivityState> ActivityState(const Context& ctx, WallTime now,
                                             std::chrono::milliseconds gap);
  Result<store::NotifySettings> GetNotifySettings(const Context& ctx);
  // Every argument is optional; absent ones stay as they are. All or nothing.
  Status SetNotifySettings(const Context& ctx, std::optional<bool> enabled,
                           std::optional<bool> goals_enabled, std::optional<bool> activity_enabled,
                           std::optional<int> activity_minutes, std::optional<bool> break_enabled,
                           std::optional<int> break_minutes);
  Result<std::int64_t> NextActivityPhrase(const Context& ctx);
  Status SetNextActivityPhrase(const Context& ctx, std::int64_t n);

  // --- export and import (export.cc) ----------------------------------------------------------
  // The whole database as one snapshot, read in one read transaction.
  Result<ExportData> Export(const Context& ctx);
  // Merges a document in one write transaction: all of it that fits, or nothing on a failure.
  // checkBackup's errors come back as they are, before anything is written.
  Result<ImportResult> Import(const Context& ctx, const ExportData& data);
  // What a document holds (checkBackup first); writes nothing.
  Result<BackupSummary> InspectBackup(const ExportData& data) const;

  // Borrows a pooled connection (the store's own files use it; callers outside never do).
  Result<PooledConn> conn(const Context& ctx);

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
  // Attributed time per local calendar day, each row's `Bucket` the day's number counted from
  // 1970-01-01 (so day 0 is that date wherever the clock is), in day order; days without time
  // are absent.
  Result<std::vector<BucketSummary>> SummaryByDay(const Context& ctx, WallTime from, WallTime to);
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

  // --- catalogue: applications, tags and colours (apps.cc, tags.cc) -------------------------
  // Optional arguments are absent (nullopt) or present, where present may be empty. Every change
  // of several rows is one transaction: applied whole or not at all.
  //
  // Sets the present fields of an application: ErrCategory, ErrColor (wrapped
  // "%w: %q" with the value), ErrNotFound (wrapped "app %q: %w"). A present tag is stored in its
  // canonical spelling; a present empty title restores the automatic title.
  Status UpdateApp(const Context& ctx, const std::string& name,
                   std::optional<std::string> category, std::optional<std::string> tag,
                   std::optional<std::string> title, std::optional<std::string> color);
  // Deletes an application with all its time (raw and folded, application and website) and its
  // goals of kind "app"; answers how many goals went. Holds the registry lock throughout, so no
  // sample registers the name again half-way. ErrNotFound for an unknown name.
  Result<std::int64_t> DeleteApp(const Context& ctx, const std::string& name);
  // An empty colour removes the tag's colour; the tag is used exactly as given.
  Status SetTagColor(const Context& ctx, const std::string& tag, const std::string& color);
  // Renames a tag everywhere, merging into an existing tag (its spelling, goals and colour win);
  // answers the name the tag now has. ErrTagNameRequired, ErrTagNotFound.
  Result<std::string> RenameTag(const Context& ctx, const std::string& old_tag,
                                const std::string& new_tag);
  // Clears the tag from applications and website rules, drops its colour and its goals; answers
  // how many goals went. ErrTagNameRequired, ErrTagNotFound.
  Result<std::int64_t> DeleteTag(const Context& ctx, const std::string& tag);

  // --- goals (goals.cc) ----------------------------------------------------------------------
  // All goals in display order (position, then id).
  Result<std::vector<Goal>> ListGoals(const Context& ctx);
  // Adds a goal at the end of the order; answers its id. Uses Kind, TargetKey, Period,
  // Direction, Seconds and Enabled. A tag target is stored in its canonical spelling. Errors:
  // shape errors (ErrInvalidGoal, ErrGoalTooLong), ErrGoalExists.
  Result<std::int64_t> AddGoal(const Context& ctx, const Goal& goal);
  // Sets the display order: ids must list every goal exactly once, else ErrGoalOrder and nothing
  // changes.
  Status ReorderGoals(const Context& ctx, const std::vector<std::int64_t>& ids);
  // Changes the present fields; kind, target and period never change. ErrNotFound (wrapped
  // "goal %d: %w"), ErrInvalidGoal, ErrGoalTooLong.
  Status UpdateGoal(const Context& ctx, std::int64_t id, std::optional<std::int64_t> seconds,
                    std::optional<bool> enabled, std::optional<std::string> direction);
  Status DeleteGoal(const Context& ctx, std::int64_t id);
  // Every enabled goal's progress in its period containing `now`, counted up to `now`.
  Result<std::vector<GoalProgress>> EvaluateGoals(const Context& ctx, WallTime now);
  // Every enabled goal's progress in its period containing `anchor`, counting time before `upTo`
  // (a past period is counted whole when upTo is later; nothing when upTo is before it).
  Result<std::vector<GoalProgress>> EvaluateGoalsAt(const Context& ctx, WallTime anchor,
                                                    WallTime up_to);

 private:
  Store(std::unique_ptr<Pool> db, Options opts, std::string path);

  Status migrate(const Context& ctx);
  void markRecovered(const Context& ctx);
  // Leaves the file closed cleanly: the log checkpointed into it and gone, and the file marked as
  // not in write-ahead-log mode, which the next start reads as "a log beside it is foreign".
  void closeCleanly();

  // Fields in the order the rest of the store relies on.
  std::unique_ptr<Pool> db_;
  Options opts_;
  std::string path_;
  std::atomic<bool> native_browser_default_{false};
  std::mutex safe_copy_mu_;  // held while the safety copy is written
  // The switches the sampling loop asks about on every tick, kept in memory once read: every
  // write to the meta table goes through this store, which drops the copy of the key it wrote.
  // A read that raced with a write (the generation moved meanwhile) is not kept.
  std::mutex meta_cache_mu_;
  std::map<std::string, Found<std::string>, std::less<>> meta_cache_;  // guarded by meta_cache_mu_
  std::uint64_t meta_generation_ = 0;                                  // guarded by meta_cache_mu_
  void forgetMeta(const std::string& key);
  // False when the start-up check could not vouch for the database (it failed for a reason other
  // than damage, or a log whose header was never recorded was applied): the safety copy is then
  // never refreshed from it.
  bool vouched_ = true;
  bool read_only_ = false;  // opened by OpenReadOnly

  mutable std::shared_mutex lastRollupMu_;
  WallTime lastRollup_{};  // guarded by lastRollupMu_

  // --- tracking core state --------------------------------------------------------------------
  std::atomic<std::shared_ptr<const TitleFunc>> app_title_;  // empty until installed
  mutable std::shared_mutex app_mu_;
  std::unordered_map<std::string, std::int64_t> app_ids_;  // guarded by app_mu_
  mutable std::shared_mutex browser_mu_;
  std::optional<std::set<std::string>> browser_candidates_;  // guarded by browser_mu_
  // The rule cache: exactly the rows of `websites`.
  mutable std::shared_mutex websiteMu_;
  std::map<std::string, std::int64_t> websiteIDs_;             // guarded by websiteMu_
  std::map<std::int64_t, std::int64_t> websiteCreatedAt_;      // guarded by websiteMu_

 public:
  // Test seam: the migrations Open applies, keyed by version.
  using Migrations = std::map<int, std::vector<std::string>>;
  static const Migrations& DefaultMigrations();
  static Status migrateWith(Conn& conn, const Migrations& migrations, int target);
};

}  // namespace q9::store
