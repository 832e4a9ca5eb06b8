#include "platform/linux/gnome_desktop.h"

#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <utility>

#include "core/log.h"
#include "platform/linux/atspi.h"
#include "platform/linux/session_bus.h"
#include "platform/linux/terminal.h"

namespace q9::platform::linux {
namespace {

using namespace std::chrono_literals;

constexpr int kCallTimeoutMs = 500;
// A missing application is looked for again in a fresh index at most this often.
constexpr auto kIndexRefresh = 300s;

// The extension answers under the shell's own bus name, which no other program can hold while the
// shell runs, so an answer can be trusted to come from the shell.
constexpr char kShellName[] = "org.gnome.Shell";
constexpr char kFocusPath[] = "/org/q9/FocusedWindow";
constexpr char kFocusInterface[] = "org.q9.FocusedWindow";

// The extension states GNOME Shell reports (js/misc/extensionUtils.js).
constexpr int kDisabled = 2, kError = 3, kOutOfDate = 4, kInitialized = 6;

// The base name of a process's executable, or "".
std::string ExecutableName(pid_t pid) {
  if (pid <= 0) return "";
  std::array<char, 4096> buf{};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string path(buf.data(), static_cast<std::size_t>(n));
  if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

}  // namespace

// A private connection to the session bus, opened on first use and again after it closed, so a bus
// that goes away never takes the process with it.
struct GnomeDesktop::Shell {
  std::mutex mu;
  GDBusConnection* conn = nullptr;  // guarded by mu

  ~Shell() {
    if (conn) g_object_unref(conn);
  }

  // Calls a method without starting any service; the reply (of reply_type) or the error. A
  // missing bus is reported as a null reply with a null error.
  VariantPtr call(const char* dest, const char* path, const char* iface, const char* method,
                  GVariant* params, const char* reply_type, ErrorPtr& error) {
    std::lock_guard lock(mu);
    if (conn && g_dbus_connection_is_closed(conn)) {
      g_object_unref(conn);
      conn = nullptr;
    }
    if (!conn) {
      std::string addr = SessionBusAddress();
      std::string why;
      if (!addr.empty()) conn = ConnectToBus(addr, &why);
      if (!conn) {
        if (!why.empty()) log::Debug("connect to bus", {{"addr", addr}, {"err", why}});
        if (params) g_variant_unref(g_variant_ref_sink(params));
        return nullptr;
      }
    }
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn, dest, path, iface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
    error.reset(err);
    return VariantPtr(reply);
  }
};

GnomeDesktop::GnomeDesktop(Options options)
    : options_(std::move(options)),
      shell_(std::make_unique<Shell>()),
      bus_(std::make_unique<SessionBus>()),
      accessibility_(std::make_unique<Accessibility>()) {
  if (!options_.load_index) options_.load_index = LoadAppIndex;
}

GnomeDesktop::~GnomeDesktop() = default;

std::shared_ptr<GnomeDesktop> GnomeDesktop::Create(Options options) {
  return std::shared_ptr<GnomeDesktop>(new GnomeDesktop(std::move(options)));
}

void GnomeDesktop::reportExtension(const std::string& reason, const std::string& hint) {
  std::lock_guard lock(report_mu_);
  if (reason.empty()) {
    if (!reported_.empty()) {
      log::Info("the GNOME Shell extension reports the focused window again",
                {{"component", "monitor"}, {"extension", kGnomeExtensionUUID}});
    }
    reported_.clear();
    return;
  }
  if (reason == reported_) return;
  reported_ = reason;
  log::Warn("GNOME Shell cannot tell Q9 the focused window, so nothing is recorded",
            {{"component", "monitor"},
             {"extension", kGnomeExtensionUUID},
             {"reason", reason},
             {"hint", hint}});
}

Result<GnomeWindow> GnomeDesktop::FocusedWindow() {
  ErrorPtr err;
  VariantPtr reply =
      shell_->call(kShellName, kFocusPath, kFocusInterface, "Get", nullptr, "(bssus)", err);
  if (reply) {
    reportExtension("", "");
    GnomeWindow w;
    gboolean found = FALSE;
    const char* wm_class = nullptr;
    const char* app_id = nullptr;
    const char* title = nullptr;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(b&s&su&s)", &found, &wm_class, &app_id, &pid, &title);
    w.found = found;
    w.wm_class = wm_class;
    w.app_id = app_id;
    w.title = title;
    w.pid = pid <= static_cast<guint32>(std::numeric_limits<std::int32_t>::max())
                ? static_cast<std::int32_t>(pid)
                : 0;
    return w;
  }
  if (!err) return Fail("no session bus, so GNOME Shell cannot be asked for the focused window");
  if (g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return Fail("GNOME Shell is not running on this session bus");
  }
  if (!g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) &&
      !g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) &&
      !g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE)) {
    // A slow or busy shell: worth no advice, the next tick asks again.
    return Fail(Errorf("ask GNOME Shell for the focused window: {}", err->message));
  }

  // The shell runs but nothing answers at the extension's object. Behind the lock screen that is
  // no trouble (a shell may switch extensions off there): no window, and nothing to say.
  if (ScreenLocked()) return GnomeWindow{};
  // Otherwise ask the shell why.
  std::string reason;
  std::string hint;
  ErrorPtr info_err;
  VariantPtr info =
      shell_->call(kShellName, "/org/gnome/Shell", "org.gnome.Shell.Extensions", "GetExtensionInfo",
                   g_variant_new("(s)", kGnomeExtensionUUID), "(a{sv})", info_err);
  const std::string uuid = kGnomeExtensionUUID;
  const std::string enable = "run: gnome-extensions enable " + uuid;
  if (!info) {
    reason = "the GNOME Shell extension " + uuid + " does not answer";
    hint = enable;
  } else {
    VariantPtr dict(g_variant_get_child_value(info.get(), 0));
    double state_number = 0;
    const char* error_text = nullptr;
    bool known = g_variant_lookup(dict.get(), "state", "d", &state_number);
    const int state = static_cast<int>(state_number);  // the shell sends small whole numbers
    g_variant_lookup(dict.get(), "error", "&s", &error_text);
    if (!known) {
      reason = "the GNOME Shell extension " + uuid + " is not installed";
      hint =
          "install Q9 from its package or with make install, log out and back in so that the "
          "shell finds the extension, then " +
          enable;
    } else if (state == kError) {
      reason = "the GNOME Shell extension " + uuid +
               " failed to load: " + (error_text && *error_text ? error_text : "no reason given");
      hint = "reinstall Q9, then log out and back in";
    } else if (state == kOutOfDate) {
      reason = "the GNOME Shell extension " + uuid + " does not support this GNOME Shell version";
      hint = "install the Q9 release made for this GNOME version";
    } else if (state == kDisabled || state == kInitialized) {
      reason = "the GNOME Shell extension " + uuid + " is not enabled";
      hint = enable + " (and allow extensions in the Extensions app if they are switched off)";
    } else {
      reason = "the GNOME Shell extension " + uuid + " does not answer";
      hint = "log out and back in";
    }
  }
  reportExtension(reason, hint);
  return Fail(reason);
}

Result<FrontmostInfo> GnomeDesktop::Frontmost() {
  auto win = FocusedWindow();
  if (!win) return Fail(win.error());
  if (!win->found) {
    // The lock screen holds the focus: an empty answer, which records nothing and is no failure.
    if (ScreenLocked()) return FrontmostInfo{};
    return Fail("no window has the focus");
  }

  FrontmostInfo info;
  info.pid = win->pid;
  bool terminal = false;
  {
    std::lock_guard lock(index_mu_);
    auto lookup = [&]() -> const DesktopEntry* {
      if (!win->app_id.empty()) {
        if (const DesktopEntry* e = index_.ById(win->app_id)) return e;
        if (const DesktopEntry* e = index_.Find(win->app_id)) return e;
      }
      if (const DesktopEntry* e = index_.Find(win->wm_class)) return e;
      return index_.Find(ExecutableName(win->pid));
    };
    auto now = std::chrono::steady_clock::now();
    if (!index_ever_loaded_) {
      index_ = options_.load_index();
      index_loaded_ = now;
      index_ever_loaded_ = true;
    }
    const DesktopEntry* entry = lookup();
    if (!entry && now - index_loaded_ >= kIndexRefresh) {
      index_ = options_.load_index();
      index_loaded_ = now;
      entry = lookup();
    }
    const std::string& raw = win->wm_class.empty() ? win->app_id : win->wm_class;
    info.name = entry && !entry->name.empty() ? entry->name : raw;
    info.bundleID = entry ? entry->id : LowerASCII(raw);
    terminal = IsTerminalEmulator(entry, win->wm_class);
  }
  if (info.name.empty()) return Fail("the focused window has no class");
  if (terminal && win->pid > 0 && options_.terminal_process && options_.terminal_process()) {
    // The terminal's identifier stays the source, so the program is shown with the terminal's icon.
    if (auto fg = TerminalForeground(win->pid); fg && !fg->name.empty()) info.name = fg->name;
  }
  return info;
}

std::chrono::duration<double> GnomeDesktop::IdleSeconds() {
  ErrorPtr err;
  VariantPtr reply =
      shell_->call("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                   "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, "(t)", err);
  // No answer: nothing counts as idle, as on a desktop that cannot tell.
  if (!reply) return std::chrono::duration<double>(0);
  guint64 ms = 0;
  g_variant_get(reply.get(), "(t)", &ms);
  return std::chrono::duration<double>(static_cast<double>(ms) / 1000.0);
}

bool GnomeDesktop::ScreenLocked() {
  ErrorPtr err;
  VariantPtr reply = shell_->call("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                  "org.gnome.ScreenSaver", "GetActive", nullptr, "(b)", err);
  if (reply) {
    gboolean active = FALSE;
    g_variant_get(reply.get(), "(b)", &active);
    if (active) return true;
  }
  // The shell's screensaver says no or is absent: the desktop-neutral answers (logind's
  // LockedHint among them) still count.
  return bus_->ScreenLocked();
}

bool GnomeDesktop::AccessibilityTrusted() { return bus_->AccessibilityEnabled(); }
void GnomeDesktop::RequestAccessibility() { bus_->RequestAccessibility(); }

std::string GnomeDesktop::FocusedURL(std::int32_t pid, const std::string& family) {
  (void)family;  // the caller decided by the family whether to ask at all
  return accessibility_->FocusedURL(pid);
}

Probes GnomeDesktop::MakeProbes() {
  std::shared_ptr<GnomeDesktop> self = shared_from_this();
  Probes p;
  p.frontmostApp = [self] { return self->Frontmost(); };
  p.screenLocked = [self] { return self->ScreenLocked(); };
  p.idleSeconds = [self] { return self->IdleSeconds(); };
  p.axTrusted = [self] { return self->AccessibilityTrusted(); };
  p.requestAXTrust = [self] { self->RequestAccessibility(); };
  p.axURL = [self](std::int32_t pid, const std::string& family) {
    return self->FocusedURL(pid, family);
  };
  return p;
}

}  // namespace q9::platform::linux
