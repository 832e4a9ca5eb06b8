// The cache of other devices: what the other computers' files last held that could be read, in a
// database of its own in the data directory ("devices.db"). It is not the user's record: it can
// be rebuilt from the synced folder at any time, so it stays out of this computer's database, its
// safety copy, its exports and backups.
//
// Each device's rows are replaced whole, in one transaction, by the next good version of its
// file; a file that cannot be read leaves the last good rows in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "store/export.h"
#include "store/reports_dashboard.h"
#include "store/sqlite.h"

namespace q9::sync {

// What the cache knows about one device and the version of its file it holds.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::int64_t written_at = 0;  // as the file says
  std::int64_t size = 0;        // of the file last read
  std::int64_t mtime_ns = 0;
  std::string hash;             // SHA-256 of the file last read, hexadecimal
  std::int64_t hours = 0;       // hours with time
  std::int64_t first_hour = 0;  // 0 when there are none
  std::int64_t last_hour = 0;
};

// A device document folded for the view: the catalogue by position, raw samples folded into
// hours (at the sample interval the device gives, else 5 s), application time net of the
// browser's website time. Rows that an import would skip (unknown entity, an hour before 2000 or
// more than an hour ahead of now, not on the hour, seconds outside 1..3600) are left out.
struct FoldedDevice {
  std::vector<store::ExportApp> apps;
  std::vector<store::ExportWebsite> websites;
  std::vector<store::ExportHourlyRow> hourly;
  std::vector<store::ExportWebsiteHourlyRow> website_hourly;
  std::int64_t hours = 0, first_hour = 0, last_hour = 0;
};
FoldedDevice FoldDocument(const store::ExportData& doc, std::int64_t now);

class DeviceCache {
 public:
  static Result<std::unique_ptr<DeviceCache>> Open(const std::string& path);
  ~DeviceCache();

  Result<std::vector<DeviceRecord>> List(const Context& ctx);
  // Replaces the device's record and rows; all or nothing.
  Status Replace(const Context& ctx, DeviceRecord record, const FoldedDevice& rows);
  // The same content seen under a new size or modification time.
  Status Touch(const Context& ctx, const std::string& id, std::int64_t size, std::int64_t mtime_ns);
  Status Remove(const Context& ctx, const std::string& id);
  // The devices `wanted` names, with their catalogues and their rows of [from, to).
  Result<std::vector<store::OtherDevice>> Rows(const Context& ctx, std::int64_t from,
                                               std::int64_t to,
                                               const std::function<bool(const std::string&)>& wanted);

 private:
  explicit DeviceCache(std::unique_ptr<store::Pool> pool) : pool_(std::move(pool)) {}
  std::unique_ptr<store::Pool> pool_;
};

}  // namespace q9::sync
