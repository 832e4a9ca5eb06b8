/*
 * Implements `q9 report`. Report parses the arguments into Options and turns the date and period
 * into a Range of local-midnight Unix seconds with a label. It then gets a dashboard JSON object
 * either from the running tracker's API or, only when FindTracker says none is running, from the
 * store's reports on the database opened read-only. RowsOf reduces that object to named totals
 * sorted by time, and Print writes them as a table, JSON or CSV. Both sources must use the same
 * member names (buckets, summary, website_summary, tag_summary), since RowsOf reads them without
 * knowing which one answered.
 */
#include "cli/report.h"

#include <time.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "cli/cli.h"
#include "cli/control.h"
#include "cli/tracker_api.h"
#include "config/config.h"
#include "core/strings.h"
#include "store/reports_dashboard.h"
#include "store/store.h"

namespace q9::cli {

const char* const kReportUsage =
    "usage: q9 report [day|week|month|year] [--date YYYY-MM-DD] "
    "[--by category|app|website|tag] [--format text|json|csv] [--device NAME]";

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Defaults used when a flag is absent; Report stores only validated values for by and format.
struct Options {
  std::string period = "day";
  std::optional<std::string> date;  // YYYY-MM-DD; today when absent
  std::string by = "category";
  std::string format = "text";
  std::optional<std::string> device;
};

// from is the local midnight that starts the period, to the local midnight that starts the next
// one.
struct Range {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::string label;  // "Thursday 17 December 2026", "December 2026", …
};

struct Row {
  std::string name;
  std::int64_t seconds = 0;
};

// A query value with everything but unreserved characters percent-escaped.
std::string PercentEncode(std::string_view s) {
  // Each other byte becomes %XY from its two hex digits, so a space (0x20) becomes "%20"; bytes of
  // multi-byte UTF-8 characters are escaped one by one.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Exit status 2, with the usage line after the message.
int UsageError(const std::string& message) {
  std::cerr << "q9 report: " << message << "\n" << kReportUsage << "\n";
  return 2;
}

// Exit status 1, message only.
int Failed(const std::string& message) {
  std::cerr << "q9 report: " << message << "\n";
  return 1;
}

// A value for an option given as "--name value" or "--name=value".
std::optional<std::string> TakeValue(const std::vector<std::string>& args, size_t& i,
                                     std::string_view name) {
  // Precondition: Named(args[i], name) is true. In the two-word form i is advanced past the value
  // so Report's loop skips it; "--date=" yields an empty value, not nothing.
  const std::string& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  }
  return a.substr(name.size() + 1);
}

// "--date=x" matches but "--dates" does not, since the character after the name must be '='.
bool Named(const std::string& arg, std::string_view name) {
  return arg == name || (arg.size() > name.size() && arg.starts_with(name) &&
                         arg[name.size()] == '=');
}

// The local calendar day a date names, checked by making it and reading it back.
std::optional<struct tm> ParseDate(const std::string& text) {
  // The length, the fixed dashes and sscanf returning exactly 3 (no trailing character read)
  // reject extra or missing text. mktime normalises impossible days, so "2026-02-30" comes back as
  // 2 March and fails the read-back.
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 ||
      text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  struct tm at {};
  at.tm_year = y - 1900;
  at.tm_mon = m - 1;
  at.tm_mday = d;
  at.tm_hour = 12;  // noon: never in a gap of a change of clocks
  at.tm_isdst = -1;
  if (mktime(&at) == -1 || at.tm_year != y - 1900 || at.tm_mon != m - 1 || at.tm_mday != d) {
    return std::nullopt;
  }
  return at;
}

// Local midnight of the day `at` (whose fields may run over) names.
std::int64_t Midnight(struct tm at) {
  at.tm_hour = 0;
  at.tm_min = 0;
  at.tm_sec = 0;
  at.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&at));
}

std::string Format(const char* pattern, std::int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm at {};
  localtime_r(&tt, &at);
  char buf[128];
  strftime(buf, sizeof buf, pattern, &at);
  return buf;
}

// The period around `day`: a day, a week from Sunday, a month, a year, in local time.
Range PeriodOf(const std::string& period, struct tm day) {
  // Needs tm_wday filled in, as mktime and localtime_r both do. For a Thursday the 17th (tm_wday
  // 4) the week runs from the 13th to the 20th. A December month end has tm_mon 12, which Midnight
  // turns into January of the next year. Any unrecognised period is taken as a day. Bounds come
  // from mktime, not from adding 86400 seconds, so days across a clock change still start at
  // midnight.
  struct tm start = day, end = day;
  if (period == "week") {
    start.tm_mday -= day.tm_wday;
    end = start;
    end.tm_mday += 7;
  } else if (period == "month") {
    start.tm_mday = 1;
    end = start;
    end.tm_mon += 1;
  } else if (period == "year") {
    start.tm_mday = 1;
    start.tm_mon = 0;
    end = start;
    end.tm_year += 1;
  } else {
    end.tm_mday += 1;
  }
  Range r{Midnight(start), Midnight(end), ""};
  if (period == "week") {
    r.label = "week from " + Format("%A %d %B %Y", r.from);
  } else if (period == "month") {
    r.label = Format("%B %Y", r.from);
  } else if (period == "year") {
    r.label = Format("%Y", r.from);
  } else {
    r.label = Format("%A %d %B %Y", r.from);
  }
  return r;
}

// The dashboard tab that carries the rows of `by`.
std::string TabOf(const std::string& by) {
  // Anything unrecognised, including "category", maps to the categories tab.
  if (by == "app") return "apps";
  if (by == "website") return "websites";
  if (by == "tag") return "tags";
  return "categories";
}

// Null when the member is missing or is not an array.
const json::array* Array(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

// The rows of a dashboard answer, the same way whether the tracker or this process made it.
Result<std::vector<Row>> RowsOf(const json::object& dashboard, const std::string& by) {
  // For categories, the four fixed category members are summed over every hourly bucket; entries
  // that are not objects are skipped and categories with no time are dropped. A missing list is an
  // error rather than an empty report.
  std::vector<Row> rows;
  if (by == "category") {
    const json::array* buckets = Array(dashboard, "buckets");
    if (!buckets) return Fail("unexpected reply from Q9 (no buckets)");
    std::map<std::string, std::int64_t> sums;
    for (const json::value& b : *buckets) {
      if (!b.is_object()) continue;
      for (const char* c : {"productive", "neutral", "distracting", "personal"}) {
        sums[c] += Int(b.as_object(), c);
      }
    }
    for (const auto& [name, seconds] : sums) {
      if (seconds > 0) rows.push_back({name, seconds});
    }
  } else {
    const char* key = by == "app" ? "summary" : by == "website" ? "website_summary" : "tag_summary";
    const json::array* list = Array(dashboard, key);
    if (!list) return Fail(fmt::format("unexpected reply from Q9 (no {})", key));
    for (const json::value& v : *list) {
      if (!v.is_object()) continue;
      const json::object& o = v.as_object();
      std::string name;
      if (by == "app") {
        // The title is preferred and the app name is used only when the title is empty.
        name = Str(o, "title").empty() ? Str(o, "app") : Str(o, "title");
      } else if (by == "website") {
        name = Str(o, "host");
      } else {
        name = Str(o, "tag").empty() ? "(untagged)" : Str(o, "tag");
      }
      if (Int(o, "seconds") > 0) rows.push_back({name, Int(o, "seconds")});
    }
  }
  // Most time first, ties by name: {a 60, b 120, c 60} prints b, a, c.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.name < b.name;
  });
  return rows;
}

// The running tracker's answer for the range.
Result<json::object> FromTracker(const Tracker& tracker, const Range& range, const Options& o) {
  // bucket=hour matches BucketKind::Hour in FromDatabase. The 60-second limit replaces Call's
  // default for ranges as long as a year.
  std::string target = fmt::format("/api/dashboard?from={}&to={}&bucket=hour&tab={}", range.from,
                                    range.to, TabOf(o.by));
  if (o.device) target += "&device=" + PercentEncode(*o.device);
  auto reply = Call(tracker, "GET", target, "", 60s);
  if (!reply) return Fail(reply.error());
  // The tracker checks the device choice ("all", "this" or device ids) and refuses anything else.
  return Object(*reply);
}

template <typename T>
json::array Objects(const std::vector<T>& rows, json::object (*to)(const T&)) {
  json::array out;
  for (const T& r : rows) out.push_back(to(r));
  return out;
}

// These converters write the member names RowsOf reads from a tracker's answer, so both sources
// print the same way.
json::object BucketJSON(const store::BucketSummary& r) {
  return {{"bucket", r.Bucket},           {"productive", r.Productive}, {"neutral", r.Neutral},
          {"distracting", r.Distracting}, {"personal", r.Personal}};
}
json::object AppJSON(const store::AppSummary& r) {
  return {{"app", r.App}, {"title", r.Title}, {"seconds", r.Seconds}};
}
json::object WebsiteJSON(const store::WebsiteSummary& r) {
  return {{"host", r.Host}, {"title", r.Title}, {"seconds", r.Seconds}};
}
json::object TagJSON(const store::TagSummary& r) { return {{"tag", r.Tag}, {"seconds", r.Seconds}}; }

// With no tracker running: the database opened read-only, the reports the dashboard would run.
Result<json::object> FromDatabase(const Range& range, const Options& o) {
  // Refused before anything is opened, since only the tracker has the other devices' time.
  if (o.device) return Fail("--device needs Q9 running (it keeps the other devices' time)");
  auto cfg = config::DefaultConfig();
  if (!cfg) return Fail(cfg.error());
  const Context ctx;
  auto opened = store::Store::OpenReadOnly(ctx, cfg->DBPath);
  if (!opened) return Fail(Errorf("read the database {}: {}", cfg->DBPath, opened.error()));
  store::Store& db = **opened;
  // Only the one report the chosen grouping needs is loaded.
  unsigned part = o.by == "app"       ? store::kPartAppSummary
                  : o.by == "website" ? store::kPartWebsiteSummary
                  : o.by == "tag"     ? store::kPartTagSummary
                                      : store::kPartBuckets;
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  auto loaded = store::LoadDashboard(
      db, ctx, {range.from, range.to, store::BucketKind::Hour, part, range.from, now});
  if (!loaded) return Fail(loaded.error());
  // The per-report queries take wall times instead of Unix seconds.
  const WallTime from = FromUnix(range.from), to = FromUnix(range.to);
  json::object out;
  // From the one read where it is exact, else report by report, as the dashboard does.
  auto put = [&](const char* key, const auto& from_read, auto alone, auto to_json) -> Status {
    // When the loaded value holds data, from_read picks the matching vector from it; otherwise
    // alone runs that one query. Either way to_json shapes the rows under the same key.
    if (*loaded) {
      out[key] = Objects(from_read(**loaded), to_json);
      return Ok();
    }
    auto rows = alone();
    if (!rows) return Fail(rows.error());
    out[key] = Objects(*rows, to_json);
    return Ok();
  };
  Status st = Ok();
  if (part == store::kPartBuckets) {
    st = put(
        "buckets", [](const store::DashboardData& d) { return d.buckets; },
        [&] { return db.SummaryByBucket(ctx, from, to, store::BucketKind::Hour); }, &BucketJSON);
  } else if (part == store::kPartAppSummary) {
    st = put(
        "summary", [](const store::DashboardData& d) { return d.app_summary; },
        [&] { return db.SummaryByApp(ctx, from, to); }, &AppJSON);
  } else if (part == store::kPartWebsiteSummary) {
    st = put(
        "website_summary", [](const store::DashboardData& d) { return d.website_summary; },
        [&] { return db.SummaryByWebsite(ctx, from, to); }, &WebsiteJSON);
  } else {
    st = put(
        "tag_summary", [](const store::DashboardData& d) { return d.tag_summary; },
        [&] { return db.SummaryByTag(ctx, from, to); }, &TagJSON);
  }
  if (!st) return Fail(st.error());
  return out;
}

double Percent(std::int64_t part, std::int64_t total) {
  // A zero or negative total gives 0 instead of dividing by zero. Rounded to one decimal: 1 of 3
  // gives round(333.33) / 10 = 33.3.
  if (total <= 0) return 0;
  return std::round(1000.0 * static_cast<double>(part) / static_cast<double>(total)) / 10;
}

// Columns in characters as a terminal shows most text (one per code point).
size_t Width(const std::string& s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (two bytes) counts
  // as 1.
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Pad(const std::string& s, size_t width) {
  // Pads on the right; longer text is returned whole, never cut.
  const size_t w = Width(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// A CSV field: quoted when it must be; a leading character a spreadsheet would take for a
// formula is neutralised, since names come from window classes and web addresses.
std::string CSVField(const std::string& s) {
  // The apostrophe goes in before quoting, so "=SUM(A1)" becomes "'=SUM(A1)". A field with a
  // comma, quote or line break is quoted with inner quotes doubled: a"b becomes "a""b".
  std::string v = s;
  if (!v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos) {
    v.insert(v.begin(), '\'');
  }
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void Print(const Options& o, const Range& range, const std::vector<Row>& rows) {
  // Percentages are taken against the sum of the rows shown, so they add up to about 100 apart
  // from rounding.
  std::int64_t total = 0;
  for (const Row& r : rows) total += r.seconds;
  if (o.format == "json") {
    json::array list;
    for (const Row& r : rows) {
      list.push_back(
          json::object{{"name", r.name}, {"seconds", r.seconds}, {"percent", Percent(r.seconds, total)}});
    }
    json::object out{{"period", o.period}, {"from", range.from},         {"to", range.to},
                     {"by", o.by},         {"total_seconds", total}, {"rows", std::move(list)}};
    if (o.device) out["device"] = *o.device;
    std::cout << json::serialize(out) << "\n";
    return;
  }
  if (o.format == "csv") {
    // The header is written even when there are no rows.
    std::cout << "name,seconds,percent\n";
    for (const Row& r : rows) {
      std::cout << CSVField(r.name) << "," << r.seconds << ","
                << fmt::format("{:.1f}", Percent(r.seconds, total)) << "\n";
    }
    return;
  }
  std::cout << range.label << " · by " << o.by << (o.device ? " · " + *o.device : "") << "\n";
  if (rows.empty()) {
    std::cout << "Nothing recorded.\n";
    return;
  }
  // The name column is at least as wide as "total" and at most 48 columns.
  size_t name_width = Width("total");
  for (const Row& r : rows) name_width = std::max(name_width, Width(r.name));
  name_width = std::min<size_t>(name_width, 48);
  auto line = [&](const std::string& name, std::int64_t seconds) {
    std::string shown = name;
    if (Width(shown) > name_width) {
      // Cut on a character boundary, with an ellipsis.
      size_t keep = 0, chars = 0;
      // Keeps name_width - 1 characters and adds the ellipsis, so the result is exactly name_width
      // wide; the inner loop takes a character's continuation bytes with it, so no character is
      // split.
      while (keep < shown.size() && chars < name_width - 1) {
        ++keep;
        while (keep < shown.size() && (static_cast<unsigned char>(shown[keep]) & 0xC0) == 0x80) {
          ++keep;
        }
        ++chars;
      }
      shown = shown.substr(0, keep) + "…";
    }
    std::cout << Pad(shown, name_width) << "  " << fmt::format("{:>8}", FormatDuration(seconds))
              << "  " << fmt::format("{:>5.1f}%", Percent(seconds, total)) << "\n";
  };
  for (const Row& r : rows) line(r.name, r.seconds);
  // Rows only hold positive times, so here total is positive and its line shows 100.0%.
  line("total", total);
}

}  // namespace

// A later flag overrides an earlier one of the same name; a second period is an error instead.
int Report(const std::vector<std::string>& args) {
  Options o;
  bool period_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "day" || a == "week" || a == "month" || a == "year") {
      if (period_given) return UsageError("give one period at most");
      o.period = a;
      period_given = true;
    } else if (Named(a, "--date")) {
      auto v = TakeValue(args, i, "--date");
      if (!v) return UsageError("--date needs a date like 2026-12-17");
      o.date = *v;
    } else if (Named(a, "--by")) {
      auto v = TakeValue(args, i, "--by");
      if (!v || (*v != "category" && *v != "app" && *v != "website" && *v != "tag")) {
        return UsageError("--by is one of category, app, website, tag");
      }
      o.by = *v;
    } else if (Named(a, "--format")) {
      auto v = TakeValue(args, i, "--format");
      if (!v || (*v != "text" && *v != "json" && *v != "csv")) {
        return UsageError("--format is one of text, json, csv");
      }
      o.format = *v;
    } else if (Named(a, "--device")) {
      auto v = TakeValue(args, i, "--device");
      if (!v || v->empty()) return UsageError("--device needs a device's name");
      o.device = *v;
    } else {
      return UsageError(fmt::format("unknown argument {}", Quote(a)));
    }
  }

  // Both branches fill tm_wday, which PeriodOf needs for weeks.
  struct tm day {};
  if (o.date) {
    auto parsed = ParseDate(*o.date);
    if (!parsed) return UsageError(fmt::format("not a date: {} (like 2026-12-17)", Quote(*o.date)));
    day = *parsed;
  } else {
    const time_t now = ::time(nullptr);
    localtime_r(&now, &day);
  }
  const Range range = PeriodOf(o.period, day);

  // Each branch that goes on replaces this placeholder failure.
  Result<json::object> dashboard = Fail("no data");
  auto tracker = FindTracker();
  if (tracker) {
    dashboard = FromTracker(*tracker, range, o);
  } else if (Is(tracker.error(), ErrNotRunning())) {
    dashboard = FromDatabase(range, o);
  } else {
    return Failed(tracker.error().message());
  }
  if (!dashboard) return Failed(dashboard.error().message());
  auto rows = RowsOf(*dashboard, o.by);
  if (!rows) return Failed(rows.error().message());
  Print(o, range, *rows);
  // Status 1 when a write to standard output failed.
  return std::cout ? 0 : 1;
}

}  // namespace q9::cli
