/*
 * Wraps SQLite's default VFS so that chosen writes, syncs or locks fail on command in
 * storage-fault tests. InstallFaultVfs copies the default VFS, replaces only its xOpen and
 * registers the copy as the new default. xOpen places the real file just after a FaultFile header
 * and gives the header a method table that forwards every call. The write, sync, lock and
 * shared-memory-lock wrappers first ask ShouldFail, which checks the current plan under plan_mu. A
 * detached thread polls the control file and installs each new plan through TakePlan, which resets
 * the counters.
 */
#include "support/fault_vfs.h"

#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace q9::testing {
namespace {

// kFull fails writes just as kWrite does, but it counts pages instead of calls and answers
// SQLITE_FULL.
enum class Op { kNone, kWrite, kSync, kLock, kFull };

// One parsed control line. The id appears only in log lines, n is the count at which failure
// starts, and persist keeps failing after n.
struct Plan {
  std::string id;
  Op op = Op::kNone;
  long long n = 0;
  bool persist = false;
  std::string filter;  // empty: every file
};

std::mutex plan_mu;
Plan plan;                     // guarded by plan_mu
long long seen = 0;            // operations (pages for kFull) counted since the plan; plan_mu
long long injected = 0;        // failures injected under the plan; plan_mu
std::atomic<bool> armed{false};  // a plan is in force (a cheap test before taking the mutex)

const char* OpName(Op op) {
  switch (op) {
    case Op::kWrite: return "write";
    case Op::kSync: return "sync";
    case Op::kLock: return "lock";
    case Op::kFull: return "full";
    case Op::kNone: break;
  }
  return "none";
}

// Whether this operation on the named file fails; `units` is how many it counts for.
bool ShouldFail(Op op, const char* name, long long units = 1) {
  if (!armed.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(plan_mu);
  if (plan.op == Op::kNone) return false;
  // Disk full counts the pages written, so it is reached by writes.
  const Op counted = plan.op == Op::kFull ? Op::kWrite : plan.op;
  if (op != counted) return false;
  // The filter is a substring match on the file name; a null name, as for a temporary file, never
  // matches a non-empty filter.
  if (!plan.filter.empty() && (!name || !std::strstr(name, plan.filter.c_str()))) return false;
  const long long before = seen;
  seen += units;
  bool fail;
  // With n=3 and one unit per call, once fails only the third call, while persist fails the third
  // and every later one. For kFull with 8-page writes and n=10, the first write brings seen to 8
  // and passes; the second brings it to 16, crosses 10 and fails.
  if (plan.persist) {
    fail = seen >= plan.n;
  } else {
    fail = before < plan.n && seen >= plan.n;  // only the operation that reaches n
  }
  if (!fail) return false;
  // Only the first injected failure is logged; the total is logged when the plan is replaced or
  // cleared.
  if (injected++ == 0) {
    std::fprintf(stderr, "fault-vfs: plan %s: first %s failure injected on %s\n", plan.id.c_str(),
                 OpName(plan.op), name ? name : "(temporary file)");
  }
  return true;
}

// Fields are read by stream extraction, and a missing field keeps its default. So "<id> clear", or
// any unknown op, leaves op at kNone and clears the fault.
void TakePlan(const std::string& line) {
  std::istringstream in(line);
  Plan next;
  std::string op, mode;
  in >> next.id >> op >> next.n >> mode >> next.filter;
  // "-" is stored as an empty filter, which ShouldFail treats as matching every file.
  if (next.filter == "-") next.filter.clear();
  if (op == "write") next.op = Op::kWrite;
  if (op == "sync") next.op = Op::kSync;
  if (op == "lock") next.op = Op::kLock;
  if (op == "full") next.op = Op::kFull;
  next.persist = mode == "persist";
  std::lock_guard lock(plan_mu);
  if (plan.op != Op::kNone) {
    std::fprintf(stderr, "fault-vfs: plan %s cleared after %lld injected\n", plan.id.c_str(),
                 injected);
  }
  if (next.op == Op::kNone) {
    std::fprintf(stderr, "fault-vfs: clear %s\n", next.id.c_str());
  } else {
    std::fprintf(stderr, "fault-vfs: plan %s taken: %s %lld %s %s\n", next.id.c_str(),
                 OpName(next.op), next.n, next.persist ? "persist" : "once",
                 next.filter.empty() ? "-" : next.filter.c_str());
  }
  plan = next;
  // Resetting the counters makes n count from the moment this plan is taken. armed is set under
  // the same mutex, so a caller that reads false skips the plan altogether.
  seen = 0;
  injected = 0;
  armed.store(plan.op != Op::kNone, std::memory_order_release);
}

// Polls forever on a detached thread. An absent or empty file keeps the current plan. A line equal
// to the last one taken is ignored, so the same plan can be applied again only under a different
// id.
void WatchControl(std::string path) {
  std::string last;
  while (true) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !line.empty() && line != last) {
      last = line;
      TakePlan(line);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// --- the wrapping file ----------------------------------------------------------------------

struct FaultFile {
  // base must stay first: SQLite handles the FaultFile as a sqlite3_file, and Real and Name cast
  // back on that layout.
  sqlite3_file base;
  // Points into the same allocation, just past this header; the room comes from the enlarged
  // szOsFile.
  sqlite3_file* real;
  const char* name;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }
const char* Name(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->name; }

int xClose(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int xRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  return Real(f)->pMethods->xRead(Real(f), buf, amt, off);
}
int xWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  // Pages are counted as amt/4096, with a floor of 1: a 100-byte write counts 1, and a 16384-byte
  // write counts 4.
  if (ShouldFail(Op::kWrite, Name(f), std::max(1, amt / 4096))) {
    std::lock_guard lock(plan_mu);
    // The mutex is taken again only to choose the error code for the plan's kind.
    return plan.op == Op::kFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  }
  return Real(f)->pMethods->xWrite(Real(f), buf, amt, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  if (ShouldFail(Op::kSync, Name(f))) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int xLock(sqlite3_file* f, int level) {
  if (ShouldFail(Op::kLock, Name(f))) return SQLITE_IOERR_LOCK;
  return Real(f)->pMethods->xLock(Real(f), level);
}
int xUnlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  // Taking a lock in the shared-memory index counts as a lock; releasing one never fails.
  if ((flags & SQLITE_SHM_LOCK) && ShouldFail(Op::kLock, Name(f))) return SQLITE_IOERR_SHMLOCK;
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int xShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int xFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), off, amt, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), off, p);
}

// One method table per version of the wrapped file's table, so SQLite never calls a method the
// wrapped file lacks.
sqlite3_io_methods MakeMethods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = xClose;
  m.xRead = xRead;
  m.xWrite = xWrite;
  m.xTruncate = xTruncate;
  m.xSync = xSync;
  m.xFileSize = xFileSize;
  m.xLock = xLock;
  m.xUnlock = xUnlock;
  m.xCheckReservedLock = xCheckReservedLock;
  m.xFileControl = xFileControl;
  m.xSectorSize = xSectorSize;
  m.xDeviceCharacteristics = xDeviceCharacteristics;
  if (version >= 2) {
    m.xShmMap = xShmMap;
    m.xShmLock = xShmLock;
    m.xShmBarrier = xShmBarrier;
    m.xShmUnmap = xShmUnmap;
  }
  if (version >= 3) {
    m.xFetch = xFetch;
    m.xUnfetch = xUnfetch;
  }
  return m;
}
// Indexed by the wrapped table's iVersion, clamped to between 1 and 3; slot 0 repeats version 1 so
// the index is used directly.
const sqlite3_io_methods kMethods[4] = {MakeMethods(1), MakeMethods(1), MakeMethods(2),
                                        MakeMethods(3)};

sqlite3_vfs* base_vfs = nullptr;
sqlite3_vfs fault_vfs{};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  ff->name = name;
  // Cleared first so that a failed base open leaves the wrapper without methods.
  ff->base.pMethods = nullptr;
  int rc = base_vfs->xOpen(base_vfs, name, ff->real, flags, out_flags);
  // The wrapper gets a table only when the real file has one, and never of a higher version: a
  // real version-2 table selects kMethods[2].
  if (ff->real->pMethods) {
    int version = std::min(ff->real->pMethods->iVersion, 3);
    ff->base.pMethods = &kMethods[std::max(version, 1)];
  }
  return rc;
}

}  // namespace

void InstallFaultVfs() {
  base_vfs = sqlite3_vfs_find(nullptr);
  // The copy keeps every base hook apart from opening, which is replaced next.
  fault_vfs = *base_vfs;
  fault_vfs.zName = "q9-fault";
  // SQLite allocates this many bytes for each open file: the wrapper header followed by the base
  // file.
  fault_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + base_vfs->szOsFile;
  fault_vfs.xOpen = xOpen;
  // The second argument 1 makes this VFS the default.
  sqlite3_vfs_register(&fault_vfs, 1);
  if (const char* control = std::getenv("Q9_FAULT_CONTROL"); control && *control) {
    // The watcher takes no signals: the tracker's stop signals belong to its own waiting thread.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the creating thread's mask, so all signals are blocked around its
    // creation and the caller's mask is restored after.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(WatchControl, std::string(control)).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

}  // namespace q9::testing
