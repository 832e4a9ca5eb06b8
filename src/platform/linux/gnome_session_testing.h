// A throw-away GNOME Shell for tests: headless, Wayland only, on a virtual monitor, with private
// session and system buses and its own runtime, data, configuration and cache folders, and the
// extensions the test gives it installed and enabled. Everything started is killed and reaped when
// the session goes away.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/linux/desktop_session_testing.h"

namespace q9::testing {

class GnomeSession {
 public:
  struct Options {
    // Extension folders (each named by its uuid) installed where the system's extensions live,
    // and where a user's own live; all of them are enabled.
    std::vector<std::string> system_extensions;
    std::vector<std::string> user_extensions;
    // Data folders searched before the system's (application entries the shell should know).
    std::vector<std::string> data_dirs;
  };

  // Starts the buses and the shell in `dir` (which must exist) and waits until the shell holds its
  // bus name. An error means the shell could not start here.
  static Result<std::unique_ptr<GnomeSession>> Start(const std::string& dir, Options options);
  ~GnomeSession();

  const std::string& dir() const { return dir_; }
  const std::string& sessionBus() const { return session_bus_; }
  const std::string& systemBus() const { return system_bus_; }
  std::string runtimeDir() const { return dir_ + "/runtime"; }
  std::string waylandDisplay() const { return "wayland-0"; }

  // The environment programs of this desktop run with: the test's own, pointed at the shell's
  // Wayland socket and buses, without X11, and with `extra` ("KEY=value"; "" removes KEY).
  std::vector<std::string> Env(const std::map<std::string, std::string>& extra = {}) const;
  // Starts a program inside the desktop; it is killed with the session at the latest.
  Result<Child*> Spawn(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& extra_env = {},
                       const std::string& log_name = "");
  // Calls a method of the shell (gdbus call syntax for the arguments) and returns the printed
  // reply, or the error.
  Result<std::string> CallShell(const std::string& path, const std::string& method,
                                const std::vector<std::string>& args = {});
  // Leaves the overview the shell starts in and waits until it is gone. The overview holds the
  // keyboard focus itself; leaving it gives the focus to the topmost window, so a test that
  // focuses windows does this first, after its windows are up.
  bool LeaveOverview(std::chrono::milliseconds timeout);
  // Whether the shell is still running.
  bool Running();
  // The shell's log so far.
  std::string Log() const;

 private:
  GnomeSession() = default;
  std::string dir_;
  std::string session_bus_;
  std::string system_bus_;
  std::unique_ptr<Child> system_daemon_;
  std::unique_ptr<Child> session_daemon_;
  std::unique_ptr<Child> shell_;
  std::vector<std::unique_ptr<Child>> children_;  // in start order; killed in reverse
  std::vector<std::string> data_dirs_;
};

}  // namespace q9::testing
