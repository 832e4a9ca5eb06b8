// Which write-ahead log is the database's own. SQLite applies whatever log lies beside a database
// after an unclean stop, as long as its pages have the database's size, so a log copied there from
// another database would overwrite this one with that one's pages. The log's header names it: a
// checkpoint count and two salts that SQLite changes whenever it starts the log over (the count
// and the first salt by one, the second at random). The tracker writes the header of its log to a
// record beside the database after every commit that changed it; at start a log is applied only
// when its header is the recorded one or the one that follows it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace q9::store {

struct WalId {
  std::uint32_t checkpoint = 0;
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  bool operator==(const WalId&) const = default;
};

// The record beside the database at path.
std::string WalRecordPath(const std::string& path);

// The header of the log at wal_path, or nothing when there is no log with a header SQLite would
// read (missing, shorter than a header, or not a log at all).
std::optional<WalId> ReadWalId(const std::string& wal_path);
// The recorded header, or nothing when there is no readable record.
std::optional<WalId> ReadWalRecord(const std::string& path);
// Records the header of the log beside the database at path as it is now.
Status RecordWal(const std::string& path);
// Removes the record; a missing one is no failure.
void RemoveWalRecord(const std::string& path);

// Whether the log whose header is `log` is the one `recorded` names: the same, or the one SQLite
// starts when it begins the recorded log over (a stop may come between that and the record).
bool WalFollows(const WalId& recorded, const WalId& log);

// Keeps the record of one database's log up to date. Installed as the write-ahead-log hook of
// every connection the store's pool opens; safe for concurrent use.
class WalRecorder {
 public:
  explicit WalRecorder(std::string path) : path_(std::move(path)) {}
  // The hook: runs the automatic checkpoint SQLite's default hook runs (the hook replaces it),
  // then records the log's header when it changed.
  static int Committed(void* recorder, sqlite3* db, const char* schema, int frames);

 private:
  void Note();
  const std::string path_;
  std::mutex mu_;
  std::optional<WalId> recorded_;  // guarded by mu_
  bool failed_logged_ = false;     // guarded by mu_
};

}  // namespace q9::store
