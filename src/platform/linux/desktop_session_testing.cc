#include "platform/linux/desktop_session_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

// Leak checks of the sanitizer builds in the programs that drive a desktop pass over one leak, and
// only that one: libatspi gives up on a request to an application after its time limit (half a
// second here) and leaves the pending D-Bus call, its timer and its reply slot behind; they are
// freed only if the late answer is read later on that connection, which never happens once the
// application has gone or the process ends. Those few hundred bytes are libatspi's own and never
// reach our code, so nothing here can release them; under load a walk that ran out of time leaves
// them at exit. Matching them by libatspi's function needs whole allocation stacks, which the fast
// unwinder cannot give through system libraries built without frame pointers.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:dbind_send_and_allow_reentry\n";
}
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace q9::testing {
namespace {

using namespace std::chrono_literals;

// Reads one line from fd within the timeout; "" on timeout or end of file.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// Children that detached from their parents land with us; this reaps and kills those.
void KillOrphans(pid_t spare = 0) {
  pid_t self = ::getpid();
  for (int round = 0; round < 3; ++round) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    std::vector<pid_t> orphans;
    while (dirent* d = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(d->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      std::ifstream f("/proc/" + std::string(d->d_name) + "/stat");
      // A process that ends meanwhile fails the read; through rdbuf that ends the text instead of
      // throwing.
      std::ostringstream read;
      if (f) read << f.rdbuf();
      std::string text = read.str();
      std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == self && pid != spare) orphans.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    if (orphans.empty()) return;
    for (pid_t p : orphans) ::kill(p, round == 0 ? SIGTERM : SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    for (pid_t p : orphans) {
      while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(p, nullptr, WNOHANG);
        if (r == p || (r < 0 && errno == ECHILD)) break;
        std::this_thread::sleep_for(50ms);
      }
    }
  }
}

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

void SetEnv(std::vector<std::string>& env, const std::string& key, const std::string& value) {
  std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(key + "="); });
  if (!value.empty()) env.push_back(key + "=" + value);
}

}  // namespace

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = std::exchange(other.pid_, 0);
    status_ = other.status_;
  }
  return *this;
}

Result<Child> Child::Spawn(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& log_path,
                           const std::vector<int>& keep_fds) {
  // Become the reaper of everything our children leave behind, so teardown can find it.
  static std::once_flag subreaper;
  std::call_once(subreaper, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1); });

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!log_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  (void)keep_fds;  // inherited: the pipes the callers make are not close-on-exec
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  // PATH look-up uses the caller's PATH, the same the child gets.
  Child c;
  int rc = posix_spawnp(&c.pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    c.pid_ = 0;
    return Fail(Error::FromErrno(rc, "spawn " + Quote(argv[0])));
  }
  return c;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ == 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      if (pid_ > 1) ::kill(-pid_, SIGKILL);  // whatever the program left in its group goes with it
      pid_ = 0;
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      // Reaped elsewhere: it has ended all the same.
      pid_ = 0;
      status_ = 0;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Child::Kill() {
  const pid_t pid = pid_;
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  if (Wait(5s) == -1) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    Wait(10s);
  }
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

Result<std::string> Capture(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env,
                            std::chrono::milliseconds timeout) {
  char tmpl[] = "/tmp/q9-capture-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return Fail(Error::FromErrno(errno, "mkstemp"));
  ::close(fd);
  std::string path = tmpl;
  std::string out;
  int status = -1;
  {
    // stdout alone goes to the file; stderr is dropped so diagnostics do not mix with the answer.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, path.c_str(), O_WRONLY | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ::unlink(path.c_str());
      return Fail(Error::FromErrno(rc, "spawn " + Quote(argv[0])));
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ::unlink(path.c_str());
        return Fail(argv[0] + ": timed out");
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::ifstream f(path);
  out.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ::unlink(path.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(fmt::format("{} failed (status {})", argv[0], status));
  }
  return out;
}

Result<std::unique_ptr<DesktopSession>> DesktopSession::Start(const std::string& dir,
                                                              Options options) {
  std::unique_ptr<DesktopSession> s(new DesktopSession());
  s->dir_ = dir;
  ::mkdir((dir + "/runtime").c_str(), 0700);

  // The X server picks a free display number itself and writes it to a pipe, so concurrent tests
  // never race for one.
  int fds[2];
  if (::pipe(fds) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  auto xvfb = Child::Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                            "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                           CurrentEnv(), dir + "/xvfb.log");
  ::close(fds[1]);
  if (!xvfb) {
    ::close(fds[0]);
    return Fail(Errorf("start Xvfb: {}", xvfb.error()));
  }
  s->xvfb_ = std::make_unique<Child>(std::move(*xvfb));
  std::string number = ReadLine(fds[0], 30s);
  ::close(fds[0]);
  if (number.empty()) return Fail("start Xvfb: no display number (see " + dir + "/xvfb.log)");
  s->display_ = ":" + number;

  if (options.session_bus) {
    int bus_fds[2];
    if (::pipe(bus_fds) != 0) return Fail(Error::FromErrno(errno, "pipe"));
    auto bus = Child::Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=unix:path=" + dir + "/runtime/bus",
                             "--print-address=" + std::to_string(bus_fds[1])},
                            s->Env(), dir + "/dbus.log");
    ::close(bus_fds[1]);
    if (!bus) {
      ::close(bus_fds[0]);
      return Fail(Errorf("start dbus-daemon: {}", bus.error()));
    }
    s->children_.push_back(std::make_unique<Child>(std::move(*bus)));
    s->bus_address_ = ReadLine(bus_fds[0], 30s);
    ::close(bus_fds[0]);
    if (s->bus_address_.empty()) return Fail("start dbus-daemon: no address");
  }

  if (options.window_manager) {
    auto wm = s->Spawn({"openbox", "--sm-disable"}, {}, "openbox.log");
    if (!wm) return Fail(wm.error());
    bool up = WaitUntil(
        [&] {
          auto out = s->Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
          return out && out->find("window id") != std::string::npos;
        },
        30s);
    if (!up) return Fail("openbox did not start");
  }
  return s;
}

DesktopSession::~DesktopSession() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) (*it)->Kill();
  children_.clear();
  KillOrphans(xvfb_ ? xvfb_->pid() : 0);
  if (xvfb_) xvfb_->Kill();
  KillOrphans();
}

std::vector<std::string> DesktopSession::Env(
    const std::map<std::string, std::string>& extra) const {
  std::vector<std::string> env = CurrentEnv();
  SetEnv(env, "DISPLAY", display_);
  SetEnv(env, "DBUS_SESSION_BUS_ADDRESS", bus_address_);
  SetEnv(env, "XDG_RUNTIME_DIR", dir_ + "/runtime");
  SetEnv(env, "AT_SPI_BUS_ADDRESS", "");
  SetEnv(env, "NO_AT_BRIDGE", "");
  SetEnv(env, "WAYLAND_DISPLAY", "");
  SetEnv(env, "XDG_SESSION_TYPE", "");
  SetEnv(env, "XDG_CURRENT_DESKTOP", "");
  // Settings the desktop's services write (the accessibility switch among them) stay in memory,
  // and whatever else they keep stays in the session's directory, never in the user's own.
  SetEnv(env, "GSETTINGS_BACKEND", "memory");
  SetEnv(env, "XDG_CONFIG_HOME", dir_ + "/config");
  SetEnv(env, "XDG_CACHE_HOME", dir_ + "/cache");
  for (const auto& [k, v] : extra) SetEnv(env, k, v);
  return env;
}

Result<Child*> DesktopSession::Spawn(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& extra_env,
                                     const std::string& log_name) {
  std::string log = dir_ + "/" + (log_name.empty() ? "child.log" : log_name);
  auto c = Child::Spawn(argv, Env(extra_env), log);
  if (!c) return Fail(c.error());
  children_.push_back(std::make_unique<Child>(std::move(*c)));
  return children_.back().get();
}

Result<std::string> DesktopSession::Run(const std::vector<std::string>& argv) {
  return Capture(argv, Env());
}

std::string DesktopSession::WaitForWindow(const std::string& pattern,
                                          std::chrono::milliseconds timeout,
                                          const std::string& by) {
  std::string id;
  WaitUntil(
      [&] {
        auto out = Run({"xdotool", "search", "--onlyvisible", by, pattern});
        if (!out || out->empty()) return false;
        id = out->substr(0, out->find('\n'));
        return !id.empty();
      },
      timeout);
  return id;
}

bool DesktopSession::Activate(const std::string& window, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        IgnoreError(Run({"xdotool", "windowactivate", window}));
        auto out = Run({"xdotool", "getactivewindow"});
        return out && out->substr(0, out->find('\n')) == window;
      },
      timeout);
}

void DesktopSession::UseInThisProcess() const {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir_ + "/runtime").c_str(), 1);
}

Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(const std::string& dir) {
  std::unique_ptr<PrivateBus> b(new PrivateBus());
  b->dir_ = dir;
  int fds[2];
  if (::pipe(fds) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  auto bus = Child::Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                           "--address=unix:path=" + dir + "/bus",
                           "--print-address=" + std::to_string(fds[1])},
                          CurrentEnv(), dir + "/dbus.log");
  ::close(fds[1]);
  if (!bus) {
    ::close(fds[0]);
    return Fail(Errorf("start dbus-daemon: {}", bus.error()));
  }
  b->children_.push_back(std::make_unique<Child>(std::move(*bus)));
  b->address_ = ReadLine(fds[0], 30s);
  ::close(fds[0]);
  if (b->address_.empty()) return Fail("start dbus-daemon: no address");
  return b;
}

PrivateBus::~PrivateBus() {
  while (!children_.empty()) children_.pop_back();
}

std::vector<std::string> PrivateBus::Env(const std::map<std::string, std::string>& extra) const {
  std::vector<std::string> env = CurrentEnv();
  SetEnv(env, "DBUS_SESSION_BUS_ADDRESS", address_);
  SetEnv(env, "DISPLAY", "");
  SetEnv(env, "WAYLAND_DISPLAY", "");
  SetEnv(env, "XDG_RUNTIME_DIR", "");
  for (const auto& [k, v] : extra) SetEnv(env, k, v);
  return env;
}

void PrivateBus::UseInThisProcess() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
}

std::string PrivateBus::StandInScript() {
  return std::string(Q9_SOURCE_DIR) + "/tests/support/dbus_standins.py";
}

Result<Child*> PrivateBus::StartStandIn(const std::vector<std::string>& args,
                                        const std::string& log_name) {
  // Debian's interpreter, which has the GObject bindings, whatever python3 comes first in PATH.
  std::vector<std::string> argv{"/usr/bin/python3", StandInScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = dir_ + "/" + log_name;
  auto c = Child::Spawn(argv, Env(), log);
  if (!c) return Fail(c.error());
  children_.push_back(std::make_unique<Child>(std::move(*c)));
  Child* child = children_.back().get();
  auto ready = [&] {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      if (line == "ready") return true;
    }
    return false;
  };
  if (!WaitUntil([&] { return ready() || child->Wait(0ms) != -1; }, 60s) || !ready()) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Fail("stand-in " + args.front() + " did not start: " + text);
  }
  return child;
}

Result<std::string> PrivateBus::Client(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", StandInScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Capture(argv, Env());
}

}  // namespace q9::testing
