// reports: how each report compares with the least work it could do.
//
//   reports [--db PATH] [--min-runs N] [--only SUBSTRING]
//
// For every report over a day, a week, a month and a year ending at the data's end, it times the
// report call and, in the same process on the same database, the smallest statement that touches
// the same rows: the hourly and raw rows of the range in the tables the report reads, grouped once
// by entity. The ratio is what the report's joins, bucket expressions and sorting cost on top of
// reading its rows. Without --db it generates a three-year database in a temporary directory.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "generate.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace {

using q9::store::BucketKind;
using q9::store::Store;
using Steady = std::chrono::steady_clock;

// Which tables a report reads, for its minimal statement.
enum Tables : unsigned {
  kHourly = 1,
  kWebsiteHourly = 2,
  kSamples = 4,
  kWebsiteSamples = 8,
  kAttributed = kHourly | kWebsiteHourly | kSamples | kWebsiteSamples,
  kNetApp = kHourly | kSamples | kWebsiteSamples,
  kFullApp = kHourly | kWebsiteHourly | kSamples,
  kWebsite = kWebsiteHourly | kWebsiteSamples,
};

// Builds one statement that reads every hourly and raw row in [?1, ?2) from the tables whose bits
// are set, joined by UNION ALL into (k, s) pairs, then groups them once by k. Website ids are
// negated so they fall into keys apart from app ids in the same GROUP BY. Raw sample rows count ?3
// seconds each. For example, kWebsite (2 | 8) yields the website_hourly and website_samples
// selects only.
std::string MinimalSql(unsigned tables) {
  std::vector<std::string> parts;
  if (tables & kHourly) {
    parts.push_back(
        "SELECT app_id, seconds FROM hourly WHERE hour_start >= ?1 AND hour_start < ?2");
  }
  if (tables & kWebsiteHourly) {
    parts.push_back(
        "SELECT -website_id, seconds FROM website_hourly WHERE hour_start >= ?1 AND hour_start < "
        "?2");
  }
  if (tables & kSamples) {
    parts.push_back("SELECT app_id, ?3 FROM samples WHERE ts >= ?1 AND ts < ?2");
  }
  if (tables & kWebsiteSamples) {
    parts.push_back("SELECT -website_id, ?3 FROM website_samples WHERE ts >= ?1 AND ts < ?2");
  }
  std::string sql = "WITH touched(k, s) AS (";
  // Only the first part goes in without a leading " UNION ALL ".
  for (size_t i = 0; i < parts.size(); ++i) sql += (i ? " UNION ALL " : "") + parts[i];
  return sql + ") SELECT k, SUM(s) FROM touched GROUP BY k";
}

// Median seconds of at least `min_runs` runs, and more while the total stays under a quarter of a
// second, after one warm-up run.
double Time(int min_runs, const std::function<bool()>& fn) {
  // The warm-up run is not recorded. Any failing run returns -1, which callers treat as a failed
  // timing.
  if (!fn()) return -1;
  std::vector<double> runs;
  auto started = Steady::now();
  // Runs at least min_runs times, then keeps going while under 250 ms in total, with a cap of 200
  // runs. With min_runs 5 and 10 ms per run, the five required runs take 50 ms and the loop stops
  // near 25 runs.
  while (static_cast<int>(runs.size()) < min_runs ||
         (Steady::now() - started < std::chrono::milliseconds(250) && runs.size() < 200)) {
    auto t0 = Steady::now();
    if (!fn()) return -1;
    runs.push_back(std::chrono::duration<double>(Steady::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  // Picks the upper middle run when the count is even: with 4 runs this is index 2 after sorting.
  return runs[runs.size() / 2];
}

// One timed report. `tables` chooses the minimal statement it is compared with, and `call` runs
// the report over [from, to).
struct Report {
  const char* name;
  unsigned tables;
  std::function<bool(Store&, const q9::Context&, q9::WallTime, q9::WallTime)> call;
};

// Prints the error of a failed result and turns the result into the success flag that Time
// expects.
template <typename R>
bool Ok(const R& r) {
  if (!r) std::fprintf(stderr, "report failed: %s\n", r.error().message().c_str());
  return static_cast<bool>(r);
}

// Wraps `expr` in a capture-less lambda. `expr` may use the lambda's parameters s, ctx, from and
// to by those names.
#define REPORT(name, tables, expr)                                                           \
  Report {                                                                                   \
    name, tables, [](Store& s, const q9::Context& ctx, q9::WallTime from, q9::WallTime to) { \
      return Ok(expr);                                                                       \
    }                                                                                        \
  }

}  // namespace

int main(int argc, char** argv) {
  std::string db;
  int min_runs = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--db" && i + 1 < argc) {
      db = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--min-runs" && i + 1 < argc) {
      // A value that is not a number parses as 0 and is raised to 1, so at least one timed run
      // always follows the warm-up.
      min_runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: reports [--db PATH] [--min-runs N] [--only SUBSTRING]\n");
      return 2;
    }
  }
  q9::Context context;
  std::string temp_dir;
  // With no --db, a fresh directory is made and a three-year database is generated into it with a
  // fixed seed.
  if (db.empty()) {
    char tmpl[] = "/tmp/q9-bench-reports-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      return 1;
    }
    temp_dir = tmpl;
    db = temp_dir + "/q9.db";
    q9::bench::GenerateOptions opts;
    opts.years = 3;
    opts.seed = 1;
    opts.now = 1735000000 + 11 * 3600;  // mid-morning UTC: the raw hours hold work
    auto gen = q9::bench::Generate(context, db, opts);
    if (!gen) {
      std::fprintf(stderr, "generate: %s\n", gen.error().message().c_str());
      return 1;
    }
    std::printf(
        "generated %s: %lld hourly, %lld website_hourly, %lld samples, %lld website samples\n",
        db.c_str(), static_cast<long long>(gen->hourly_rows),
        static_cast<long long>(gen->website_hourly_rows), static_cast<long long>(gen->samples),
        static_cast<long long>(gen->website_samples));
  }
  // Becomes 1 when any ranged timing fails. Reports that work still print.
  int status = 0;
  {
    auto opened = Store::Open(context, db, {});
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      return 1;
    }
    Store& store = **opened;
    auto stats = store.Stats(context);
    // A failed Stats call or an empty database both end here, since no range end could be derived.
    if (!stats || !stats->LastSampleTS) {
      std::fprintf(stderr, "the database holds no activity\n");
      return 1;
    }
    // One past the last sample, so the half-open ranges [end - length, end) still include that
    // sample.
    const std::int64_t end = *stats->LastSampleTS + 1;
    // Bound as ?3 in the minimal statement, so each raw sample counts as one interval of seconds.
    const std::int64_t n = store.intervalSeconds();

    const auto H = BucketKind::Hour;
    const Report reports[] = {
        REPORT("SummaryByCategoryRange", kAttributed, s.SummaryByCategoryRange(ctx, from, to)),
        REPORT("SummaryByTag", kAttributed, s.SummaryByTag(ctx, from, to)),
        REPORT("SummaryByTagAndApp", kAttributed, s.SummaryByTagAndApp(ctx, from, to)),
        REPORT("SummaryByApp", kFullApp, s.SummaryByApp(ctx, from, to)),
        REPORT("SummaryByWebsite", kWebsite, s.SummaryByWebsite(ctx, from, to)),
        REPORT("SummaryByBucket", kAttributed, s.SummaryByBucket(ctx, from, to, H)),
        REPORT("SummaryByBucketAndTag", kAttributed, s.SummaryByBucketAndTag(ctx, from, to, H)),
        REPORT("SummaryByBucketAndApp", kFullApp, s.SummaryByBucketAndApp(ctx, from, to, H)),
        REPORT("SummaryByBucketAndAppResidual", kNetApp,
               s.SummaryByBucketAndAppResidual(ctx, from, to, H)),
        REPORT("SummaryByBucketAndWebsite", kWebsite,
               s.SummaryByBucketAndWebsite(ctx, from, to, H)),
        REPORT("SummaryByBucketEntityAndCategory", kAttributed,
               s.SummaryByBucketEntityAndCategory(ctx, from, to, H)),
        REPORT("SummaryByBucketEntityAndTag", kAttributed,
               s.SummaryByBucketEntityAndTag(ctx, from, to, H)),
    };
    // Ranges are fixed spans ending at `end`: the month is 30 days and the year 365 days.
    const std::pair<const char*, std::int64_t> ranges[] = {
        {"day", 86400}, {"week", 7 * 86400}, {"month", 30 * 86400}, {"year", 365 * 86400}};

    // The minimal statements run on this connection from the same store, so both sides read the
    // same database.
    auto conn = store.conn(context);
    if (!conn) return 1;
    // Returns a timed body with its SQL built once, outside the timing. Each run binds from, to
    // and n, then steps through every grouped row and discards it. This way the baseline pays for
    // producing all result rows, as a report does.
    auto minimal = [&](unsigned tables, std::int64_t from, std::int64_t to) {
      return [&, sql = MinimalSql(tables), from, to]() {
        auto stmt = (*conn)->Query(sql, from, to, n);
        if (!stmt) {
          std::fprintf(stderr, "minimal statement: %s\n", stmt.error().message().c_str());
          return false;
        }
        while (true) {
          auto row = stmt->Step();
          if (!row) {
            std::fprintf(stderr, "minimal statement: %s\n", row.error().message().c_str());
            return false;
          }
          // An empty row marks the end of the results.
          if (!*row) return true;
        }
      };
    };

    std::printf("%-34s %-6s %10s %12s %7s\n", "report", "range", "ours ms", "minimal ms", "ratio");
    for (const Report& r : reports) {
      // With no --only, `only` is empty, and find("") returns 0, so every report runs.
      if (std::string(r.name).find(only) == std::string::npos) continue;
      for (auto [label, length] : ranges) {
        // For example, the "day" range becomes [end - 86400, end).
        std::int64_t from = end - length;
        double ours = Time(min_runs, [&] {
          return r.call(store, context, q9::FromUnix(from), q9::FromUnix(end));
        });
        double base = Time(min_runs, minimal(r.tables, from, end));
        // A failed side leaves no ratio to print, so this range is skipped.
        if (ours < 0 || base < 0) {
          status = 1;
          continue;
        }
        // Times are printed in milliseconds. A ratio of 1 would mean the report costs no more than
        // reading its rows.
        std::printf("%-34s %-6s %10.3f %12.3f %7.2f\n", r.name, label, ours * 1e3, base * 1e3,
                    ours / base);
      }
    }
    // Range-free reads: lifetime totals over everything, and the small catalogue reads.
    double ours = Time(min_runs, [&] { return Ok(store.AppFocusTotalsByName(context, {})); });
    // The baseline covers everything from 0 to end in the tables an app total reads, to match the
    // lifetime totals.
    double base = Time(min_runs, minimal(kFullApp, 0, end));
    std::printf("%-34s %-6s %10.3f %12.3f %7.2f\n", "AppFocusTotalsByName", "all", ours * 1e3,
                base * 1e3, ours / base);
    // Stats and ListApps have no minimal counterpart, so only their time is printed.
    std::printf("%-34s %-6s %10.3f\n", "Stats", "-",
                Time(min_runs, [&] { return Ok(store.Stats(context)); }) * 1e3);
    std::printf("%-34s %-6s %10.3f\n", "ListApps", "-",
                Time(min_runs, [&] { return Ok(store.ListApps(context)); }) * 1e3);
  }
  // The directory is removed only when it was generated here. A database passed with --db is left
  // in place.
  if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir);
  return status;
}
