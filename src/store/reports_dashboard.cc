// The dashboard's reports from one read. The statements in reports.cc say what each report is;
// this file reads the rows those statements read, once, and sums them the same way:
//
//   net application time   hourly rows, and raw samples per (hour, app) less the raw website
//                          samples of the same hour and app, never below 0
//   website time           website_hourly rows, and each raw website sample at its own time
//   full application time  hourly rows, website_hourly rows by their app, raw samples per
//                          (hour, app)
//   attributed time        net application time with the application's category and tag, and
//                          website time with the rule's, "ignore" left out
//
// Rows whose application or rule is not in the catalogue drop out, as they drop out of the
// statements' joins. Equal sort keys come out in entity id order.
#include "store/reports_dashboard.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "store/sqlite.h"

namespace q9::store {
namespace {

// SQLite's 'localtime' takes the C library's local time of the instant itself only for UTC
// years 1971 to 2037; outside them it uses the offset of another year. Rows outside these
// bounds go the statements' way.
constexpr std::int64_t kExactFrom = 31536000;    // 1971-01-01 00:00:00 UTC
constexpr std::int64_t kExactTo = 2145916800;    // 2038-01-01 00:00:00 UTC
constexpr int kBuckets = 32;                     // bucket values are 0..31

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct MonthDay {
  unsigned month, day;
};
MonthDay CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m, d};
}

// Local time minus UTC at t, the way SQLite's 'localtime' finds it: the local calendar fields
// read as if they were UTC, less t.
std::int64_t RawOffset(std::int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return 0;
  return DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                       static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec - t;
}

// Offsets for times read mostly in ascending order. The offset at the start of a stretch and at
// its end agree when the clocks did not change in between (no zone changes its offset twice
// within a few hours); when they differ, bisection finds the change. So a year of hours costs a
// few thousand look-ups of the zone instead of one per row.
class Offsets {
 public:
  std::int64_t At(std::int64_t t) {
    if (t >= lo_ && t <= hi_) return off_;
    off_ = RawOffset(t);
    lo_ = t;
    std::int64_t far = t + kStretch;
    if (RawOffset(far) == off_) {
      hi_ = far;
    } else {
      std::int64_t same = t, other = far;
      while (other - same > 1) {
        std::int64_t mid = same + (other - same) / 2;
        (RawOffset(mid) == off_ ? same : other) = mid;
      }
      hi_ = same;
    }
    return off_;
  }

 private:
  static constexpr std::int64_t kStretch = 6 * 3600;
  std::int64_t lo_ = 1, hi_ = 0, off_ = 0;
};

// The bucket value of a row time, as CAST(strftime(format, t, 'unixepoch', 'localtime') AS
// INTEGER) gives it for the kind's format.
class Bucketer {
 public:
  explicit Bucketer(BucketKind kind) : kind_(kind) {}
  int Of(std::int64_t t) {
    if (t == last_t_) return last_;
    const std::int64_t local = t + offsets_.At(t);
    const std::int64_t days = FloorDiv(local, 86400);
    int b = 0;
    switch (kind_) {
      case BucketKind::Hour:
        b = static_cast<int>((local - days * 86400) / 3600);
        break;
      case BucketKind::DayOfWeek:
        b = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
        break;
      case BucketKind::DayOfMonth:
        b = static_cast<int>(CivilFromDays(days).day);
        break;
      case BucketKind::Month:
        b = static_cast<int>(CivilFromDays(days).month);
        break;
    }
    last_t_ = t;
    last_ = b;
    return b;
  }

 private:
  BucketKind kind_;
  Offsets offsets_;
  std::int64_t last_t_ = std::numeric_limits<std::int64_t>::min();
  int last_ = 0;
};

// A catalogue entry with its category and tag as small numbers.
struct Entity {
  std::int64_t id = 0;
  std::string name, category, tag, title, color;
  bool is_browser = false;
  int cat = 0, tagi = 0;
  bool ignored = false;
  bool other_only = false;  // known only from another computer's catalogue
};

// Interned texts, numbered in first-seen order.
struct Names {
  std::vector<std::string> text;
  std::unordered_map<std::string, int> index;
  int Of(const std::string& s) {
    auto [it, added] = index.emplace(s, static_cast<int>(text.size()));
    if (added) text.push_back(s);
    return it->second;
  }
};

// The rows read, in ascending time within each table; entities as catalogue positions (-1 for an
// id the catalogue does not know).
// `device` is 0 for this computer, else the other device's place in Snapshot::devices. Raw rows
// are this computer's alone: another computer's come folded.
struct FoldedRow {
  std::int64_t hour;
  int app;
  std::int64_t seconds;
  int device = 0;
};
struct FoldedWebRow {
  std::int64_t hour;
  int website;
  int app;
  std::int64_t seconds;
  int device = 0;
};
struct RawRow {
  std::int64_t ts;
  int app;
  std::int64_t app_id;
};
struct RawWebRow {
  std::int64_t ts;
  int website;
  int app;
  std::int64_t app_id;
};

struct Snapshot {
  std::int64_t n = 0;
  std::vector<Entity> apps, websites;  // in id order
  Names categories, tags;
  std::vector<FoldedRow> hourly;
  std::vector<FoldedWebRow> website_hourly;
  std::vector<RawRow> samples;
  std::vector<RawWebRow> website_samples;
  std::map<std::string, std::string> tag_colors;
  std::vector<AppFocusTotals> focus;  // per application position
  std::vector<std::string> devices{""};  // device ids by row `device`; 0 is this computer
  bool exact = true;                  // every row time within [kExactFrom, kExactTo)

  int AppPos(std::int64_t id) const { return app_pos.Of(apps, id); }
  int WebsitePos(std::int64_t id) const { return website_pos.Of(websites, id); }
  void Note(std::int64_t t) {
    if (t < kExactFrom || t >= kExactTo) exact = false;
  }
  void Index() {
    app_pos.Build(apps);
    website_pos.Build(websites);
  }

 private:
  // Catalogue positions by id: a table while ids are dense enough, else a search.
  struct Positions {
    std::vector<int> by_id;
    void Build(const std::vector<Entity>& list) {
      if (list.empty() || list.front().id < 0) return;
      const std::int64_t top = list.back().id;
      if (top > 4 * static_cast<std::int64_t>(list.size()) + 4096) return;
      by_id.assign(static_cast<size_t>(top) + 1, -1);
      for (size_t i = 0; i < list.size(); ++i) {
        by_id[static_cast<size_t>(list[i].id)] = static_cast<int>(i);
      }
    }
    int Of(const std::vector<Entity>& list, std::int64_t id) const {
      if (!by_id.empty()) {
        return id >= 0 && id < static_cast<std::int64_t>(by_id.size())
                   ? by_id[static_cast<size_t>(id)]
                   : -1;
      }
      auto it = std::lower_bound(list.begin(), list.end(), id,
                                 [](const Entity& e, std::int64_t v) { return e.id < v; });
      return it != list.end() && it->id == id ? static_cast<int>(it - list.begin()) : -1;
    }
  };
  Positions app_pos, website_pos;
};

// The applications and the website rules, each only when the answer shows or sums them.
Status LoadCatalogue(Conn& conn, Snapshot& s, bool with_apps, bool with_websites) {
  auto apps = conn.Query(
      with_apps ? "SELECT id, name, category, tag, title, color, is_browser FROM apps ORDER BY id"
                : "SELECT id, name, category, tag, title, color, is_browser FROM apps LIMIT 0");
  if (!apps) return Fail(apps.error());
  if (auto st = EachRow(*apps,
                        [&](const Stmt& r) {
                          Entity e;
                          e.id = r.Int64(0);
                          e.name = r.Text(1);
                          e.category = r.Text(2);
                          e.tag = r.Text(3);
                          e.title = r.Text(4);
                          e.color = r.Text(5);
                          e.is_browser = r.Int64(6) != 0;
                          s.apps.push_back(std::move(e));
                        });
      !st) {
    return st;
  }
  auto sites = conn.Query(
      with_websites ? "SELECT id, host, category, tag, title, color FROM websites ORDER BY id"
                    : "SELECT id, host, category, tag, title, color FROM websites LIMIT 0");
  if (!sites) return Fail(sites.error());
  if (auto st = EachRow(*sites,
                        [&](const Stmt& r) {
                          Entity e;
                          e.id = r.Int64(0);
                          e.name = r.Text(1);
                          e.category = r.Text(2);
                          e.tag = r.Text(3);
                          e.title = r.Text(4);
                          e.color = r.Text(5);
                          s.websites.push_back(std::move(e));
                        });
      !st) {
    return st;
  }
  for (auto* list : {&s.apps, &s.websites}) {
    for (Entity& e : *list) {
      e.cat = s.categories.Of(e.category);
      e.tagi = s.tags.Of(e.tag);
      e.ignored = e.category == "ignore";
    }
  }
  s.Index();
  return Ok();
}

// Rows handed over inside SQLite: a statement calls q9_row(columns...) in its WHERE clause for
// each row it reads, and the function gives the columns to the sink of the statement running on
// this thread and answers 0, so no row travels back through sqlite3_step and the column calls.
// Tens of thousands of rows cost half as much this way.
struct RowSink {
  virtual ~RowSink() = default;
  virtual void Add(sqlite3_value** values) = 0;
};

template <typename F>
struct FuncSink final : RowSink {
  explicit FuncSink(F& fn) : f(fn) {}
  void Add(sqlite3_value** values) override { f(values); }
  F& f;
};

// Set only while Feed runs its statement; SQLite calls the function on the thread that steps.
thread_local RowSink* current_sink = nullptr;

void RowFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (current_sink) current_sink->Add(argv);
  sqlite3_result_int(ctx, 0);
}

std::int64_t V(sqlite3_value* v) { return sqlite3_value_int64(v); }

// Prepares a statement that calls q9_row; the function is added to a connection the first time
// one of these statements needs it there (only direct use: no view or trigger can call it).
Result<Stmt> PrepareFeed(Conn& conn, std::string_view sql) {
  {
    auto stmt = conn.Prepare(sql);
    if (stmt || stmt.error().message().find("no such function: q9_row") == std::string::npos) {
      return stmt;
    }
  }
  int rc = sqlite3_create_function_v2(conn.raw(), "q9_row", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                      nullptr, RowFunc, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(SqliteError(conn.raw(), rc));
  return conn.Prepare(sql);
}

// Runs sql with args bound from ?1 on and hands each row's q9_row columns to f.
template <typename F, typename... Args>
Status Feed(Conn& conn, std::string_view sql, F&& f, const Args&... args) {
  auto stmt = PrepareFeed(conn, sql);
  if (!stmt) return Fail(stmt.error());
  int i = 0;
  (stmt->Bind(++i, args), ...);
  FuncSink<std::remove_reference_t<F>> sink(f);
  current_sink = &sink;
  Status st = stmt->Run();
  current_sink = nullptr;
  return st;
}

enum Tables : unsigned { kHourly = 1, kWebsiteHourly = 2, kSamples = 4, kWebsiteSamples = 8 };

// Whether rows were read in ascending time; the statements read them through indexes that give
// that order, and a plan that does not is sorted after.
template <typename V, typename Time>
void EnsureAscending(V& rows, Time time) {
  if (!std::is_sorted(rows.begin(), rows.end(),
                      [&](const auto& a, const auto& b) { return time(a) < time(b); })) {
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const auto& a, const auto& b) { return time(a) < time(b); });
  }
}

// Each sink checks the range itself as well, whatever order SQLite evaluates the terms in.
Status LoadRows(Conn& conn, Snapshot& s, unsigned tables, std::int64_t from, std::int64_t to) {
  if (tables & kHourly) {
    auto row = [&](sqlite3_value** v) {
      const std::int64_t hour = V(v[0]);
      if (hour < from || hour >= to) return;
      s.Note(hour);
      s.hourly.push_back({hour, s.AppPos(V(v[1])), V(v[2])});
    };
    if (auto st = Feed(conn,
                       "SELECT 1 FROM hourly WHERE hour_start >= ?1 AND hour_start < ?2 "
                       "AND q9_row(hour_start, app_id, seconds)",
                       row, from, to);
        !st) {
      return st;
    }
    EnsureAscending(s.hourly, [](const FoldedRow& r) { return r.hour; });
  }
  if (tables & kWebsiteHourly) {
    auto row = [&](sqlite3_value** v) {
      const std::int64_t hour = V(v[0]);
      if (hour < from || hour >= to) return;
      s.Note(hour);
      s.website_hourly.push_back({hour, s.WebsitePos(V(v[1])), s.AppPos(V(v[2])), V(v[3])});
    };
    if (auto st = Feed(conn,
                       "SELECT 1 FROM website_hourly WHERE hour_start >= ?1 AND hour_start < ?2 "
                       "AND q9_row(hour_start, website_id, app_id, seconds)",
                       row, from, to);
        !st) {
      return st;
    }
    EnsureAscending(s.website_hourly, [](const FoldedWebRow& r) { return r.hour; });
  }
  if (tables & kSamples) {
    auto row = [&](sqlite3_value** v) {
      const std::int64_t ts = V(v[0]), app = V(v[1]);
      if (ts < from || ts >= to) return;
      s.Note(ts);
      s.samples.push_back({ts, s.AppPos(app), app});
    };
    // Raw samples live for two hours or so. When the range reaches back past the oldest, reading
    // the table straight through beats looking each row up from the time index.
    auto oldest = conn.Query("SELECT MIN(ts) FROM samples");
    if (!oldest) return Fail(oldest.error());
    auto got = oldest->Step();
    if (!got) return Fail(got.error());
    const bool whole = *got && !oldest->IsNull(0) && oldest->Int64(0) >= from;
    oldest->Reset();
    if (auto st = Feed(conn,
                       whole ? "SELECT 1 FROM samples NOT INDEXED WHERE ts >= ?1 AND ts < ?2 "
                               "AND q9_row(ts, app_id)"
                             : "SELECT 1 FROM samples WHERE ts >= ?1 AND ts < ?2 "
                               "AND q9_row(ts, app_id)",
                       row, from, to);
        !st) {
      return st;
    }
    EnsureAscending(s.samples, [](const RawRow& r) { return r.ts; });
  }
  if (tables & kWebsiteSamples) {
    auto row = [&](sqlite3_value** v) {
      const std::int64_t ts = V(v[0]), app = V(v[2]);
      if (ts < from || ts >= to) return;
      s.Note(ts);
      s.website_samples.push_back({ts, s.WebsitePos(V(v[1])), s.AppPos(app), app});
    };
    if (auto st = Feed(conn,
                       "SELECT 1 FROM website_samples WHERE ts >= ?1 AND ts < ?2 "
                       "AND q9_row(ts, website_id, app_id)",
                       row, from, to);
        !st) {
      return st;
    }
    EnsureAscending(s.website_samples, [](const RawWebRow& r) { return r.ts; });
  }
  return Ok();
}

// Every application's whole focus time from the beginning (rows at or after time 0), and the
// part of it at or after `floor`.
Status LoadFocus(Conn& conn, Snapshot& s, std::int64_t floor) {
  s.focus.assign(s.apps.size(), AppFocusTotals{});
  auto add = [&](std::int64_t app_id, std::int64_t t, std::int64_t seconds) {
    if (t < 0) return;
    int pos = s.AppPos(app_id);
    if (pos < 0) return;
    AppFocusTotals& f = s.focus[static_cast<size_t>(pos)];
    f.Lifetime += seconds;
    if (t >= floor) f.Recent += seconds;
  };
  auto folded = [&](sqlite3_value** v) { add(V(v[0]), V(v[1]), V(v[2])); };
  for (const char* sql :
       {"SELECT 1 FROM hourly WHERE hour_start >= 0 AND q9_row(app_id, hour_start, seconds)",
        "SELECT 1 FROM website_hourly WHERE hour_start >= 0 "
        "AND q9_row(app_id, hour_start, seconds)"}) {
    if (auto st = Feed(conn, sql, folded); !st) return st;
  }
  auto raw = [&](sqlite3_value** v) { add(V(v[0]), V(v[1]), s.n); };
  return Feed(conn, "SELECT 1 FROM samples WHERE ts >= 0 AND q9_row(app_id, ts)", raw);
}

bool KnownCategory(const std::string& c) {
  return c == "productive" || c == "neutral" || c == "distracting" || c == "personal" ||
         c == "ignore";
}

// Adds the other computers' rows. Their time is attributed with this computer's catalogue where
// it knows the application (by name) or the rule (by its text), so a category set here applies
// to every computer's time; otherwise with what the other computer gave it, an unknown category
// read as "neutral". Entities only the others know get ids above this catalogue's, keeping the
// lists in id order. Entities are matched only when their list was read at all.
void MergeOthers(Snapshot& s, std::vector<OtherDevice>& others, bool with_apps,
                 bool with_websites) {
  if (others.empty()) return;
  struct Matcher {
    std::vector<Entity>& list;
    std::unordered_map<std::string, int> by_name;
    std::int64_t next_id;
    explicit Matcher(std::vector<Entity>& l) : list(l), next_id(l.empty() ? 1 : l.back().id + 1) {
      for (size_t i = 0; i < l.size(); ++i) by_name.emplace(l[i].name, static_cast<int>(i));
    }
    int Of(Snapshot& s, const std::string& name, const std::string& category,
           const std::string& tag, const std::string& title, const std::string& color,
           bool is_browser) {
      auto [it, added] = by_name.emplace(name, static_cast<int>(list.size()));
      if (!added) return it->second;
      Entity e;
      e.id = next_id++;
      e.name = name;
      e.category = KnownCategory(category) ? category : "neutral";
      e.tag = tag;
      e.title = title;
      e.color = color;
      e.is_browser = is_browser;
      e.cat = s.categories.Of(e.category);
      e.tagi = s.tags.Of(e.tag);
      e.ignored = e.category == "ignore";
      e.other_only = true;
      list.push_back(std::move(e));
      return it->second;
    }
  };
  Matcher apps(s.apps), sites(s.websites);
  for (OtherDevice& d : others) {
    const int device = static_cast<int>(s.devices.size());
    s.devices.push_back(d.id);
    std::vector<int> app_pos(d.apps.size(), -1), site_pos(d.websites.size(), -1);
    if (with_apps) {
      for (size_t i = 0; i < d.apps.size(); ++i) {
        const ExportApp& a = d.apps[i];
        app_pos[i] = apps.Of(s, a.Name, a.Category, a.Tag, a.Title, a.Color, a.IsBrowser);
      }
    }
    if (with_websites) {
      for (size_t i = 0; i < d.websites.size(); ++i) {
        const ExportWebsite& w = d.websites[i];
        site_pos[i] = sites.Of(s, w.Host, w.Category, w.Tag, w.Title, w.Color, false);
      }
    }
    auto pos = [](const std::vector<int>& list, std::int64_t n) {
      return n >= 0 && n < static_cast<std::int64_t>(list.size()) ? list[static_cast<size_t>(n)]
                                                                  : -1;
    };
    for (const ExportHourlyRow& r : d.hourly) {
      s.Note(r.HourStart);
      s.hourly.push_back({r.HourStart, pos(app_pos, r.AppID), r.Seconds, device});
    }
    for (const ExportWebsiteHourlyRow& r : d.website_hourly) {
      s.Note(r.HourStart);
      s.website_hourly.push_back(
          {r.HourStart, pos(site_pos, r.WebsiteID), pos(app_pos, r.AppID), r.Seconds, device});
    }
  }
  EnsureAscending(s.hourly, [](const FoldedRow& r) { return r.hour; });
  EnsureAscending(s.website_hourly, [](const FoldedWebRow& r) { return r.hour; });
}

// Which devices' rows count: by row `device`.
using DeviceMask = std::vector<char>;
DeviceMask MaskOf(const Snapshot& s, const DeviceChoice& choice) {
  DeviceMask mask(s.devices.size());
  mask[0] = choice.this_device;
  for (size_t i = 1; i < mask.size(); ++i) mask[i] = choice.Counts(s.devices[i]);
  return mask;
}

// One contribution: a row time, an entity position and seconds.
struct Row {
  std::int64_t time;
  int entity;
  std::int64_t seconds;
};

template <typename V, typename Time>
std::pair<size_t, size_t> Within(const V& rows, std::int64_t from, std::int64_t to, Time time) {
  auto lo = std::partition_point(rows.begin(), rows.end(),
                                 [&](const auto& r) { return time(r) < from; });
  auto hi = std::partition_point(lo, rows.end(), [&](const auto& r) { return time(r) < to; });
  return {static_cast<size_t>(lo - rows.begin()), static_cast<size_t>(hi - rows.begin())};
}

std::int64_t HourOf(std::int64_t ts) { return (ts / 3600) * 3600; }

// Raw samples of [from, to) per (hour, application id): count × n, in hour order.
struct RawGroup {
  std::int64_t hour;
  std::int64_t app_id;
  int app;
  std::int64_t seconds;
};
std::vector<RawGroup> RawPerHour(const Snapshot& s, std::int64_t from, std::int64_t to) {
  std::vector<RawGroup> out;
  auto [lo, hi] = Within(s.samples, from, to, [](const RawRow& r) { return r.ts; });
  size_t hour_begin = 0;
  for (size_t i = lo; i < hi; ++i) {
    const RawRow& r = s.samples[i];
    const std::int64_t hour = HourOf(r.ts);
    if (out.size() == hour_begin || out[hour_begin].hour != hour) hour_begin = out.size();
    auto it = std::find_if(out.begin() + static_cast<std::ptrdiff_t>(hour_begin), out.end(),
                           [&](const RawGroup& g) { return g.app_id == r.app_id; });
    if (it == out.end()) {
      out.push_back({hour, r.app_id, r.app, s.n});
    } else {
      it->seconds += s.n;
    }
  }
  return out;
}

// Net application time of [from, to): folded rows, then raw (hour, app) groups less the website
// samples of the same hour and application.
std::vector<Row> NetRows(const Snapshot& s, const DeviceMask& mask, std::int64_t from,
                         std::int64_t to) {
  std::vector<Row> out;
  auto [lo, hi] = Within(s.hourly, from, to, [](const FoldedRow& r) { return r.hour; });
  out.reserve(hi - lo);
  for (size_t i = lo; i < hi; ++i) {
    const FoldedRow& r = s.hourly[i];
    if (r.app >= 0 && mask[static_cast<size_t>(r.device)]) out.push_back({r.hour, r.app, r.seconds});
  }
  if (!mask[0]) return out;
  std::vector<RawGroup> raw = RawPerHour(s, from, to);
  auto [wlo, whi] = Within(s.website_samples, from, to, [](const RawWebRow& r) { return r.ts; });
  size_t w = wlo;
  for (size_t i = 0; i < raw.size();) {
    const std::int64_t hour = raw[i].hour;
    size_t end = i;
    while (end < raw.size() && raw[end].hour == hour) ++end;
    while (w < whi && HourOf(s.website_samples[w].ts) < hour) ++w;
    size_t wend = w;
    while (wend < whi && HourOf(s.website_samples[wend].ts) == hour) ++wend;
    for (size_t k = i; k < end; ++k) {
      const RawGroup& g = raw[k];
      if (g.app < 0) continue;
      std::int64_t web = 0;
      for (size_t j = w; j < wend; ++j) {
        if (s.website_samples[j].app_id == g.app_id) web += s.n;
      }
      out.push_back({hour, g.app, std::max<std::int64_t>(0, g.seconds - web)});
    }
    w = wend;
    i = end;
  }
  return out;
}

// Website time of [from, to): folded rows at their hour, raw website samples at their own time.
std::vector<Row> WebRows(const Snapshot& s, const DeviceMask& mask, std::int64_t from,
                         std::int64_t to) {
  std::vector<Row> out;
  auto [lo, hi] = Within(s.website_hourly, from, to, [](const FoldedWebRow& r) { return r.hour; });
  auto [wlo, whi] = Within(s.website_samples, from, to, [](const RawWebRow& r) { return r.ts; });
  out.reserve(hi - lo + whi - wlo);
  for (size_t i = lo; i < hi; ++i) {
    const FoldedWebRow& r = s.website_hourly[i];
    if (r.website >= 0 && mask[static_cast<size_t>(r.device)]) {
      out.push_back({r.hour, r.website, r.seconds});
    }
  }
  if (!mask[0]) return out;
  for (size_t i = wlo; i < whi; ++i) {
    const RawWebRow& r = s.website_samples[i];
    if (r.website >= 0) out.push_back({r.ts, r.website, s.n});
  }
  return out;
}

// Full application time of [from, to): folded rows, folded website rows by their application,
// raw (hour, app) groups; time on websites categorised "ignore" is left out of all of them (raw
// groups lose the raw samples of ignored rules of the same hour and application, never below 0).
std::vector<Row> FullRows(const Snapshot& s, const DeviceMask& mask, std::int64_t from,
                          std::int64_t to) {
  std::vector<Row> out;
  auto [lo, hi] = Within(s.hourly, from, to, [](const FoldedRow& r) { return r.hour; });
  auto [wlo, whi] = Within(s.website_hourly, from, to, [](const FoldedWebRow& r) { return r.hour; });
  out.reserve(hi - lo + whi - wlo);
  auto ignored_site = [&](int website) {
    return website >= 0 && s.websites[static_cast<size_t>(website)].ignored;
  };
  for (size_t i = lo; i < hi; ++i) {
    const FoldedRow& r = s.hourly[i];
    if (r.app >= 0 && mask[static_cast<size_t>(r.device)]) out.push_back({r.hour, r.app, r.seconds});
  }
  for (size_t i = wlo; i < whi; ++i) {
    const FoldedWebRow& r = s.website_hourly[i];
    if (r.app >= 0 && mask[static_cast<size_t>(r.device)] && !ignored_site(r.website)) {
      out.push_back({r.hour, r.app, r.seconds});
    }
  }
  if (!mask[0]) return out;
  auto [slo, shi] = Within(s.website_samples, from, to, [](const RawWebRow& r) { return r.ts; });
  size_t w = slo;
  for (const RawGroup& g : RawPerHour(s, from, to)) {
    if (g.app < 0) continue;
    while (w < shi && HourOf(s.website_samples[w].ts) < g.hour) ++w;
    std::int64_t ignored = 0;
    for (size_t j = w; j < shi && HourOf(s.website_samples[j].ts) == g.hour; ++j) {
      const RawWebRow& r = s.website_samples[j];
      if (r.app_id == g.app_id && ignored_site(r.website)) ignored += s.n;
    }
    out.push_back({g.hour, g.app, std::max<std::int64_t>(0, g.seconds - ignored)});
  }
  return out;
}

// Sums per key, remembering which keys had a row at all.
struct Sums {
  std::vector<std::int64_t> sum;
  std::vector<unsigned char> has;
  explicit Sums(size_t n) : sum(n), has(n) {}
  void Add(size_t key, std::int64_t seconds) {
    sum[key] += seconds;
    has[key] = 1;
  }
};

// Sums per (bucket, key).
struct Grid {
  size_t width;
  Sums sums;
  explicit Grid(size_t keys) : width(keys), sums(keys * kBuckets) {}
  void Add(int bucket, size_t key, std::int64_t seconds) {
    sums.Add(static_cast<size_t>(bucket) * width + key, seconds);
  }
  bool Has(int bucket, size_t key) const {
    return sums.has[static_cast<size_t>(bucket) * width + key];
  }
  std::int64_t Sum(int bucket, size_t key) const {
    return sums.sum[static_cast<size_t>(bucket) * width + key];
  }
};

// Rows of one bucket, heaviest first; equal totals keep the order they were added in.
template <typename T>
void SortBucketRows(std::vector<T>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const T& a, const T& b) {
    if (a.Bucket != b.Bucket) return a.Bucket < b.Bucket;
    return a.Seconds > b.Seconds;
  });
}

// The reports of one range, derived from the snapshot.
class Derive {
 public:
  Derive(const Snapshot& s, const DeviceMask& mask, std::int64_t from, std::int64_t to,
         BucketKind kind)
      : s_(s), mask_(mask), from_(from), to_(to), kind_(kind) {}

  const std::vector<Row>& Net() {
    if (!net_) net_ = NetRows(s_, mask_, from_, to_);
    return *net_;
  }
  const std::vector<Row>& Web() {
    if (!web_) web_ = WebRows(s_, mask_, from_, to_);
    return *web_;
  }
  const std::vector<Row>& Full() {
    if (!full_) full_ = FullRows(s_, mask_, from_, to_);
    return *full_;
  }
  // Bucket values of the rows, in the same order.
  const std::vector<int>& NetBuckets() { return Buckets(Net(), net_buckets_); }
  const std::vector<int>& WebBuckets() { return Buckets(Web(), web_buckets_); }
  const std::vector<int>& FullBuckets() { return Buckets(Full(), full_buckets_); }

  // Attributed time by category (texts as numbered in the snapshot).
  Sums CategorySums() {
    Sums out(s_.categories.text.size());
    Attributed([&](const Entity& e, int, std::int64_t secs) { out.Add(Idx(e.cat), secs); },
               false);
    return out;
  }
  Sums TagSums() {
    Sums out(s_.tags.text.size());
    Attributed([&](const Entity& e, int, std::int64_t secs) { out.Add(Idx(e.tagi), secs); },
               false);
    return out;
  }

  std::map<std::string, std::int64_t> CategoryRange() {
    std::map<std::string, std::int64_t> out;
    Sums sums = CategorySums();
    for (size_t i = 0; i < sums.sum.size(); ++i) {
      if (sums.has[i]) out[s_.categories.text[i]] = sums.sum[i];
    }
    return out;
  }

  std::vector<TagSummary> TagSummaries() {
    Sums sums = TagSums();
    std::vector<size_t> keys;
    for (size_t i = 0; i < sums.sum.size(); ++i) {
      if (sums.has[i]) keys.push_back(i);
    }
    // Equal totals in tag order.
    std::sort(keys.begin(), keys.end(), [&](size_t a, size_t b) {
      if (sums.sum[a] != sums.sum[b]) return sums.sum[a] > sums.sum[b];
      return s_.tags.text[a] < s_.tags.text[b];
    });
    std::vector<TagSummary> out;
    out.reserve(keys.size());
    for (size_t k : keys) out.push_back({s_.tags.text[k], sums.sum[k]});
    return out;
  }

  std::vector<BucketSummary> BucketSummaries() {
    Grid grid(s_.categories.text.size());
    Attributed([&](const Entity& e, int b, std::int64_t secs) { grid.Add(b, Idx(e.cat), secs); },
               true);
    std::vector<BucketSummary> out;
    for (int b = 0; b < kBuckets; ++b) {
      bool any = false;
      BucketSummary row{b};
      for (size_t c = 0; c < grid.width; ++c) {
        if (!grid.Has(b, c)) continue;
        any = true;
        const std::string& name = s_.categories.text[c];
        if (name == "productive") {
          row.Productive = grid.Sum(b, c);
        } else if (name == "neutral") {
          row.Neutral = grid.Sum(b, c);
        } else if (name == "distracting") {
          row.Distracting = grid.Sum(b, c);
        } else if (name == "personal") {
          row.Personal = grid.Sum(b, c);
        }
      }
      if (any) out.push_back(row);
    }
    return out;
  }

  // Attributed time per local calendar day (days since 1970-01-01), as SummaryByDay: each row
  // counts on the day of its row time.
  std::vector<BucketSummary> DaySummaries() {
    std::map<std::int64_t, BucketSummary> days;
    Offsets offsets;
    auto add = [&](const Entity& e, std::int64_t t, std::int64_t secs) {
      if (e.ignored) return;
      const std::int64_t day = FloorDiv(t + offsets.At(t), 86400);
      auto [it, added] = days.try_emplace(day, BucketSummary{day});
      BucketSummary& b = it->second;
      const std::string& name = s_.categories.text[Idx(e.cat)];
      if (name == "productive") {
        b.Productive += secs;
      } else if (name == "neutral") {
        b.Neutral += secs;
      } else if (name == "distracting") {
        b.Distracting += secs;
      } else if (name == "personal") {
        b.Personal += secs;
      }
    };
    for (const Row& r : Net()) add(s_.apps[Idx(r.entity)], r.time, r.seconds);
    for (const Row& r : Web()) add(s_.websites[Idx(r.entity)], r.time, r.seconds);
    std::vector<BucketSummary> out;
    out.reserve(days.size());
    for (auto& [day, row] : days) out.push_back(row);
    return out;
  }

  std::vector<BucketTagSummary> BucketTagSummaries() {
    Grid grid(s_.tags.text.size());
    Attributed([&](const Entity& e, int b, std::int64_t secs) { grid.Add(b, Idx(e.tagi), secs); },
               true);
    // Tags in text order, so equal totals come in tag order.
    std::vector<size_t> order(grid.width);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return s_.tags.text[a] < s_.tags.text[b]; });
    std::vector<BucketTagSummary> out;
    for (int b = 0; b < kBuckets; ++b) {
      for (size_t t : order) {
        if (grid.Has(b, t)) out.push_back({b, s_.tags.text[t], grid.Sum(b, t)});
      }
    }
    SortBucketRows(out);
    return out;
  }

  std::vector<AppByTagSummary> TagApps() {
    Sums apps(s_.apps.size()), sites(s_.websites.size());
    for (const Row& r : Net()) apps.Add(Idx(r.entity), r.seconds);
    for (const Row& r : Web()) sites.Add(Idx(r.entity), r.seconds);
    std::vector<AppByTagSummary> out;
    for (size_t i = 0; i < apps.sum.size(); ++i) {
      const Entity& e = s_.apps[i];
      if (apps.has[i] && !e.ignored && apps.sum[i] > 0) {
        out.push_back({e.tag, e.name, e.title, "app", apps.sum[i]});
      }
    }
    for (size_t i = 0; i < sites.sum.size(); ++i) {
      const Entity& e = s_.websites[i];
      if (sites.has[i] && !e.ignored && sites.sum[i] > 0) {
        out.push_back({e.tag, e.name, e.title, "website", sites.sum[i]});
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const AppByTagSummary& a, const AppByTagSummary& b) {
      if (a.Tag != b.Tag) return a.Tag < b.Tag;
      return a.Seconds > b.Seconds;
    });
    return out;
  }

  // Applications by full focus time ("ignore" left out), heaviest first.
  std::vector<AppSummary> AppSummaries() { return ByEntity<AppSummary>(s_.apps, Full()); }

  std::vector<WebsiteSummary> WebsiteSummaries() {
    return ByEntity<WebsiteSummary>(s_.websites, Web());
  }

  // Each entity's rows summed ("ignore" left out), heaviest first.
  template <typename Summary>
  std::vector<Summary> ByEntity(const std::vector<Entity>& entities, const std::vector<Row>& rows) {
    Sums sums(entities.size());
    for (const Row& r : rows) sums.Add(Idx(r.entity), r.seconds);
    std::vector<Summary> out;
    for (size_t i = 0; i < sums.sum.size(); ++i) {
      const Entity& e = entities[i];
      if (sums.has[i] && !e.ignored) {
        out.push_back({e.name, e.category, e.tag, e.title, e.color, sums.sum[i]});
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Summary& a, const Summary& b) { return a.Seconds > b.Seconds; });
    return out;
  }

  std::vector<BucketAppSummary> BucketApps() {
    Grid grid(s_.apps.size());
    const std::vector<Row>& rows = Full();
    const std::vector<int>& buckets = FullBuckets();
    for (size_t i = 0; i < rows.size(); ++i) grid.Add(buckets[i], Idx(rows[i].entity), rows[i].seconds);
    std::vector<BucketAppSummary> out;
    for (int b = 0; b < kBuckets; ++b) {
      for (size_t a = 0; a < grid.width; ++a) {
        if (grid.Has(b, a) && !s_.apps[a].ignored) out.push_back({b, s_.apps[a].name, grid.Sum(b, a)});
      }
    }
    SortBucketRows(out);
    return out;
  }

  std::vector<BucketAppSummary> ResidualBuckets() {
    Grid grid(s_.apps.size());
    const std::vector<Row>& rows = Net();
    const std::vector<int>& buckets = NetBuckets();
    for (size_t i = 0; i < rows.size(); ++i) grid.Add(buckets[i], Idx(rows[i].entity), rows[i].seconds);
    std::vector<BucketAppSummary> out;
    for (int b = 0; b < kBuckets; ++b) {
      for (size_t a = 0; a < grid.width; ++a) {
        if (grid.Has(b, a) && !s_.apps[a].ignored && grid.Sum(b, a) > 0) {
          out.push_back({b, s_.apps[a].name, grid.Sum(b, a)});
        }
      }
    }
    SortBucketRows(out);
    return out;
  }

  std::vector<BucketWebsiteSummary> BucketWebsites() {
    Grid grid(s_.websites.size());
    const std::vector<Row>& rows = Web();
    const std::vector<int>& buckets = WebBuckets();
    for (size_t i = 0; i < rows.size(); ++i) grid.Add(buckets[i], Idx(rows[i].entity), rows[i].seconds);
    std::vector<BucketWebsiteSummary> out;
    for (int b = 0; b < kBuckets; ++b) {
      for (size_t w = 0; w < grid.width; ++w) {
        if (grid.Has(b, w) && !s_.websites[w].ignored) {
          out.push_back({b, s_.websites[w].name, grid.Sum(b, w)});
        }
      }
    }
    SortBucketRows(out);
    return out;
  }

  // The entity rows: applications' net time from rows with time, then website rules, each
  // (bucket, entity) with a positive total and not ignored; `field` picks category or tag.
  template <typename Out>
  std::vector<Out> EntityBuckets(const std::string Entity::*field) {
    Grid apps(s_.apps.size()), sites(s_.websites.size());
    const std::vector<Row>& net = Net();
    const std::vector<int>& net_buckets = NetBuckets();
    for (size_t i = 0; i < net.size(); ++i) {
      if (net[i].seconds > 0) apps.Add(net_buckets[i], Idx(net[i].entity), net[i].seconds);
    }
    const std::vector<Row>& web = Web();
    const std::vector<int>& web_buckets = WebBuckets();
    for (size_t i = 0; i < web.size(); ++i) sites.Add(web_buckets[i], Idx(web[i].entity), web[i].seconds);
    std::vector<Out> out;
    for (int b = 0; b < kBuckets; ++b) {
      for (size_t a = 0; a < apps.width; ++a) {
        const Entity& e = s_.apps[a];
        if (apps.Has(b, a) && !e.ignored && apps.Sum(b, a) > 0) {
          out.push_back({b, "app", e.name, e.*field, apps.Sum(b, a)});
        }
      }
      for (size_t w = 0; w < sites.width; ++w) {
        const Entity& e = s_.websites[w];
        if (sites.Has(b, w) && !e.ignored && sites.Sum(b, w) > 0) {
          out.push_back({b, "website", e.name, e.*field, sites.Sum(b, w)});
        }
      }
    }
    SortBucketRows(out);
    return out;
  }

 private:
  static size_t Idx(int i) { return static_cast<size_t>(i); }

  const std::vector<int>& Buckets(const std::vector<Row>& rows, std::optional<std::vector<int>>& cache) {
    if (!cache) {
      Bucketer bucketer(kind_);
      cache.emplace();
      cache->reserve(rows.size());
      for (const Row& r : rows) cache->push_back(bucketer.Of(r.time));
    }
    return *cache;
  }

  // Calls f(entity, bucket, seconds) for every attributed row: net application time of
  // applications, then website time of rules, "ignore" left out. Buckets only when asked.
  template <typename F>
  void Attributed(F&& f, bool with_buckets) {
    const std::vector<Row>& net = Net();
    const std::vector<Row>& web = Web();
    const std::vector<int>* nb = with_buckets ? &NetBuckets() : nullptr;
    const std::vector<int>* wb = with_buckets ? &WebBuckets() : nullptr;
    for (size_t i = 0; i < net.size(); ++i) {
      const Entity& e = s_.apps[Idx(net[i].entity)];
      if (!e.ignored) f(e, nb ? (*nb)[i] : 0, net[i].seconds);
    }
    for (size_t i = 0; i < web.size(); ++i) {
      const Entity& e = s_.websites[Idx(web[i].entity)];
      if (!e.ignored) f(e, wb ? (*wb)[i] : 0, web[i].seconds);
    }
  }

  const Snapshot& s_;
  const DeviceMask& mask_;
  std::int64_t from_, to_;
  BucketKind kind_;
  std::optional<std::vector<Row>> net_, web_, full_;
  std::optional<std::vector<int>> net_buckets_, web_buckets_, full_buckets_;
};

constexpr unsigned kNetParts = kPartTotal | kPartDays | kPartPrevious | kPartBuckets |
                               kPartEntityCategoryBuckets | kPartTagSummary | kPartTagBuckets |
                               kPartTagApps | kPartEntityTagBuckets | kPartResidualBuckets;
constexpr unsigned kWebParts = kPartTotal | kPartDays | kPartPrevious | kPartBuckets |
                               kPartEntityCategoryBuckets | kPartTagSummary | kPartTagBuckets |
                               kPartTagApps | kPartEntityTagBuckets | kPartWebsiteSummary |
                               kPartWebsiteBuckets;
constexpr unsigned kFullParts = kPartAppSummary | kPartAppBuckets;

unsigned TablesFor(bool net, bool web, bool full) {
  unsigned t = 0;
  if (net) t |= kHourly | kSamples | kWebsiteSamples;
  if (web) t |= kWebsiteHourly | kWebsiteSamples;
  if (full) t |= kHourly | kWebsiteHourly | kSamples | kWebsiteSamples;
  return t;
}

}  // namespace

bool DeviceChoice::Counts(const std::string& id) const {
  return all_others || std::find(others.begin(), others.end(), id) != others.end();
}

Result<std::optional<DashboardData>> LoadDashboard(Store& store, const Context& ctx,
                                                   const DashboardQuery& q) {
  // An answer builds and drops up to a few megabytes of rows and JSON on its server thread. By
  // default the C library hands the free top of a thread's heap back to the kernel once 128 KiB
  // are free there, so every answer paid page faults for the same memory again (a third of an
  // answer's time). Kept up to 16 MiB instead; peak memory is unchanged.
  static std::once_flag heap_once;
  std::call_once(heap_once, [] {
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
  });
  auto failed = [](const Error& e) { return Fail(Errorf("dashboard: {}", e)); };
  DashboardData out;
  const bool goals = q.parts & kPartGoals;
  const bool catalog = q.parts & kPartCatalog;

  // What the goals' periods need, found by evaluating them once without totals. Both reads
  // borrow a connection of their own, so they come before this one borrows its own.
  std::vector<Goal> goal_list;
  struct Period {
    std::int64_t start, limit;
  };
  std::vector<Period> periods;
  bool goal_apps = false, goal_websites = false;
  const int week_start = goals ? store.WeekStart(ctx) : 0;
  if (goals) {
    auto listed = store.ListGoals(ctx);
    if (!listed) return failed(listed.error());
    goal_list = std::move(*listed);
    auto dry = evaluateGoalsWith(
        goal_list, FromUnix(q.goal_anchor), FromUnix(q.goal_up_to),
        [&](WallTime start, WallTime limit, bool apps, bool websites) -> Result<GoalPeriodTotals> {
          periods.push_back({ToUnix(start), ToUnix(limit)});
          goal_apps = apps;
          goal_websites = websites;
          return GoalPeriodTotals{};
        },
        week_start);
    if (!dry) return failed(dry.error());
  }
  std::int64_t floor = 0;
  if (catalog) {
    auto f = store.recentActivityFloor(ctx, 0);
    if (!f) return failed(f.error());
    floor = *f;
  }

  // The rows of the range and of the goal periods, which touch it (each period holds the anchor,
  // a second of the range), so one stretch covers them all.
  std::int64_t from = q.from, to = q.to;
  const bool previous = (q.parts & kPartPrevious) && q.compare_from < q.from;
  if (previous) from = std::min(from, q.compare_from);
  for (const Period& p : periods) {
    from = std::min(from, p.start);
    to = std::max(to, p.limit);
  }
  const unsigned parts = q.parts;
  const bool range_net = parts & kNetParts, range_web = parts & kWebParts,
             range_full = parts & kFullParts;
  const bool period_full = !periods.empty() && goal_apps;
  const bool period_web = !periods.empty() && goal_websites;
  unsigned tables = TablesFor(range_net || !periods.empty(), range_web || !periods.empty() ||
                                                                  period_web,
                              range_full || period_full);

  Snapshot s;
  s.n = store.intervalSeconds();
  const bool with_apps = range_net || range_full || !periods.empty() || catalog;
  // Full application time needs the rules' categories to leave ignored websites out.
  const bool with_websites = range_web || range_full || !periods.empty() || catalog;
  {
    auto conn = store.conn(ctx);
    if (!conn) return failed(conn.error());
    // One read transaction: every list of the answer sees the same moment.
    auto tx = Tx::Begin(**conn, "BEGIN");
    if (!tx) return failed(tx.error());
    if (auto st = LoadCatalogue(**conn, s, with_apps, with_websites); !st) {
      return failed(st.error());
    }
    if (auto st = LoadRows(**conn, s, tables, from, to); !st) return failed(st.error());
    if (catalog) {
      if (auto st = LoadFocus(**conn, s, floor); !st) return failed(st.error());
      auto colors = (*conn)->Query("SELECT tag, color FROM tag_colors");
      if (!colors) return failed(colors.error());
      if (auto st = EachRow(*colors, [&](const Stmt& r) { s.tag_colors[r.Text(0)] = r.Text(1); });
          !st) {
        return failed(st.error());
      }
    }
    if (auto st = tx->Commit(); !st) return failed(st.error());
  }
  // The other computers' rows of the same stretch, for the devices either choice counts.
  if (q.others && (q.devices.AnyOther() || (goals && q.goal_devices.AnyOther()))) {
    auto wanted = [&](const std::string& id) {
      return q.devices.Counts(id) || (goals && q.goal_devices.Counts(id));
    };
    auto others = q.others(ctx, from, to, wanted);
    if (!others) return failed(others.error());
    MergeOthers(s, *others, with_apps, with_websites);
  }
  if (!s.exact) return std::optional<DashboardData>();

  const DeviceMask range_mask = MaskOf(s, q.devices);
  const DeviceMask goal_mask = MaskOf(s, q.goal_devices);
  Derive range(s, range_mask, q.from, q.to, q.kind);
  if (parts & kPartBuckets) out.buckets = range.BucketSummaries();
  if (parts & kPartEntityCategoryBuckets) {
    out.entity_category_buckets =
        range.EntityBuckets<BucketEntityCategorySummary>(&Entity::category);
  }
  if (parts & kPartTagSummary) out.tag_summary = range.TagSummaries();
  if (parts & kPartTagBuckets) out.tag_buckets = range.BucketTagSummaries();
  if (parts & kPartTagApps) out.tag_apps = range.TagApps();
  if (parts & kPartEntityTagBuckets) {
    out.entity_tag_buckets = range.EntityBuckets<BucketEntityTagSummary>(&Entity::tag);
  }
  if (parts & kPartAppSummary) out.app_summary = range.AppSummaries();
  if (parts & kPartAppBuckets) out.app_buckets = range.BucketApps();
  if (parts & kPartWebsiteSummary) out.website_summary = range.WebsiteSummaries();
  if (parts & kPartWebsiteBuckets) out.website_buckets = range.BucketWebsites();
  if (parts & kPartResidualBuckets) out.residual_buckets = range.ResidualBuckets();
  if (parts & kPartTotal) {
    for (const auto& [category, seconds] : range.CategoryRange()) out.total += seconds;
  }
  if (parts & kPartDays) out.days = range.DaySummaries();
  if (previous) out.previous = Derive(s, range_mask, q.compare_from, q.from, q.kind).CategoryRange();

  if (goals) {
    auto evaluated = evaluateGoalsWith(
        goal_list, FromUnix(q.goal_anchor), FromUnix(q.goal_up_to),
        [&](WallTime start, WallTime limit, bool apps, bool websites) -> Result<GoalPeriodTotals> {
          Derive period(s, goal_mask, ToUnix(start), ToUnix(limit), q.kind);
          GoalPeriodTotals t;
          t.by_category = period.CategoryRange();
          for (const TagSummary& row : period.TagSummaries()) t.by_tag[row.Tag] += row.Seconds;
          if (apps) {
            for (const AppSummary& a : period.AppSummaries()) t.by_app[a.App] += a.Seconds;
          }
          if (websites) {
            for (const WebsiteSummary& w : period.WebsiteSummaries()) {
              t.by_website[w.Host] += w.Seconds;
            }
          }
          return t;
        },
        week_start);
    if (!evaluated) return failed(evaluated.error());
    out.goals = std::move(*evaluated);
  }

  if (catalog) {
    std::vector<size_t> by_name(s.apps.size());
    for (size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
    std::sort(by_name.begin(), by_name.end(),
              [&](size_t a, size_t b) { return s.apps[a].name < s.apps[b].name; });
    out.apps.reserve(by_name.size());
    for (size_t i : by_name) {
      const Entity& e = s.apps[i];
      if (e.other_only) continue;
      out.apps.push_back({e.name, e.category, e.tag, e.title, e.color, e.is_browser});
      out.focus[e.name] = s.focus[i];
    }
    std::vector<size_t> by_host(s.websites.size());
    for (size_t i = 0; i < by_host.size(); ++i) by_host[i] = i;
    std::sort(by_host.begin(), by_host.end(),
              [&](size_t a, size_t b) { return s.websites[a].name < s.websites[b].name; });
    out.websites.reserve(by_host.size());
    for (size_t i : by_host) {
      const Entity& e = s.websites[i];
      if (e.other_only) continue;
      out.websites.push_back({e.name, e.category, e.tag, e.title, e.color});
    }
    out.tag_colors = std::move(s.tag_colors);
  }
  return std::optional<DashboardData>(std::move(out));
}

}  // namespace q9::store
