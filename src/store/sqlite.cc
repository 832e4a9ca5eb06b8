#include "store/sqlite.h"

namespace q9::store {
namespace {

// Applied to every connection the pool opens.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA busy_timeout=5000",
    "PRAGMA foreign_keys=ON",
    "PRAGMA journal_size_limit=67108864",
    "PRAGMA synchronous=NORMAL",
};

}  // namespace

// Prefers the handle's own message and extended code. With a null handle, as after an open that
// produced none, it falls back to SQLite's generic text for rc. If the handle's code reads OK, rc
// is used instead, so the error still carries the failing code.
Error SqliteError(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if (code == SQLITE_OK) code = rc;
  return Error::FromSqlite(code, fmt::format("{} ({})", msg, code));
}

Stmt::~Stmt() {
  // A moved-from Stmt has a null statement, so only the last owner hands the statement back to its
  // connection.
  if (stmt_) conn_->Release(stmt_);
}

Stmt& Stmt::Bind(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  // Only the first failing bind is kept; later failures are dropped, so Step reports the earliest
  // cause.
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}
Stmt& Stmt::Bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}
Stmt& Stmt::Bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may point at a temporary that is
  // gone before Step runs.
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}
Stmt& Stmt::Bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Result<bool> Stmt::Step() {
  // A deferred bind failure stops the statement before it executes, so a half-bound statement
  // never runs.
  if (bind_error_ != SQLITE_OK) return Fail(SqliteError(conn_->raw(), bind_error_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(conn_->raw(), rc));
}

Status Stmt::Run() {
  // Each row is stepped past without being read; the first step error ends the loop and is
  // returned.
  while (true) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
  }
}

Stmt& Stmt::Reset() {
  // Bindings are cleared as well, so a reused statement starts with every parameter NULL. The
  // stored bind error is cleared too, so an old failure does not block the next run.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = SQLITE_OK;
  return *this;
}

std::string Stmt::Text(int col) const {
  // column_text is read before column_bytes so the byte count matches the converted text. A NULL
  // column yields an empty string, the same as an empty TEXT value.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  return OpenWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                  kPragmas);
}

Result<std::unique_ptr<Conn>> Conn::OpenForCheck(const std::string& path) {
  return OpenWith(path, SQLITE_OPEN_READONLY, std::span(kPragmas).subspan(1));
}

Result<std::unique_ptr<Conn>> Conn::OpenReadOnly(const std::string& path) {
  // A URI, so that mode=ro holds even where the file's permissions would let us write. Only
  // the characters a URI path gives a meaning to are escaped.
  std::string uri = "file:";
  // For example, the path /a/b#1 becomes file:/a/b%231?mode=ro. Without the escaping, SQLite would
  // read the # as the end of the URI path.
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  uri += "?mode=ro";
  static constexpr const char* kReadOnly[] = {"PRAGMA busy_timeout=5000", "PRAGMA query_only=1"};
  return OpenWith(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, kReadOnly);
}

Result<std::unique_ptr<Conn>> Conn::OpenWith(const std::string& path, int flags,
                                             std::span<const char* const> pragmas) {
  sqlite3* db = nullptr;
  // NOMUTEX is added to every open because a connection is lent to one borrower at a time by the
  // pool.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db, rc);
    // sqlite3_open_v2 can hand back a handle even on failure. Its message is read first, and only
    // then is the handle closed.
    sqlite3_close_v2(db);
    return Fail(err);
  }
  // Extended result codes carry the sub-kind of a failure, which SqliteError and ExecScript pass
  // on into Error.
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> conn(new Conn(db));
  for (const char* pragma : pragmas) {
    if (auto st = conn->ExecScript(pragma); !st) return Fail(st.error());
  }
  return conn;
}

Conn::~Conn() {
  // Cached statements are finalized before the handle is closed. sqlite3_close_v2 defers the real
  // close while any statement is still unfinalized.
  for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

void Conn::Release(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const char* text = sqlite3_sql(stmt);
  // The key is the text that sqlite3_sql returns, which the statement owns, so the string_view key
  // lives exactly as long as the cached statement. emplace fails when the same text is already
  // cached, which happens when two Stmts of one SQL were out at once. A full cache of 48 also
  // sends the statement to be finalized.
  if (text && cache_.size() < kCachedStatements && cache_.emplace(text, stmt).second) return;
  sqlite3_finalize(stmt);  // a second copy in use at once, or the cache is full
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  // A hit removes the entry, so a cached statement is lent to one Stmt at a time. A second Prepare
  // of the same text while the first is still out compiles a fresh statement.
  if (auto it = cache_.find(sql); it != cache_.end()) {
    sqlite3_stmt* cached = it->second;
    cache_.erase(it);
    return Stmt(this, cached);
  }
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored (the tail pointer is
  // null).
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(SqliteError(db_, rc));
  }
  return Stmt(this, stmt);
}

Status Conn::ExecScript(const std::string& sql) {
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    std::string msg = errmsg ? errmsg : sqlite3_errstr(rc);
    sqlite3_free(errmsg);
    // Takes the handle's extended code, or rc when the handle reports 0.
    int code = sqlite3_extended_errcode(db_);
    return Fail(Error::FromSqlite(code ? code : rc, fmt::format("{} ({})", msg, code ? code : rc)));
  }
  return Ok();
}

Result<Tx> Tx::Begin(Conn& conn, std::string_view begin_sql) {
  // begin_sql may be, for example, BEGIN IMMEDIATE, which takes the write lock at once rather than
  // at the first write.
  if (auto st = conn.ExecScript(std::string(begin_sql)); !st) return Fail(st.error());
  return Tx(&conn);
}

Tx::~Tx() {
  // A committed or moved-from Tx has a null conn_ and does nothing here. The rollback's own error
  // is dropped because a destructor cannot report it.
  if (conn_) IgnoreError(conn_->ExecScript("ROLLBACK"));
}

Status Tx::Commit() {
  if (!conn_) return Fail("commit: transaction already finished");
  Conn* conn = conn_;
  auto st = conn->ExecScript("COMMIT");
  if (st) conn_ = nullptr;  // on failure the destructor rolls back
  return st;
}

PooledConn::~PooledConn() {
  // A moved-from PooledConn holds a null conn_ and returns nothing.
  if (conn_ && pool_) pool_->Return(std::move(conn_));
}

Pool::~Pool() { Close(); }

Result<PooledConn> Pool::Get(const Context& ctx) {
  std::unique_lock lock(mu_);
  std::stop_token token = ctx.token();
  // The pool is ready when it is closed, when a connection is idle, or when another may be opened.
  // The wait can also end because the token was stopped or the deadline passed, with ready still
  // false; the checks below tell these cases apart.
  auto ready = [&] { return closed_ || !idle_.empty() || open_ < max_open_; };
  if (ctx.deadline()) {
    cv_.wait_until(lock, token, *ctx.deadline(), ready);
  } else {
    cv_.wait(lock, token, ready);
  }
  if (closed_) return Fail("sql: database is closed");
  if (!idle_.empty()) {
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    return PooledConn(this, std::move(conn));
  }
  // Reached only when the wait ended by stop or deadline while no slot was free.
  if (open_ >= max_open_) return Fail("sql: waiting for a connection: context ended");
  // The slot is reserved under the lock, and the lock is then released for the slow open so other
  // callers are not held up. If the open fails, the slot is given back and one waiter is woken to
  // try it.
  ++open_;
  lock.unlock();
  auto conn = read_only_ ? Conn::OpenReadOnly(path_) : Conn::Open(path_);
  if (!conn) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return Fail(conn.error());
  }
  // Only writable connections register the hook that reports each WAL commit to wal_recorder_.
  if (!read_only_) sqlite3_wal_hook((*conn)->raw(), &WalRecorder::Committed, &wal_recorder_);
  return PooledConn(this, std::move(*conn));
}

void Pool::Return(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  // After Close, a returned connection is closed and its slot freed. AllClosed therefore turns
  // true once the last borrower returns.
  if (closed_) {
    --open_;
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
  }
  // Wakes one waiter in either case, since there is now either an idle connection or a free slot.
  cv_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The idle connections are moved out under the lock and destroyed when idle leaves scope,
    // after the lock is released, so closing handles does not hold mu_. From here on, open_ counts
    // only the borrowed connections.
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
}

bool Pool::AllClosed() {
  std::lock_guard lock(mu_);
  return open_ == 0;
}

}  // namespace q9::store
