#include "store/wal_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/files.h"
#include "core/log.h"

namespace q9::store {
namespace {

// SQLite's own threshold for the automatic checkpoint: a log of this many pages.
constexpr int kAutoCheckpointPages = 1000;
constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit tells the checksums' byte order
constexpr std::uint32_t kWalVersion = 3007000;

std::uint32_t BigEndian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the record whole (a temporary file flushed, then renamed and the folder flushed): it
// changes only when SQLite starts its log over, and must be on disk as surely as that log.
Status WriteRecord(const std::string& path, const WalId& id) {
  const std::string record = WalRecordPath(path);
  const std::string tmp = record + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + tmp));
  const std::string text = fmt::format("{} {} {}\n", id.checkpoint, id.salt1, id.salt2);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int write_errno = errno;
  const bool synced = written && ::fsync(fd) == 0;
  const int sync_errno = errno;
  ::close(fd);
  if (!written || !synced) {
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(written ? sync_errno : (write_errno ? write_errno : EIO),
                                 (written ? "sync " : "write ") + tmp));
  }
  if (::rename(tmp.c_str(), record.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(err, "rename " + tmp));
  }
  if (const int dir = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    IgnoreError(::fsync(dir));
    ::close(dir);
  }
  return Ok();
}

}  // namespace

std::string WalRecordPath(const std::string& path) { return path + ".wal-id"; }

std::optional<WalId> ReadWalId(const std::string& wal_path) {
  const int fd = ::open(wal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  unsigned char header[32];
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  if (!read || (BigEndian(header) & ~1u) != kWalMagic || BigEndian(header + 4) != kWalVersion) {
    return std::nullopt;
  }
  return WalId{BigEndian(header + 12), BigEndian(header + 16), BigEndian(header + 20)};
}

std::optional<WalId> ReadWalRecord(const std::string& path) {
  auto file = ReadRegularFile(WalRecordPath(path), 256);
  if (!file) return std::nullopt;
  unsigned long checkpoint = 0, salt1 = 0, salt2 = 0;
  char end = 0;
  if (std::sscanf(file->bytes.c_str(), "%lu %lu %lu%c", &checkpoint, &salt1, &salt2, &end) != 4 ||
      end != '\n' || checkpoint > UINT32_MAX || salt1 > UINT32_MAX || salt2 > UINT32_MAX) {
    return std::nullopt;
  }
  return WalId{static_cast<std::uint32_t>(checkpoint), static_cast<std::uint32_t>(salt1),
               static_cast<std::uint32_t>(salt2)};
}

Status RecordWal(const std::string& path) {
  const std::optional<WalId> id = ReadWalId(path + "-wal");
  if (!id) return Fail("no write-ahead log to record");
  return WriteRecord(path, *id);
}

void RemoveWalRecord(const std::string& path) {
  IgnoreError(::unlink(WalRecordPath(path).c_str()));
}

bool WalFollows(const WalId& recorded, const WalId& log) {
  if (log == recorded) return true;
  // Starting over counts one more checkpoint and adds one to the first salt (both wrap).
  return log.checkpoint == recorded.checkpoint + 1 && log.salt1 == recorded.salt1 + 1;
}

int WalRecorder::Committed(void* recorder, sqlite3* db, const char* schema, int frames) {
  if (frames >= kAutoCheckpointPages) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  static_cast<WalRecorder*>(recorder)->Note();
  return SQLITE_OK;
}

void WalRecorder::Note() {
  // Under the lock the header read is the newest: two connections that commit at once cannot
  // leave an older header recorded after a newer one.
  std::lock_guard lock(mu_);
  const std::optional<WalId> id = ReadWalId(path_ + "-wal");
  if (!id || id == recorded_) return;
  if (auto st = WriteRecord(path_, *id); !st) {
    // A record that could not follow the log would call it foreign at the next start; without
    // one the log is applied (as one that cannot be vouched for).
    RemoveWalRecord(path_);
    if (!failed_logged_) log::Warn("record the write-ahead log's header", {{"err", st.error()}});
    failed_logged_ = true;
    recorded_.reset();
    return;
  }
  recorded_ = id;
}

}  // namespace q9::store
