// Export and import of the whole database. Export reads everything inside one read transaction,
// so the document is one snapshot while sampling and rollup go on. Import merges a document in
// one write transaction: every row is checked on its own and skipped when it does not fit, every
// time row passes the rule that no hour holds more than 3600 seconds, and the first database
// failure abandons the whole import.
#include "store/export.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {
namespace {

constexpr std::int64_t kYear2000 = 946'684'799;  // times must lie after this second
// Rows imported between two looks at the context, so a cancelled restore stops soon.
constexpr size_t kCheckEvery = 4096;

bool KnownCategory(std::string_view c) {
  return c == "productive" || c == "neutral" || c == "distracting" || c == "personal" ||
         c == "ignore";
}

// The time an imported row claims, or now when it claims none.
std::int64_t CreatedOrNow(std::int64_t created, std::int64_t now) {
  return created > 0 ? created : now;
}

Status Cancelled(const Context& ctx) {
  if (ctx.Done()) return Fail("import: context canceled");
  return Ok();
}

// Runs a query and hands every row to fn; step failures come back unwrapped.
template <typename Fn>
Status EachRow(Stmt& stmt, Fn fn) {
  while (true) {
    auto row = stmt.Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
    fn(stmt);
  }
}

// The seconds each hour an import touches holds: folded application and website time and the
// raw samples' weight, read once from the database and kept up to date as rows go in. Asking the
// database for every row instead costs three sums per row, one of them counting up to an hour's
// worth of samples. Only the import writes while it holds its transaction, so the book stays
// exact.
class HourBook {
 public:
  void Want(std::int64_t hour) {
    // Rows mostly come in time order: most repeats never reach the list.
    if (hours_.empty() || hours_.back() != hour) hours_.push_back(hour);
  }

  // Sorts the wanted hours and reads what the database holds for them.
  Status Load(Conn& c, std::int64_t step) {
    std::sort(hours_.begin(), hours_.end());
    hours_.erase(std::unique(hours_.begin(), hours_.end()), hours_.end());
    hours_.shrink_to_fit();
    used_.assign(hours_.size(), 0);
    if (hours_.empty()) return Ok();
    const std::int64_t first = hours_.front(), last = hours_.back();
    // Each query gives (hour, seconds); the hours between the first and the last wanted one.
    const struct {
      const char* sql;
      std::int64_t weight;
    } parts[] = {
        {"SELECT hour_start, sum(seconds) FROM hourly WHERE hour_start >= ?1 AND hour_start <= ?2 "
         "GROUP BY hour_start",
         1},
        {"SELECT hour_start, sum(seconds) FROM website_hourly "
         "WHERE hour_start >= ?1 AND hour_start <= ?2 GROUP BY hour_start",
         1},
        {"SELECT ts - ts % 3600, count(*) FROM samples WHERE ts >= ?1 AND ts < ?2 + 3600 "
         "GROUP BY 1",
         step},
    };
    for (const auto& part : parts) {
      auto stmt = c.Query(part.sql, first, last);
      if (!stmt) return Fail(stmt.error());
      auto st = EachRow(*stmt, [&](Stmt& s) {
        if (std::int64_t* used = Find(s.Int64(0))) Add(used, s.Int64(1) * part.weight);
      });
      if (!st) return Fail(st.error());
    }
    return Ok();
  }

  // The seconds the hour holds so far, or null for an hour not wanted.
  std::int64_t* Find(std::int64_t hour) {
    // Rows mostly come hour by hour: look beside the last answer first.
    if (last_ < hours_.size() && hours_[last_] == hour) return &used_[last_];
    if (last_ + 1 < hours_.size() && hours_[last_ + 1] == hour) return &used_[++last_];
    auto it = std::lower_bound(hours_.begin(), hours_.end(), hour);
    if (it == hours_.end() || *it != hour) return nullptr;
    last_ = static_cast<size_t>(it - hours_.begin());
    return &used_[last_];
  }

  // Adds seconds to an hour; a sum past what 64 bits hold stays at the largest value, which fits
  // nothing more.
  static void Add(std::int64_t* used, std::int64_t seconds) {
    if (__builtin_add_overflow(*used, seconds, used)) *used = INT64_MAX;
  }

  // Whether `more` seconds still fit into an hour holding `used`.
  static bool Fits(std::int64_t used, std::int64_t more) { return used <= 3600 - more; }

 private:
  std::vector<std::int64_t> hours_;  // sorted, distinct
  std::vector<std::int64_t> used_;   // beside hours_
  size_t last_ = 0;
};

}  // namespace

const Error& ErrBackupSchema() {
  static const Error err = Error::Sentinel("backup schema_version is newer than this build");
  return err;
}

const Error& ErrBackupRowLimit() {
  static const Error err = Error::Sentinel("backup has more rows than Q9 could have recorded");
  return err;
}

Status checkBackup(const ExportData& data) {
  if (data.SchemaVersion > kBackupSchemaVersion) {
    return Fail(Errorf("{}: backup is v{}, this build understands up to v{}", ErrBackupSchema(),
                       data.SchemaVersion, kBackupSchemaVersion));
  }
  struct Limit {
    const char* section;
    size_t rows;
    std::int64_t max;
  } limits[] = {
      {"samples", data.Samples.size(), kMaxBackupSamples},
      {"website_samples", data.WebsiteSamples.size(), kMaxBackupSamples},
      {"hourly", data.Hourly.size(), kMaxBackupHourly},
      {"website_hourly", data.WebsiteHourly.size(), kMaxBackupHourly},
  };
  for (const Limit& l : limits) {
    if (static_cast<std::int64_t>(l.rows) > l.max) {
      return Fail(
          Errorf("{}: {} {} rows, at most {}", ErrBackupRowLimit(), l.rows, l.section, l.max));
    }
  }
  return Ok();
}

Result<ExportData> Store::Export(const Context& ctx) {
  ExportData out;
  out.SchemaVersion = kBackupSchemaVersion;
  out.ExportedAt = SystemClock::Get().NowUnix();

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin export: {}", conn.error()));
  auto tx = Tx::Begin(**conn, "BEGIN");
  if (!tx) return Fail(Errorf("begin export: {}", tx.error()));
  Conn& c = **conn;

  std::unordered_map<std::int64_t, std::int64_t> app_numbers;
  {
    auto stmt = c.Query(
        "SELECT id, name, category, tag, title, color, is_browser, created_at FROM apps "
        "ORDER BY name");
    if (!stmt) return Fail(Errorf("query apps: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      auto number = static_cast<std::int64_t>(out.Apps.size());
      app_numbers.emplace(s.Int64(0), number);
      out.Apps.push_back({number, s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5),
                          s.Int64(6) == 1, s.Int64(7)});
    });
    if (!st) return Fail(st.error());
  }
  std::unordered_map<std::int64_t, std::int64_t> website_numbers;
  {
    auto stmt = c.Query(
        "SELECT id, host, category, tag, title, color, created_at FROM websites ORDER BY id");
    if (!stmt) return Fail(Errorf("query websites: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      auto number = static_cast<std::int64_t>(out.Websites.size());
      website_numbers.emplace(s.Int64(0), number);
      out.Websites.push_back(
          {number, s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Int64(6)});
    });
    if (!st) return Fail(st.error());
  }
  auto number = [](const std::unordered_map<std::int64_t, std::int64_t>& numbers,
                   std::int64_t id) -> std::int64_t {
    auto it = numbers.find(id);
    return it == numbers.end() ? -1 : it->second;
  };
  {
    auto stmt =
        c.Query("SELECT hour_start, app_id, seconds FROM hourly ORDER BY hour_start, app_id");
    if (!stmt) return Fail(Errorf("query hourly: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      std::int64_t app = number(app_numbers, s.Int64(1));
      if (app >= 0) out.Hourly.push_back({s.Int64(0), app, s.Int64(2)});
    });
    if (!st) return Fail(st.error());
  }
  {
    auto stmt = c.Query("SELECT ts, app_id FROM samples ORDER BY ts");
    if (!stmt) return Fail(Errorf("query samples: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      std::int64_t app = number(app_numbers, s.Int64(1));
      if (app >= 0) out.Samples.push_back({s.Int64(0), app});
    });
    if (!st) return Fail(st.error());
  }
  {
    auto stmt = c.Query(
        "SELECT hour_start, website_id, app_id, seconds FROM website_hourly "
        "ORDER BY hour_start, website_id, app_id");
    if (!stmt) return Fail(Errorf("query website_hourly: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      std::int64_t website = number(website_numbers, s.Int64(1));
      std::int64_t app = number(app_numbers, s.Int64(2));
      if (website >= 0 && app >= 0)
        out.WebsiteHourly.push_back({s.Int64(0), website, app, s.Int64(3)});
    });
    if (!st) return Fail(st.error());
  }
  {
    auto stmt = c.Query("SELECT ts, website_id, app_id FROM website_samples ORDER BY ts");
    if (!stmt) return Fail(Errorf("query website_samples: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      std::int64_t website = number(website_numbers, s.Int64(1));
      std::int64_t app = number(app_numbers, s.Int64(2));
      if (website >= 0 && app >= 0) out.WebsiteSamples.push_back({s.Int64(0), website, app});
    });
    if (!st) return Fail(st.error());
  }
  {
    auto stmt = c.Query("SELECT tag, color FROM tag_colors ORDER BY tag");
    if (!stmt) return Fail(Errorf("query tag_colors: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) { out.TagColors.push_back({s.Text(0), s.Text(1)}); });
    if (!st) return Fail(st.error());
  }
  {
    auto stmt = c.Query(
        "SELECT id, kind, target_key, period, direction, seconds, enabled, created_at FROM goals "
        "ORDER BY position, id");
    if (!stmt) return Fail(Errorf("list goals: {}", Errorf("query goals: {}", stmt.error())));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      out.Goals.push_back({s.Int64(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Int64(5),
                           s.Int64(6) == 1, s.Int64(7)});
    });
    if (!st) return Fail(Errorf("list goals: {}", st.error()));
  }
  return out;
}

Result<BackupSummary> Store::InspectBackup(const ExportData& data) const {
  if (auto st = checkBackup(data); !st) return Fail(st.error());
  BackupSummary out;
  out.Apps = static_cast<std::int64_t>(data.Apps.size());
  out.Websites = static_cast<std::int64_t>(data.Websites.size());
  out.Goals = static_cast<std::int64_t>(data.Goals.size());
  auto fold = [&](std::int64_t t) {
    if (t <= 0) return;
    if (out.ActivityFrom == 0 || t < out.ActivityFrom) out.ActivityFrom = t;
    if (t > out.ActivityTo) out.ActivityTo = t;
  };
  for (const ExportHourlyRow& r : data.Hourly) {
    if (r.Seconds <= 0) continue;
    fold(r.HourStart);
    out.Seconds += r.Seconds;
  }
  const std::int64_t secs = intervalSeconds();
  for (const ExportSampleRow& r : data.Samples) {
    fold(r.TS);
    out.Seconds += secs;
  }
  return out;
}

Result<ImportResult> Store::Import(const Context& ctx, const ExportData& data) {
  if (auto st = checkBackup(data); !st) return Fail(st.error());
  ImportResult result;
  {
    auto conn = db_->Get(ctx);
    if (!conn) return Fail(Errorf("begin import tx: {}", conn.error()));
    auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
    if (!tx) return Fail(Errorf("begin import tx: {}", tx.error()));
    Conn& c = **conn;

    const std::int64_t now = SystemClock::Get().NowUnix();
    const std::int64_t secs = intervalSeconds();
    const std::int64_t step = std::max<std::int64_t>(secs, 1);

    // Export number → local row id.
    std::unordered_map<std::int64_t, std::int64_t> apps;
    std::unordered_map<std::int64_t, std::int64_t> websites;
    auto lookup = [](const std::unordered_map<std::int64_t, std::int64_t>& ids, std::int64_t n,
                     std::int64_t* id) {
      auto it = ids.find(n);
      if (it == ids.end()) return false;
      *id = it->second;
      return true;
    };

    for (const ExportApp& a : data.Apps) {
      if (a.Name.empty()) continue;
      const std::string category = KnownCategory(a.Category) ? a.Category : "neutral";
      // A colour that is not one the dashboard can show is dropped, not carried into the page.
      const std::string color = ValidColor(a.Color) ? a.Color : "";
      auto tag = canonicalTag(ctx, c, a.Tag);
      if (!tag) return Fail(tag.error());
      if (auto st = c.Exec(
              "INSERT INTO apps (name, category, tag, title, color, is_browser, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(name) DO NOTHING",
              a.Name, category, *tag, a.Title, color, a.IsBrowser, CreatedOrNow(a.CreatedAt, now));
          !st) {
        return Fail(Errorf("import app {}: {}", Quote(a.Name), st.error()));
      }
      if (c.Changes() > 0) ++result.AppsAdded;
      auto stmt = c.Query("SELECT id FROM apps WHERE name = ?", a.Name);
      auto row = stmt ? stmt->Step() : Result<bool>(Fail(stmt.error()));
      if (!row) return Fail(Errorf("resolve app id {}: {}", Quote(a.Name), row.error()));
      if (*row) apps[a.ID] = stmt->Int64(0);
    }

    for (const ExportWebsite& w : data.Websites) {
      if (w.Host.empty()) continue;
      const std::string category = KnownCategory(w.Category) ? w.Category : "neutral";
      const std::string color = ValidColor(w.Color) ? w.Color : "";
      const std::int64_t created = CreatedOrNow(w.CreatedAt, now);
      auto tag = canonicalTag(ctx, c, w.Tag);
      if (!tag) return Fail(tag.error());
      if (auto st = c.Exec("INSERT INTO websites (host, category, tag, title, color, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(host) DO NOTHING",
                           w.Host, category, *tag, w.Title, color, created);
          !st) {
        return Fail(Errorf("import website {}: {}", Quote(w.Host), st.error()));
      }
      if (c.Changes() > 0) {
        ++result.WebsitesAdded;
      } else if (auto st =
                     c.Exec("UPDATE websites SET created_at = ? WHERE host = ? AND created_at > ?",
                            created, w.Host, created);
                 !st) {
        return Fail(Errorf("import website {} created_at: {}", Quote(w.Host), st.error()));
      }
      auto stmt = c.Query("SELECT id FROM websites WHERE host = ?", w.Host);
      auto row = stmt ? stmt->Step() : Result<bool>(Fail(stmt.error()));
      if (!row) return Fail(Errorf("resolve website id {}: {}", Quote(w.Host), row.error()));
      if (*row) websites[w.ID] = stmt->Int64(0);
    }

    for (const ExportTagColor& t : data.TagColors) {
      if (t.Tag.empty() || !ValidColor(t.Color)) continue;
      auto tag = canonicalTag(ctx, c, t.Tag);
      if (!tag) return Fail(tag.error());
      if (auto st =
              c.Exec("INSERT OR IGNORE INTO tag_colors (tag, color) VALUES (?, ?)", *tag, t.Color);
          !st) {
        return Fail(Errorf("import tag_color {}: {}", Quote(t.Tag), st.error()));
      }
      if (c.Changes() > 0) ++result.TagColorsAdded;
    }

    for (Goal g : data.Goals) {
      if (g.Kind == "tag") {
        auto tag = canonicalTag(ctx, c, g.TargetKey);
        if (!tag) return Fail(tag.error());
        g.TargetKey = *tag;
      }
      if (!validateGoalShape(g)) continue;
      const std::int64_t created = CreatedOrNow(g.CreatedAt, now);
      if (auto st =
              c.Exec("INSERT INTO goals (kind, target_key, period, direction, seconds, enabled, "
                     "created_at, position) SELECT ?, ?, ?, ?, ?, ?, ?, "
                     "coalesce((SELECT max(position) FROM goals), 0) + 1 WHERE true "
                     "ON CONFLICT (kind, target_key, period, direction) DO NOTHING",
                     g.Kind, g.TargetKey, g.Period, g.Direction, g.Seconds, g.Enabled, created);
          !st) {
        return Fail(Errorf("import goal: {}", st.error()));
      }
      if (c.Changes() > 0) {
        ++result.GoalsAdded;
      } else if (auto st =
                     c.Exec("UPDATE goals SET created_at = ? WHERE kind = ? AND target_key = ? AND "
                            "period = ? AND direction = ? AND created_at > ?",
                            created, g.Kind, g.TargetKey, g.Period, g.Direction, created);
                 !st) {
        return Fail(Errorf("import goal created_at: {}", st.error()));
      }
    }

    auto in_range = [&](std::int64_t t) { return t > kYear2000 && t <= now + 3600; };
    auto align = [&](std::int64_t t) { return secs > 1 ? t - t % secs : t; };

    auto hour_ok = [&](std::int64_t hour, std::int64_t seconds) {
      return in_range(hour) && hour % 3600 == 0 && seconds > 0 && seconds <= 3600;
    };
    // The hours every row that passes its own checks falls into, and what they hold already.
    HourBook book;
    for (const ExportSampleRow& r : data.Samples) {
      if (apps.contains(r.AppID) && in_range(r.TS)) book.Want(align(r.TS) / 3600 * 3600);
    }
    for (const ExportWebsiteSampleRow& r : data.WebsiteSamples) {
      if (apps.contains(r.AppID) && websites.contains(r.WebsiteID) && in_range(r.TS)) {
        book.Want(align(r.TS) / 3600 * 3600);
      }
    }
    for (const ExportHourlyRow& r : data.Hourly) {
      if (apps.contains(r.AppID) && hour_ok(r.HourStart, r.Seconds)) book.Want(r.HourStart);
    }
    for (const ExportWebsiteHourlyRow& r : data.WebsiteHourly) {
      if (apps.contains(r.AppID) && websites.contains(r.WebsiteID) &&
          hour_ok(r.HourStart, r.Seconds)) {
        book.Want(r.HourStart);
      }
    }
    if (auto st = book.Load(c, step); !st) return Fail(Errorf("read hour totals: {}", st.error()));

    {
      auto stmt = c.Prepare(
          "INSERT INTO samples (ts, app_id) SELECT ?1, ?2 "
          "WHERE NOT EXISTS (SELECT 1 FROM samples WHERE ts = ?1) "
          "AND NOT EXISTS (SELECT 1 FROM hourly WHERE hour_start = ?3 AND app_id = ?2)");
      if (!stmt) return Fail(Errorf("prepare import sample: {}", stmt.error()));
      size_t n = 0;
      for (const ExportSampleRow& r : data.Samples) {
        if (++n % kCheckEvery == 0) {
          if (auto st = Cancelled(ctx); !st) return Fail(st.error());
        }
        std::int64_t app = 0;
        if (!lookup(apps, r.AppID, &app) || !in_range(r.TS)) continue;
        const std::int64_t ts = align(r.TS);
        const std::int64_t hour = ts - ts % 3600;
        std::int64_t* used = book.Find(hour);
        if (!HourBook::Fits(*used, step)) continue;
        stmt->Reset().BindAll(ts, app, hour);
        if (auto st = stmt->Run(); !st) return Fail(Errorf("import sample: {}", st.error()));
        if (c.Changes() > 0) {
          ++result.SamplesAdded;
          HourBook::Add(used, step);
        }
      }
    }
    {
      auto stmt = c.Prepare(
          "INSERT OR IGNORE INTO website_samples (ts, website_id, app_id) SELECT ?1, ?2, ?3 "
          "WHERE NOT EXISTS (SELECT 1 FROM website_samples WHERE ts = ?1 "
          "AND (website_id <> ?2 OR app_id <> ?3)) "
          "AND NOT EXISTS (SELECT 1 FROM hourly WHERE hour_start = ?4 AND app_id = ?3) "
          "AND NOT EXISTS (SELECT 1 FROM website_hourly WHERE hour_start = ?4 AND app_id = ?3)");
      if (!stmt) return Fail(Errorf("prepare import website_sample: {}", stmt.error()));
      size_t n = 0;
      for (const ExportWebsiteSampleRow& r : data.WebsiteSamples) {
        if (++n % kCheckEvery == 0) {
          if (auto st = Cancelled(ctx); !st) return Fail(st.error());
        }
        std::int64_t app = 0, website = 0;
        if (!lookup(apps, r.AppID, &app) || !lookup(websites, r.WebsiteID, &website) ||
            !in_range(r.TS)) {
          continue;
        }
        const std::int64_t ts = align(r.TS);
        const std::int64_t hour = ts - ts % 3600;
        // A website sample takes its time from its browser's sample: it only needs the hour not
        // to be over already.
        if (!HourBook::Fits(*book.Find(hour), 0)) continue;
        stmt->Reset().BindAll(ts, website, app, hour);
        if (auto st = stmt->Run(); !st)
          return Fail(Errorf("import website_sample: {}", st.error()));
        result.WebsiteSamplesAdded += c.Changes();
      }
    }
    {
      auto stmt = c.Prepare(
          "INSERT INTO hourly (hour_start, app_id, seconds) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (hour_start, app_id) DO NOTHING");
      if (!stmt) return Fail(Errorf("prepare import hourly: {}", stmt.error()));
      size_t n = 0;
      for (const ExportHourlyRow& r : data.Hourly) {
        if (++n % kCheckEvery == 0) {
          if (auto st = Cancelled(ctx); !st) return Fail(st.error());
        }
        std::int64_t app = 0;
        if (!lookup(apps, r.AppID, &app) || !hour_ok(r.HourStart, r.Seconds)) continue;
        std::int64_t* used = book.Find(r.HourStart);
        if (!HourBook::Fits(*used, r.Seconds)) continue;
        stmt->Reset().BindAll(r.HourStart, app, r.Seconds);
        if (auto st = stmt->Run(); !st) return Fail(Errorf("import hourly: {}", st.error()));
        if (c.Changes() > 0) {  // an existing row for the application is left alone
          ++result.HourlyAdded;
          HourBook::Add(used, r.Seconds);
        }
      }
    }
    {
      auto stmt = c.Prepare(
          "INSERT INTO website_hourly (hour_start, website_id, app_id, seconds) "
          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (hour_start, website_id, app_id) DO NOTHING");
      if (!stmt) return Fail(Errorf("prepare import website_hourly: {}", stmt.error()));
      size_t n = 0;
      for (const ExportWebsiteHourlyRow& r : data.WebsiteHourly) {
        if (++n % kCheckEvery == 0) {
          if (auto st = Cancelled(ctx); !st) return Fail(st.error());
        }
        std::int64_t app = 0, website = 0;
        if (!lookup(apps, r.AppID, &app) || !lookup(websites, r.WebsiteID, &website) ||
            !hour_ok(r.HourStart, r.Seconds)) {
          continue;
        }
        std::int64_t* used = book.Find(r.HourStart);
        if (!HourBook::Fits(*used, r.Seconds)) continue;
        stmt->Reset().BindAll(r.HourStart, website, app, r.Seconds);
        if (auto st = stmt->Run(); !st)
          return Fail(Errorf("import website_hourly: {}", st.error()));
        if (c.Changes() > 0) {
          ++result.WebsiteHourlyAdded;
          HourBook::Add(used, r.Seconds);
        }
      }
    }
    if (auto st = tx->Commit(); !st) return Fail(Errorf("commit import tx: {}", st.error()));
  }
  // The caches follow the committed rows; a failure here leaves the data imported.
  if (result.AppsAdded > 0) {
    if (auto st = loadAppCache(ctx); !st) return Fail(Errorf("reload app cache: {}", st.error()));
  }
  if (result.WebsitesAdded > 0) {
    if (auto st = loadWebsiteCache(ctx); !st) {
      return Fail(Errorf("reload website cache: {}", st.error()));
    }
  }
  return result;
}

}  // namespace q9::store
