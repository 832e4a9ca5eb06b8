/*
 * Keeps this computer in step with the others through a shared folder. Syncer keeps the sync
 * settings in the store, writes this computer's export as its device file in WritePass, and reads
 * every other device file into the device cache in ReadPass; Devices and Loader then serve from
 * that cache. Run repeats a write pass and a read pass every poll period or on Wake, and SyncNow
 * and WriteNow run them on demand. pass_mu_ keeps passes from overlapping, mu_ guards the warning
 * maps, the wake flag and this computer's figures, and cache_mu_ guards the cache that is opened
 * on first use.
 */
#include "sync/sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "api/export_doc.h"
#include "core/log.h"
#include "core/strings.h"
#include "store/store.h"
#include "sync/device_file.h"
#include "sync/identity.h"

namespace q9::sync {
namespace {

// The settings key for the time of the last write, so that time survives a restart.
constexpr const char* kWrittenAtKey = "sync_written_at";
constexpr size_t kMaxNameLength = 100;

// The canonical form of an existing path, or "" when it cannot be had.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

// Tests whether inner is outer or lies under it. The character after the prefix must be '/', so
// "/home/a/syncs" is not within "/home/a/sync"; with outer "/", every absolute path is within.
bool Within(const std::string& inner, const std::string& outer) {
  return inner == outer || (inner.size() > outer.size() && inner.starts_with(outer) &&
                            (outer == "/" || inner[outer.size()] == '/'));
}

// Every settings error is built on the ErrBadSetting sentinel, with the reason after it.
Error Bad(const std::string& why) { return Errorf("{}: {}", ErrBadSetting(), Error(why)); }

// The folder a user may name: an absolute path to an existing directory the user owns that is
// neither the data directory, inside it, nor around it (a sync program would then copy the live
// database). Returns the canonical path.
Result<std::string> CheckFolder(const std::string& folder, const std::string& data_dir) {
  // Only called with a non-empty folder; an empty one clears the setting in Configure instead.
  if (folder.front() != '/') return Fail(Bad(fmt::format("sync folder {} must be an absolute path", Quote(folder))));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Fail(Bad(fmt::format("sync folder {} does not exist", Quote(folder))));
    }
    return Fail(Bad(fmt::format("sync folder {}: {}", Quote(folder), std::strerror(errno))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Bad(fmt::format("sync folder {} is not a directory", Quote(folder))));
  }
  // Compared with the effective user id, the user this process acts as.
  if (st.st_uid != ::geteuid()) {
    return Fail(Bad(fmt::format("sync folder {} belongs to another user", Quote(folder))));
  }
  std::string real = RealPath(folder);
  if (real.empty()) return Fail(Bad(fmt::format("sync folder {}: {}", Quote(folder), std::strerror(errno))));
  // A data directory that cannot be resolved is compared as given.
  std::string data = RealPath(data_dir);
  if (data.empty()) data = data_dir;
  if (Within(real, data)) {
    return Fail(Bad(fmt::format("sync folder {} is the data directory or inside it", Quote(folder))));
  }
  if (Within(data, real)) {
    return Fail(Bad(fmt::format("sync folder {} holds the data directory", Quote(folder))));
  }
  return real;
}

Result<std::string> CheckName(const std::string& name) {
  std::string trimmed = TrimSpace(name);
  // The limit is in bytes after trimming. Bytes of 0x80 and above pass, so UTF-8 names are
  // allowed, while control characters and DEL are not.
  if (trimmed.size() > kMaxNameLength) {
    return Fail(Bad(fmt::format("device name is longer than {} bytes", kMaxNameLength)));
  }
  for (unsigned char c : trimmed) {
    if (c < 0x20 || c == 0x7f) return Fail(Bad("device name holds a control character"));
  }
  return trimmed;
}

// Reads a whole file without following a link, at most limit + 1 bytes.
Result<std::string> ReadWhole(const std::string& path, std::uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  std::string out;
  char buf[65536];
  // The loop stops once the text exceeds limit, so an oversize file is read only a little past the
  // limit before ParseDeviceFile refuses it.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

const Error& ErrBadSetting() {
  static const Error err = Error::Sentinel("invalid sync setting");
  return err;
}

Result<std::unique_ptr<Syncer>> Syncer::Open(const Context& ctx, Options options) {
  // The id is settled first, so every write of this Syncer uses the id that matches this machine.
  auto id = EnsureDeviceId(*options.store, ctx, options.machine_id);
  if (!id) return Fail(id.error());
  std::unique_ptr<Syncer> s(new Syncer(std::move(options), *id));
  // A failed read or a missing key leaves written_at_ as it starts; atoll gives 0 for text that is
  // not a number.
  if (auto at = s->options_.store->GetMetaString(ctx, kWrittenAtKey); at && at->found) {
    s->written_at_ = std::atoll(at->value.c_str());
  }
  return s;
}

Syncer::Syncer(Options options, std::string device_id)
    : options_(std::move(options)), device_id_(std::move(device_id)) {}

// The cache database is opened on first use, under cache_mu_. A failed open leaves cache_ empty,
// so the next call tries again.
Result<DeviceCache*> Syncer::cache() {
  std::lock_guard lock(cache_mu_);
  if (!cache_) {
    auto opened = DeviceCache::Open(options_.data_dir + "/devices.db");
    if (!opened) return Fail(opened.error());
    cache_ = std::move(*opened);
  }
  return cache_.get();
}

Syncer::~Syncer() = default;

Result<std::string> Syncer::DeviceName(const Context& ctx) {
  auto name = options_.store->GetMetaString(ctx, kDeviceNameKey);
  if (!name) return Fail(name.error());
  // An empty stored name also falls back, to the host name or else to "this computer".
  if (name->found && !name->value.empty()) return name->value;
  return options_.host_name.empty() ? std::string("this computer") : options_.host_name;
}

Result<std::string> Syncer::Folder(const Context& ctx) {
  auto folder = options_.store->GetMetaString(ctx, kSyncFolderKey);
  if (!folder) return Fail(folder.error());
  return folder->found ? folder->value : std::string();
}

Result<std::string> Syncer::GoalsDevices(const Context& ctx) {
  auto got = options_.store->GetMetaString(ctx, kGoalsDevicesKey);
  if (!got) return Fail(got.error());
  // Example: with no setting, or one other than "all" or "this", the answer is "all" while a
  // folder is set and "this" without one.
  if (got->found && (got->value == "all" || got->value == "this")) return got->value;
  auto folder = Folder(ctx);
  if (!folder) return Fail(folder.error());
  return folder->empty() ? std::string("this") : std::string("all");
}

Status Syncer::Configure(const Context& ctx, std::optional<std::string> folder,
                         std::optional<std::string> device_name,
                         std::optional<std::string> goals_devices) {
  std::vector<std::pair<std::string, std::string>> values;
  // An empty folder skips the checks and stores "", which turns syncing off.
  if (folder) {
    std::string checked;
    if (!folder->empty()) {
      auto real = CheckFolder(*folder, options_.data_dir);
      if (!real) return Fail(real.error());
      checked = *real;
    }
    values.emplace_back(kSyncFolderKey, checked);
  }
  if (device_name) {
    auto name = CheckName(*device_name);
    if (!name) return Fail(name.error());
    values.emplace_back(kDeviceNameKey, *name);
  }
  if (goals_devices) {
    if (*goals_devices != "all" && *goals_devices != "this") {
      return Fail(Bad(fmt::format("goals_devices must be \"all\" or \"this\", not {}",
                                  Quote(*goals_devices))));
    }
    values.emplace_back(kGoalsDevicesKey, *goals_devices);
  }
  // Every value is checked before any is stored, and all are stored together, so one bad value
  // changes nothing.
  if (values.empty()) return Ok();
  if (auto st = options_.store->SetMetaStrings(ctx, values); !st) return st;
  // A new folder or a new name needs a new device file, so the loop is woken; a goals change alone
  // does not touch the file.
  if (folder) {
    // values.front() is the folder, since it is added first.
    log::Info("sync folder set", {{"path", values.front().second}});
    Wake();
  } else if (device_name) {
    Wake();  // the file carries the name
  }
  return Ok();
}

void Syncer::WarnOnce(const std::string& key, const std::string& device_id,
                      const std::string& text) {
  bool log_it = false;
  {
    std::lock_guard lock(mu_);
    // The latest text is kept per key, and the log is written when the key is new or its text
    // changed, so a repeated failure is logged once and a different one again.
    auto [it, added] = warned_.try_emplace(key, text);
    log_it = added || it->second != text;
    it->second = text;
    // A warning tied to a device is also kept for Devices to show beside it.
    if (!device_id.empty()) warnings_[device_id] = text;
  }
  if (log_it) log::Warn("sync", {{"component", "sync"}, {"err", text}});
}

void Syncer::Wake() {
  std::lock_guard lock(mu_);
  // The flag lets Run's wait end even when the notify comes before Run starts waiting.
  wake_ = true;
  wake_cv_.notify_all();
}

Status Syncer::WritePass(const Context& ctx, const std::string& folder, bool force) {
  // pass_mu_ keeps write and read passes from running at once, whether they come from Run, SyncNow
  // or WriteNow.
  std::lock_guard pass(pass_mu_);
  const auto steady_now = Clock::now();
  const bool new_folder = folder != last_written_folder_;
  // Without force, the same folder is looked at no more than once per write_every; a new folder is
  // written at once.
  if (!force && !new_folder && steady_now - last_write_ < options_.write_every) return Ok();

  auto data = options_.store->Export(ctx);
  if (!data) return Fail(Errorf("export for the device file: {}", data.error()));
  auto name = DeviceName(ctx);
  if (!name) return Fail(name.error());
  // WrittenAt is 0 here and ExportedAt is zeroed next, so two exports of the same data hash alike.
  data->Device = store::ExportDevice{device_id_, *name, 0, options_.store->intervalSeconds()};
  // What changed is judged without the two times, which change on every write.
  data->ExportedAt = 0;
  const std::string hash = Sha256Hex(api::WriteExportDocument(*data));
  // An unchanged document is not rewritten, so the file keeps its size and time and other
  // computers' read passes skip it.
  if (!force && !new_folder && hash == last_written_hash_) {
    last_write_ = steady_now;  // looked at; the next look comes a period later
    return Ok();
  }
  const std::int64_t now = options_.clock->NowUnix();
  data->ExportedAt = now;
  data->Device->WrittenAt = now;
  auto compressed = Compress(api::WriteExportDocument(*data));
  if (!compressed) return Fail(compressed.error());
  // Set before the write, so a failed write also waits a full period before the next unforced try.
  last_write_ = steady_now;
  const std::string key = "write " + folder;
  if (auto st = WriteAtomically(folder, DeviceFileName(device_id_), *compressed); !st) {
    // A read-only folder or a full disk: the previous file is still whole, said once.
    WarnOnce(key, "", fmt::format("cannot write this computer's device file into {}: {}",
                                  Quote(folder), st.error()));
    return Fail(st.error());
  }
  // The hash and folder are recorded only after a successful write, so a failed write is tried
  // again even when the content is unchanged.
  last_written_hash_ = hash;
  last_written_folder_ = folder;
  // Folded with the same now as the file, so this computer's hour figures match what the others
  // read.
  FoldedDevice own = FoldDocument(*data, now);
  {
    std::lock_guard lock(mu_);
    // A successful write clears the warning, so a later failure in this folder is logged again.
    warned_.erase(key);
    written_at_ = now;
    own_stats_ = DeviceInfo{device_id_, *name, true,           now,
                            own.hours,  own.first_hour, own.last_hour, ""};
  }
  // Stored so that Open can restore written_at_ after a restart; a failure here does not undo the
  // write.
  IgnoreError(options_.store->SetMetaString(ctx, kWrittenAtKey, std::to_string(now)));
  log::Debug("device file written", {{"path", folder + "/" + DeviceFileName(device_id_)},
                                     {"bytes", compressed->size()}});
  return Ok();
}

Status Syncer::ReadPass(const Context& ctx, const std::string& folder) {
  std::lock_guard pass(pass_mu_);
  DIR* dir = ::opendir(folder.c_str());
  const std::string folder_key = "folder " + folder;
  if (!dir) {
    // An unmounted drive or a removed folder: said once, looked at again next time. The cache
    // stays: a folder that is away is not a folder without devices.
    Error err = Error::FromErrno(errno, "open sync folder " + Quote(folder));
    WarnOnce(folder_key, "", err.message());
    return Fail(err);
  }
  {
    std::lock_guard lock(mu_);
    warned_.erase(folder_key);
  }
  // The names are collected and the folder closed before any file is read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);

  auto cache_or = cache();
  if (!cache_or) return Fail(cache_or.error());
  DeviceCache* const devices = *cache_or;
  auto cached = devices->List(ctx);
  if (!cached) return Fail(cached.error());
  std::map<std::string, DeviceRecord> known;
  // The cache keyed by device id; any id never marked present in this pass is removed at the end.
  for (DeviceRecord& r : *cached) known.emplace(r.id, std::move(r));

  const std::int64_t now = options_.clock->NowUnix();
  std::set<std::string> present, seen_names;
  for (const std::string& name : names) {
    ClassifiedName c = ClassifyName(name);
    if (c.kind == NameKind::kOther) continue;
    // This computer's own device file is only written, never read back.
    if (c.kind == NameKind::kDevice && c.device_id == device_id_) continue;  // our own
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link or anything other than a regular file is
    // ignored.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A version is the size and the modification time in nanoseconds, such as "2048:5000000000";
    // it decides whether a file needs reading.
    const std::string version = fmt::format("{}:{}", st.st_size, mtime_ns);
    // Conflict copies and misnamed files are recorded as seen too, so their warnings and refused
    // versions are kept while they stay.
    seen_names.insert(name);
    // The key carries the version, so a conflict copy or misnamed file that changes is warned
    // about again.
    const std::string file_key = "file " + name + "@" + version;
    if (c.kind == NameKind::kConflict) {
      WarnOnce(file_key, "",
               fmt::format("skipped {}: a sync program's conflict copy, not a device's file",
                           Quote(name)));
      continue;
    }
    if (c.kind == NameKind::kBadName) {
      WarnOnce(file_key, "", fmt::format("skipped {}: no device id in its name", Quote(name)));
      continue;
    }
    // Marked present before any reading, so a device whose file cannot be read or is refused keeps
    // its cached rows instead of being removed.
    present.insert(c.device_id);
    auto it = known.find(c.device_id);
    // The same size and time as the cached version: taken as unchanged without reading.
    if (it != known.end() && it->second.size == st.st_size && it->second.mtime_ns == mtime_ns) {
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // A version already refused is not read again until its size or time changes.
      if (auto bad = bad_versions_.find(name); bad != bad_versions_.end() && bad->second == version) {
        continue;
      }
    }
    // Remembers the refused version and shows the reason beside the device, leaving the cache as
    // it was.
    auto refuse = [&](const std::string& why) {
      {
        std::lock_guard lock(mu_);
        bad_versions_[name] = version;
      }
      WarnOnce(file_key, c.device_id,
               fmt::format("skipped {}: {}; the device's last good rows stay", Quote(name), why));
    };
    auto bytes = ReadWhole(path, kMaxFileBytes);
    if (!bytes) {
      // Gone between the listing and the read, or unreadable: looked at again next time.
      WarnOnce(file_key, c.device_id, fmt::format("skipped {}: {}", Quote(name), bytes.error()));
      continue;
    }
    const std::string hash = Sha256Hex(*bytes);
    if (it != known.end() && it->second.hash == hash) {
      // The version already held, back again (after a bad one, or only touched).
      if (auto t = devices->Touch(ctx, c.device_id, st.st_size, mtime_ns); !t) return t;
      std::lock_guard lock(mu_);
      bad_versions_.erase(name);
      warnings_.erase(c.device_id);
      continue;
    }
    // Only files whose bytes differ from the cached version get this far and are parsed.
    auto doc = ParseDeviceFile(*bytes);
    if (!doc) {
      refuse(doc.error().message());
      continue;
    }
    if (!doc->Device || !IsDeviceId(doc->Device->ID)) {
      refuse("it does not say which device wrote it");
      continue;
    }
    // A file under another name that claims this computer's id is refused, so it cannot be stored
    // as another device.
    if (doc->Device->ID == device_id_) {
      refuse("it claims this computer's device id");
      continue;
    }
    // The id inside must match the id in the file name, so one device's rows cannot be stored
    // under another's id.
    if (doc->Device->ID != c.device_id) {
      refuse(fmt::format("it says it is device {}", doc->Device->ID));
      continue;
    }
    FoldedDevice rows = FoldDocument(*doc, now);
    DeviceRecord record{c.device_id, doc->Device->Name, doc->Device->WrittenAt, st.st_size,
                        mtime_ns,    hash,              0, 0, 0};
    // A device without a name is shown by the first 8 digits of its id.
    if (record.name.empty()) record.name = c.device_id.substr(0, 8);
    // A failure of the cache database ends the pass, while a bad file only skips itself.
    if (auto r = devices->Replace(ctx, record, rows); !r) return r;
    {
      std::lock_guard lock(mu_);
      bad_versions_.erase(name);
      warnings_.erase(c.device_id);
    }
    log::Info("device file read", {{"component", "sync"},
                                   {"device", c.device_id},
                                   {"name", record.name},
                                   {"hours", rows.hours}});
  }

  // The folder is the truth: a device whose file left it leaves the view.
  for (const auto& [id, record] : known) {
    // present holds the id of every regular device file found in this pass, whether or not it
    // could be read.
    if (present.contains(id)) continue;
    if (auto r = devices->Remove(ctx, id); !r) return r;
    {
      std::lock_guard lock(mu_);
      warnings_.erase(id);
    }
    log::Info("device left the sync folder", {{"component", "sync"}, {"device", id},
                                              {"name", record.name}});
  }
  {
    // Forget what was said about files no longer there, so a file that comes back is judged anew.
    std::lock_guard lock(mu_);
    for (auto it = warned_.begin(); it != warned_.end();) {
      const std::string& key = it->first;
      if (key.starts_with("file ")) {
        // Example: "file q9-x.q9sync@2048:5000000000" gives "q9-x.q9sync"; rfind finds the
        // version's '@', so a name holding '@' stays whole.
        std::string name = key.substr(5, key.rfind('@') - 5);
        if (!seen_names.contains(name)) {
          it = warned_.erase(it);
          continue;
        }
      }
      ++it;
    }
    for (auto it = bad_versions_.begin(); it != bad_versions_.end();) {
      // Refused versions of files gone from the folder are dropped, so a file of that name that
      // comes back is read again.
      it = seen_names.contains(it->first) ? std::next(it) : bad_versions_.erase(it);
    }
  }
  return Ok();
}

Result<std::vector<DeviceInfo>> Syncer::Devices(const Context& ctx) {
  auto name = DeviceName(ctx);
  if (!name) return Fail(name.error());
  auto folder = Folder(ctx);
  if (!folder) return Fail(folder.error());
  std::optional<DeviceInfo> own;
  {
    std::lock_guard lock(mu_);
    own = own_stats_;
    // The time comes from written_at_, which Open may have restored from settings before any write
    // in this run.
    if (own) own->written_at = written_at_;
  }
  if (!own) {
    // Before the first write of this run: this computer's hours from its own rows.
    auto data = options_.store->Export(ctx);
    if (!data) return Fail(data.error());
    FoldedDevice rows = FoldDocument(*data, options_.clock->NowUnix());
    std::lock_guard lock(mu_);
    own = DeviceInfo{device_id_, *name, true,          written_at_,
                     rows.hours, rows.first_hour, rows.last_hour, ""};
  }
  // The name is taken afresh, as it may have changed since the figures were made.
  own->name = *name;
  std::vector<DeviceInfo> out{*own};
  // Without a folder, only this computer is listed, whatever the cache still holds.
  if (folder->empty()) return out;
  auto cache_or = cache();
  if (!cache_or) return Fail(cache_or.error());
  auto cached = (*cache_or)->List(ctx);
  if (!cached) return Fail(cached.error());
  std::lock_guard lock(mu_);
  for (const DeviceRecord& r : *cached) {
    DeviceInfo info{r.id,    r.name,       false,       r.written_at,
                    r.hours, r.first_hour, r.last_hour, ""};
    // The warning from that device's last refused or unreadable file, if there is one.
    if (auto w = warnings_.find(r.id); w != warnings_.end()) info.warning = w->second;
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<DeviceInfo>> Syncer::SyncNow(const Context& ctx) {
  auto folder = Folder(ctx);
  if (!folder) return Fail(folder.error());
  if (folder->empty()) return Fail(Bad("no sync folder is set"));
  // Forced, so the file is written even when unchanged; the other files are then read and the list
  // returned.
  if (auto st = WritePass(ctx, *folder, true); !st) return Fail(st.error());
  if (auto st = ReadPass(ctx, *folder); !st) return Fail(st.error());
  return Devices(ctx);
}

Status Syncer::WriteNow(const Context& ctx) {
  auto folder = Folder(ctx);
  if (!folder) return Fail(folder.error());
  // With no folder there is nothing to write, and that is not an error.
  if (folder->empty()) return Ok();
  return WritePass(ctx, *folder, true);
}

void Syncer::Run(const Context& ctx) {
  while (!ctx.Done()) {
    if (auto folder = Folder(ctx); !folder) {
      // Reading the settings failed; this is warned once under the "settings" key, and the loop
      // then waits as usual.
      WarnOnce("settings", "", fmt::format("read the sync folder: {}", folder.error()));
    } else if (!folder->empty()) {
      // Failures were said once where they happened; the next round tries again.
      IgnoreError(WritePass(ctx, *folder, false));
      IgnoreError(ReadPass(ctx, *folder));
    }
    std::unique_lock lock(mu_);
    // Waits for the poll period, a Wake, or the end of the context; the predicate returns at once
    // if Wake came during the passes.
    wake_cv_.wait_for(lock, ctx.token(), options_.poll, [&] { return wake_; });
    // Cleared under mu_, so a Wake during the next passes brings one more round.
    wake_ = false;
  }
}

store::OtherDevicesLoader Syncer::Loader() {
  // The lambda holds this, so it may be called only while the Syncer exists.
  return [this](const Context& ctx, std::int64_t from, std::int64_t to,
                const std::function<bool(const std::string&)>& wanted)
             -> Result<std::vector<store::OtherDevice>> {
    auto folder = Folder(ctx);
    if (!folder) return Fail(folder.error());
    // No folder means no other devices: an empty list, not an error.
    if (folder->empty()) return std::vector<store::OtherDevice>{};
    auto cache_or = cache();
    if (!cache_or) return Fail(cache_or.error());
    return (*cache_or)->Rows(ctx, from, to, wanted);
  };
}

}  // namespace q9::sync
