// One view over all of a person's computers, through a folder they already keep in step with a
// file-sync program (Syncthing, Nextcloud, Dropbox, a network share). Each computer writes its
// own device file into the folder and reads the others' into its cache of other devices; the
// dashboard then counts whichever devices the user picks. Nothing here talks to another
// computer: the sync program is the transport.
//
// A Syncer is shared by the HTTP handlers and its own background loop; every public method may be
// called from any thread. Passes over the folder (a write, a read) run one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "store/reports_dashboard.h"
#include "sync/cache.h"

namespace q9::store {
class Store;
}

namespace q9::sync {

// A device as the dashboard lists it.
struct DeviceInfo {
  std::string id;
  std::string name;
  bool this_device = false;
  std::int64_t written_at = 0;  // Unix seconds; 0 = never
  std::int64_t hours = 0;
  std::int64_t first_hour = 0;
  std::int64_t last_hour = 0;
  std::string warning;  // why the device's latest file was not read; empty when it was
};

// The sentinel of a refused folder or device name; the wrapping message says why.
const Error& ErrBadSetting();

struct Options {
  store::Store* store = nullptr;
  std::string data_dir;
  std::string machine_id;  // ReadMachineId() in the tracker
  std::string host_name;   // the default device name
  const WallClock* clock = &SystemClock::Get();
  std::chrono::milliseconds poll{30'000};            // how often the folder is looked at
  std::chrono::milliseconds write_every{600'000};    // the least time between two writes
};

class Syncer {
 public:
  // Finds or makes this computer's device id.
  static Result<std::unique_ptr<Syncer>> Open(const Context& ctx, Options options);
  ~Syncer();

  const std::string& DeviceId() const { return device_id_; }
  Result<std::string> DeviceName(const Context& ctx);
  // The folder; "" when synchronisation is off.
  Result<std::string> Folder(const Context& ctx);
  // "all" or "this": the devices goals count ("all" by default once a folder is set).
  Result<std::string> GoalsDevices(const Context& ctx);

  // Checks and stores the settings; an absent member stays as it is. The folder must be an
  // absolute path to an existing directory this user owns, other than the data directory and
  // anything in it; "" turns synchronisation off. The name is trimmed; "" means the host name.
  // A refused value fails with ErrBadSetting. A new folder is written to at once by the loop.
  Status Configure(const Context& ctx, std::optional<std::string> folder,
                   std::optional<std::string> device_name,
                   std::optional<std::string> goals_devices);

  // This computer first, then every other device known, by name.
  Result<std::vector<DeviceInfo>> Devices(const Context& ctx);
  // Writes this computer's file and reads the others' now; the list after it. Fails when no
  // folder is set or the folder cannot be used.
  Result<std::vector<DeviceInfo>> SyncNow(const Context& ctx);
  // Writes this computer's file if a folder is set (at a clean stop).
  Status WriteNow(const Context& ctx);

  // The loop: reads the folder every poll, writes within a poll of a folder being set and at most
  // every write_every after that when this computer's data changed. Ends with ctx.
  void Run(const Context& ctx);

  // The other devices' rows for the dashboard (none while no folder is set).
  store::OtherDevicesLoader Loader();

 private:
  Syncer(Options options, std::string device_id);
  // The cache, opened the first time a folder is in use: a computer that never syncs keeps no
  // cache file.
  Result<DeviceCache*> cache();

  // One pass each; both take pass_mu_.
  Status WritePass(const Context& ctx, const std::string& folder, bool force);
  Status ReadPass(const Context& ctx, const std::string& folder);
  // Logs a warning once per (key, text); the text stays as the device's warning.
  void WarnOnce(const std::string& key, const std::string& device_id, const std::string& text);
  void Wake();

  Options options_;
  const std::string device_id_;
  std::mutex cache_mu_;
  std::unique_ptr<DeviceCache> cache_;  // guarded by cache_mu_ until set, then never replaced

  std::mutex pass_mu_;  // held for a whole write or read pass
  // Guarded by pass_mu_: what was last written and when.
  std::string last_written_hash_;
  std::string last_written_folder_;
  Clock::time_point last_write_{};
  bool wrote_once_ = false;

  mutable std::mutex mu_;
  std::condition_variable_any wake_cv_;
  bool wake_ = false;                              // guarded by mu_
  std::int64_t written_at_ = 0;                    // guarded by mu_
  std::optional<DeviceInfo> own_stats_;            // guarded by mu_: hours of the last write
  std::map<std::string, std::string> warned_;      // guarded by mu_: key → last text logged
  std::map<std::string, std::string> warnings_;    // guarded by mu_: device id → warning
  std::map<std::string, std::string> bad_versions_;  // guarded by mu_: file → version refused
};

}  // namespace q9::sync
