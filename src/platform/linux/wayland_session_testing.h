// Throw-away Wayland desktops for tests: a headless sway run by a throw-away user account (sway
// refuses to run as root), and a headless KWin with a private session bus; native test windows
// inside them, focus switching and injected input. Everything started is killed, and the account
// removed, when the session goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/linux/desktop_session_testing.h"

namespace q9::testing {

// A system account made for one test (useradd) and removed again (userdel). Only root can make
// one; elsewhere Create fails and callers run their programs as themselves.
class TestUser {
 public:
  static Result<std::unique_ptr<TestUser>> Create();
  ~TestUser();
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  TestUser() = default;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

class WaylandSession {
 public:
  virtual ~WaylandSession();

  // The environment the tracker and clients of this desktop need ("KEY=value" pairs to add):
  // XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP, WAYLAND_DISPLAY, XDG_RUNTIME_DIR and what the
  // compositor adds (SWAYSOCK, the session bus).
  const std::map<std::string, std::string>& Env() const { return env_; }
  const std::string& dir() const { return dir_; }

  // Opens a native window (the test window program) and waits until the compositor shows it.
  Result<Child*> OpenWindow(const std::string& app_id, const std::string& title);
  // Whether the window with this app_id last said it has the focus.
  bool WindowActive(const std::string& app_id) const;
  // Gives the window with this app_id the focus and waits until the compositor says it has it.
  virtual bool Focus(const std::string& app_id, std::chrono::milliseconds timeout) = 0;
  // Input as the user would give it: resets the compositor's idle time.
  virtual void Input() = 0;

  // A compositor's log for failure messages.
  std::string Log() const;

 protected:
  WaylandSession() = default;
  // Starts a program with the session's environment plus `extra`; killed with the session.
  Result<Child*> Spawn(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& extra, const std::string& log);
  std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& extra) const;

  std::string dir_;       // removed with the session
  std::string log_path_;  // the compositor's log
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<Child>> children_;  // killed in reverse
};

// A headless sway (wlroots) with a runtime directory of its own.
class SwaySession final : public WaylandSession {
 public:
  // An error means sway could not start here.
  static Result<std::unique_ptr<SwaySession>> Start();
  ~SwaySession() override;

  bool Focus(const std::string& app_id, std::chrono::milliseconds timeout) override;
  void Input() override;
  // swaymsg with these arguments; its output.
  Result<std::string> Msg(const std::vector<std::string>& args);

 private:
  std::unique_ptr<TestUser> user_;
};

// A headless KWin (kwin_wayland --virtual, run from a copy of the binary: the installed one carries
// a file capability that unprivileged sandboxes refuse to execute) with a private session bus, on
// which it offers its scripting interface and the screen locker's org.freedesktop.ScreenSaver.
class KWinSession final : public WaylandSession {
 public:
  // `data_dir` goes first in KWin's XDG_DATA_DIRS: the desktop entries there are the ones it reads
  // its Wayland interface grants from. An error means KWin could not start here.
  static Result<std::unique_ptr<KWinSession>> Start(const std::string& data_dir);
  ~KWinSession() override;

  // Activates the window through a KWin script, and waits until the window says it has the focus.
  bool Focus(const std::string& app_id, std::chrono::milliseconds timeout) override;
  // A nudge of the pointer through KWin's fake-input protocol.
  void Input() override;
  // Locks the screen through org.freedesktop.ScreenSaver and waits until it says it is active.
  bool Lock(std::chrono::milliseconds timeout);

 private:
  // gdbus with these arguments on the session's bus; its output.
  Result<std::string> Bus(const std::vector<std::string>& args);
  int scripts_ = 0;
};

}  // namespace q9::testing
