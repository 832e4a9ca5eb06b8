// The integrity check around opening, the safety copy and recovery.
//
// A verified safety copy lives beside the database. It is refreshed only from a database that
// passes SQLite's quick check, through a partial file that is flushed (with its directory) before
// it replaces the old copy, so neither a damaged database nor a crash mid-copy can spoil a good
// copy. At start a damaged database is set aside under ".damaged" names with its companion files
// and the copy is installed in its place; a copy that fails its own check is never installed.
// Earlier damaged sets move to numbered names (the newest few are kept), since one may hold rows
// the copy lacks. A clean stop leaves the database out of write-ahead-log mode with no log beside
// it, so a log found beside such a file at start belongs to another file (one copied over it, say)
// and is set aside, never applied. Every file here is owner-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/text_internal.h"
#include "store/wal_owner.h"

namespace q9::store {
namespace {

// The file itself, then its write-ahead log and shared-memory companions.
constexpr std::array<const char*, 3> kSuffixes = {"", "-wal", "-shm"};
// Earlier damaged sets kept under numbered names: ".damaged.1" (the one before the newest) to
// ".damaged.3".
constexpr int kDamagedKept = 3;

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  return Ok();
}

// Removes path; a missing file is no failure.
Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "remove " + path));
  }
  return Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename " + from + " " + to));
  }
  return Ok();
}

// Flushes a file's contents to disk.
Status syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  Status st = Ok();
  if (::fsync(fd) != 0) st = Fail(Error::FromErrno(errno, "sync " + path));
  ::close(fd);
  return st;
}

// Flushes a directory, so a rename or a new name in it survives a power cut.
Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + dir));
  Status st = Ok();
  if (::fsync(fd) != 0) st = Fail(Error::FromErrno(errno, "sync " + dir));
  ::close(fd);
  return st;
}

// Runs "PRAGMA quick_check"; every answer other than "ok" is a problem.
Status quickCheck(Conn& conn) {
  auto stmt = conn.Query("PRAGMA quick_check");
  if (!stmt) return Fail(stmt.error());
  std::string problems;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    std::string text = stmt->Text(0);
    if (text == "ok") continue;
    if (!problems.empty()) problems += "; ";
    problems += text;
  }
  if (!problems.empty()) return Fail(Errorf("{}: {}", ErrDamaged(), problems));
  return Ok();
}

// One connection with the live database's settings, opened far enough to read the header. It is
// read-only and does not switch the file to write-ahead logging: a writable open of a file SQLite
// cannot read may delete the log beside it, which belongs to the damaged set and may hold the
// last writes worth salvaging.
Result<std::unique_ptr<Conn>> openRaw(const std::string& path) {
  auto conn = Conn::OpenForCheck(path);
  if (!conn) return conn;
  if (auto st = (*conn)->ExecScript("SELECT count(*) FROM sqlite_schema"); !st) {
    return Fail(st.error());
  }
  return conn;
}

// The start-up check of the live database.
Status checkFile(const std::string& path) {
  auto conn = openRaw(path);
  if (!conn) return Fail(conn.error());
  if (auto st = quickCheck(**conn); !st) return st;
  auto stmt = (*conn)->Query("SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (*row && stmt->Int64(0) == 0) return Fail(ErrNoTables());
  return Ok();
}

// The check of the safety copy, opened so that it cannot be written (and never created).
Status checkCopy(const std::string& path) {
  if (auto st = Stat(path); !st) return st;
  static constexpr const char* kQueryOnly[] = {"PRAGMA query_only=1"};
  auto conn = Conn::OpenWith(path, SQLITE_OPEN_READWRITE, kQueryOnly);
  if (!conn) return Fail(conn.error());
  return quickCheck(**conn);
}

// Makes room under the ".damaged" names: the set there moves to ".damaged.1", that one to
// ".damaged.2", and so on; the oldest beyond the kept few goes.
Status shiftDamaged(const std::string& path) {
  const std::string damaged = DamagedPath(path);
  auto numbered = [&](int n) { return n == 0 ? damaged : damaged + "." + std::to_string(n); };
  for (const char* s : kSuffixes) {
    if (auto st = RemoveIfExists(numbered(kDamagedKept) + s); !st) return st;
  }
  for (int n = kDamagedKept - 1; n >= 0; --n) {
    for (const char* s : kSuffixes) {
      const std::string from = numbered(n) + s, to = numbered(n + 1) + s;
      if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
        return Fail(Error::FromErrno(errno, "rename " + from + " " + to));
      }
    }
  }
  return Ok();
}

// Sets the database and its companions aside under the ".damaged" names; an earlier damaged set
// moves to a numbered name.
Status moveDamaged(const std::string& path) {
  const std::string damaged = DamagedPath(path);
  if (auto st = shiftDamaged(path); !st) return st;
  for (const char* s : kSuffixes) {
    if (::rename((path + s).c_str(), (damaged + s).c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno(errno, "rename " + path + s + " " + damaged + s));
    }
  }
  return Ok();
}

// Whether the database file's header says it is not in write-ahead-log mode: how a clean stop
// leaves it (and how a safety copy is made). A file that cannot be read so says nothing.
bool closedCleanly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[20];
  ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, kMagic, 16) != 0) {
    return false;
  }
  return header[18] == 1 && header[19] == 1;  // the rollback journal's file format numbers
}

// What a log left beside the database is, once a log that is not its own has been set aside.
enum class LogVerdict {
  kNone,       // there is none, or none SQLite would read
  kOwn,        // the log the database wrote last
  kUnvouched,  // one whose header was never recorded (a stop right after the first write)
};

// A log beside a database that was closed cleanly cannot be its own: it is left from another
// file, and applying it would overwrite the database with that file's pages. Neither can a log
// after an unclean stop whose header is not the one recorded for it (see wal_owner.h). Such a log
// goes aside with the damaged set (the log and its shared-memory file under the ".damaged"
// names), untouched.
Result<LogVerdict> setAsideForeignLog(const std::string& path) {
  const std::string wal = path + "-wal";
  struct stat st;
  if (::stat(wal.c_str(), &st) != 0 || st.st_size == 0) return LogVerdict::kNone;
  const char* why = nullptr;
  LogVerdict verdict = LogVerdict::kOwn;
  if (closedCleanly(path)) {
    why = "a write-ahead log lay beside a database that was closed cleanly; it belongs to another "
          "file and was set aside, not applied";
  } else if (const std::optional<WalId> id = ReadWalId(wal); !id) {
    verdict = LogVerdict::kNone;
  } else if (const std::optional<WalId> recorded = ReadWalRecord(path); !recorded) {
    verdict = LogVerdict::kUnvouched;
  } else if (!WalFollows(*recorded, *id)) {
    why = "the write-ahead log beside the database is not the one it wrote; it belongs to another "
          "file and was set aside, not applied";
  }
  if (!why) return verdict;
  const std::string damaged = DamagedPath(path);
  if (auto shifted = shiftDamaged(path); !shifted) return Fail(shifted.error());
  for (const char* s : {"-wal", "-shm"}) {
    if (::rename((path + s).c_str(), (damaged + s).c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno(errno, "rename " + path + s + " " + damaged + s));
    }
  }
  log::Warn(why, {{"path", damaged + "-wal"}});
  return LogVerdict::kNone;
}

// Files of the database that only a run cut short leaves behind and nothing needs: a safety copy,
// an installed copy or a record of the log being written.
void removeLeftovers(const std::string& path) {
  IgnoreError(RemoveIfExists(SafeCopyPath(path) + ".partial"));
  IgnoreError(RemoveIfExists(path + ".restoring"));
  IgnoreError(RemoveIfExists(WalRecordPath(path) + ".tmp"));
}

// The database and its copies are owner-only: a new database file is made so before SQLite opens
// it (its log and shared-memory files take the database's mode), and files an earlier version
// made readable by everyone are narrowed.
void ownerOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  const std::string damaged = DamagedPath(path);
  for (const std::string& base : {path, SafeCopyPath(path), damaged, damaged + ".1",
                                  damaged + ".2", damaged + ".3"}) {
    for (const char* s : kSuffixes) ::chmod((base + s).c_str(), 0600);
  }
}

// Copies src to dst through dst".restoring", flushed before it takes dst's name.
Status install(const std::string& src, const std::string& dst) {
  const std::string tmp = dst + ".restoring";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::FromErrno(errno, "open " + src));
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(Error::FromErrno(e, "open " + tmp));
  }
  auto fail = [&](Error err) {
    ::close(out);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::FromErrno(errno, "read " + src);
      ::close(in);
      return fail(err);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        Error err = Error::FromErrno(errno, "write " + tmp);
        ::close(in);
        return fail(err);
      }
      done += w;
    }
  }
  ::close(in);
  if (::fsync(out) != 0) return fail(Error::FromErrno(errno, "sync " + tmp));
  if (::close(out) != 0) {
    Error err = Error::FromErrno(errno, "close " + tmp);
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  for (size_t i = 1; i < kSuffixes.size(); ++i) {
    if (auto st = RemoveIfExists(dst + kSuffixes[i]); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
  }
  if (auto st = Rename(tmp, dst); !st) return st;
  IgnoreError(syncDir(DirOf(dst)));  // the copy itself is already on disk
  return Ok();
}

// Puts the safety copy in place of a damaged database; the copy itself stays.
Status useSafeCopy(const std::string& path, const Error& cause) {
  const std::string copy = SafeCopyPath(path);
  if (!Exists(copy)) {
    return Fail(Errorf("the database is damaged and there is no safety copy: {}", cause));
  }
  if (auto st = checkCopy(copy); !st) {
    return Fail(
        Errorf("the database is damaged and its safety copy doesn't pass its check either "
               "({}): {}",
               st.error().message(), cause));
  }
  if (auto st = moveDamaged(path); !st) {
    return Fail(Errorf("move the damaged database aside: {}", st.error()));
  }
  if (auto st = install(copy, path); !st) {
    const std::string damaged = DamagedPath(path);
    for (const char* s : kSuffixes) ::rename((damaged + s).c_str(), (path + s).c_str());
    return Fail(Errorf("put the safety copy in place: {}", st.error()));
  }
  return Ok();
}

// Writes a compacted copy of the database on `conn` as the safety copy of `path`.
Status writeSafeCopy(Conn& conn, const std::string& path) {
  const std::string copy = SafeCopyPath(path);
  const std::string partial = copy + ".partial";
  IgnoreError(RemoveIfExists(partial));  // left over from a copy cut short
  // VACUUM INTO writes into an empty file as into a new one: made owner-only first.
  if (int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  }
  if (auto st = conn.Exec("VACUUM INTO ?", partial); !st) {
    IgnoreError(RemoveIfExists(partial));
    return Fail(Errorf("copy database: {}", st.error()));
  }
  // The copy's contents and its name are both on disk before it replaces the previous copy, and
  // the replacement is flushed after, so a crash leaves either the old copy or the new one.
  const std::string dir = DirOf(path);
  if (auto st = syncFile(partial); !st) {
    IgnoreError(RemoveIfExists(partial));
    return st;
  }
  if (auto st = syncDir(dir); !st) {
    IgnoreError(RemoveIfExists(partial));
    return st;
  }
  if (auto st = Rename(partial, copy); !st) return st;
  return syncDir(dir);
}

// A database an earlier build wrote gets a fresh safety copy of its checked rows before this
// build upgrades its schema, so the rows as they were stand beside it, checked, whatever the
// upgrade meets. A file of this build's version (or a newer one) is left alone.
Status copyBeforeUpgrade(const std::string& path) {
  auto conn = openRaw(path);
  if (!conn) return Fail(conn.error());
  std::int64_t version = 0;
  {
    auto stmt = (*conn)->Query("PRAGMA user_version");
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (*row) version = stmt->Int64(0);
  }
  if (version <= 0 || version >= kSchemaVersion) return Ok();
  return writeSafeCopy(**conn, path);
}

// Checks the database before it is opened: true when the safety copy was put in its place.
Result<bool> recoverDatabase(const std::string& path) {
  if (!Exists(path)) return false;  // a new database will be created
  auto checked = checkFile(path);
  if (checked) return false;
  const Error& err = checked.error();
  if (!IsDamaged(err)) return Fail(Errorf("check database: {}", err));
  // A file without tables and without a copy to go back to is simply a new database.
  if (Is(err, ErrNoTables()) && !Exists(SafeCopyPath(path))) return false;
  log::Error("the database is damaged", {{"err", err}});
  if (auto st = useSafeCopy(path, err); !st) return Fail(st.error());
  return true;
}

}  // namespace

std::string SafeCopyPath(const std::string& path) { return path + ".bak"; }
std::string DamagedPath(const std::string& path) { return path + ".damaged"; }

const Error& ErrDamaged() {
  static const Error err = Error::Sentinel("database is damaged");
  return err;
}

const Error& ErrNoTables() {
  static const Error err = Errorf("{}: it holds no tables", ErrDamaged());
  return err;
}

bool IsDamaged(const Error& err) {
  if (Is(err, ErrDamaged())) return true;
  const int primary = err.sqlite_code() & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

OpenRecoveringResult Store::OpenRecovering(const Context& ctx, const std::string& path,
                                           Options opts) {
  bool recovered = false;
  bool check_failed = false;
  removeLeftovers(path);
  auto verdict = setAsideForeignLog(path);
  if (!verdict) {
    // Never open the database with a log that is not its own.
    log::Error("set aside a foreign write-ahead log", {{"err", verdict.error()}});
    return {Fail(Errorf("set aside a foreign write-ahead log: {}", verdict.error())), false};
  }
  if (*verdict == LogVerdict::kUnvouched) {
    log::Warn("the write-ahead log beside the database was applied, but its header was never "
              "recorded; the safety copy is kept as it was until the next start",
              {{"path", path + "-wal"}});
  }
  const bool existed = Exists(path);
  if (auto outcome = recoverDatabase(path); !outcome) {
    check_failed = true;
    log::Error("database check before opening", {{"err", outcome.error()}});
  } else {
    recovered = *outcome;
  }
  // The record follows the log that is opened now: the own log's header, or none until the
  // first commit writes a log (a record left from an earlier log would call that one foreign).
  if (*verdict == LogVerdict::kOwn && ReadWalId(path + "-wal")) {
    if (auto st = RecordWal(path); !st) {
      log::Warn("record the write-ahead log's header", {{"err", st.error()}});
      RemoveWalRecord(path);
    }
  } else {
    RemoveWalRecord(path);
  }
  // A new database is created owner-only; an empty file made here reads as a new database.
  if (!existed || !check_failed) ownerOnly(path);
  // A log that could not be vouched for never reaches the safety copy, this copy included: the
  // copy there stays as it was.
  const bool unvouched = *verdict == LogVerdict::kUnvouched && !recovered;
  if (existed && !recovered && !check_failed && !unvouched) {
    // The upgrade at open runs only over a database with a fresh, checked copy beside it.
    if (auto st = copyBeforeUpgrade(path); !st) {
      log::Error("copy the database before upgrading it", {{"err", st.error()}});
      return {Fail(Errorf("copy the database before upgrading it: {}", st.error())), false};
    }
  }
  auto store = Open(ctx, path, opts);
  if (!store && !recovered && !check_failed && IsDamaged(store.error())) {
    // Damage the quick check did not see (or that appeared since) shows when opening.
    log::Error("the database is damaged", {{"err", store.error()}});
    if (auto st = useSafeCopy(path, store.error()); !st) {
      log::Error("go back to the safety copy", {{"err", st.error()}});
      return {std::move(store), false};
    }
    recovered = true;
    store = Open(ctx, path, opts);
  }
  if (store && recovered) (*store)->markRecovered(ctx);
  if (store && (check_failed || unvouched)) (*store)->vouched_ = false;
  return {std::move(store), recovered};
}

void Store::closeCleanly() {
  // Every pooled connection is closed; one more, alone on the file, checkpoints the log into it,
  // removes the log and leaves the file in rollback-journal mode (the next open switches back).
  static constexpr const char* kNone[] = {"PRAGMA busy_timeout=2000"};
  auto conn = Conn::OpenWith(path_, SQLITE_OPEN_READWRITE, kNone);
  if (!conn) {
    log::Warn("close the database cleanly", {{"err", conn.error()}});
    return;
  }
  if (auto st = (*conn)->ExecScript("PRAGMA journal_mode=DELETE"); !st) {
    log::Warn("close the database cleanly", {{"err", st.error()}});
    return;
  }
  RemoveWalRecord(path_);  // no log is left for it to name
}

void Store::markRecovered(const Context& ctx) {
  if (auto st =
          SetMetaString(ctx, "database_recovered_at", std::to_string(SystemClock::Get().NowUnix()));
      !st) {
    log::Warn("record that the database was recovered", {{"err", st.error()}});
  }
}

Result<Found<WallTime>> Store::RecoveryNoticePending(const Context& ctx) {
  auto got = GetMetaString(ctx, "database_recovered_at");
  if (!got) return Fail(got.error());
  if (!got->found) return Found<WallTime>{};
  auto parsed = ParseInt64(got->value);
  if (!parsed) return Found<WallTime>{WallTime{}, true};
  return Found<WallTime>{FromUnix(*parsed), true};
}

Status Store::DismissRecoveryNotice(const Context& ctx) {
  return DeleteMeta(ctx, "database_recovered_at");
}

Status Store::RefreshSafeCopy(const Context& ctx) {
  // A database the start-up check could not look at may be anything; the copy stays as it was.
  if (!vouched_) {
    return Fail(
        "the database could not be checked at start; the safety copy is kept as it was");
  }
  // One copy at a time: the periodic one and the one right after forgetting share the file
  // names, and the later must land last.
  std::lock_guard copying(safe_copy_mu_);
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(conn.error());
  // A database that fails its check never overwrites the copy taken while it was still sound.
  if (auto st = quickCheck(**conn); !st) return st;

  return writeSafeCopy(**conn, path_);
}

void Store::SafeCopyLoop(const Context& ctx, SafeCopySchedule schedule) {
  auto refresh = [&] {
    auto st = RefreshSafeCopy(ctx);
    if (st || ctx.Cancelled()) return;
    if (IsDamaged(st.error())) {
      log::Error(
          "the database is damaged; its safety copy is kept as it was and will replace it at the "
          "next start",
          {{"err", st.error()}});
    } else {
      log::Warn("refresh the safety copy of the database", {{"err", st.error()}});
    }
  };
  if (!ctx.SleepFor(schedule.first) || ctx.Done()) return;
  refresh();
  auto next = Clock::now() + schedule.period;
  while (true) {
    ctx.SleepFor(next - Clock::now());
    if (ctx.Done()) return;
    refresh();
    next += schedule.period;
    if (next <= Clock::now()) next = Clock::now() + schedule.period;
  }
}

}  // namespace q9::store
