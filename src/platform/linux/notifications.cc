#include "platform/linux/notifications.h"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/process.h"
#include "platform/linux/session_bus.h"

namespace q9::platform::linux {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;
// Addresses of notifications still on screen; older ones are forgotten past this many (servers
// that never report closing would otherwise grow the map for as long as the tracker runs).
constexpr size_t kMaxRemembered = 256;

}  // namespace

std::string EscapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct DBusNotifier::Impl {
  std::string base_url;
  Link link;
  Opener open;
  std::function<std::string()> icon_source;
  std::optional<std::string> icon;  // guarded by mu: asked of icon_source at the first Send
  std::string desktop_entry;

  // The signal thread: its own main context, so clicks are handled whatever the main thread does.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // mu guards the connection and is held across calls to the server; the signal callbacks never
  // take it, only paths_mu, so a callback can never wait on a call that waits on the callback's
  // thread.
  std::mutex mu;
  GDBusConnection* conn = nullptr;  // guarded by mu
  guint action_sub = 0;             // guarded by mu
  guint closed_sub = 0;             // guarded by mu
  guint owner_sub = 0;              // guarded by mu
  // Set when the server's owner changed (a notification daemon restarted or replaced by
  // another): what was asked of the old one no longer holds.
  std::atomic<bool> server_changed{false};
  std::optional<bool> markup;       // guarded by mu: the server reads markup in bodies
  bool buttons = false;             // guarded by mu: the server shows actions (valid with markup)
  bool closed = false;              // guarded by mu
  std::mutex paths_mu;
  std::map<std::uint32_t, std::string> paths;  // guarded by paths_mu: identifier → Path

  void dropConnection() {  // mu held
    if (!conn) return;
    if (action_sub) g_dbus_connection_signal_unsubscribe(conn, action_sub);
    if (closed_sub) g_dbus_connection_signal_unsubscribe(conn, closed_sub);
    if (owner_sub) g_dbus_connection_signal_unsubscribe(conn, owner_sub);
    action_sub = closed_sub = owner_sub = 0;
    g_object_unref(conn);
    conn = nullptr;
    markup.reset();
    std::lock_guard lock(paths_mu);
    paths.clear();
  }

  void remember(std::uint32_t id, const std::string& path) {
    std::lock_guard lock(paths_mu);
    if (paths.size() >= kMaxRemembered && !paths.contains(id)) paths.erase(paths.begin());
    paths[id] = path;
  }

  // Subscribes to the server's signals from the signal thread, so that their callbacks run there
  // (a subscription delivers to the thread-default context of the thread that made it).
  void subscribe() {  // mu held
    struct Job {
      Impl* self;
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    } job{this};
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          Impl* self = j->self;
          self->action_sub = g_dbus_connection_signal_subscribe(
              self->conn, kService, kInterface, "ActionInvoked", kPath, nullptr,
              G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnActionInvoked, self, nullptr);
          self->closed_sub = g_dbus_connection_signal_subscribe(
              self->conn, kService, kInterface, "NotificationClosed", kPath, nullptr,
              G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnClosed, self, nullptr);
          self->owner_sub = g_dbus_connection_signal_subscribe(
              self->conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
              "/org/freedesktop/DBus", kService, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnOwnerChanged,
              self, nullptr);
          std::lock_guard lock(j->m);
          j->done = true;
          j->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &job);
    std::unique_lock lock(job.m);
    job.cv.wait(lock, [&] { return job.done; });
  }

  Result<GDBusConnection*> connection() {  // mu held
    if (conn && !g_dbus_connection_is_closed(conn)) return conn;
    dropConnection();
    const std::string addr = SessionBusAddress();
    if (addr.empty()) return Fail("no session bus");
    std::string error;
    GDBusConnection* c = ConnectToBus(addr, &error);
    if (!c) return Fail(Errorf("connect to the session bus: {}", error));
    conn = c;
    subscribe();
    return conn;
  }

  // Whether the server interprets bodies as markup; asked once per connection, with whether it
  // shows actions.
  bool readsMarkup(GDBusConnection* c) {  // mu held
    if (markup) return *markup;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        c, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (!reply) {
      // Unknown: escaping is the safe side, since a server that reads markup could otherwise be
      // handed markup from a website rule's name.
      log::Debug("notify: server capabilities", {{"err", TakeMessage(err)}});
      buttons = false;
      return true;
    }
    GVariantIter* caps = nullptr;
    g_variant_get(reply, "(as)", &caps);
    bool found = false;
    bool actions = false;
    const gchar* cap = nullptr;
    while (g_variant_iter_next(caps, "&s", &cap)) {
      if (std::string_view(cap) == "body-markup") found = true;
      if (std::string_view(cap) == "actions") actions = true;
    }
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    markup = found;
    buttons = actions;
    return found;
  }

  static void OnActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    std::string path;
    {
      std::lock_guard lock(self->paths_mu);
      auto it = self->paths.find(id);
      // Identifiers are the server's, shared by every program: only ours are acted on.
      if (it == self->paths.end()) return;
      path = it->second;
    }
    // Whatever the action, the notification leads to the dashboard; the link is made now, so a
    // sign-in code in it is fresh however long the notification stayed on screen.
    self->open(self->link ? self->link(path) : self->base_url + path);
  }

  // Another server, or the same one restarted: its identifiers and capabilities are its own, so the
  // remembered ones are dropped and the capabilities asked again at the next notification.
  static void OnOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->server_changed = true;
    std::lock_guard lock(self->paths_mu);
    self->paths.clear();
  }

  static void OnClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    std::lock_guard lock(self->paths_mu);
    self->paths.erase(id);
  }
};

std::unique_ptr<DBusNotifier> DBusNotifier::Create(std::string base_url, Opener open) {
  return Create(std::move(base_url), Options{.open = std::move(open)});
}

std::unique_ptr<DBusNotifier> DBusNotifier::Create(std::string base_url, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->base_url = std::move(base_url);
  impl->link = std::move(options.link);
  impl->icon_source = std::move(options.icon);
  impl->desktop_entry = std::move(options.desktop_entry);
  impl->open = options.open ? std::move(options.open) : [](const std::string& url) {
    if (auto st = StartDetached({"xdg-open", url}); !st) {
      log::Warn("notify: open the dashboard", {{"err", st.error()}});
    }
  };
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  impl->thread = std::thread([ctx = impl->context, loop = impl->loop] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
  return std::unique_ptr<DBusNotifier>(new DBusNotifier(std::move(impl)));
}

DBusNotifier::DBusNotifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DBusNotifier::~DBusNotifier() {
  IgnoreError(Close());
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

Result<std::uint32_t> DBusNotifier::Send(const Context&, const notify::Notification& n) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return Fail("notifier closed");
  auto c = impl_->connection();
  if (!c) return Fail(c.error());
  if (impl_->server_changed.exchange(false)) impl_->markup.reset();

  const std::string body = impl_->readsMarkup(*c) ? EscapeMarkup(n.Body) : n.Body;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "");
  // A click on the body invokes "default" where the server supports it; a labelled button is
  // what the others offer, and both open the same link.
  if (impl_->buttons && !n.OpenLabel.empty()) {
    g_variant_builder_add(&actions, "s", "open");
    g_variant_builder_add(&actions, "s", n.OpenLabel.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!impl_->desktop_entry.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(impl_->desktop_entry.c_str()));
  }
  if (!impl_->icon) impl_->icon = impl_->icon_source ? impl_->icon_source() : std::string();
  const std::string& icon = n.Icon.empty() ? *impl_->icon : n.Icon;
  GVariant* params = g_variant_new("(susssasa{sv}i)", kAppName, n.ReplacesID, icon.c_str(),
                                   n.Title.c_str(), body.c_str(), &actions, &hints, n.ExpireMs);

  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(*c, kService, kPath, kInterface, "Notify", params,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &err);
  if (!reply) {
    std::string msg = TakeMessage(err);
    if (g_dbus_connection_is_closed(*c)) impl_->dropConnection();
    return Fail(Errorf("show notification: {}", msg));
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  impl_->remember(id, n.Path);
  return id;
}

Status DBusNotifier::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return Ok();
    impl_->closed = true;
    impl_->dropConnection();
  }
  QuitLoopSoon(impl_->context, impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  return Ok();
}

}  // namespace q9::platform::linux
