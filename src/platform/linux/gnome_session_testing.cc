#include "platform/linux/gnome_session_testing.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace q9::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

void SetEnv(std::vector<std::string>& env, const std::string& key, const std::string& value) {
  std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(key + "="); });
  if (!value.empty()) env.push_back(key + "=" + value);
}

// A bus of the given type listening on `socket`, with every name open to everyone on it and no
// services started on demand: nothing of the machine's own desktop ever runs inside the test.
std::string BusConfig(const std::string& type, const std::string& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>" +
         type + "</type>\n  <listen>unix:path=" + socket +
         "</listen>\n  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n  </policy>\n</busconfig>\n";
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<std::unique_ptr<Child>> StartBus(const std::string& dir, const std::string& type) {
  const std::string socket = dir + "/" + type + "_bus";
  const std::string config = dir + "/" + type + "-bus.conf";
  std::ofstream(config) << BusConfig(type, socket);
  auto bus = Child::Spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"},
                          CurrentEnv(), dir + "/" + type + "-bus.log");
  if (!bus) return Fail(Errorf("start the {} bus: {}", type, bus.error()));
  auto child = std::make_unique<Child>(std::move(*bus));
  if (!WaitUntil([&] { return IsSocket(socket) || child->Wait(0ms) != -1; }, 60s) ||
      !IsSocket(socket)) {
    return Fail("start the " + type + " bus: no socket (see " + dir + "/" + type + "-bus.log)");
  }
  return child;
}

Status CopyExtension(const std::string& from, const std::string& to_root) {
  std::error_code ec;
  const std::string to = to_root + "/" + fs::path(from).filename().string();
  fs::create_directories(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(Errorf("copy the extension {}: {}", from, ec.message()));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<GnomeSession>> GnomeSession::Start(const std::string& dir, Options options) {
  std::unique_ptr<GnomeSession> s(new GnomeSession());
  s->dir_ = dir;
  for (const char* sub : {"/runtime", "/data", "/system", "/config", "/cache", "/state", "/home"}) {
    ::mkdir((dir + sub).c_str(), 0700);
  }

  // The extensions: copied where the shell looks for them, and enabled through the settings
  // file the shell reads (the key-file settings back end, in this session's own folder).
  std::string enabled;
  for (const auto& [list, root] :
       {std::pair{&options.system_extensions, dir + "/system/gnome-shell/extensions"},
        std::pair{&options.user_extensions, dir + "/data/gnome-shell/extensions"}}) {
    for (const std::string& ext : *list) {
      if (auto st = CopyExtension(ext, root); !st) return Fail(st.error());
      enabled +=
          std::string(enabled.empty() ? "" : ", ") + "'" + fs::path(ext).filename().string() + "'";
    }
  }
  fs::create_directories(dir + "/config/glib-2.0/settings");
  std::ofstream(dir + "/config/glib-2.0/settings/keyfile")
      << "[org/gnome/shell]\nenabled-extensions=[" << enabled
      << "]\ndisable-user-extensions=false\nwelcome-dialog-last-shown-version='999'\n"
      // Without animations the overview is gone as soon as it says so, and the shell does less.
      << "\n[org/gnome/desktop/interface]\nenable-animations=false\n";

  auto system_bus = StartBus(dir, "system");
  if (!system_bus) return Fail(system_bus.error());
  s->system_daemon_ = std::move(*system_bus);
  s->system_bus_ = "unix:path=" + dir + "/system_bus";
  auto session_bus = StartBus(dir, "session");
  if (!session_bus) return Fail(session_bus.error());
  s->session_daemon_ = std::move(*session_bus);
  s->session_bus_ = "unix:path=" + dir + "/session_bus";

  s->data_dirs_ = options.data_dirs;
  std::string data_dirs;
  for (const std::string& d : options.data_dirs) data_dirs += d + ":";
  data_dirs += dir + "/system:/usr/local/share:/usr/share";
  std::vector<std::string> env = s->Env({{"XDG_DATA_DIRS", data_dirs},
                                         {"XDG_DATA_HOME", dir + "/data"},
                                         {"XDG_CONFIG_HOME", dir + "/config"},
                                         {"GSETTINGS_BACKEND", "keyfile"},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"GDK_BACKEND", ""}});
  auto shell = Child::Spawn(
      {"gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800"}, env,
      dir + "/gnome-shell.log");
  if (!shell) return Fail(Errorf("start gnome-shell: {}", shell.error()));
  s->shell_ = std::make_unique<Child>(std::move(*shell));

  // Up once its Wayland socket exists and it holds its bus name.
  bool up = WaitUntil(
      [&] {
        if (!s->Running()) return true;
        if (!IsSocket(s->runtimeDir() + "/" + s->waylandDisplay())) return false;
        auto owner = Capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", "org.gnome.Shell"},
                             s->Env(), 30s);
        return owner && owner->find("true") != std::string::npos;
      },
      180s);
  if (!up || !s->Running()) {
    return Fail("gnome-shell did not start: " + s->Log());
  }
  return s;
}

GnomeSession::~GnomeSession() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) (*it)->Kill();
  children_.clear();
  shell_.reset();
  session_daemon_.reset();
  system_daemon_.reset();
}

std::vector<std::string> GnomeSession::Env(const std::map<std::string, std::string>& extra) const {
  std::vector<std::string> env = CurrentEnv();
  SetEnv(env, "DISPLAY", "");
  SetEnv(env, "XAUTHORITY", "");
  SetEnv(env, "WAYLAND_DISPLAY", waylandDisplay());
  SetEnv(env, "XDG_RUNTIME_DIR", runtimeDir());
  SetEnv(env, "DBUS_SESSION_BUS_ADDRESS", session_bus_);
  SetEnv(env, "DBUS_SYSTEM_BUS_ADDRESS", system_bus_);
  SetEnv(env, "XDG_SESSION_TYPE", "wayland");
  SetEnv(env, "XDG_CURRENT_DESKTOP", "GNOME");
  SetEnv(env, "GDK_BACKEND", "wayland");
  SetEnv(env, "AT_SPI_BUS_ADDRESS", "");
  SetEnv(env, "NO_AT_BRIDGE", "1");
  SetEnv(env, "HOME", dir_ + "/home");
  SetEnv(env, "GSETTINGS_BACKEND", "memory");
  SetEnv(env, "XDG_CONFIG_HOME", dir_ + "/home/.config");
  SetEnv(env, "XDG_CACHE_HOME", dir_ + "/cache");
  SetEnv(env, "XDG_STATE_HOME", dir_ + "/state");
  for (const auto& [k, v] : extra) SetEnv(env, k, v);
  return env;
}

Result<Child*> GnomeSession::Spawn(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& extra_env,
                                   const std::string& log_name) {
  std::string log = dir_ + "/" + (log_name.empty() ? "child.log" : log_name);
  auto c = Child::Spawn(argv, Env(extra_env), log);
  if (!c) return Fail(c.error());
  children_.push_back(std::make_unique<Child>(std::move(*c)));
  return children_.back().get();
}

Result<std::string> GnomeSession::CallShell(const std::string& path, const std::string& method,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gdbus",         "call", "--session", "--dest", "org.gnome.Shell",
                                "--object-path", path,   "--method",  method};
  argv.insert(argv.end(), args.begin(), args.end());
  return Capture(argv, Env(), 30s);
}

bool GnomeSession::LeaveOverview(std::chrono::milliseconds timeout) {
  const std::vector<std::string> property{"org.gnome.Shell", "OverviewActive"};
  return WaitUntil(
      [&] {
        IgnoreError(CallShell("/org/gnome/Shell", "org.freedesktop.DBus.Properties.Set",
                              {"org.gnome.Shell", "OverviewActive", "<false>"}));
        auto now = CallShell("/org/gnome/Shell", "org.freedesktop.DBus.Properties.Get", property);
        return now && now->find("false") != std::string::npos;
      },
      timeout);
}

bool GnomeSession::Running() { return shell_ && shell_->Wait(std::chrono::milliseconds(0)) == -1; }

std::string GnomeSession::Log() const {
  std::ifstream in(dir_ + "/gnome-shell.log");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace q9::testing
