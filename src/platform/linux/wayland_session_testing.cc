/*
 * Starts throw-away headless Wayland compositors for tests and drives them. Each session makes a
 * temporary directory that holds its runtime directory, logs and config. Programs are started with
 * the test process's environment, minus the variables of its own desktop, plus the session's env_,
 * plus per-call extras. The session's destructor kills them in reverse order of start and then
 * removes the directory. SwaySession talks to sway through swaymsg, and KWinSession to KWin and
 * its private dbus-daemon through gdbus; test windows report their state as lines in their logs,
 * which OpenWindow and WindowActive read. env_ is filled only by Start, so other calls are
 * meaningful only on a started session.
 */
#include "platform/linux/wayland_session_testing.h"

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/wayland_sway.h"

extern char** environ;

namespace q9::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing or unreadable file reads as "", which the polling callers treat as nothing written
// yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The runtime directory's entry whose name starts with `prefix` and is a socket; "" when none.
std::string FindSocket(const std::string& dir, const std::string& prefix) {
  std::string found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      struct stat st {};
      // The ".lock" file beside a socket shares its prefix (e.g. "wayland-1.lock"), and an entry
      // counts only once stat shows a socket; the first match in readdir order wins.
      if (name.starts_with(prefix) && !name.ends_with(".lock") &&
          ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        found = name;
        break;
      }
    }
    ::closedir(d);
  }
  return found;
}

Result<std::string> MakeTempDir() {
  // mkdtemp overwrites the XXXXXX in place with unique characters, so tmpl then holds the created
  // path.
  char tmpl[] = "/tmp/q9-wayland-XXXXXX";
  if (!::mkdtemp(tmpl)) return Fail(Error::FromErrno(errno, "mkdtemp"));
  // Another account runs the compositor: it must reach its own files below this directory.
  ::chmod(tmpl, 0711);
  return std::string(tmpl);
}

}  // namespace

Result<std::unique_ptr<TestUser>> TestUser::Create() {
  if (::geteuid() != 0) return Fail("only root can make a test account");
  // Shared by all calls in this process so concurrent Creates get distinct names, while the pid
  // keeps processes apart: pid 4321 on its third call gives "q9t4321n2".
  static std::atomic<int> counter{0};
  std::unique_ptr<TestUser> u(new TestUser());
  u->name_ = "q9t" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
  // Other tests make and remove accounts at the same time; useradd refuses while another holds the
  // account files' lock, so it is asked again until a deadline.
  Result<std::string> made = Fail("not tried");
  // The lambda is retried until it returns true or 120s pass; made keeps the last attempt's result
  // for the error below.
  WaitUntil(
      [&] {
        made = Capture({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                        "/nonexistent", "--shell", "/usr/sbin/nologin", u->name_},
                       {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        return bool(made);
      },
      120s);
  if (!made) return Fail(Errorf("useradd {}: {}", u->name_, made.error()));
  // The uid and gid are whatever useradd assigned, read back from the account database.
  const passwd* pw = ::getpwnam(u->name_.c_str());
  if (!pw) return Fail("useradd made no account " + u->name_);
  u->uid_ = pw->pw_uid;
  u->gid_ = pw->pw_gid;
  return u;
}

TestUser::~TestUser() {
  // Retries stop once userdel succeeds or the account is already gone; after 120s the destructor
  // returns without reporting anything.
  WaitUntil(
      [&] {
        return bool(Capture({"userdel", name_}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"})) ||
               ::getpwnam(name_.c_str()) == nullptr;
      },
      120s);
}

WaylandSession::~WaylandSession() {
  // Reverse order kills later programs first, e.g. windows before the compositor they are clients
  // of.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) (*it)->Kill();
  children_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    fs::remove_all(dir_, ec);
  }
}

// Precedence rises from the process environment to env_ to extra, and an empty value in extra
// deletes the key, e.g. {"WAYLAND_DISPLAY", ""} removes what env_ set. The std::map yields the
// pairs sorted by key.
std::vector<std::string> WaylandSession::ChildEnv(
    const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::size_t eq = kv.find('=');
    // Entries without '=' are skipped; for a repeated key the later entry wins.
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Without these, children could reach the desktop or session bus the tests themselves run under.
  for (const char* drop : {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS",
                           "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "AT_SPI_BUS_ADDRESS"}) {
    merged.erase(drop);
  }
  for (const auto& [k, v] : env_) merged[k] = v;
  for (const auto& [k, v] : extra) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

Result<Child*> WaylandSession::Spawn(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& extra,
                                     const std::string& log) {
  auto c = Child::Spawn(argv, ChildEnv(extra), dir_ + "/" + log);
  if (!c) return Fail(c.error());
  // The Child lives on the heap, so the returned pointer stays valid as children_ grows, until the
  // session is destroyed.
  children_.push_back(std::make_unique<Child>(std::move(*c)));
  return children_.back().get();
}

Result<Child*> WaylandSession::OpenWindow(const std::string& app_id, const std::string& title) {
  // The same name WindowActive reads, which ties the two methods together.
  const std::string log = "window-" + app_id + ".log";
  auto child = Spawn({Q9_WAYLAND_WINDOW, app_id, title}, {}, log);
  if (!child) return Fail(child.error());
  const std::string path = dir_ + "/" + log;
  if (!WaitUntil(
          [&] {
            // The wait also ends when the program has exited (Wait(0ms) not -1); the second check
            // of the log below tells that case apart from a shown window.
            return ReadAll(path).find("mapped") != std::string::npos || (*child)->Wait(0ms) != -1;
          },
          120s) ||
      ReadAll(path).find("mapped") == std::string::npos) {
    return Fail("the window " + app_id + " was not shown: " + ReadAll(path));
  }
  return *child;
}

bool WaylandSession::WindowActive(const std::string& app_id) const {
  // The leading "\n" lets a state on the very first line match too. For the log
  // "mapped\nactive\ninactive\n", "\ninactive" is found later than "\nactive", so the result is
  // false.
  const std::string log = "\n" + ReadAll(dir_ + "/window-" + app_id + ".log");
  const std::size_t active = log.rfind("\nactive");
  const std::size_t inactive = log.rfind("\ninactive");
  return active != std::string::npos && (inactive == std::string::npos || inactive < active);
}

std::string WaylandSession::Log() const { return ReadAll(log_path_); }

Result<std::unique_ptr<SwaySession>> SwaySession::Start() {
  std::unique_ptr<SwaySession> s(new SwaySession());
  auto dir = MakeTempDir();
  if (!dir) return Fail(dir.error());
  s->dir_ = *dir;
  // Becomes XDG_RUNTIME_DIR for sway, which creates its Wayland and IPC sockets there.
  const std::string runtime = s->dir_ + "/runtime";
  ::mkdir(runtime.c_str(), 0700);

  // sway refuses to run as root: as root, it runs as an account of its own.
  std::vector<std::string> argv{"sway", "-c", s->dir_ + "/config"};
  if (::geteuid() == 0) {
    auto user = TestUser::Create();
    if (!user) return Fail(user.error());
    s->user_ = std::move(*user);
    // The account sway runs as must create its sockets here; the 0711 on the parent directory lets
    // it pass through.
    if (::chown(runtime.c_str(), s->user_->uid(), s->user_->gid()) != 0) {
      return Fail(Error::FromErrno(errno, "chown " + runtime));
    }
    // setpriv switches real and effective ids and sets supplementary groups from the account
    // before running sway; "--" ends setpriv's own options.
    argv.insert(argv.begin(),
                {"setpriv", "--reuid=" + std::to_string(s->user_->uid()),
                 "--regid=" + std::to_string(s->user_->gid()), "--init-groups", "--"});
  }
  {
    // The block closes the stream, so the file is complete before sway reads it.
    std::ofstream config(s->dir_ + "/config");
    config << "xwayland disable\noutput HEADLESS-1 resolution 1280x800\n";
  }
  ::chmod((s->dir_ + "/config").c_str(), 0644);

  s->log_path_ = s->dir_ + "/sway.log";
  const char* path = std::getenv("PATH");
  // A minimal environment rather than ChildEnv: the WLR_ variables select the headless backend, no
  // input devices and the software renderer.
  auto sway = Child::Spawn(argv,
                           {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + s->dir_,
                            "XDG_RUNTIME_DIR=" + runtime, "WLR_BACKENDS=headless",
                            "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
                           s->log_path_);
  if (!sway) return Fail(Errorf("start sway: {}", sway.error()));
  // Registered at once, so any early return below destroys s, which kills sway, removes the
  // account and deletes the directory.
  Child* sway_child = s->children_.emplace_back(std::make_unique<Child>(std::move(*sway))).get();

  std::string display, ipc;
  bool up = WaitUntil(
      [&] {
        if (sway_child->Wait(0ms) != -1) return true;  // ended: reported below
        display = FindSocket(runtime, "wayland-");
        ipc = FindSocket(runtime, "sway-ipc.");
        return !display.empty() && !ipc.empty();
      },
      120s);
  // Also reached when sway ended early, since the lambda returns true on exit without finding both
  // sockets.
  if (!up || display.empty() || ipc.empty()) {
    return Fail("sway did not start: " + s->Log());
  }
  // SWAYSOCK carries the full socket path; FindSocket returned only the name.
  s->env_ = {{"XDG_SESSION_TYPE", "wayland"},
             {"XDG_CURRENT_DESKTOP", "sway"},
             {"WAYLAND_DISPLAY", display},
             {"XDG_RUNTIME_DIR", runtime},
             {"SWAYSOCK", runtime + "/" + ipc}};
  // The socket files can exist before sway answers on them, so a get_version request is the
  // readiness check.
  if (!WaitUntil([&] { return bool(s->Msg({"-t", "get_version"})); }, 120s)) {
    return Fail("sway does not answer on its IPC socket: " + s->Log());
  }
  return s;
}

SwaySession::~SwaySession() {
  // The compositor and its windows go before the account that runs them.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) (*it)->Kill();
  children_.clear();
  // Deletes the account through ~TestUser; the base destructor then finds children_ empty and
  // removes dir_.
  user_.reset();
}

Result<std::string> SwaySession::Msg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"swaymsg"};
  argv.insert(argv.end(), args.begin(), args.end());
  // swaymsg finds this sway through the SWAYSOCK that ChildEnv takes from env_.
  return Capture(argv, ChildEnv({}));
}

bool SwaySession::Focus(const std::string& app_id, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        // The command's outcome is ignored; success is judged only by the focused window in the
        // tree, and the loop repeats until the timeout.
        IgnoreError(Msg({"[app_id=\"" + app_id + "\"]", "focus"}));
        auto tree = Msg({"-t", "get_tree"});
        if (!tree) return false;
        auto focused = platform::linux::SwayFocusedInTree(*tree);
        return focused && focused->app_id == app_id;
      },
      timeout);
}

void SwaySession::Input() {
  static std::atomic<int> step{0};
  // Alternates +7 and -7, so the pointer is back where it started after every second call; the
  // counter is shared by all sessions.
  const int dx = (step++ % 2 == 0) ? 7 : -7;
  IgnoreError(Msg({"seat", "-", "cursor", "move", std::to_string(dx), "0"}));
}

Result<std::unique_ptr<KWinSession>> KWinSession::Start(const std::string& data_dir) {
  std::unique_ptr<KWinSession> s(new KWinSession());
  auto dir = MakeTempDir();
  if (!dir) return Fail(dir.error());
  s->dir_ = *dir;
  const std::string runtime = s->dir_ + "/runtime";
  ::mkdir(runtime.c_str(), 0700);

  // A copy of the binary carries no file capability.
  const std::string kwin = s->dir_ + "/kwin_wayland";
  std::error_code ec;
  // The directory is new, so the destination does not exist yet and copy_file can create it.
  fs::copy_file("/usr/bin/kwin_wayland", kwin, ec);
  if (ec) return Fail("copy kwin_wayland: " + ec.message());
  // Gives the copy read, write and execute for its owner only.
  fs::permissions(kwin, fs::perms::owner_all, ec);

  // The private session bus, for KWin's scripting and the screen locker.
  int fds[2];
  if (::pipe(fds) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  // dbus-daemon writes the address it listens on, followed by a newline, to the descriptor whose
  // number --print-address names. env_ is still empty here, so its environment is the process's
  // own minus the desktop variables.
  auto bus = Child::Spawn(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile",
       "--address=unix:path=" + runtime + "/bus", "--print-address=" + std::to_string(fds[1])},
      s->ChildEnv({}), s->dir_ + "/dbus.log");
  ::close(fds[1]);
  if (!bus) {
    ::close(fds[0]);
    return Fail(Errorf("start dbus-daemon: {}", bus.error()));
  }
  s->children_.push_back(std::make_unique<Child>(std::move(*bus)));
  std::string address;
  {
    // Reads one byte at a time until a newline, end of file, a read error or 60s; the 100ms poll
    // timeout lets the deadline be checked regularly.
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      address.push_back(c);
    }
    ::close(fds[0]);
  }
  if (address.empty()) return Fail("start dbus-daemon: no address");

  // The test window program may inject input, as a remote-control tool would.
  {
    // KWin reads grants from desktop entries in XDG_DATA_DIRS, which for kwin includes
    // dir_/grants; the Exec line must match how Input runs the window program.
    fs::create_directories(s->dir_ + "/grants/applications", ec);
    std::ofstream(s->dir_ + "/grants/applications/q9-test-window.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test window\nExec=" << Q9_WAYLAND_WINDOW
        << " --poke\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
  }

  // A fixed name, so the wait below can stat the socket's path.
  const std::string socket = "wayland-q9";
  s->env_ = {{"XDG_SESSION_TYPE", "wayland"},
             {"XDG_CURRENT_DESKTOP", "KDE"},
             {"WAYLAND_DISPLAY", socket},
             {"XDG_RUNTIME_DIR", runtime},
             {"DBUS_SESSION_BUS_ADDRESS", address}};
  s->log_path_ = s->dir_ + "/kwin.log";
  // The empty values remove the client-side settings env_ has just set, WAYLAND_DISPLAY included,
  // from kwin_wayland's own environment. The XDG_*_HOME directories keep its config, cache and
  // data inside this session.
  auto started =
      s->Spawn({kwin, "--virtual", "--width", "1280", "--height", "800", "--socket", socket},
               {{"XDG_DATA_DIRS", data_dir + ":" + s->dir_ + "/grants:/usr/local/share:/usr/share"},
                {"XDG_CONFIG_HOME", s->dir_ + "/config"},
                {"XDG_CACHE_HOME", s->dir_ + "/cache"},
                {"XDG_DATA_HOME", s->dir_ + "/data"},
                {"QT_QPA_PLATFORM", ""},
                // Software compositing with QPainter: the OpenGL path on llvmpipe would take CPU
                // time the other tests of a loaded machine need.
                {"KWIN_COMPOSE", "Q"},
                {"XDG_SESSION_TYPE", ""},
                {"XDG_CURRENT_DESKTOP", ""},
                {"WAYLAND_DISPLAY", ""}},
               "kwin.log");
  if (!started) return Fail(Errorf("start kwin_wayland: {}", started.error()));
  Child* kwin_child = *started;
  const bool up = WaitUntil(
      [&] {
        if (kwin_child->Wait(0ms) != -1) return true;  // ended: reported below
        struct stat st {};
        // Ready only when the socket exists and both bus services answer; asking whether a script
        // named "q9-none" is loaded serves only as a probe.
        return ::stat((runtime + "/" + socket).c_str(), &st) == 0 &&
               s->Bus({"call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting", "-m",
                       "org.kde.kwin.Scripting.isScriptLoaded", "q9-none"}) &&
               s->Bus({"call", "--session", "-d", "org.freedesktop.ScreenSaver", "-o",
                       "/ScreenSaver", "-m", "org.freedesktop.ScreenSaver.GetActive"});
      },
      120s);
  // Exit is checked again because the lambda also returns true when KWin ended.
  if (!up || kwin_child->Wait(0ms) != -1) return Fail("KWin did not start: " + s->Log());
  return s;
}

// The base destructor kills kwin_wayland before dbus-daemon, because the bus was started first.
KWinSession::~KWinSession() = default;

Result<std::string> KWinSession::Bus(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gdbus"};
  argv.insert(argv.end(), args.begin(), args.end());
  // gdbus reaches the private bus through the DBUS_SESSION_BUS_ADDRESS that ChildEnv takes from
  // env_.
  return Capture(argv, ChildEnv({}));
}

bool KWinSession::Focus(const std::string& app_id, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        // Checked first, so a window that already reports the focus gets no further script.
        if (WindowActive(app_id)) return true;
        // A fresh name for each attempt, since scripts are loaded and unloaded by name.
        const std::string name = "q9-focus-" + std::to_string(scripts_++);
        const std::string path = dir_ + "/" + name + ".js";
        // The script activates each client whose desktopFileName or resourceClass equals app_id;
        // when several match, the last one in the list stays active.
        std::ofstream(path) << "var all = workspace.clientList();\n"
                               "for (var i = 0; i < all.length; i++) {\n"
                               "  if (all[i].desktopFileName == \""
                            << app_id << "\" || all[i].resourceClass == \"" << app_id
                            << "\") workspace.activeClient = all[i];\n"
                               "}\n";
        auto id = Bus({"call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting", "-m",
                       "org.kde.kwin.Scripting.loadScript", path, name});
        if (id) {
          // The answer reads "(N,)".
          std::string n;
          // Keeps only the digits, so "(3,)" becomes "3" and the script object is "/3".
          for (char c : *id) {
            if (std::isdigit(static_cast<unsigned char>(c))) n.push_back(c);
          }
          IgnoreError(Bus({"call", "--session", "-d", "org.kde.KWin", "-o", "/" + n, "-m",
                           "org.kde.kwin.Script.run"}));
          IgnoreError(Bus({"call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting", "-m",
                           "org.kde.kwin.Scripting.unloadScript", name}));
        }
        // Each attempt waits 2s for the window to report the focus; after that the outer loop
        // writes and runs a new script.
        return WaitUntil([&] { return WindowActive(app_id); }, 2s);
      },
      timeout);
}

void KWinSession::Input() {
  // A nudge of the pointer through KWin's fake-input protocol, which the grant written at start
  // allows the test window program.
  IgnoreError(Capture({Q9_WAYLAND_WINDOW, "--poke"}, ChildEnv({})));
}

bool KWinSession::Lock(std::chrono::milliseconds timeout) {
  // The Lock call's result is ignored; only GetActive's printed reply containing "true" counts as
  // locked.
  IgnoreError(Bus({"call", "--session", "-d", "org.freedesktop.ScreenSaver", "-o", "/ScreenSaver",
                   "-m", "org.freedesktop.ScreenSaver.Lock"}));
  return WaitUntil(
      [&] {
        auto active = Bus({"call", "--session", "-d", "org.freedesktop.ScreenSaver", "-o",
                           "/ScreenSaver", "-m", "org.freedesktop.ScreenSaver.GetActive"});
        return active && active->find("true") != std::string::npos;
      },
      timeout);
}

}  // namespace q9::testing
