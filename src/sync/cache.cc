/*
 * Keeps a local SQLite cache of devices' exported data. FoldDocument cleans one export document
 * into renumbered catalogue rows and hourly totals, and DeviceCache stores, lists and reads those
 * back per device. Folding drops rows with unknown ids, bad times or repeated instants, caps every
 * hour at 3600 seconds and turns raw samples into hourly seconds. Replace writes a device's folded
 * rows and file metadata in one write transaction, Touch updates only size and mtime, and Remove
 * deletes a device. Rows reads the catalogues and one time range of hourly rows for chosen devices
 * in one read transaction.
 */
#include "sync/cache.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace q9::sync {
namespace {

// The devices table holds one row per device with its file metadata (size, mtime_ns, hash) and its
// span of folded hours. The other tables are keyed by device and hold the catalogue by position
// plus the hourly seconds. IF NOT EXISTS lets the script run at every open and leaves existing
// tables as they are.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  written_at INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  hash TEXT NOT NULL,
  hours INTEGER NOT NULL,
  first_hour INTEGER NOT NULL,
  last_hour INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS device_apps (
  device TEXT NOT NULL, pos INTEGER NOT NULL, name TEXT NOT NULL, category TEXT NOT NULL,
  tag TEXT NOT NULL, title TEXT NOT NULL, color TEXT NOT NULL, is_browser INTEGER NOT NULL,
  PRIMARY KEY (device, pos)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS device_websites (
  device TEXT NOT NULL, pos INTEGER NOT NULL, host TEXT NOT NULL, category TEXT NOT NULL,
  tag TEXT NOT NULL, title TEXT NOT NULL, color TEXT NOT NULL,
  PRIMARY KEY (device, pos)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS device_hourly (
  device TEXT NOT NULL, hour_start INTEGER NOT NULL, app INTEGER NOT NULL, seconds INTEGER NOT NULL,
  PRIMARY KEY (device, hour_start, app)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS device_website_hourly (
  device TEXT NOT NULL, hour_start INTEGER NOT NULL, website INTEGER NOT NULL,
  app INTEGER NOT NULL, seconds INTEGER NOT NULL,
  PRIMARY KEY (device, hour_start, website, app)
) WITHOUT ROWID;
)sql";

constexpr std::int64_t kEarliest = 946'684'799;  // rows must come after 2000-01-01 00:00:00 UTC
// Seconds per hour, and also the cap on any one hour's seconds.
constexpr std::int64_t kHour = 3600;

// Rounds down to the start of the hour, negative times included: 7205 gives 7200 and -1 gives
// -3600, because the double modulo keeps the remainder within 0..3599.
std::int64_t HourOf(std::int64_t ts) { return ts - ((ts % kHour) + kHour) % kHour; }

// Folding replaces any category outside these five with "neutral".
bool KnownCategory(const std::string& c) {
  return c == "productive" || c == "neutral" || c == "distracting" || c == "personal" ||
         c == "ignore";
}

// A device's catalogue and rows, gone.
Status DeleteRows(store::Conn& c, const std::string& id) {
  // The devices row itself is left in place. The first failed delete is returned, and both callers
  // run this inside their transaction.
  for (const char* sql : {"DELETE FROM device_apps WHERE device = ?",
                          "DELETE FROM device_websites WHERE device = ?",
                          "DELETE FROM device_hourly WHERE device = ?",
                          "DELETE FROM device_website_hourly WHERE device = ?"}) {
    if (auto d = c.Exec(sql, id); !d) return d;
  }
  return Ok();
}

// One prepared statement run for every row, bind(stmt, row) giving its parameters.
template <typename Row, typename Bind>
Status InsertAll(store::Conn& c, std::string_view sql, const std::vector<Row>& rows, Bind bind) {
  // Prepared once and reset before each row's binds. The first failed run ends the loop and is
  // returned, and an empty list runs nothing.
  auto stmt = c.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  for (const Row& row : rows) {
    bind(stmt->Reset(), row);
    if (auto d = stmt->Run(); !d) return d;
  }
  return Ok();
}

}  // namespace

// Nothing is refused outright: bad rows are dropped and the rest kept. now bounds the timestamps,
// since any time after now + 3600 is dropped.
FoldedDevice FoldDocument(const store::ExportData& doc, std::int64_t now) {
  FoldedDevice out;
  // Maps an exported app or website id to its position in out. That position becomes the id in
  // every row written, so the exporting device's own ids are never stored.
  std::unordered_map<std::int64_t, std::int64_t> app_pos, site_pos;
  for (const store::ExportApp& a : doc.Apps) {
    // Nameless apps and repeated ids are dropped, and the first app with an id wins. For example,
    // ids 7, 7, 9 become positions 0 and 1.
    if (a.Name.empty() || app_pos.contains(a.ID)) continue;
    app_pos.emplace(a.ID, static_cast<std::int64_t>(out.apps.size()));
    store::ExportApp kept = a;
    kept.ID = static_cast<std::int64_t>(out.apps.size());
    if (!KnownCategory(kept.Category)) kept.Category = "neutral";
    out.apps.push_back(std::move(kept));
  }
  for (const store::ExportWebsite& w : doc.Websites) {
    if (w.Host.empty() || site_pos.contains(w.ID)) continue;
    site_pos.emplace(w.ID, static_cast<std::int64_t>(out.websites.size()));
    store::ExportWebsite kept = w;
    kept.ID = static_cast<std::int64_t>(out.websites.size());
    if (!KnownCategory(kept.Category)) kept.Category = "neutral";
    out.websites.push_back(std::move(kept));
  }
  // -1 marks an id that was unknown or dropped; any row using it is skipped.
  auto app = [&](std::int64_t id) {
    auto it = app_pos.find(id);
    return it == app_pos.end() ? -1 : it->second;
  };
  auto site = [&](std::int64_t id) {
    auto it = site_pos.find(id);
    return it == site_pos.end() ? -1 : it->second;
  };
  auto good_time = [&](std::int64_t t) { return t > kEarliest && t <= now + kHour; };
  // An hourly row must also start on an hour boundary and hold 1..3600 seconds.
  auto good_hour = [&](std::int64_t h, std::int64_t seconds) {
    return good_time(h) && h % kHour == 0 && seconds > 0 && seconds <= kHour;
  };

  // (hour, app) → seconds, and (hour, website, app) → seconds; ordered, so the rows come out in
  // hour order.
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> hourly;
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::int64_t> web;
  for (const store::ExportHourlyRow& r : doc.Hourly) {
    const std::int64_t a = app(r.AppID);
    if (a < 0 || !good_hour(r.HourStart, r.Seconds)) continue;
    auto& s = hourly[{r.HourStart, a}];
    // Rows for the same hour and app are summed and capped, so 3000 + 900 gives 3600.
    s = std::min(kHour, s + r.Seconds);
  }
  for (const store::ExportWebsiteHourlyRow& r : doc.WebsiteHourly) {
    const std::int64_t a = app(r.AppID), w = site(r.WebsiteID);
    if (a < 0 || w < 0 || !good_hour(r.HourStart, r.Seconds)) continue;
    auto& s = web[{r.HourStart, w, a}];
    s = std::min(kHour, s + r.Seconds);
  }

  // Raw samples stand for one sample interval each; a browser's website samples come out of its
  // own application time of the same hour, as the rollup does it.
  std::int64_t step = doc.Device ? doc.Device->SampleInterval : 0;
  // A missing, zero, negative or longer-than-an-hour interval falls back to 5 seconds.
  if (step <= 0 || step > kHour) step = 5;
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> raw_app, raw_web_by_app;
  std::set<std::int64_t> seen;
  for (const store::ExportSampleRow& r : doc.Samples) {
    const std::int64_t a = app(r.AppID);
    // Only the first sample at each instant counts, whatever its app, so one instant is never
    // credited twice.
    if (a < 0 || !good_time(r.TS) || !seen.insert(r.TS).second) continue;
    // Each kept sample adds one interval to its (hour, app) total; 10 samples with a step of 5
    // give 50 s.
    raw_app[{HourOf(r.TS), a}] += step;
  }
  // The instant check restarts for website samples, which share instants with application samples.
  seen.clear();
  for (const store::ExportWebsiteSampleRow& r : doc.WebsiteSamples) {
    const std::int64_t a = app(r.AppID), w = site(r.WebsiteID);
    if (a < 0 || w < 0 || !good_time(r.TS) || !seen.insert(r.TS).second) continue;
    const std::int64_t h = HourOf(r.TS);
    // Raw website seconds go straight into the website totals. They are also tallied per (hour,
    // app) so they can be taken out of that app's raw time.
    auto& s = web[{h, w, a}];
    s = std::min(kHour, s + step);
    raw_web_by_app[{h, a}] += step;
  }
  // A browser with 50 raw seconds in an hour and 20 s of website samples adds 30 to hourly. If its
  // website samples match or exceed its raw time, nothing is added.
  for (const auto& [key, seconds] : raw_app) {
    auto it = raw_web_by_app.find(key);
    const std::int64_t net = seconds - (it == raw_web_by_app.end() ? 0 : it->second);
    if (net <= 0) continue;
    auto& s = hourly[key];
    s = std::min(kHour, s + net);
  }

  // The distinct hours over both tables give the hour count and the first and last hour. With no
  // rows, first_hour and last_hour stay as out was constructed.
  std::set<std::int64_t> hours;
  out.hourly.reserve(hourly.size());
  for (const auto& [key, seconds] : hourly) {
    out.hourly.push_back({key.first, key.second, seconds});
    hours.insert(key.first);
  }
  out.website_hourly.reserve(web.size());
  for (const auto& [key, seconds] : web) {
    out.website_hourly.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), seconds});
    hours.insert(std::get<0>(key));
  }
  out.hours = static_cast<std::int64_t>(hours.size());
  if (!hours.empty()) {
    out.first_hour = *hours.begin();
    out.last_hour = *hours.rbegin();
  }
  return out;
}

// The schema runs on one pooled connection held only inside the block, so it is gone before the
// pool moves into the cache. A failure reports with an "open device cache" prefix and discards the
// pool.
Result<std::unique_ptr<DeviceCache>> DeviceCache::Open(const std::string& path) {
  auto pool = std::make_unique<store::Pool>(path, 4);
  {
    auto conn = pool->Get(Context());
    if (!conn) return Fail(Errorf("open device cache: {}", conn.error()));
    if (auto st = (*conn)->ExecScript(kSchema); !st) {
      return Fail(Errorf("open device cache: {}", st.error()));
    }
  }
  return std::unique_ptr<DeviceCache>(new DeviceCache(std::move(pool)));
}

DeviceCache::~DeviceCache() { pool_->Close(); }

// Devices come in name order, with id breaking ties, and the columns map in order onto
// DeviceRecord.
Result<std::vector<DeviceRecord>> DeviceCache::List(const Context& ctx) {
  auto conn = pool_->Get(ctx);
  if (!conn) return Fail(Errorf("list devices: {}", conn.error()));
  auto stmt = (*conn)->Query(
      "SELECT id, name, written_at, size, mtime_ns, hash, hours, first_hour, last_hour "
      "FROM devices ORDER BY name, id");
  if (!stmt) return Fail(Errorf("list devices: {}", stmt.error()));
  std::vector<DeviceRecord> out;
  if (auto st = store::EachRow(*stmt,
                               [&](const store::Stmt& r) {
                                 out.push_back({r.Text(0), r.Text(1), r.Int64(2), r.Int64(3),
                                                r.Int64(4), r.Text(5), r.Int64(6), r.Int64(7),
                                                r.Int64(8)});
                               });
      !st) {
    return Fail(Errorf("list devices: {}", st.error()));
  }
  return out;
}

// Rewrites a device wholesale inside one transaction: its old catalogue and hourly rows are
// deleted, and the folded ones inserted.
Status DeviceCache::Replace(const Context& ctx, DeviceRecord r, const FoldedDevice& rows) {
  auto conn = pool_->Get(ctx);
  if (!conn) return Fail(Errorf("replace device rows: {}", conn.error()));
  store::Conn& c = **conn;
  Status st = [&]() -> Status {
    // IMMEDIATE takes SQLite's write lock at the start, so no other writer can come between the
    // deletes and the inserts.
    auto tx = store::Tx::Begin(c, "BEGIN IMMEDIATE");
    if (!tx) return Fail(tx.error());
    if (auto d = DeleteRows(c, r.id); !d) return d;
    // The upsert keeps the row of an existing id and overwrites every other column. The hour count
    // and span come from rows, not from r.
    if (auto d = c.Exec(
            "INSERT INTO devices (id, name, written_at, size, mtime_ns, hash, hours, first_hour, "
            "last_hour) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
            "name = excluded.name, written_at = excluded.written_at, size = excluded.size, "
            "mtime_ns = excluded.mtime_ns, hash = excluded.hash, hours = excluded.hours, "
            "first_hour = excluded.first_hour, last_hour = excluded.last_hour",
            r.id, r.name, r.written_at, r.size, r.mtime_ns, r.hash, rows.hours, rows.first_hour,
            rows.last_hour);
        !d) {
      return d;
    }
    if (auto d = InsertAll(c,
                           "INSERT INTO device_apps (device, pos, name, category, tag, title, color, "
                           "is_browser) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                           rows.apps,
                           [&](store::Stmt& s, const store::ExportApp& a) {
                             // pos receives the position FoldDocument gave each app, the same
                             // number the hourly rows carry as app.
                             s.BindAll(r.id, a.ID, a.Name, a.Category, a.Tag, a.Title, a.Color,
                                       a.IsBrowser);
                           });
        !d) {
      return d;
    }
    if (auto d = InsertAll(c,
                           "INSERT INTO device_websites (device, pos, host, category, tag, title, "
                           "color) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           rows.websites,
                           [&](store::Stmt& s, const store::ExportWebsite& w) {
                             s.BindAll(r.id, w.ID, w.Host, w.Category, w.Tag, w.Title, w.Color);
                           });
        !d) {
      return d;
    }
    if (auto d = InsertAll(c,
                           "INSERT INTO device_hourly (device, hour_start, app, seconds) "
                           "VALUES (?, ?, ?, ?)",
                           rows.hourly,
                           [&](store::Stmt& s, const store::ExportHourlyRow& h) {
                             s.BindAll(r.id, h.HourStart, h.AppID, h.Seconds);
                           });
        !d) {
      return d;
    }
    if (auto d = InsertAll(c,
                           "INSERT INTO device_website_hourly (device, hour_start, website, app, "
                           "seconds) VALUES (?, ?, ?, ?, ?)",
                           rows.website_hourly,
                           [&](store::Stmt& s, const store::ExportWebsiteHourlyRow& h) {
                             s.BindAll(r.id, h.HourStart, h.WebsiteID, h.AppID, h.Seconds);
                           });
        !d) {
      return d;
    }
    // Any early return above skips Commit, so none of a partial rewrite is committed.
    return tx->Commit();
  }();
  // Begin, statement and Commit failures alike get the "replace device rows" prefix here, once.
  if (!st) return Fail(Errorf("replace device rows: {}", st.error()));
  return Ok();
}

// Only size and mtime_ns change. The hash, the hour span and the rows stay as the last Replace
// wrote them.
Status DeviceCache::Touch(const Context& ctx, const std::string& id, std::int64_t size,
                          std::int64_t mtime_ns) {
  auto conn = pool_->Get(ctx);
  if (!conn) return Fail(Errorf("touch device: {}", conn.error()));
  if (auto st = (*conn)->Exec("UPDATE devices SET size = ?, mtime_ns = ? WHERE id = ?", size,
                              mtime_ns, id);
      !st) {
    return Fail(Errorf("touch device: {}", st.error()));
  }
  return Ok();
}

// Children first, then the devices row, in one write transaction; a failure before Commit leaves
// nothing committed.
Status DeviceCache::Remove(const Context& ctx, const std::string& id) {
  auto conn = pool_->Get(ctx);
  if (!conn) return Fail(Errorf("remove device: {}", conn.error()));
  store::Conn& c = **conn;
  Status st = [&]() -> Status {
    auto tx = store::Tx::Begin(c, "BEGIN IMMEDIATE");
    if (!tx) return Fail(tx.error());
    if (auto d = DeleteRows(c, id); !d) return d;
    if (auto d = c.Exec("DELETE FROM devices WHERE id = ?", id); !d) return d;
    return tx->Commit();
  }();
  if (!st) return Fail(Errorf("remove device: {}", st.error()));
  return Ok();
}

// Returns, in id order, the devices for which wanted(id) is true. Each comes with its whole
// catalogue but only the hourly rows with from <= hour_start < to.
Result<std::vector<store::OtherDevice>> DeviceCache::Rows(
    const Context& ctx, std::int64_t from, std::int64_t to,
    const std::function<bool(const std::string&)>& wanted) {
  auto conn = pool_->Get(ctx);
  if (!conn) return Fail(Errorf("device rows: {}", conn.error()));
  store::Conn& c = **conn;
  std::vector<store::OtherDevice> out;
  Status read = [&]() -> Status {
    // One read transaction: a device's catalogue and rows come from the same version of its file.
    auto tx = store::Tx::Begin(c, "BEGIN");
    if (!tx) return Fail(tx.error());
    auto ids = c.Query("SELECT id FROM devices ORDER BY id");
    if (!ids) return Fail(ids.error());
    // All ids are read before the per-device queries run on the same connection, and rejected
    // devices are never queried.
    if (auto st = store::EachRow(*ids,
                                 [&](const store::Stmt& r) {
                                   std::string id = r.Text(0);
                                   if (wanted(id)) out.push_back({std::move(id), {}, {}, {}, {}});
                                 });
        !st) {
      return st;
    }
    for (store::OtherDevice& d : out) {
      auto apps = c.Query(
          "SELECT pos, name, category, tag, title, color, is_browser FROM device_apps "
          "WHERE device = ? ORDER BY pos",
          d.id);
      if (!apps) return Fail(apps.error());
      if (auto st = store::EachRow(*apps,
                                   [&](const store::Stmt& r) {
                                     // pos becomes the app's id, matching the app column of the
                                     // hourly rows, and the stored integer is turned into a bool.
                                     d.apps.push_back({r.Int64(0), r.Text(1), r.Text(2), r.Text(3),
                                                       r.Text(4), r.Text(5), r.Int64(6) != 0, 0});
                                   });
          !st) {
        return st;
      }
      auto sites = c.Query(
          "SELECT pos, host, category, tag, title, color FROM device_websites "
          "WHERE device = ? ORDER BY pos",
          d.id);
      if (!sites) return Fail(sites.error());
      if (auto st = store::EachRow(*sites,
                                   [&](const store::Stmt& r) {
                                     d.websites.push_back({r.Int64(0), r.Text(1), r.Text(2),
                                                           r.Text(3), r.Text(4), r.Text(5), 0});
                                   });
          !st) {
        return st;
      }
      auto hourly = c.Query(
          "SELECT hour_start, app, seconds FROM device_hourly "
          "WHERE device = ? AND hour_start >= ? AND hour_start < ? ORDER BY hour_start, app",
          d.id, from, to);
      if (!hourly) return Fail(hourly.error());
      if (auto st = store::EachRow(*hourly,
                                   [&](const store::Stmt& r) {
                                     d.hourly.push_back({r.Int64(0), r.Int64(1), r.Int64(2)});
                                   });
          !st) {
        return st;
      }
      auto web = c.Query(
          "SELECT hour_start, website, app, seconds FROM device_website_hourly "
          "WHERE device = ? AND hour_start >= ? AND hour_start < ? "
          "ORDER BY hour_start, website, app",
          d.id, from, to);
      if (!web) return Fail(web.error());
      if (auto st = store::EachRow(*web,
                                   [&](const store::Stmt& r) {
                                     d.website_hourly.push_back(
                                         {r.Int64(0), r.Int64(1), r.Int64(2), r.Int64(3)});
                                   });
          !st) {
        return st;
      }
    }
    return tx->Commit();
  }();
  // On any failure the partly filled list is discarded, and the error gets the "device rows"
  // prefix.
  if (!read) return Fail(Errorf("device rows: {}", read.error()));
  return out;
}

}  // namespace q9::sync
