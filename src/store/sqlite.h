// A thin RAII layer over the SQLite C API: connections, prepared statements with bound parameters,
// a small pool, and a transaction guard that rolls back on every early return. SQLite failures turn
// into q9::Error here and nowhere else, keeping the result code for callers that test it.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <span>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "store/wal_owner.h"

namespace q9::store {

// The error for result code rc on db (db may be null).
Error SqliteError(sqlite3* db, int rc);

class Conn;

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept
      : conn_(other.conn_), stmt_(other.stmt_), bind_error_(other.bind_error_) {
    other.stmt_ = nullptr;
  }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& Bind(int index, std::int64_t v);
  Stmt& Bind(int index, int v) { return Bind(index, static_cast<std::int64_t>(v)); }
  Stmt& Bind(int index, bool v) { return Bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int index, double v);
  Stmt& Bind(int index, std::string_view v);
  Stmt& Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  Stmt& Bind(int index, const char* v) { return Bind(index, std::string_view(v)); }
  Stmt& Bind(int index, std::nullptr_t);

  template <typename... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Advances; true when a row is ready, false when done.
  Result<bool> Step();
  // Steps to completion, ignoring rows.
  Status Run();
  Stmt& Reset();

  std::int64_t Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double Double(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string Text(int col) const;
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int ColumnCount() const { return sqlite3_column_count(stmt_); }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Conn* conn_;
  sqlite3_stmt* stmt_;
  int bind_error_ = SQLITE_OK;
};

class Conn {
 public:
  // Opens (creating if absent) and applies every per-connection pragma.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  // Opens an existing file read-only with every per-connection setting except the switch to
  // write-ahead logging, so looking at a damaged file leaves it and its log as they are (a
  // read-write open of a file SQLite cannot read may delete the log beside it).
  static Result<std::unique_ptr<Conn>> OpenForCheck(const std::string& path);
  // For reading only, in a process that is not the tracker: the file is never written (no
  // journal mode is set; query_only refuses changes), and a missing file is an error.
  static Result<std::unique_ptr<Conn>> OpenReadOnly(const std::string& path);
  // Opens with the given sqlite3_open_v2 flags and only the given pragmas, for looking at a file
  // without the live database's settings (checking a safety copy without writing to it).
  static Result<std::unique_ptr<Conn>> OpenWith(const std::string& path, int flags,
                                                std::span<const char* const> pragmas);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Statements are kept per connection once finished with, and handed out again for the same text
  // (reset, without bindings): the tracker runs the same few statements over and over, and
  // compiling one costs more than running it.
  Result<Stmt> Prepare(std::string_view sql);
  // Prepares, binds args in order and runs to completion.
  template <typename... Args>
  Status Exec(std::string_view sql, const Args&... args) {
    auto stmt = Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    stmt->BindAll(args...);
    return stmt->Run();
  }
  // Prepares and binds; the caller steps.
  template <typename... Args>
  Result<Stmt> Query(std::string_view sql, const Args&... args) {
    auto stmt = Prepare(sql);
    if (!stmt) return stmt;
    stmt->BindAll(args...);
    return stmt;
  }
  // Runs several statements without parameters (sqlite3_exec).
  Status ExecScript(const std::string& sql);
  std::int64_t Changes() const { return sqlite3_changes64(db_); }
  std::int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  sqlite3* raw() const { return db_; }

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  // Takes back a statement its Stmt is done with: kept for its text, or finalized.
  void Release(sqlite3_stmt* stmt);

  static constexpr size_t kCachedStatements = 48;
  sqlite3* db_;
  std::unordered_map<std::string_view, sqlite3_stmt*> cache_;  // keyed by sqlite3_sql's text
};

// Steps a statement to its end, calling row(stmt) for each row; a step's failure comes back
// unwrapped.
template <typename Row>
Status EachRow(Stmt& stmt, Row&& row) {
  while (true) {
    auto more = stmt.Step();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    row(stmt);
  }
}

// Begins on construction with Begin(); rolls back in the destructor unless committed.
class Tx {
 public:
  static Result<Tx> Begin(Conn& conn, std::string_view begin_sql = "BEGIN");
  Tx(Tx&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Status Commit();
  Conn& conn() { return *conn_; }

 private:
  explicit Tx(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

class Pool;

// A connection borrowed from the pool; returned when this goes away.
class PooledConn {
 public:
  PooledConn(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&&) = delete;
  ~PooledConn();
  Conn& operator*() { return *conn_; }
  Conn* operator->() { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// At most `max_open` connections; callers wait for a free one. Idle connections are kept.
class Pool {
 public:
  // read_only: connections open with Conn::OpenReadOnly.
  Pool(std::string path, int max_open, bool read_only = false)
      : path_(std::move(path)), max_open_(max_open), read_only_(read_only), wal_recorder_(path_) {}
  ~Pool();
  Result<PooledConn> Get(const Context& ctx);
  // Closes every idle connection; borrowed ones close when returned.
  void Close();
  // Whether no connection of this pool is open (after Close, once every borrowed one came back).
  bool AllClosed();
  const std::string& path() const { return path_; }

 private:
  friend class PooledConn;
  void Return(std::unique_ptr<Conn> conn);

  const std::string path_;
  const int max_open_;
  const bool read_only_;
  // Every connection records the header of the log it commits to (see wal_owner.h).
  WalRecorder wal_recorder_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

}  // namespace q9::store
