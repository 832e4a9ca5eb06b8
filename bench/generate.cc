/*
 * Builds a new store database filled with years of plausible focus history. A fixed catalogue of
 * applications and websites, plus a seeded long tail of made-up applications, is inserted first.
 * Then each hour from the start of the span up to the hour before last is decided in turn (whether
 * the user is present, for how long, which applications and, for browsers, which sites) and
 * written as hourly and website_hourly rows. The stretch from there up to now is written instead
 * as raw samples on the interval grid. One Rng makes every random choice in a fixed order, and
 * every insert runs in one transaction that is committed at the end.
 */
#include "generate.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"

namespace q9::bench {
namespace {

// A small, fully specified generator (SplitMix64), so the output never depends on how a standard
// library implements its distributions.
class Rng {
 public:
  // The whole generator state is this one 64-bit value, so two Rngs built from equal seeds produce
  // equal sequences.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // Each call advances the state by a fixed constant and then mixes the new state with shifts and
  // multiplies. The multiplies wrap modulo 2^64, which unsigned arithmetic defines.
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Real() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // Uniform in [lo, hi].
  std::int64_t Int(std::int64_t lo, std::int64_t hi) {
    // Requires hi >= lo. The range size hi - lo + 1 is taken as unsigned and the raw draw is
    // reduced modulo it, so Int(0, 2) yields 0, 1 or 2.
    return lo + static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // A p of 0 is never true and a p of 1 or more is always true, since Real stays below 1.
  bool Chance(double p) { return Real() < p; }
  // An index drawn with the given weights (all >= 0, not all 0).
  size_t Pick(const std::vector<double>& weights) {
    // Scales a uniform draw to the sum of the weights, then subtracts weights from left to right
    // until the remainder falls inside one. With weights {1, 3} and r = 2.5, index 0 fails (2.5 >=
    // 1), r becomes 1.5, and index 1 is chosen.
    double total = 0;
    for (double w : weights) total += w;
    double r = Real() * total;
    for (size_t i = 0; i < weights.size(); ++i) {
      if (r < weights[i]) return i;
      r -= weights[i];
    }
    // Reached only when rounding leaves r at or past the last weight, or when every weight is 0 (r
    // is then 0 and no test r < 0 passes).
    return weights.size() - 1;
  }

 private:
  std::uint64_t state_;
};

// Whether an entity is used for work, for leisure, or both; weights shift with the time of day.
enum class Use { Work, Leisure, Both };

// Field order matters: CoreApps lists its entries positionally as name, category, tag, color,
// browser, use, weight and, optionally, from and to.
struct AppSpec {
  std::string name;
  std::string category;
  std::string tag;
  std::string color;
  bool browser = false;
  Use use = Use::Both;
  double weight = 1;
  // Part of the history (0..1) in which the application is in use, for the long tail's comings
  // and goings.
  double from = 0, to = 1;
};

struct SiteSpec {
  std::string host;
  std::string category;
  std::string tag;
  Use use = Use::Both;
  double weight = 1;
};

// Entries that omit from and to get 0 and 1. So Brave appears only in the second half of the
// history, and Emacs only in the first 40 percent.
std::vector<AppSpec> CoreApps() {
  return {
      {"Code", "productive", "dev", "#3b82f6", false, Use::Work, 30},
      {"Terminal", "productive", "dev", "", false, Use::Work, 18},
      {"Firefox", "neutral", "", "#f97316", true, Use::Both, 26},
      {"Chromium", "neutral", "", "", true, Use::Both, 10},
      {"Brave", "neutral", "", "", true, Use::Leisure, 3, 0.5, 1},
      {"Slack", "neutral", "comms", "#8b5cf6", false, Use::Work, 9},
      {"Thunderbird", "neutral", "comms", "", false, Use::Work, 6},
      {"Zoom", "neutral", "meetings", "", false, Use::Work, 4},
      {"LibreOffice Writer", "productive", "office", "", false, Use::Work, 4},
      {"LibreOffice Calc", "productive", "office", "", false, Use::Work, 3},
      {"Obsidian", "productive", "notes", "", false, Use::Both, 4},
      {"Emacs", "productive", "dev", "", false, Use::Work, 2, 0, 0.4},
      {"Zotero", "productive", "research", "", false, Use::Work, 1.5},
      {"Evince", "neutral", "research", "", false, Use::Both, 2},
      {"Files", "neutral", "", "", false, Use::Both, 2},
      {"Settings", "neutral", "", "", false, Use::Both, 0.5},
      {"KeePassXC", "neutral", "", "", false, Use::Both, 0.5},
      {"GIMP", "productive", "design", "", false, Use::Both, 1},
      {"Inkscape", "productive", "design", "", false, Use::Work, 0.8},
      {"Spotify", "personal", "media", "#22c55e", false, Use::Leisure, 3},
      {"VLC", "personal", "media", "", false, Use::Leisure, 2},
      {"Signal", "personal", "comms", "", false, Use::Leisure, 2},
      {"Discord", "distracting", "social", "", false, Use::Leisure, 3},
      {"Steam", "distracting", "games", "#ef4444", false, Use::Leisure, 2.5},
      {"Transmission", "neutral", "", "", false, Use::Leisure, 0.3},
      {"Screen Lock", "ignore", "", "", false, Use::Both, 0.4},
      {"Password Prompt", "ignore", "", "", false, Use::Both, 0.2},
  };
}

// Every website is inserted with the first generated hour as its creation time. Unlike
// applications, it can be picked over the whole span.
std::vector<SiteSpec> Sites() {
  return {
      {"github.com", "productive", "dev", Use::Work, 20},
      {"*.github.io", "productive", "dev", Use::Work, 3},
      {"docs.python.org", "productive", "dev", Use::Work, 6},
      {"en.cppreference.com", "productive", "dev", Use::Work, 7},
      {"stackoverflow.com", "productive", "dev", Use::Work, 9},
      {"localhost:3000", "productive", "dev", Use::Work, 5},
      {"localhost:8080", "productive", "dev", Use::Work, 2},
      {"gitlab.com", "productive", "dev", Use::Work, 2},
      {"crates.io", "productive", "dev", Use::Work, 1},
      {"sqlite.org/docs", "productive", "dev", Use::Work, 2},
      {"*.wikipedia.org", "neutral", "research", Use::Both, 6},
      {"arxiv.org", "productive", "research", Use::Work, 2},
      {"scholar.google.com", "productive", "research", Use::Work, 1},
      {"mail.example.com", "neutral", "comms", Use::Work, 6},
      {"calendar.example.com", "neutral", "meetings", Use::Work, 2},
      {"docs.example.com", "productive", "office", Use::Work, 5},
      {"intranet.example.com", "neutral", "office", Use::Work, 2},
      {"news.ycombinator.com", "distracting", "news", Use::Both, 6},
      {"lobste.rs", "distracting", "news", Use::Both, 2},
      {"reddit.com", "distracting", "social", Use::Leisure, 7},
      {"twitter.com", "distracting", "social", Use::Both, 4},
      {"mastodon.social", "distracting", "social", Use::Leisure, 2},
      {"youtube.com", "distracting", "media", Use::Leisure, 9},
      {"netflix.com", "personal", "media", Use::Leisure, 4},
      {"bbc.co.uk/news", "neutral", "news", Use::Both, 3},
      {"theguardian.com", "neutral", "news", Use::Both, 3},
      {"amazon.com", "personal", "shopping", Use::Leisure, 2},
      {"ebay.com", "personal", "shopping", Use::Leisure, 1},
      {"bank.example.com", "personal", "", Use::Leisure, 0.5},
      {"chatgpt.com", "productive", "dev", Use::Work, 3},
      {"maps.google.com", "personal", "", Use::Leisure, 1},
      {"twitch.tv", "distracting", "games", Use::Leisure, 2},
      {"private.example.org", "ignore", "", Use::Both, 0.5},
  };
}

// A few hundred more applications with a long tail: made-up names, mostly uncategorised, each in
// use for a stretch of the history.
void AddTail(Rng& rng, std::vector<AppSpec>& apps) {
  static const char* kFirst[] = {"Quick", "Blue",  "Open",  "Tiny",  "Deep",   "Bright", "Swift",
                                 "Calm",  "Iron",  "Paper", "Solar", "Pixel",  "North",  "Amber",
                                 "Lunar", "Rapid", "Clear", "Noble", "Hollow", "Vivid"};
  static const char* kSecond[] = {"Notes", "Ledger", "Draw",   "Sync",  "Shell",   "Player",
                                  "Mail",  "Viewer", "Editor", "Board", "Tracker", "Reader",
                                  "Chat",  "Studio", "Finder", "Clock", "Paint",   "Vault"};
  static const char* kCategories[] = {"neutral",    "neutral",  "neutral",     "neutral", "neutral",
                                      "productive", "personal", "distracting", "ignore"};
  static const char* kTags[] = {"",    "",       "",      "",       "",      "",
                                "dev", "office", "media", "design", "games", "notes"};
  // The tail is appended after the core list, so its indexes in apps, weights and app_ids start
  // where the core ones end.
  const int kTail = 300;
  for (int i = 0; i < kTail; ++i) {
    AppSpec app;
    // These draws come from the shared generator before any hour is decided. Adding or removing a
    // draw anywhere here shifts every later row.
    app.name = fmt::format("{} {}", kFirst[rng.Int(0, std::size(kFirst) - 1)],
                           kSecond[rng.Int(0, std::size(kSecond) - 1)]);
    // Names repeat across draws; a number keeps each unique, as versions often do.
    app.name += fmt::format(" {}", i + 2);
    // Repeated entries bias the draws: on average five draws in nine land on neutral, and half of
    // the tags are empty.
    app.category = kCategories[rng.Int(0, std::size(kCategories) - 1)];
    app.tag = kTags[rng.Int(0, std::size(kTags) - 1)];
    // Relies on the declaration order of Use: 0 is Work, 1 is Leisure and 2 is Both.
    app.use = static_cast<Use>(rng.Int(0, 2));
    // Zipf-like: the i-th tail application is used about 1/i as much as the first.
    app.weight = 1.5 / std::pow(i + 1, 1.1);
    // from lies in [0, 0.9), and to lies at least 0.05 past it, capped at 1. With from = 0.6 and a
    // second draw of 0.5, to is 0.6 + 0.05 + 0.4 = 1.05, capped to 1. A to of 1 also lets the
    // application appear in the raw samples at the end.
    app.from = rng.Real() * 0.9;
    app.to = std::min(1.0, app.from + 0.05 + rng.Real() * 0.8);
    apps.push_back(std::move(app));
  }
}

struct LocalHour {
  int hour;     // 0-23
  int weekday;  // Sunday = 0
  int yday;
  int year;
};

// Converts through localtime_r, so hour, weekday and day of year follow the time zone of the
// running process. tm_year counts years since 1900.
LocalHour Local(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return {tm.tm_hour, tm.tm_wday, tm.tm_yday, tm.tm_year};
}

// The chance that the user is at the computer in a local hour, and how much of the hour.
double Presence(const LocalHour& h) {
  // Indexed by local hour 0-23. Each entry is the probability that the hour has any activity at
  // all; how much of the hour is active is drawn separately.
  static constexpr std::array<double, 24> kWeekday = {
      0.04, 0.02, 0.0, 0.0, 0.0,  0.0, 0.01, 0.05, 0.45, 0.9,  0.95, 0.9,
      0.45, 0.85, 0.9, 0.9, 0.85, 0.7, 0.35, 0.25, 0.35, 0.35, 0.25, 0.1};
  static constexpr std::array<double, 24> kWeekend = {0.08, 0.04, 0.01, 0.0, 0.0,  0.0,  0.0, 0.0,
                                                      0.05, 0.15, 0.25, 0.3, 0.25, 0.25, 0.3, 0.3,
                                                      0.25, 0.2,  0.2,  0.3, 0.4,  0.4,  0.3, 0.15};
  // In struct tm, Sunday is 0 and Saturday is 6.
  bool weekend = h.weekday == 0 || h.weekday == 6;
  return (weekend ? kWeekend : kWeekday)[h.hour];
}

// How much an entity fits the moment: work things in working hours, leisure things outside them.
double Fit(Use use, bool working) {
  // The result multiplies an entity's weight. A work entity keeps 15 percent of its weight outside
  // working hours, and a leisure one keeps 8 percent inside them.
  switch (use) {
    case Use::Work:
      return working ? 1.0 : 0.15;
    case Use::Leisure:
      return working ? 0.08 : 1.0;
    case Use::Both:
      return 0.6;
  }
  // Reached only by a value outside the three enumerators.
  return 1;
}

bool Working(const LocalHour& h) {
  // Monday to Friday, 08:00 to 17:59 local time, except the 12:00 hour.
  return h.weekday >= 1 && h.weekday <= 5 && h.hour >= 8 && h.hour < 18 && h.hour != 12;
}

// Splits `total` seconds (a multiple of `step`) into `parts` multiples of `step`, the first ones
// larger: people spend most of an hour in one or two applications.
std::vector<std::int64_t> Split(Rng& rng, std::int64_t total, size_t parts, std::int64_t step) {
  // Weight i is a draw in [0.05, 1.05) divided by i + 1, so earlier parts tend to be larger,
  // though not always.
  std::vector<double> weights(parts);
  double sum = 0;
  for (size_t i = 0; i < parts; ++i) {
    weights[i] = (rng.Real() + 0.05) / static_cast<double>(i + 1);
    sum += weights[i];
  }
  std::vector<std::int64_t> out(parts);
  std::int64_t given = 0;
  for (size_t i = 0; i < parts; ++i) {
    // Each share is floored to a whole number of steps and then multiplied back. With total 3000,
    // step 5 and normalised weights 0.6, 0.3 and 0.1, the 600 steps split into 360, 180 and 60,
    // which is 1800, 900 and 300 seconds.
    out[i] = static_cast<std::int64_t>(static_cast<double>(total / step) * weights[i] / sum) * step;
    given += out[i];
  }
  // Flooring loses at most one step per part. The leftover goes to the first part, so the parts
  // always sum exactly to total; parts must therefore be at least 1.
  out[0] += total - given;
  return out;
}

// Holds one prepared statement per row kind, so the hour loop binds and runs them instead of
// compiling SQL for every row. Prepare must succeed before any Insert.
class Writer {
 public:
  explicit Writer(store::Conn& conn) : conn_(conn) {}

  Status Prepare() {
    // This order fixes the indexes kHourly, kWebsiteHourly, kSample and kWebsiteSample. The
    // website sample insert uses OR IGNORE, so a conflicting row is skipped instead of failing the
    // run.
    static const char* kSql[] = {
        "INSERT INTO hourly (hour_start, app_id, seconds) VALUES (?, ?, ?)",
        "INSERT INTO website_hourly (hour_start, website_id, app_id, seconds) VALUES (?, ?, ?, ?)",
        "INSERT INTO samples (ts, app_id) VALUES (?, ?)",
        "INSERT OR IGNORE INTO website_samples (ts, website_id, app_id) VALUES (?, ?, ?)",
    };
    for (const char* sql : kSql) {
      auto stmt = conn_.Prepare(sql);
      if (!stmt) return Fail(stmt.error());
      stmts_.push_back(std::move(*stmt));
    }
    return Ok();
  }
  template <typename... Args>
  Status Insert(size_t which, const Args&... args) {
    // which must be one of the k constants. Reset comes before binding so that the statement run
    // by the previous Insert can run again.
    store::Stmt& stmt = stmts_[which];
    stmt.Reset();
    stmt.BindAll(args...);
    return stmt.Run();
  }

 private:
  store::Conn& conn_;
  std::vector<store::Stmt> stmts_;
};

// Indexes into Writer's statements, in the same order as kSql in Prepare.
constexpr size_t kHourly = 0, kWebsiteHourly = 1, kSample = 2, kWebsiteSample = 3;

}  // namespace

Result<GenerateSummary> Generate(const Context& ctx, const std::string& path,
                                 const GenerateOptions& opts) {
  std::error_code ec;
  // Checked before Open, so an existing file is never touched. An error from exists is left in ec,
  // and exists then returns false.
  if (std::filesystem::exists(path, ec)) {
    return Fail(fmt::format("{} exists; the generator only writes new databases", Quote(path)));
  }
  // interval divides every time in the data and years sets the span, so zero or negative values
  // are refused before anything is created.
  if (opts.interval <= 0) return Fail("interval must be positive");
  if (opts.years <= 0) return Fail("years must be positive");

  store::Options store_opts;
  // The same interval goes to the store and to its config defaults, so the raw samples written
  // below stand for as many seconds as the store assumes.
  store_opts.SampleInterval = std::chrono::seconds(opts.interval);
  auto opened = store::Store::Open(ctx, path, store_opts);
  if (!opened) return Fail(Errorf("open store: {}", opened.error()));
  store::Store& st = **opened;
  if (auto s =
          st.SeedConfigDefaults(ctx, std::chrono::seconds(opts.interval), std::chrono::seconds(60),
                                std::chrono::seconds(120), "127.0.0.1:3737");
      !s) {
    return Fail(s.error());
  }

  // Seeded once: every draw below, including those in the tail, comes from this generator in a
  // fixed order.
  Rng rng(opts.seed);
  std::vector<AppSpec> apps = CoreApps();
  AddTail(rng, apps);
  std::vector<SiteSpec> sites = Sites();

  const std::int64_t n = opts.interval;
  // Rounds now down to its hour. For now = 1735040834 the current hour starts at 1735038000 and
  // cutoff is 1735034400. Folded rows end before cutoff, and raw samples cover cutoff up to now.
  const std::int64_t current_hour = opts.now / 3600 * 3600;
  const std::int64_t cutoff = current_hour - 3600;  // hours before this one are folded
  // Truncated to whole hours: 0.1 years gives 876 hours and 3 years gives 26280.
  const std::int64_t span_hours = static_cast<std::int64_t>(opts.years * 365 * 24);
  const std::int64_t first = cutoff - span_hours * 3600;
  // Maps a fraction of the history to the start of an hour within it. at(0) is first, and at(0.5)
  // is the hour half the span later.
  auto at = [&](double fraction) {
    return first + static_cast<std::int64_t>(fraction * static_cast<double>(span_hours)) * 3600;
  };

  GenerateSummary summary;
  summary.first = first;
  auto conn = st.conn(ctx);
  if (!conn) return Fail(conn.error());
  // Every row from here to Commit is written inside this one transaction.
  auto tx = store::Tx::Begin(**conn);
  if (!tx) return Fail(tx.error());

  std::vector<std::int64_t> app_ids, site_ids;
  for (const AppSpec& app : apps) {
    auto s = (*conn)->Exec(
        "INSERT INTO apps (name, category, tag, color, is_browser, created_at) VALUES "
        "(?, ?, ?, ?, ?, ?)",
        app.name, app.category, app.tag, app.color, app.browser, at(app.from));
    if (!s) return Fail(Errorf("insert app {}: {}", Quote(app.name), s.error()));
    // app_ids[i] pairs with apps[i], which the hour loop relies on when it turns a picked index
    // into a row id.
    app_ids.push_back((*conn)->LastInsertId());
  }
  for (const SiteSpec& site : sites) {
    auto s =
        (*conn)->Exec("INSERT INTO websites (host, category, tag, created_at) VALUES (?, ?, ?, ?)",
                      site.host, site.category, site.tag, first);
    if (!s) return Fail(Errorf("insert website {}: {}", Quote(site.host), s.error()));
    site_ids.push_back((*conn)->LastInsertId());
  }
  const std::pair<const char*, const char*> tag_colors[] = {
      {"dev", "#2563eb"}, {"comms", "#a855f7"}, {"media", "#16a34a"}, {"social", "#dc2626"}};
  for (auto [tag, color] : tag_colors) {
    if (auto s = (*conn)->Exec("INSERT INTO tag_colors (tag, color) VALUES (?, ?)", tag, color);
        !s) {
      return Fail(s.error());
    }
  }
  // ?1 binds first as the creation time of all three goals. Targets are given in seconds.
  const char* goals =
      "INSERT INTO goals (kind, target_key, period, direction, seconds, created_at, position) "
      "VALUES ('category', 'productive', 'daily', 'at_least', 14400, ?1, 1), "
      "('category', 'distracting', 'daily', 'at_most', 3600, ?1, 2), "
      "('tag', 'dev', 'weekly', 'at_least', 72000, ?1, 3)";
  if (auto s = (*conn)->Exec(goals, first); !s) return Fail(s.error());

  Writer writer(**conn);
  if (auto s = writer.Prepare(); !s) return Fail(s.error());

  // Days off: a few weeks of holiday a year and the odd sick day, decided per local day.
  auto day_off = [&](const LocalHour& h) {
    // yday is below 366, so year * 400 + yday is different for every local day. Each day gets its
    // own Rng from the seed and this key, so asking twice about the same hour gives the same
    // answer and never consumes draws from rng.
    std::uint64_t key = static_cast<std::uint64_t>(h.year) * 400 + h.yday;
    Rng day(opts.seed ^ (key * 0x9e3779b97f4a7c15ULL));
    // Weeks are seven-day blocks counted from 1 January. Weeks 31, 32 and 51 are always off, week
    // 15 is off when tm_year is even, and any other day is off with chance 0.02.
    int week = h.yday / 7;
    bool holiday = week == 31 || week == 32 || week == 51 || (week == 15 && h.year % 2 == 0);
    return holiday || day.Chance(0.02);
  };

  std::vector<double> weights(apps.size());
  std::vector<double> site_weights(sites.size());
  // Walks every hour from first up to, but not including, cutoff. ctx is checked each hour so that
  // a long run can be stopped.
  for (std::int64_t hour = first; hour < cutoff; hour += 3600) {
    if (ctx.Done()) return Fail("generate: cancelled");
    LocalHour lh = Local(hour);
    double presence = Presence(lh);
    // A day off keeps a quarter of the usual presence and never counts as working time.
    if (day_off(lh)) presence *= 0.25;
    if (!rng.Chance(presence)) continue;
    bool working = Working(lh) && !day_off(lh);
    // fraction lies in [0.35, 1), and active is that share of the hour in seconds, floored to the
    // sample grid. A fraction of 0.5 with n = 5 gives 1800. Any n above 3600 always yields 0, so
    // the hour is skipped.
    double fraction = 0.35 + 0.65 * rng.Real();
    std::int64_t active = static_cast<std::int64_t>(3600 * fraction) / n * n;
    if (active <= 0) continue;

    // progress runs from 0 at first towards 1 at cutoff. An application outside its [from, to]
    // window gets weight 0 and cannot be picked.
    double progress = static_cast<double>(hour - first) / static_cast<double>(cutoff - first);
    for (size_t i = 0; i < apps.size(); ++i) {
      bool in_use = progress >= apps[i].from && progress <= apps[i].to;
      weights[i] = in_use ? apps[i].weight * Fit(apps[i].use, working) : 0;
    }
    // Makes 2 to 12 draws and drops repeats, so an hour holds between 1 and 12 distinct
    // applications, with heavier ones more likely.
    size_t parts = static_cast<size_t>(rng.Int(2, 12));
    std::vector<size_t> chosen;
    for (size_t k = 0; k < parts; ++k) {
      size_t i = rng.Pick(weights);
      if (std::find(chosen.begin(), chosen.end(), i) == chosen.end()) chosen.push_back(i);
    }
    // Split returns chosen.size() multiples of n that add up to active, so no hour holds more than
    // 3600 seconds in total.
    std::vector<std::int64_t> seconds = Split(rng, active, chosen.size(), n);
    for (size_t k = 0; k < chosen.size(); ++k) {
      const AppSpec& app = apps[chosen[k]];
      std::int64_t app_id = app_ids[chosen[k]];
      std::int64_t total = seconds[k];
      // A share can round down to 0, and such an application gets no row.
      if (total <= 0) continue;
      std::int64_t on_sites = 0;
      if (app.browser) {
        // Most browser time is on listed sites; the rest is unlisted pages.
        std::int64_t listed =
            static_cast<std::int64_t>(static_cast<double>(total) * (0.3 + 0.6 * rng.Real())) / n *
            n;
        for (size_t s = 0; s < sites.size(); ++s) {
          site_weights[s] = sites[s].weight * Fit(sites[s].use, working);
        }
        size_t site_parts = static_cast<size_t>(rng.Int(1, 4));
        std::vector<size_t> picked;
        for (size_t s = 0; s < site_parts; ++s) {
          size_t i = rng.Pick(site_weights);
          if (std::find(picked.begin(), picked.end(), i) == picked.end()) picked.push_back(i);
        }
        // listed can be 0 (for example total = 5 and n = 5). Every site share is then 0, and no
        // website row is written.
        std::vector<std::int64_t> site_seconds = Split(rng, listed, picked.size(), n);
        for (size_t s = 0; s < picked.size(); ++s) {
          if (site_seconds[s] <= 0) continue;
          if (auto r =
                  writer.Insert(kWebsiteHourly, hour, site_ids[picked[s]], app_id, site_seconds[s]);
              !r) {
            return Fail(Errorf("insert website_hourly: {}", r.error()));
          }
          on_sites += site_seconds[s];
          ++summary.website_hourly_rows;
        }
      }
      // The rollup keeps a browser's own row even when all of its time went to websites.
      if (auto r = writer.Insert(kHourly, hour, app_id, total - on_sites); !r) {
        return Fail(Errorf("insert hourly: {}", r.error()));
      }
      ++summary.hourly_rows;
    }
  }

  // The previous and the current hour stay raw: runs of focus on the sample grid, a website sample
  // beside most browser samples.
  {
    // Fills the two raw hours, from cutoff up to now rounded down to the grid, with one sample
    // every n seconds.
    std::int64_t start = cutoff;
    std::int64_t end = opts.now / n * n;
    LocalHour lh = Local(start);
    // Working time is judged once, from the first raw hour, and used for both hours.
    bool working = Working(lh);
    for (size_t i = 0; i < apps.size(); ++i) {
      // Only applications whose window reaches the end of the history (to of 1) can be picked.
      weights[i] = apps[i].to >= 1 ? apps[i].weight * Fit(apps[i].use, working) : 0;
    }
    for (size_t s = 0; s < sites.size(); ++s) {
      site_weights[s] = sites[s].weight * Fit(sites[s].use, working);
    }
    std::int64_t ts = start;
    while (ts < end) {
      // A run is 1 to 60 samples long, which is 5 to 300 seconds with n = 5. 15 percent of runs
      // are left empty as time away, but ts still advances past them.
      std::int64_t run = rng.Int(1, 60) * n;
      if (rng.Chance(0.15)) {  // away from the keyboard
        ts += run;
        continue;
      }
      size_t a = rng.Pick(weights);
      // 0 means no website for this run. About 70 percent of runs get a site, which is written
      // only when the picked application is a browser.
      std::int64_t site = rng.Chance(0.7) ? site_ids[rng.Pick(site_weights)] : 0;
      // The inner loop stops at end even when the run would reach past it.
      for (std::int64_t t = ts; t < std::min(ts + run, end); t += n) {
        if (auto r = writer.Insert(kSample, t, app_ids[a]); !r) {
          return Fail(Errorf("insert sample: {}", r.error()));
        }
        ++summary.samples;
        if (apps[a].browser && site != 0) {
          if (auto r = writer.Insert(kWebsiteSample, t, site, app_ids[a]); !r) {
            return Fail(Errorf("insert website sample: {}", r.error()));
          }
          ++summary.website_samples;
        }
      }
      ts += run;
    }
  }

  if (auto s = tx->Commit(); !s) return Fail(Errorf("commit: {}", s.error()));
  // The counts of apps and websites are filled in only after a successful commit.
  summary.apps = static_cast<std::int64_t>(apps.size());
  summary.websites = static_cast<std::int64_t>(sites.size());
  return summary;
}

}  // namespace q9::bench
