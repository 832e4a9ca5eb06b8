#include "platform/linux/session_bus.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/log.h"

namespace q9::platform::linux {

std::string TakeMessage(GError* err) {
  std::string msg = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return msg;
}

GDBusConnection* ConnectToBus(const std::string& address, std::string* error) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    *error = TakeMessage(err);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

void QuitLoopSoon(GMainContext* context, GMainLoop* loop) {
  g_main_context_invoke(
      context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
}

namespace {

constexpr int kCallTimeoutMs = 500;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool SocketExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The bus address, or "" when there is no such bus. Looked up by hand because GLib's own look-up
// falls back to "autolaunch:", which would start a stray bus daemon for a session that has none.
std::string BusAddress(GBusType type) {
  if (type == G_BUS_TYPE_SESSION) {
    std::string addr = Env("DBUS_SESSION_BUS_ADDRESS");
    if (!addr.empty()) return addr;
    std::string runtime = Env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && SocketExists(runtime + "/bus")) return "unix:path=" + runtime + "/bus";
    return "";
  }
  std::string addr = Env("DBUS_SYSTEM_BUS_ADDRESS");
  if (!addr.empty()) return addr;
  if (SocketExists("/run/dbus/system_bus_socket")) return "unix:path=/run/dbus/system_bus_socket";
  if (SocketExists("/var/run/dbus/system_bus_socket")) {
    return "unix:path=/var/run/dbus/system_bus_socket";
  }
  return "";
}

// A private connection to one bus, reopened after it closed. The address is looked up once: a
// session that has no system bus socket at start gets none later, and asking the file system on
// every tick would cost more than the tick's own work. A connection that cannot be made is tried
// again at most every kRetry.
class Bus {
 public:
  explicit Bus(GBusType type) : type_(type) {}
  ~Bus() {
    if (conn_) g_object_unref(conn_);
  }

  GDBusConnection* get() {
    if (conn_ && !g_dbus_connection_is_closed(conn_)) return conn_;
    if (conn_) g_object_unref(conn_);
    conn_ = nullptr;
    if (!addr_) addr_ = BusAddress(type_);
    if (addr_->empty()) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (tried_ != std::chrono::steady_clock::time_point{} && now - tried_ < kRetry) return nullptr;
    tried_ = now;
    const std::string& addr = *addr_;
    std::string error;
    conn_ = ConnectToBus(addr, &error);
    if (!conn_) {
      log::Debug("connect to bus", {{"addr", addr}, {"err", error}});
      return nullptr;
    }
    tried_ = {};
    return conn_;
  }

  // Calls a method and returns its reply (caller unrefs), or null on any failure.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* params, const char* reply_type, bool auto_start) {
    GDBusConnection* c = get();
    if (!c) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return nullptr;
    }
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        c, dest, path, iface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
        nullptr, &err);
    if (err) g_error_free(err);
    return reply;
  }

  // A boolean property, or nullopt.
  std::optional<bool> boolProperty(const char* dest, const char* path, const char* iface,
                                   const char* name, bool auto_start) {
    GVariant* reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", iface, name), "(v)", auto_start);
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::optional<bool> out;
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) {
      out = g_variant_get_boolean(inner);
    }
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return out;
  }

 private:
  static constexpr auto kRetry = std::chrono::seconds(30);

  GBusType type_;
  GDBusConnection* conn_ = nullptr;
  std::optional<std::string> addr_;                // looked up on first use
  std::chrono::steady_clock::time_point tried_{};  // the last failed connection attempt
};

}  // namespace

std::string SessionBusAddress() { return BusAddress(G_BUS_TYPE_SESSION); }

struct SessionBus::Impl {
  Bus session{G_BUS_TYPE_SESSION};
  Bus system{G_BUS_TYPE_SYSTEM};
};

SessionBus::SessionBus() : impl_(std::make_unique<Impl>()) {}
SessionBus::~SessionBus() = default;

bool SessionBus::ScreenLocked() {
  std::lock_guard lock(mu_);
  GVariant* reply =
      impl_->session.call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                          "org.freedesktop.ScreenSaver", "GetActive", nullptr, "(b)",
                          /*auto_start=*/false);
  if (reply) {
    gboolean active = FALSE;
    g_variant_get(reply, "(b)", &active);
    g_variant_unref(reply);
    return active;
  }
  // No screensaver service: logind knows whether the session this process belongs to is locked.
  return impl_->system
      .boolProperty("org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                    "org.freedesktop.login1.Session", "LockedHint", /*auto_start=*/false)
      .value_or(false);
}

bool SessionBus::AccessibilityEnabled() {
  std::lock_guard lock(mu_);
  return impl_->session
      .boolProperty("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled",
                    /*auto_start=*/false)
      .value_or(false);
}

void SessionBus::RequestAccessibility() {
  std::lock_guard lock(mu_);
  GVariant* reply = impl_->session.call(
      "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      /*auto_start=*/true);
  if (!reply) {
    log::Warn("enable accessibility",
              {{"err", "the accessibility bus did not accept the request"}});
    return;
  }
  g_variant_unref(reply);
}

}  // namespace q9::platform::linux
