// The read endpoints the dashboard page polls: the totals of a range for one tab, the catalogue,
// and the debugging view of the newest raw samples. They only parse parameters and reshape what
// the reports and goal evaluation return; every store failure answers 500 at once, so nothing
// partial is ever sent.
#include "api/dashboard.h"

#include <time.h>

#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <climits>

#include "api/json.h"
#include "api/server.h"
#include "monitor/sampler.h"
#include "store/reports_dashboard.h"
#include "store/store.h"

namespace q9::api {
namespace {

namespace json = boost::json;

// The dashboard reads this once per request, so the default range end, the goal anchor and the
// reminder state all use the same instant.
std::int64_t NowUnix() { return ToUnix(std::chrono::system_clock::now()); }

// A stored time of zero or below means the extension was never seen and is sent as JSON null; any
// positive value is sent as a number.
json::value SeenAt(std::int64_t seen) {
  if (seen <= 0) return nullptr;
  return seen;
}

json::array Strings(const std::vector<std::string>& list) {
  json::array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// std::map iterates in key order, so the tags come out sorted by name.
json::object TagColors(const std::map<std::string, std::string>& colors) {
  json::object out;
  for (const auto& [tag, color] : colors) out[tag] = color;
  return out;
}

// The row records, field for field as the reports give them.
json::object ToJSON(const store::AppSummary& r) {
  return {{"app", r.App},     {"category", r.Category}, {"tag", r.Tag},
          {"title", r.Title}, {"color", r.Color},       {"seconds", r.Seconds}};
}
json::object ToJSON(const store::BucketSummary& r) {
  return {{"bucket", r.Bucket},
          {"productive", r.Productive},
          {"neutral", r.Neutral},
          {"distracting", r.Distracting},
          {"personal", r.Personal}};
}
json::object ToJSON(const store::BucketAppSummary& r) {
  return {{"bucket", r.Bucket}, {"app", r.App}, {"seconds", r.Seconds}};
}
json::object ToJSON(const store::BucketEntityCategorySummary& r) {
  return {{"bucket", r.Bucket},
          {"kind", r.Kind},
          {"name", r.Name},
          {"category", r.Category},
          {"seconds", r.Seconds}};
}
json::object ToJSON(const store::BucketEntityTagSummary& r) {
  return {{"bucket", r.Bucket},
          {"kind", r.Kind},
          {"name", r.Name},
          {"tag", r.Tag},
          {"seconds", r.Seconds}};
}
json::object ToJSON(const store::TagSummary& r) { return {{"tag", r.Tag}, {"seconds", r.Seconds}}; }
json::object ToJSON(const store::BucketTagSummary& r) {
  return {{"bucket", r.Bucket}, {"tag", r.Tag}, {"seconds", r.Seconds}};
}
// The report's Name field is sent under the key "app".
json::object ToJSON(const store::AppByTagSummary& r) {
  return {{"tag", r.Tag},
          {"app", r.Name},
          {"title", r.Title},
          {"kind", r.Kind},
          {"seconds", r.Seconds}};
}
json::object ToJSON(const store::WebsiteSummary& r) {
  return {{"host", r.Host},   {"category", r.Category}, {"tag", r.Tag},
          {"title", r.Title}, {"color", r.Color},       {"seconds", r.Seconds}};
}
json::object ToJSON(const store::BucketWebsiteSummary& r) {
  return {{"bucket", r.Bucket}, {"host", r.Host}, {"seconds", r.Seconds}};
}

// Goals keep the order the store returned, each converted by GoalProgressJSON.
json::array GoalsJSON(const std::vector<store::GoalProgress>& goals) {
  json::array out;
  out.reserve(goals.size());
  for (const store::GoalProgress& g : goals) out.emplace_back(GoalProgressJSON(g));
  return out;
}

// Shared by the single-read catalogue path and listWebsites, so both give the same five fields per
// rule.
json::array WebsitesJSON(const std::vector<store::Website>& websites) {
  json::array out;
  out.reserve(websites.size());
  for (const store::Website& w : websites) {
    out.emplace_back(json::object{{"host", w.Host},
                                  {"category", w.Category},
                                  {"tag", w.Tag},
                                  {"title", w.Title},
                                  {"color", w.Color}});
  }
  return out;
}

// The call picks the matching ToJSON overload by row type. A new report row type needs its own
// ToJSON above, or this will not compile.
template <typename Row>
json::array Rows(const std::vector<Row>& rows) {
  json::array out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.emplace_back(ToJSON(row));
  return out;
}

// "09:05:07": a Unix time as local hours, minutes and seconds.
std::string LocalClock(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// Local midnight of today's date at the given local hour (the start of that hour).
std::int64_t StartOfLocalHour(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  localtime_r(&t, &local);
  // Only the minutes and seconds are cleared, so a local time of 14:37:05 becomes 14:00:00 of the
  // same day.
  local.tm_min = 0;
  local.tm_sec = 0;
  // -1 lets mktime decide whether daylight saving applies at the start of the hour, instead of
  // carrying over the flag of the input time.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&local));
}

}  // namespace

// Accepts "-5" and "+17"; rejects "", " 5", "1.5" and "5s".
Result<std::int64_t> parseUnixSeconds(std::string_view text) {
  // An optional sign, then digits only: no blanks, no fraction, nothing after.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(fmt::format("invalid number {}", Quote(text)));
  }
  std::int64_t value = 0;
  // std::from_chars does not accept a leading '+', so it is dropped here. A '-' is kept because
  // from_chars reads it for signed types. front() is safe because the digit check above has
  // already refused empty text.
  std::string_view parse = text.front() == '+' ? text.substr(1) : text;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
  // Digits that do not fit in 64 bits, such as twenty nines, get their own message instead of
  // "invalid number".
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("number {} out of range", Quote(text)));
  }
  if (ec != std::errc() || end != parse.data() + parse.size()) {
    return Fail(fmt::format("invalid number {}", Quote(text)));
  }
  return value;
}

// Without parameters the range runs from today's local midnight to now. An empty from or to counts
// as absent, and each given bound replaces only its own default.
Result<Range> parseRange(const http::Request& req, std::int64_t now) {
  Range range{ToUnix(store::startOfDayLocal(FromUnix(now))), now};
  if (std::string from = req.Query("from"); !from.empty()) {
    auto parsed = parseUnixSeconds(from);
    if (!parsed) return Fail(Errorf("from: {}", parsed.error()));
    range.from = *parsed;
  }
  if (std::string to = req.Query("to"); !to.empty()) {
    auto parsed = parseUnixSeconds(to);
    if (!parsed) return Fail(Errorf("to: {}", parsed.error()));
    range.to = *parsed;
  }
  // Equal bounds are refused, so every range spans at least one second. Giving only a to earlier
  // than today's midnight also fails here.
  if (range.to <= range.from) return Fail("to must be after from");
  return range;
}

// There is no default bucket; the store's parser checks the value's name.
Result<store::BucketKind> parseBucket(const http::Request& req) {
  std::string bucket = req.Query("bucket");
  if (bucket.empty()) return Fail("bucket: required (one of hour, dow, dom, month)");
  return store::ParseBucket(bucket);
}

// Matching is exact and case-sensitive, so "Apps" is an unknown tab. An absent tab means "all".
Result<DashboardTab> parseDashboardTab(const http::Request& req) {
  std::string tab = req.Query("tab");
  if (tab.empty() || tab == "all") return DashboardTab::kAll;
  if (tab == "apps") return DashboardTab::kApps;
  if (tab == "tags") return DashboardTab::kTags;
  if (tab == "overview") return DashboardTab::kOverview;
  if (tab == "websites") return DashboardTab::kWebsites;
  if (tab == "categories") return DashboardTab::kCategories;
  return Fail(fmt::format("unknown tab {}", Quote(tab)));
}

// Clamps now into the range, treating to as exclusive. With from 1000 and to 2000, a now of 500
// gives 1000, 5000 gives 1999 and 1500 stays 1500.
std::int64_t goalAnchor(std::int64_t from, std::int64_t to, std::int64_t now) {
  const std::int64_t last = to - 1;
  if (now < from) return from;
  if (now > last) return last;
  return now;
}

// An application with no entry in totals gets a default-constructed AppFocusTotals. An empty
// has_icon callback makes every has_icon false.
json::array appsToDTOWithFocus(const std::vector<store::App>& apps,
                               const std::map<std::string, store::AppFocusTotals>& totals,
                               const std::function<bool(const std::string&)>& has_icon) {
  json::array out;
  out.reserve(apps.size());
  for (const store::App& app : apps) {
    store::AppFocusTotals focus;
    if (auto it = totals.find(app.Name); it != totals.end()) focus = it->second;
    out.emplace_back(json::object{{"name", app.Name},
                                  {"category", app.Category},
                                  {"tag", app.Tag},
                                  {"title", app.Title},
                                  {"color", app.Color},
                                  {"has_icon", has_icon ? has_icon(app.Name) : false},
                                  {"is_browser", app.IsBrowser},
                                  {"lifetime_seconds", focus.Lifetime},
                                  {"recent_seconds", focus.Recent}});
  }
  return out;
}

// Only '+' may lead; a '-' fails the digit check, and "0" fails the positive test. A value over
// the cap, such as "500", is lowered to kMaxDebugLimit instead of refused.
Result<std::int64_t> parseDebugLimit(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail("limit must be a positive integer");
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // More digits than fit in 64 bits is certainly above the cap.
  if (ec == std::errc::result_out_of_range) return kMaxDebugLimit;
  if (ec != std::errc() || value <= 0) return Fail("limit must be a positive integer");
  return std::min(value, kMaxDebugLimit);
}

// An explicit has_app_icon predicate wins. Otherwise an icon exists when the path resolver returns
// a non-empty path, and with neither configured there is none.
bool Server::hasIcon(const std::string& name) const {
  if (options_.has_app_icon) return options_.has_app_icon(name);
  if (options_.app_icon) return !options_.app_icon(name).empty();
  return false;
}

// The pair is (active, blocked). Sampling off gives (false, false); sampling on without
// accessibility trust gives (false, true); otherwise (true, false).
std::pair<bool, bool> Server::nativeBrowserState(const Context& ctx) const {
  if (!options_.store->NativeBrowserSamplingEnabled(ctx)) return {false, false};
  if (!accessibilityTrusted()) return {false, true};
  return {true, false};
}

// The catalogue rows shared by the dashboard's "all" tab and the catalogue: applications with
// their focus totals, website rules and tag colours. False after answering 500.
bool Server::catalogRows(const Context& ctx, http::Response& res, json::object& out) {
  auto apps = options_.store->ListApps(ctx);
  // The comma expression writes the 500 answer and then yields false, so the caller must return
  // without writing again.
  if (!apps) return writeError(res, 500, apps.error()), false;
  auto totals = options_.store->AppFocusTotalsByName(ctx, WallTime{});
  if (!totals) return writeError(res, 500, totals.error()), false;
  auto websites = listWebsites(ctx);
  if (!websites) return writeError(res, 500, websites.error()), false;
  auto colors = options_.store->ListTagColors(ctx);
  if (!colors) return writeError(res, 500, colors.error()), false;
  out["apps"] =
      appsToDTOWithFocus(*apps, *totals, [this](const std::string& name) { return hasIcon(name); });
  out["websites"] = std::move(*websites);
  out["tag_colors"] = TagColors(*colors);
  return true;
}

// All parameters are parsed and checked before any report is read, so a bad parameter answers 400
// without touching the store.
void Server::dashboard(http::Request& req, http::Response& res) {
  const std::int64_t now = NowUnix();
  auto range = parseRange(req, now);
  if (!range) return writeError(res, 400, range.error());
  auto bucket = parseBucket(req);
  if (!bucket) return writeError(res, 400, bucket.error());
  auto tab = parseDashboardTab(req);
  if (!tab) return writeError(res, 400, tab.error());
  auto choice = parseDeviceChoice(req.Query("device"));
  if (!choice) return writeError(res, 400, choice.error());
  auto devices = dashboardDevices(req.ctx, std::move(*choice));
  if (!devices) return writeError(res, 500, devices.error());

  const Context& ctx = req.ctx;
  store::Store& db = *options_.store;
  const WallTime from = FromUnix(range->from);
  const WallTime to = FromUnix(range->to);
  const store::BucketKind kind = *bucket;
  const DashboardTab t = *tab;
  // The "all" tab matches every set, so it asks for the union of every tab's parts.
  auto on = [t](std::initializer_list<DashboardTab> tabs) {
    if (t == DashboardTab::kAll) return true;
    for (DashboardTab x : tabs) {
      if (x == t) return true;
    }
    return false;
  };

  // Every tab heads its view with the same tracked time.
  unsigned parts = store::kPartTotal;
  if (on({DashboardTab::kOverview, DashboardTab::kCategories})) {
    parts |= store::kPartBuckets | store::kPartEntityCategoryBuckets;
  }
  if (on({DashboardTab::kOverview})) parts |= store::kPartGoals | store::kPartDays;
  // The period before this one, for the overview's comparison, when the page names its start.
  std::int64_t compare_from = 0;
  // compare_from is ignored on tabs other than overview and all. When used, it must lie strictly
  // before from, and the previous period is the span from compare_from up to from.
  if (std::string text = req.Query("compare_from");
      !text.empty() && on({DashboardTab::kOverview})) {
    auto parsed = parseUnixSeconds(text);
    if (!parsed) return writeError(res, 400, Errorf("compare_from: {}", parsed.error()));
    if (*parsed >= range->from)
      return writeError(res, 400, Error("compare_from must be before from"));
    compare_from = *parsed;
    parts |= store::kPartPrevious;
  }
  if (on({DashboardTab::kTags})) {
    parts |= store::kPartTagSummary | store::kPartTagBuckets | store::kPartTagApps |
             store::kPartEntityTagBuckets;
  }
  if (on({DashboardTab::kApps})) parts |= store::kPartAppSummary | store::kPartAppBuckets;
  if (on({DashboardTab::kWebsites})) {
    parts |= store::kPartWebsiteSummary | store::kPartWebsiteBuckets;
  }
  // The residual buckets and the catalogue are loaded only for the "all" tab.
  if (t == DashboardTab::kAll) parts |= store::kPartResidualBuckets | store::kPartCatalog;
  const std::int64_t anchor = goalAnchor(range->from, range->to, now);

  // Every report from one read of the rows; when that cannot be exact (rows from years whose
  // local time SQLite computes its own way), the reports one by one.
  std::optional<store::DashboardData> data;
  {
    // Each per-report fallback below runs only when data holds no value; a failed load answers 500
    // at once.
    auto loaded = store::LoadDashboard(
        db, ctx,
        {range->from, range->to, kind, parts, anchor, now, devices->devices,
         devices->goal_devices, devices->others, compare_from});
    if (!loaded) return writeError(res, 500, loaded.error());
    data = std::move(*loaded);
  }

  json::object out;
  out["extension_seen_at"] = SeenAt(extension_seen_at_.load());
  // Unlike the catalogue, this key is left out when there are no issues.
  if (auto issues = SetupIssues(); !issues.empty()) out["setup_issues"] = Strings(issues);

// One report into a member: from the one read, or run on its own (answering its failure).
#define Q9_REPORT(key, member, call)                        \
  do {                                                      \
    if (data) {                                             \
      out[key] = Rows(data->member);                        \
    } else {                                                \
      auto rows = (call);                                   \
      if (!rows) return writeError(res, 500, rows.error()); \
      out[key] = Rows(*rows);                               \
    }                                                       \
  } while (0)

  // Without the single read, the total is the sum of the per-category seconds: productive 60 and
  // neutral 30 give 90.
  if (data) {
    out["total_seconds"] = data->total;
  } else {
    auto categories = db.SummaryByCategoryRange(ctx, from, to);
    if (!categories) return writeError(res, 500, categories.error());
    std::int64_t total = 0;
    for (const auto& [category, seconds] : *categories) total += seconds;
    out["total_seconds"] = total;
  }
  if (parts & store::kPartDays) {
    // Bucket rows whose bucket is the local day's number, named "day".
    auto days = [](const std::vector<store::BucketSummary>& rows) {
      json::array out = Rows(rows);
      for (json::value& row : out) {
        json::object& o = row.as_object();
        // The value is copied to "day" before "bucket" is erased, so the row keeps every other
        // field unchanged.
        o["day"] = o["bucket"];
        o.erase("bucket");
      }
      return out;
    };
    if (data) {
      out["days"] = days(data->days);
    } else {
      auto rows = db.SummaryByDay(ctx, from, to);
      if (!rows) return writeError(res, 500, rows.error());
      out["days"] = days(*rows);
    }
  }
  if (parts & store::kPartPrevious) {
    std::map<std::string, std::int64_t> categories;
    if (data) {
      categories = data->previous;
    } else {
      auto rows = db.SummaryByCategoryRange(ctx, FromUnix(compare_from), from);
      if (!rows) return writeError(res, 500, rows.error());
      categories = std::move(*rows);
    }
    json::object previous{{"from", compare_from}, {"to", range->from}};
    std::int64_t total = 0;
    // All four category keys are always present, with 0 for a category the period lacks. The total
    // below sums every key the report returned, including any outside these four: productive 100
    // plus another category 20 gives 120.
    for (const char* c : {"productive", "neutral", "distracting", "personal"}) {
      auto it = categories.find(c);
      previous[c] = it == categories.end() ? 0 : it->second;
    }
    for (const auto& [category, seconds] : categories) total += seconds;
    previous["total_seconds"] = total;
    out["previous"] = std::move(previous);
  }
  if (parts & store::kPartBuckets) {
    Q9_REPORT("buckets", buckets, db.SummaryByBucket(ctx, from, to, kind));
    Q9_REPORT("entity_category_buckets", entity_category_buckets,
              db.SummaryByBucketEntityAndCategory(ctx, from, to, kind));
  }
  if (parts & store::kPartGoals) {
    if (data) {
      out["goals"] = GoalsJSON(data->goals);
    } else {
      auto goals = evaluateGoals(ctx, anchor, now);
      if (!goals) return writeError(res, 500, goals.error());
      out["goals"] = std::move(*goals);
    }

    // Reminders appear only when notifications are on and at least one of the activity or break
    // reminders is on. Each threshold object appears only for a reminder that is enabled.
    auto notify = db.GetNotifySettings(ctx);
    if (!notify) return writeError(res, 500, notify.error());
    if (notify->Enabled && (notify->ActivityEnabled || notify->BreakEnabled)) {
      auto state = db.ActivityState(ctx, FromUnix(now), options_.active_threshold);
      if (!state) return writeError(res, 500, state.error());
      json::object reminders{{"is_active", state->IsActive},
                             {"streak_seconds", state->StreakSeconds}};
      if (notify->ActivityEnabled) {
        reminders["activity"] = json::object{{"threshold_minutes", notify->ActivityMinutes}};
      }
      if (notify->BreakEnabled) {
        reminders["break"] = json::object{{"threshold_minutes", notify->BreakMinutes}};
      }
      out["reminders"] = std::move(reminders);
    }
  }
  if (parts & store::kPartTagSummary) {
    Q9_REPORT("tag_summary", tag_summary, db.SummaryByTag(ctx, from, to));
    Q9_REPORT("tag_buckets", tag_buckets, db.SummaryByBucketAndTag(ctx, from, to, kind));
    Q9_REPORT("tag_apps", tag_apps, db.SummaryByTagAndApp(ctx, from, to));
    Q9_REPORT("entity_tag_buckets", entity_tag_buckets,
              db.SummaryByBucketEntityAndTag(ctx, from, to, kind));
  }
  if (parts & store::kPartAppSummary) {
    Q9_REPORT("summary", app_summary, db.SummaryByApp(ctx, from, to));
    Q9_REPORT("app_buckets", app_buckets, db.SummaryByBucketAndApp(ctx, from, to, kind));
  }
  if (parts & store::kPartWebsiteSummary) {
    Q9_REPORT("website_summary", website_summary, db.SummaryByWebsite(ctx, from, to));
    Q9_REPORT("website_buckets", website_buckets,
              db.SummaryByBucketAndWebsite(ctx, from, to, kind));
  }
  if (parts & store::kPartResidualBuckets) {
    Q9_REPORT("app_residual_buckets", residual_buckets,
              db.SummaryByBucketAndAppResidual(ctx, from, to, kind));
  }
#undef Q9_REPORT
  // catalogRows has already answered 500 when it returns false, so the handler only returns.
  if (parts & store::kPartCatalog) {
    if (data) {
      out["apps"] = appsToDTOWithFocus(data->apps, data->focus,
                                       [this](const std::string& name) { return hasIcon(name); });
      out["websites"] = WebsitesJSON(data->websites);
      out["tag_colors"] = TagColors(data->tag_colors);
    } else if (!catalogRows(ctx, res, out)) {
      return;
    }
  }
  writeJSON(res, 200, out);
}

// The catalogue rows come first; if they fail, the 500 is the only thing written.
void Server::catalog(http::Request& req, http::Response& res) {
  const Context& ctx = req.ctx;
  json::object out;
  if (!catalogRows(ctx, res, out)) return;
  out["extension_seen_at"] = SeenAt(extension_seen_at_.load());
  auto [active, blocked] = nativeBrowserState(ctx);
  auto oldest = options_.store->OldestActivity(ctx);
  if (!oldest) return writeError(res, 500, oldest.error());
  // The sampling flag is read again here for the reply, separately from nativeBrowserState.
  out["native_browser_sampling"] = options_.store->NativeBrowserSamplingEnabled(ctx);
  out["native_browser_active"] = active;
  out["native_browser_blocked"] = blocked;
  // The address bar is read through AT-SPI on this desktop.
  out["native_browser_supported"] = true;
  out["setup_issues"] = Strings(SetupIssues());
  // A zero WallTime means no activity is recorded, and it is sent as null instead of a timestamp.
  if (*oldest == WallTime{}) {
    out["data_from"] = nullptr;
  } else {
    out["data_from"] = ToUnix(*oldest);
  }
  // updates is an optional callback. An update object is sent only when it returns a release, and
  // its url key only when that url is non-empty.
  if (options_.updates) {
    if (std::optional<Release> release = options_.updates()) {
      json::object update{{"version", release->version}};
      if (!release->url.empty()) update["url"] = release->url;
      out["update"] = std::move(update);
    }
  }
  writeJSON(res, 200, out);
}

void Server::debugRecent(http::Request& req, http::Response& res) {
  // With debugging off the route looks absent.
  if (!options_.debug_enabled) return http::PlainError(res, 404, "404 page not found");

  // The store hands the limit to SQL, where a negative one means "no limit": only 1 to 200 ever
  // gets there.
  std::int64_t limit = kDefaultDebugLimit;
  // An empty limit keeps kDefaultDebugLimit.
  if (std::string text = req.Query("limit"); !text.empty()) {
    auto parsed = parseDebugLimit(text);
    if (!parsed) return writeError(res, 400, parsed.error());
    limit = *parsed;
  }

  const Context& ctx = req.ctx;
  store::Store& db = *options_.store;
  auto samples = db.RecentSamples(ctx, limit);
  if (!samples) return writeError(res, 500, samples.error());
  auto website_samples = db.RecentWebsiteSamples(ctx, limit);
  if (!website_samples) return writeError(res, 500, website_samples.error());
  // The totals cover everything since the start of the current local hour.
  const WallTime since = FromUnix(StartOfLocalHour(NowUnix()));
  auto app_totals = db.RecentAppTotals(ctx, since);
  if (!app_totals) return writeError(res, 500, app_totals.error());
  auto website_totals = db.RecentWebsiteTotals(ctx, since);
  if (!website_totals) return writeError(res, 500, website_totals.error());

  json::array sample_rows;
  // Sample times are sent as local clock strings, so the rows carry no date.
  for (const auto& row : *samples) {
    sample_rows.emplace_back(json::object{{"time", LocalClock(row.TS)}, {"app", row.App}});
  }
  json::array website_rows;
  for (const auto& row : *website_samples) {
    website_rows.emplace_back(
        json::object{{"time", LocalClock(row.TS)}, {"website", row.Website}, {"app", row.App}});
  }
  auto totals = [](const std::vector<store::DebugTotalRow>& rows) {
    json::array out;
    for (const auto& row : rows) {
      out.emplace_back(json::object{{"name", row.Name}, {"seconds", row.Seconds}});
    }
    return out;
  };
  writeJSON(res, 200,
            json::object{{"samples", std::move(sample_rows)},
                         {"website_samples", std::move(website_rows)},
                         {"app_totals", totals(*app_totals)},
                         {"website_totals", totals(*website_totals)}});
}

}  // namespace q9::api

namespace q9::api {

Result<boost::json::array> Server::listWebsites(const Context& ctx) {
  auto websites = options_.store->ListWebsites(ctx);
  if (!websites) return Fail(websites.error());
  return WebsitesJSON(*websites);
}

// The anchor and up_to times arrive as Unix seconds and are converted to wall times for the store.
// The dashboard passes its clamped anchor and the request's now.
Result<boost::json::array> Server::evaluateGoals(const Context& ctx, std::int64_t anchor,
                                                 std::int64_t up_to) {
  auto goals = options_.store->EvaluateGoalsAt(ctx, FromUnix(anchor), FromUnix(up_to));
  if (!goals) return Fail(goals.error());
  return GoalsJSON(*goals);
}

// This is the one conversion for goal progress, so the dashboard's single-read path and
// evaluateGoals send identical goal objects.
json::object GoalProgressJSON(const store::GoalProgress& g) {
  return json::object{{"id", g.ID},
                      {"kind", g.Kind},
                      {"target_key", g.TargetKey},
                      {"period", g.Period},
                      {"direction", g.Direction},
                      {"seconds_target", g.SecondsTarget},
                      {"seconds_so_far", g.SecondsSoFar},
                      {"percent", g.Percent},
                      {"status", g.Status},
                      {"period_start", g.PeriodStart},
                      {"period_end", g.PeriodEnd}};
}

}  // namespace q9::api
