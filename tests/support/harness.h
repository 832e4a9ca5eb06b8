// Process-level test harness: temporary data directories, free ports, the real q9 binary started
// with its own environment and watched through its standard streams, and a small HTTP client.
// Every tracker a test starts gets its own XDG_DATA_HOME and an xdg-open stand-in that records the
// links it was asked to open instead of starting a browser.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace q9::testing {

using namespace std::chrono_literals;

// A directory removed with everything in it when this goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// A TCP port free a moment ago on 127.0.0.1 and ::1, below the range the kernel gives outgoing
// connections (so no client takes it meanwhile) and outside the tracker's own 3737–3739.
int FreePort();

// Held by every test that uses the tracker's own port range 3737–3739 (a file lock shared by
// all test processes), so two such tests never meet on those ports.
class DefaultPortsLock {
 public:
  DefaultPortsLock();
  ~DefaultPortsLock();
  DefaultPortsLock(const DefaultPortsLock&) = delete;
  DefaultPortsLock& operator=(const DefaultPortsLock&) = delete;

 private:
  int fd_;
};

// The built q9 executable (from the Q9_BINARY environment variable).
std::string BinaryPath();

// Polls cond every 20 ms until it holds or timeout passes.
template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    struct timespec ts {
      0, 20'000'000
    };
    nanosleep(&ts, nullptr);
  }
  return cond();
}

// The environment a test tracker runs in: a temporary data home, a free port, the xdg-open
// stand-in first in PATH, and whatever a test adds.
class Sandbox {
 public:
  Sandbox();
  const std::string& root() const { return dir_.path(); }
  std::string data_home() const { return dir_.path() + "/data"; }
  std::string data_dir() const { return data_home() + "/q9"; }
  std::string db_path() const { return data_dir() + "/q9.db"; }
  int port() const { return port_; }
  // Links the xdg-open stand-in was asked to open, one per line.
  std::string opened_links() const;

  std::map<std::string, std::string> env;  // added to (and overriding) the inherited environment
  std::vector<std::string> unset;          // removed from the inherited environment

 private:
  TempDir dir_;
  int port_;
};

struct Exit {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// A running child process whose standard output and error go to files.
class Process {
 public:
  // Runs program (the q9 executable when empty) with args.
  Process(const Sandbox& sandbox, const std::vector<std::string>& args,
          const std::string& program = "");
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard error holds text; false on time-out or when the child ended first.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 30s);
  void Signal(int sig);
  // Waits for the end; nullopt on time-out (the child keeps running).
  std::optional<Exit> Wait(std::chrono::milliseconds timeout = 30s);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
  std::optional<Exit> exit_;
};

// Runs q9 with args to its end (at most timeout).
Exit RunQ9(const Sandbox& sandbox, const std::vector<std::string>& args,
           std::chrono::milliseconds timeout = 30s);

struct HttpResponse {
  int status = 0;                              // 0 when there was no answer
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const;
};

// A TCP connection to 127.0.0.1:port with a 30 s receive limit; -1 when it cannot connect.
int ConnectLoopback(int port);

// One HTTP/1.1 request over a fresh connection to 127.0.0.1:port ("Connection: close").
// headers may include Host; without one, "127.0.0.1:<port>" is sent.
HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers = {},
                         const std::string& body = "");

// Runs a SQL query against the database file with the sqlite3 C API (read-only) and returns the
// first column of the first row as text, or "" when there is no row.
std::string QueryOne(const std::string& db_path, const std::string& sql);

// Runs statements that change the database file; returns SQLite's message on failure, else "".
std::string ExecSql(const std::string& db_path, const std::string& sql);

// Starts the tracker once and stops it in order, so that its database exists, then runs sql on it.
// "" on success, else what went wrong.
std::string FirstRunThen(const Sandbox& sandbox, const std::string& sql,
                         std::chrono::milliseconds timeout = 30s);

// Sends SIGTERM and waits for the end; "" when the process exited with status 0, else what it did
// and its standard error.
std::string StopInOrder(Process& process, std::chrono::milliseconds timeout = 30s);

// Samples recorded under the application name; with no name, all samples.
long long SampleCount(const std::string& db_path, const std::string& app = "");

}  // namespace q9::testing
