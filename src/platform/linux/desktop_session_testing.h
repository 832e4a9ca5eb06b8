// Throw-away desktops for tests: a private X server (Xvfb on a display number it picks itself), a
// window manager, a private session bus (with the accessibility bus started on demand through it),
// and helpers to start programs inside and wait for what they do. Everything started is killed and
// reaped when the session goes away, including processes that detached from their parents.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace q9::testing {

// A started program in a process group of its own.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, 0)), status_(other.status_) {}
  Child& operator=(Child&& other) noexcept;
  ~Child() { Kill(); }

  // Starts argv[0] (looked up in PATH) with exactly `env`; output goes to `log_path` when given.
  static Result<Child> Spawn(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& log_path = "",
                             const std::vector<int>& keep_fds = {});

  pid_t pid() const { return pid_; }
  // Waits until the program ends or the time passes; its wait status, or -1 when still running.
  int Wait(std::chrono::milliseconds timeout);
  // Sends `sig` to the program alone.
  void Signal(int sig);
  // SIGTERM to the whole group, SIGKILL after five seconds; reaps it.
  void Kill();

 private:
  pid_t pid_ = 0;
  int status_ = -1;
};

// Polls `ready` every 100 ms until it answers true or the time passes.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

// Runs a program to its end and returns what it printed (stdout), or an error when it failed.
Result<std::string> Capture(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

class DesktopSession {
 public:
  struct Options {
    bool window_manager = true;
    bool session_bus = true;
  };

  // Starts the desktop in `dir` (which must exist). An error means the X server could not start.
  static Result<std::unique_ptr<DesktopSession>> Start(const std::string& dir, Options options);
  static Result<std::unique_ptr<DesktopSession>> Start(const std::string& dir) {
    return Start(dir, Options{});
  }
  ~DesktopSession();

  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return bus_address_; }
  const std::string& dir() const { return dir_; }

  // The environment programs of this desktop run with: the test's own, with DISPLAY, the session
  // bus, a runtime directory of its own and `extra` ("KEY=value"; an empty value removes KEY).
  std::vector<std::string> Env(const std::map<std::string, std::string>& extra = {}) const;
  // Points this process at the desktop (display, session bus, runtime directory) for probes that
  // run in the test itself; what the desktop's services write stays under dir().
  void UseInThisProcess() const;
  // Starts a program inside the desktop; it is killed with the session at the latest.
  Result<Child*> Spawn(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& extra_env = {},
                       const std::string& log_name = "");
  // Runs a program inside the desktop to its end and returns its output.
  Result<std::string> Run(const std::vector<std::string>& argv);

  // Waits for a window whose WM_CLASS or name matches `pattern` (xdotool search) and returns its
  // id, or "" after the timeout.
  std::string WaitForWindow(const std::string& pattern, std::chrono::milliseconds timeout,
                            const std::string& by = "--class");
  // Activates the window and waits until the window manager reports it active.
  bool Activate(const std::string& window, std::chrono::milliseconds timeout);

 private:
  DesktopSession() = default;
  std::string dir_;
  std::string display_;
  std::string bus_address_;
  std::vector<std::unique_ptr<Child>> children_;  // in start order; killed in reverse
  std::unique_ptr<Child> xvfb_;
};

// A private session bus without a display, for tests of what a program says on the bus, with the
// stand-in desktop services of tests/support/dbus_standins.py.
class PrivateBus {
 public:
  // Starts dbus-daemon in `dir` (which must exist).
  static Result<std::unique_ptr<PrivateBus>> Start(const std::string& dir);
  ~PrivateBus();

  const std::string& address() const { return address_; }
  // The test's environment with this bus as the session bus, no display, and `extra`
  // ("KEY=value"; an empty value removes KEY).
  std::vector<std::string> Env(const std::map<std::string, std::string>& extra = {}) const;
  // Points this process's session bus at it.
  void UseInThisProcess() const;
  // Starts a stand-in service ("notifications LOG", "watcher LOG", ...) and waits until it owns
  // its name; killed with the bus at the latest.
  Result<Child*> StartStandIn(const std::vector<std::string>& args, const std::string& log_name);
  // Runs the stand-ins' client ("menu SERVICE", "click SERVICE ID", "invoke ID ACTION") to its end
  // and returns what it printed.
  Result<std::string> Client(const std::vector<std::string>& args);

  // The stand-ins' script.
  static std::string StandInScript();

 private:
  PrivateBus() = default;
  std::string dir_;
  std::string address_;
  std::vector<std::unique_ptr<Child>> children_;  // killed in reverse, the daemon last
};

}  // namespace q9::testing
