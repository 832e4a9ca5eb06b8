/*
 * Helpers for process tests of the tracker. Sandbox builds a private temporary tree, a free port
 * and an environment. Process forks a binary with that environment (merged by BuildEnv) and sends
 * its output to per-process files. It reaps the child through Running and Wait, which cache an
 * Exit. HttpRequest speaks raw HTTP/1.1 to the loopback port, and QueryOne, ExecSql and
 * SampleCount open the database file directly. A typical test makes a Sandbox, starts a Process,
 * waits with WaitForLog, queries, then stops it with StopInOrder.
 */
#include "support/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace q9::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string base = fs::temp_directory_path().string() + "/q9-test-XXXXXX";
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer;
  // failure throws.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are swallowed through error_code so the destructor never throws.
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as empty text, just as an empty file does.
  if (!in) return "";
  // Streamed through rdbuf, a read that fails (a /proc file of a process that just ended) ends
  // the text instead of throwing.
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // The file is truncated first; write errors are not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Whether port binds on the loopback address of family (a family this machine lacks counts as
// free).
bool Binds(int port, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If no socket of this family can be made, the port counts as free.
  if (fd < 0) return true;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  }
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  int err = errno;
  ::close(fd);
  // On IPv6, EADDRNOTAVAIL means there is no ::1 address and counts as free; any other failure,
  // such as EADDRINUSE, counts as taken. The socket is closed at once, so the answer holds only at
  // that moment.
  return rc == 0 || (family == AF_INET6 && err == EADDRNOTAVAIL);
}

int FreePort() {
  // Below the kernel's range for outgoing connections (32768 and up by default): a port from
  // that range, free a moment ago, may meanwhile be the source port of any client connection on
  // this busy machine, and the tracker then cannot listen on it. Both loopback families must be
  // free, since the tracker listens on both.
  static std::mt19937 random{std::random_device{}()};
  // Seeded once per process, so successive calls draw different ports.
  std::uniform_int_distribution<int> pick(20000, 32000);
  // After 200 random misses, the function gives up by throwing.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(random);
    if (Binds(port, AF_INET) && Binds(port, AF_INET6)) return port;
  }
  throw std::runtime_error("no free port");
}

std::string BinaryPath() {
  const char* p = std::getenv("Q9_BINARY");
  if (!p || !*p) throw std::runtime_error("Q9_BINARY is not set");
  return p;
}

// The port is picked in the initializer so the environment built below can name it.
Sandbox::Sandbox() : port_(FreePort()) {
  fs::create_directories(data_home());
  std::string bin = root() + "/bin";
  fs::create_directories(bin);
  std::string stub = bin + "/xdg-open";
  // The stub xdg-open appends its first argument as a line to "opened" in the root, which
  // opened_links reads back. Putting bin first in PATH makes the stub shadow any system xdg-open.
  WriteFile(stub, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + root() + "/opened\"\n");
  ::chmod(stub.c_str(), 0755);
  const char* path = std::getenv("PATH");
  env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
  env["XDG_DATA_HOME"] = data_home();
  env["HOME"] = root() + "/home";
  // Pins the tracker's HTTP address to this sandbox's port on IPv4 loopback.
  env["HL_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(port_);
  // No test asks the real release feed; the update check's own tests bring a local one.
  env["HL_UPDATE_URL"] = "off";
  // No desktop unless a test brings its own display and bus.
  unset = {"DISPLAY",
           "WAYLAND_DISPLAY",
           "DBUS_SESSION_BUS_ADDRESS",
           "HL_AUTH",
           "HL_LOG_LEVEL",
           "HL_LOG_FORMAT",
           "AT_SPI_BUS_ADDRESS",
           "XDG_SESSION_TYPE",
           "XDG_CURRENT_DESKTOP",
           "SWAYSOCK"};
}

// Holds an exclusive flock on a shared file for the object's lifetime, so tests in different
// processes take turns. If the file cannot be opened, no lock is held and no error is raised;
// closing the descriptor releases the lock.
DefaultPortsLock::DefaultPortsLock()
    : fd_(::open("/tmp/q9-default-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

DefaultPortsLock::~DefaultPortsLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Sandbox::opened_links() const { return ReadFile(root() + "/opened"); }

namespace {

// Starts from this process's environment, removes the sandbox's unset names, then overlays its
// env. Entries without '=' are dropped. The map keeps one value per name, so a sandbox value
// always wins.
std::vector<std::string> BuildEnv(const Sandbox& sandbox) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const std::string& name : sandbox.unset) merged.erase(name);
  for (const auto& [k, v] : sandbox.env) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

std::atomic<int> g_process_counter{0};

}  // namespace

Process::Process(const Sandbox& sandbox, const std::vector<std::string>& args,
                 const std::string& program) {
  // The counter makes output file names unique among the Processes of this test process.
  int n = g_process_counter.fetch_add(1);
  out_path_ = sandbox.root() + "/proc" + std::to_string(n) + ".out";
  err_path_ = sandbox.root() + "/proc" + std::to_string(n) + ".err";
  std::vector<std::string> env = BuildEnv(sandbox);
  // An empty program means Q9_BINARY, and BinaryPath throws if that is unset.
  std::vector<std::string> argv = {program.empty() ? BinaryPath() : program};
  argv.insert(argv.end(), args.begin(), args.end());

  // These pointers point into argv and env, which stay alive through the fork and exec.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // O_CLOEXEC keeps the originals out of the exec'd program, while the dup2 copies onto 1 and 2
  // stay open.
  int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    // A blocked mask survives fork and execve, so the child clears it; otherwise a mask inherited
    // from the test could leave the program deaf to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
}

Process::~Process() {
  // A child that has not been reaped is killed and waited for, so none outlives its Process or is
  // left as a zombie.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Process::out() const { return ReadFile(out_path_); }
std::string Process::err() const { return ReadFile(err_path_); }

bool Process::Running() {
  if (exit_) return false;
  int status = 0;
  // WNOHANG makes this a poll. Once the child is reaped, the status or signal and both outputs are
  // cached in exit_, and later calls answer false from the cache. A waitpid error is reported as
  // still running.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    Exit e;
    if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    e.out = out();
    e.err = err();
    exit_ = e;
    return false;
  }
  return true;
}

bool Process::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  bool found =
      Eventually([&] { return err().find(text) != std::string::npos || !Running(); }, timeout);
  // Checked again after the wait, so a child that exits without writing the text gives false, even
  // though the wait ended early.
  return found && err().find(text) != std::string::npos;
}

void Process::Signal(int sig) {
  // Once the child is reaped its pid may be reused, so no signal is sent.
  if (!exit_) ::kill(pid_, sig);
}

// Returns nullopt on timeout; otherwise it re-reads both files into the cached Exit.
std::optional<Exit> Process::Wait(std::chrono::milliseconds timeout) {
  Eventually([&] { return !Running(); }, timeout);
  if (!exit_) return std::nullopt;
  exit_->out = out();
  exit_->err = err();
  return exit_;
}

Exit RunQ9(const Sandbox& sandbox, const std::vector<std::string>& args,
           std::chrono::milliseconds timeout) {
  Process p(sandbox, args);
  auto e = p.Wait(timeout);
  // On timeout the child is sent SIGKILL, and the returned Exit's err ends with "(timed out)". The
  // destructor of p then reaps the child.
  if (!e) {
    p.Signal(SIGKILL);
    Exit killed;
    killed.err = p.err() + "\n(timed out)";
    return killed;
  }
  return *e;
}

// HttpRequest stores header names in lower case, so lookup ignores case; a missing header gives an
// empty string.
std::string HttpResponse::header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A 30-second receive timeout bounds each recv, so a silent server cannot hang a test. A failed
  // connect returns -1.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request with Connection: close and reads until the server closes, so the whole
// response is in hand before parsing. A failed connect, or a response with no end of headers,
// returns a default HttpResponse.
HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers,
                         const std::string& body) {
  HttpResponse resp;
  int fd = ConnectLoopback(port);
  if (fd < 0) return resp;
  std::ostringstream req;
  req << method << " " << target << " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower == "host") has_host = true;
  }
  // Host is added only if the caller gave none, in any letter case.
  if (!has_host) req << "Host: 127.0.0.1:" << port << "\r\n";
  for (const auto& [k, v] : headers) req << k << ": " << v << "\r\n";
  // Content-Length is sent for any non-empty body, and for POST, PUT and PATCH even when the body
  // is empty (then 0).
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req << "Content-Length: " << body.size() << "\r\n";
  }
  req << "Connection: close\r\n\r\n" << body;
  std::string data = req.str();
  size_t sent = 0;
  while (sent < data.size()) {
    // With MSG_NOSIGNAL, a peer that closes early causes a send error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return resp;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK", characters 9 to 11 are the code, 200.
  if (line.size() >= 12) resp.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Repeated headers are joined with ", ".
    if (resp.headers.count(name)) {
      resp.headers[name] += ", " + value;
    } else {
      resp.headers[name] = value;
    }
  }
  std::string rest = raw.substr(head_end + 4);
  // Each chunk is a hex size line, that many bytes, then CRLF: "5\r\nhello\r\n0\r\n\r\n" gives
  // "hello". A zero size or a missing size line ends the body; strtoul stops at any ';' extension.
  if (resp.header("transfer-encoding") == "chunked") {
    size_t pos = 0;
    while (pos < rest.size()) {
      size_t eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t size = std::strtoul(rest.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (size == 0) break;
      resp.body += rest.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
  } else {
    resp.body = rest;
  }
  return resp;
}

// Returns the text of the first column of the first row. It gives empty text on an open or prepare
// failure, when no row comes back, or for NULL. It opens read-only and waits up to 5 seconds on a
// busy database.
std::string QueryOne(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      if (t) out = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(stmt);
  }
  // Closed even when the open failed, since sqlite3_open_v2 can still return a handle that needs
  // closing.
  sqlite3_close(db);
  return out;
}

// Runs one or more statements read-write. It returns empty text on success, otherwise SQLite's
// error message.
std::string ExecSql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string message;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    message = sqlite3_errmsg(db);
  } else {
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      message = err ? err : "sqlite3_exec failed";
    }
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return message;
}

// A first run creates the database and must log "monitor active", then is stopped with SIGTERM.
// The inner scope destroys it before the SQL runs on the database. Returns empty text on success,
// otherwise a description of the failure.
std::string FirstRunThen(const Sandbox& sandbox, const std::string& sql,
                         std::chrono::milliseconds timeout) {
  {
    Process first(sandbox, {});
    if (!first.WaitForLog("monitor active", timeout)) {
      return "the first run never became active: " + first.err();
    }
    if (auto stopped = StopInOrder(first, timeout); !stopped.empty()) {
      return "the first run did not stop in order: " + stopped;
    }
  }
  return ExecSql(sandbox.db_path(), sql);
}

// Any exit status but 0 is reported with the status, the signal and standard error; empty text
// means the process stopped in order.
std::string StopInOrder(Process& process, std::chrono::milliseconds timeout) {
  process.Signal(SIGTERM);
  auto exit = process.Wait(timeout);
  if (!exit) return "still running after SIGTERM: " + process.err();
  if (exit->status != 0) {
    return "ended with status " + std::to_string(exit->status) + ", signal " +
           std::to_string(exit->signal) + ": " + process.err();
  }
  return "";
}

// Counts every sample, or with app only the samples whose app has that name, bound as a parameter.
// Any failure gives 0.
long long SampleCount(const std::string& db_path, const std::string& app) {
  sqlite3* db = nullptr;
  long long n = 0;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    const char* sql = app.empty() ? "SELECT count(*) FROM samples"
                                  : "SELECT count(*) FROM samples s JOIN apps a ON a.id = "
                                    "s.app_id WHERE a.name = ?";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      if (!app.empty()) sqlite3_bind_text(stmt, 1, app.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

}  // namespace q9::testing
