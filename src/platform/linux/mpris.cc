/*
 * Keeps a map of the MPRIS media players on one bus, maintained by a dedicated thread that runs
 * its own GLib main context. Start creates the context and loop, and that thread connects,
 * subscribes to NameOwnerChanged and PropertiesChanged, and then lists the players already
 * present; later signals add, drop or update entries. Every bus call and all connection state stay
 * on that thread, while Playing and Known only read the map under mu. A connection that fails or
 * closes is released and retried by a timer. The destructor quits the loop and joins the thread,
 * which removes any pending retry and disconnects before the context is freed.
 */
#include "platform/linux/mpris.h"

#include <gio/gio.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "platform/linux/session_bus.h"

namespace q9::platform::linux {
namespace {

constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// A player that does not answer within this holds up only the watcher's own thread.
constexpr int kCallTimeoutMs = 1000;
// Delay before another connection attempt after a failure or a close; ScheduleReconnect keeps at
// most one such timer pending.
constexpr guint kReconnectSeconds = 30;
// Deep enough for a player started from a shell in a terminal inside a session manager.
constexpr int kMaxChain = 32;

// Requires something after the prefix: "org.mpris.MediaPlayer2." alone is rejected,
// "org.mpris.MediaPlayer2.vlc" passes, and null is rejected.
bool IsPlayerName(const char* name) {
  return name && g_str_has_prefix(name, kPlayerPrefix) && name[strlen(kPlayerPrefix)] != '\0';
}

// The parent of `pid` from /proc/<pid>/stat, or 0.
std::int32_t ParentOf(std::int32_t pid) {
  // A process that is gone gives an empty string, which has no ")" and so yields 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks and parentheses; the fields after the last
  // ")" are the state and the parent.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::int64_t parent = 0;
  if (!(rest >> state >> parent)) return 0;
  // A parent of 0 or one beyond the int32 range is reported as 0, which ends the walk in
  // ProcessChain.
  return parent > 0 && parent <= INT32_MAX ? static_cast<std::int32_t>(parent) : 0;
}

}  // namespace

// Stops at pid 1 or below, which covers init and the 0 returned for unreadable entries, or after
// kMaxChain entries. For example, pid 500 with parent 400, whose parent is 1, gives {500, 400}; a
// pid of 0 or less gives an empty chain.
std::vector<std::int32_t> ProcessChain(std::int32_t pid) {
  std::vector<std::int32_t> chain;
  while (pid > 1 && static_cast<int>(chain.size()) < kMaxChain) {
    chain.push_back(pid);
    pid = ParentOf(pid);
  }
  return chain;
}

struct MprisWatcher::Impl {
  struct Player {
    std::string owner;  // the unique name of the connection that owns the bus name
    MediaPlayer info;
    bool playing = false;
  };

  std::string address;  // fixed at start; "" means the session bus

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // Only the watcher thread touches these.
  GDBusConnection* conn = nullptr;
  // A zero id or handler means nothing is subscribed; Disconnect relies on this.
  gulong closed_handler = 0;
  guint owner_sub = 0;
  guint props_sub = 0;
  GSource* retry = nullptr;
  // Limits the unreachable warning to once per outage and makes the next successful Connect log
  // that watching resumed.
  bool said_unreachable = false;

  mutable std::mutex mu;
  std::map<std::string, Player> players;  // guarded by mu; by bus name

  // --- on the watcher thread --------------------------------------------------------------

  void Connect() {
    const std::string addr = address.empty() ? SessionBusAddress() : address;
    if (addr.empty()) {
      // Nothing will bring a session bus into this process's environment later.
      log::Warn("no session bus; playing media does not count as activity",
                {{"component", "media"}});
      return;
    }
    std::string msg;
    GDBusConnection* c = ConnectToBus(addr, &msg);
    if (!c) {
      if (!said_unreachable) {
        log::Warn("media players are not watched: the session bus is unreachable",
                  {{"component", "media"}, {"err", msg}});
        said_unreachable = true;
      }
      ScheduleReconnect();
      return;
    }
    conn = c;
    // A closed connection then leaves the process running; OnClosed handles the close instead.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    // Impl is the user data for all three callbacks; it outlives them because the destructor joins
    // the thread before Impl is freed.
    closed_handler = g_signal_connect(conn, "closed", G_CALLBACK(&Impl::OnClosed), this);
    // Subscribed before the players are listed, so none that appears meanwhile is missed.
    owner_sub = g_dbus_connection_signal_subscribe(
        conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", "org.mpris.MediaPlayer2", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        &Impl::OnNameOwnerChanged, this, nullptr);
    // Matches any sender on the player path; OnPropertiesChanged keeps only senders that own a
    // known player.
    props_sub = g_dbus_connection_signal_subscribe(
        conn, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kPlayerPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnPropertiesChanged, this, nullptr);
    if (said_unreachable) {
      log::Info("media players are watched again", {{"component", "media"}});
      said_unreachable = false;
    }

    GVariant* reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr, "(as)");
    // If listing fails, the subscriptions stay, so only players that appear later are found.
    if (!reply) return;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
      // An empty owner makes Add look up the unique name itself.
      if (IsPlayerName(name)) Add(name, "");
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
  }

  void Disconnect() {
    // Returns at once without a connection, so it can run both from the idle callback and at
    // thread exit.
    if (!conn) return;
    if (owner_sub) g_dbus_connection_signal_unsubscribe(conn, owner_sub);
    if (props_sub) g_dbus_connection_signal_unsubscribe(conn, props_sub);
    if (closed_handler) g_signal_handler_disconnect(conn, closed_handler);
    owner_sub = props_sub = 0;
    closed_handler = 0;
    g_object_unref(conn);
    conn = nullptr;
    // Nothing is known to play while nobody tells.
    std::lock_guard lock(mu);
    players.clear();
  }

  void ScheduleReconnect() {
    // Repeated failures reuse the one pending timer instead of stacking more.
    if (retry) return;
    retry = g_timeout_source_new_seconds(kReconnectSeconds);
    g_source_set_callback(
        retry,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          // Drops the reference held in retry before Connect, which may schedule a fresh timer;
          // returning G_SOURCE_REMOVE lets the context drop its own reference.
          g_source_unref(self->retry);
          self->retry = nullptr;
          self->Connect();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(retry, context);
  }

  // A method call's reply (the caller unrefs it), or null. Never starts a service.
  GVariant* Call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* params, const char* reply_type) {
    GError* err = nullptr;
    // The reply type is checked by GLib, so a reply of another type comes back as an error and
    // null here.
    GVariant* reply = g_dbus_connection_call_sync(
        conn, dest, path, iface, method, params, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
    // Only logged at debug level, since players may leave between any two calls.
    if (!reply) log::Debug("media: bus call", {{"method", method}, {"err", TakeMessage(err)}});
    return reply;
  }

  // One property of a player, or null.
  GVariant* Property(const std::string& owner, const char* iface, const char* name) {
    GVariant* reply = Call(owner.c_str(), kPlayerPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", iface, name), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // The unpacked value holds its own reference, which outlives the unref of the reply; the
    // caller releases it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  static std::string Text(GVariant* value) {
    // A missing or non-string value gives "", so a player without DesktopEntry gets an empty
    // entry.
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return "";
    return g_variant_get_string(value, nullptr);
  }

  // Learns everything about a player that just appeared (or was there at the start).
  void Add(const std::string& name, std::string owner) {
    // An empty owner comes from the initial listing; signals pass the new owner directly.
    if (owner.empty()) {
      GVariant* reply =
          Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)");
      if (!reply) return;  // gone again already
      const gchar* unique = nullptr;
      g_variant_get(reply, "(&s)", &unique);
      owner = unique;
      g_variant_unref(reply);
    }
    Player player;
    player.owner = owner;
    player.info.busName = name;
    if (GVariant* reply =
            Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", owner.c_str()), "(u)")) {
      guint32 pid = 0;
      g_variant_get(reply, "(u)", &pid);
      g_variant_unref(reply);
      // A pid of 0 or one beyond the int32 range leaves pids empty.
      if (pid > 0 && pid <= INT32_MAX)
        player.info.pids = ProcessChain(static_cast<std::int32_t>(pid));
    }
    GVariant* entry = Property(owner, kRootInterface, "DesktopEntry");
    player.info.desktopEntry = Text(entry);
    if (entry) g_variant_unref(entry);
    GVariant* status = Property(owner, kPlayerInterface, "PlaybackStatus");
    const std::string status_text = Text(status);
    // Only exactly "Playing" counts; "Paused", "Stopped" or a failed Get count as not playing.
    player.playing = status_text == "Playing";
    if (status) g_variant_unref(status);
    log::Debug("media player appeared", {{"component", "media"},
                                         {"name", name},
                                         {"desktop_entry", player.info.desktopEntry},
                                         {"status", status_text}});
    // The bus calls are all finished before the lock is taken, so Playing never waits on them; an
    // earlier entry for the name is replaced.
    std::lock_guard lock(mu);
    players[name] = std::move(player);
  }

  static void OnClosed(GDBusConnection*, gboolean, GError* error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    log::Warn("media players are not watched: the session bus closed",
              {{"component", "media"}, {"err", error ? error->message : "closed"}});
    // The next successful Connect then logs that watching resumed, and a failing reconnect stays
    // silent.
    self->said_unreachable = true;
    // The connection is let go once its own signal has been delivered.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer user_data) -> gboolean {
          auto* impl = static_cast<Impl*>(user_data);
          impl->Disconnect();
          impl->ScheduleReconnect();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
    g_source_attach(idle, self->context);
    // The attached context keeps the idle source alive until it has run.
    g_source_unref(idle);
  }

  static void OnNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (!IsPlayerName(name)) return;
    {
      std::lock_guard lock(self->mu);
      // The old entry is dropped first, so on a change of owner the player is re-added with fresh
      // details; if Add fails, the name stays forgotten.
      self->players.erase(name);
    }
    // An empty new owner means the name was released.
    if (new_owner[0] != '\0') {
      self->Add(name, new_owner);
    } else {
      log::Debug("media player left", {{"component", "media"}, {"name", name}});
    }
  }

  static void OnPropertiesChanged(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                  const gchar*, GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The sender is the unique name of the emitting connection, compared with Player::owner below.
    if (!sender || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const gchar* iface = nullptr;
    GVariant* changed = nullptr;
    GVariantIter* invalidated = nullptr;
    g_variant_get(params, "(&s@a{sv}as)", &iface, &changed, &invalidated);
    const bool player_iface = g_strcmp0(iface, kPlayerInterface) == 0;
    const bool root_iface = g_strcmp0(iface, kRootInterface) == 0;
    // Only PlaybackStatus on the player interface and DesktopEntry on the root interface are
    // followed; other changes are ignored but their parameters are still released.
    const char* key = player_iface ? "PlaybackStatus" : root_iface ? "DesktopEntry" : nullptr;
    if (key) {
      // The type-checked lookup gives null for a value that is not a string.
      GVariant* value = g_variant_lookup_value(changed, key, G_VARIANT_TYPE_STRING);
      bool refetch = false;
      const gchar* gone = nullptr;
      while (g_variant_iter_next(invalidated, "&s", &gone)) {
        if (g_strcmp0(gone, key) == 0) refetch = true;
      }
      // A property reported only as invalidated is fetched again from the sender.
      if (!value && refetch) value = self->Property(sender, iface, key);
      if (value) {
        const std::string text = Text(value);
        std::lock_guard lock(self->mu);
        // Every bus name owned by that connection is updated, since one connection may own
        // several.
        for (auto& [name, player] : self->players) {
          if (player.owner != sender) continue;
          if (player_iface) {
            player.playing = text == "Playing";
            log::Debug("media playback",
                       {{"component", "media"}, {"name", name}, {"status", text}});
          } else {
            player.info.desktopEntry = text;
          }
        }
        g_variant_unref(value);
      }
    }
    g_variant_unref(changed);
    g_variant_iter_free(invalidated);
  }
};

std::shared_ptr<MprisWatcher> MprisWatcher::Start(std::string address) {
  auto impl = std::make_unique<Impl>();
  impl->address = std::move(address);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  Impl* self = impl.get();
  // The thread holds a raw pointer; Impl outlives it because the destructor joins before impl_ is
  // freed.
  impl->thread = std::thread([self] {
    // Made thread-default before Connect, so the signal subscriptions and the retry timer deliver
    // to this context.
    g_main_context_push_thread_default(self->context);
    self->Connect();
    g_main_loop_run(self->loop);
    // A timer left after the loop stops is destroyed, so its callback cannot reconnect after the
    // loop has ended.
    if (self->retry) {
      g_source_destroy(self->retry);
      g_source_unref(self->retry);
      self->retry = nullptr;
    }
    self->Disconnect();
    g_main_context_pop_thread_default(self->context);
  });
  // The constructor is private, so the shared pointer is built from new rather than make_shared.
  return std::shared_ptr<MprisWatcher>(new MprisWatcher(std::move(impl)));
}

MprisWatcher::MprisWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MprisWatcher::~MprisWatcher() {
  // The context and loop are unreferenced only after the thread, which still uses them, has been
  // joined.
  QuitLoopSoon(impl_->context, impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::vector<MediaPlayer> MprisWatcher::Playing() const {
  // Copies the playing entries under the lock, so the caller gets a snapshot that later signals do
  // not change.
  std::lock_guard lock(impl_->mu);
  std::vector<MediaPlayer> out;
  for (const auto& [name, player] : impl_->players) {
    if (player.playing) out.push_back(player.info);
  }
  return out;
}

std::size_t MprisWatcher::Known() const {
  std::lock_guard lock(impl_->mu);
  return impl_->players.size();
}

std::function<std::vector<MediaPlayer>()> MprisWatcher::Probe(
    std::shared_ptr<MprisWatcher> watcher) {
  // The captured shared pointer keeps the watcher, and so its thread, alive as long as the
  // function exists.
  return [watcher = std::move(watcher)] { return watcher->Playing(); };
}

}  // namespace q9::platform::linux
