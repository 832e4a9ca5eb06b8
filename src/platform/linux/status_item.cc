/*
 * Shows the program's tray icon and menu on the session bus, as a StatusNotifierItem object whose
 * Menu points at a dbusmenu object, both served by one Item on one GLib main loop. RunStatusItem
 * connects, exports the Item and runs the loop until StopStatusItem queues a quit.
 * RefreshStatusItem and QueueOpenURL queue their work onto the default main context as well, so
 * the Item is only touched on the loop's thread. The menu is rebuilt from StatusItemConfig
 * callbacks whenever a host asks: fixed ids for Open, the separator and Quit, the config's entries
 * at ids 10–99, and browsers from 100. Every change to the entries or browsers bumps a revision
 * that is announced to the host.
 */
#include "platform/linux/status_item.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/process.h"
#include "platform/linux/session_bus.h"

namespace q9::platform::linux {
namespace {

// The Menu property returns kMenuPath, so a host finds the menu only if this path and the exported
// one stay the same.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Export registers interfaces[0] as the item and interfaces[1] as the menu, so the two interfaces
// must stay in this order.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Menu item ids: the root, the open item, the separator, the quit item, the entries (10–99, as
// the config names them), then one per browser.
constexpr int kRoot = 0;
constexpr int kOpen = 1;
constexpr int kSeparator = 2;
constexpr int kQuit = 3;
// refreshEntries drops any entry outside 10..99, so config ids cannot collide with the fixed items
// or with the browser ids.
constexpr int kFirstEntry = 10;
constexpr int kLastEntry = 99;
// Browser i gets id 100 + i, and properties and clicked subtract kFirstBrowser to get the index
// back: id 102 is browsers_[2].
constexpr int kFirstBrowser = 100;

// One loop on the default context, made by whichever function below is called first; a
// function-local static is initialised only once, even when two threads get here together.
GMainLoop* MainLoop() {
  static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  return loop;
}

// Everything the exported objects need, alive while the loop runs; touched on the loop's thread
// only.
class Item {
 public:
  // Only a reference is kept, so the config must outlive the item; RunStatusItem's caller holds it
  // for the whole run.
  explicit Item(const StatusItemConfig& config) : config_(config) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // If the introspection data fails to parse, this returns before registering or watching
  // anything; the item then stays invisible, and Withdraw only clears conn_.
  void Export(GDBusConnection* conn) {
    conn_ = conn;
    GError* err = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (!node_) {
      log::Error("tray: menu description", {{"err", TakeMessage(err)}});
      return;
    }
    // Static because GDBus keeps a pointer to it for as long as the registrations last. One table
    // serves both objects, and the handlers tell them apart by interface name. With no setter,
    // every property is read-only.
    static const GDBusInterfaceVTable vtable = {&Item::OnCall, &Item::OnGetProperty, nullptr, {}};
    // `this` is the user data of both registrations, so Withdraw must unregister them before the
    // item on RunStatusItem's stack goes away.
    item_reg_ = g_dbus_connection_register_object(conn, kItemPath, node_->interfaces[0], &vtable,
                                                  this, nullptr, &err);
    if (!item_reg_) log::Error("tray: export the status item", {{"err", TakeMessage(err)}});
    // TakeMessage freed the previous error, and GLib requires a null GError* before it is passed
    // again.
    err = nullptr;
    menu_reg_ = g_dbus_connection_register_object(conn, kMenuPath, node_->interfaces[1], &vtable,
                                                  this, nullptr, &err);
    if (!menu_reg_) log::Error("tray: export the menu", {{"err", TakeMessage(err)}});

    // The conventional name of an item: the watcher and hosts find the objects under it.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // A blocking call with a 5 s timeout, made before the loop runs, so the name is settled before
    // any registration uses it. On failure the connection's unique name takes its place, and the
    // item is registered under that instead.
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!reply) {
      log::Warn("tray: own the status item name", {{"err", TakeMessage(err)}});
      name_ = g_dbus_connection_get_unique_name(conn);
    } else {
      g_variant_unref(reply);
    }

    // Read before the first GetLayout can arrive. Any revision bump here emits LayoutUpdated while
    // no host has registered yet.
    refreshBrowsers();
    refreshEntries();
    refreshLook();
    // GDBus calls either the appeared or the vanished handler once the loop runs, whether or not a
    // watcher exists yet. Each later change of owner calls them again.
    watch_ = g_bus_watch_name_on_connection(conn, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &Item::OnWatcherAppeared, &Item::OnWatcherVanished,
                                            this, nullptr);
  }

  // Registration is stopped first, so no pending answer or retry timer reaches the item after
  // this. A second call returns at once because conn_ is cleared.
  void Withdraw() {
    if (!conn_) return;
    stopRegistering();
    if (watch_) g_bus_unwatch_name(watch_);
    if (item_reg_) g_dbus_connection_unregister_object(conn_, item_reg_);
    if (menu_reg_) g_dbus_connection_unregister_object(conn_, menu_reg_);
    if (node_) g_dbus_node_info_unref(node_);
    watch_ = item_reg_ = menu_reg_ = 0;
    node_ = nullptr;
    conn_ = nullptr;
  }

  // The cached icons do not depend on the connection, so they are released here rather than in
  // Withdraw.
  ~Item() {
    if (pixmaps_) g_variant_unref(pixmaps_);
    if (paused_pixmaps_) g_variant_unref(paused_pixmaps_);
  }

  // The entries, the pause and the tooltip asked again; the host hears of what changed.
  void Refresh() {
    refreshEntries();
    const bool was_paused = paused_;
    const std::string was_body = tooltip_body_;
    refreshLook();
    // With no registered item nobody listens for the signals, but later property reads still
    // return the new values.
    if (!conn_ || !item_reg_) return;
    // NewIcon makes the host read IconPixmap again, which pixmaps() now answers from the paused or
    // the normal cache.
    if (paused_ != was_paused) {
      g_dbus_connection_emit_signal(conn_, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                    "NewIcon", nullptr, nullptr);
    }
    if (tooltip_body_ != was_body) {
      g_dbus_connection_emit_signal(conn_, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                    "NewToolTip", nullptr, nullptr);
    }
  }

 private:
  // A watcher owns its name a moment before its object answers (status-notifier-watcher says
  // UnknownObject then), and a host restarted while the tracker runs forgets every item: the item
  // registers whenever the watcher's owner changes, and after a refusal again with a growing wait
  // until one is accepted.
  static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<Item*>(data);
    // Any call to a previous owner is cancelled, and the backoff starts again at 100 ms for the
    // new owner.
    self->stopRegistering();
    self->watcher_owner_ = owner ? owner : "";
    self->attempts_ = 0;
    self->told_refusal_ = false;
    self->registerItem();
  }

  static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->stopRegistering();
    self->watcher_owner_.clear();
    // The absence is logged only once; a successful registration clears told_no_host_, so a later
    // disappearance is logged again.
    if (self->told_no_host_) return;
    self->told_no_host_ = true;
    log::Info("tray: no status-notifier host on the session bus; the menu appears when one starts");
  }

  // One registration call in flight; its answer is dropped once cancelled (the watcher changed or
  // the item was withdrawn), so it never reaches an item that is gone.
  struct Call {
    // The call holds its own reference to the cancellable, because stopRegistering may drop
    // cancel_ before the answer comes.
    Item* self;
    GCancellable* cancel;
  };

  void registerItem() {
    // When withdrawn or when no watcher runs, nothing is sent; the next OnWatcherAppeared starts
    // again.
    if (!conn_ || watcher_owner_.empty()) return;
    // registerItem is only reached after stopRegistering or after OnRegistered cleared cancel_, so
    // no earlier cancellable is overwritten here.
    cancel_ = g_cancellable_new();
    // Freed in OnRegistered, which GIO calls exactly once for each call, including a cancelled
    // one.
    auto* call = new Call{this, G_CANCELLABLE(g_object_ref(cancel_))};
    // Addressed to the owner that appeared, so an answer always belongs to this watcher.
    g_dbus_connection_call(conn_, watcher_owner_.c_str(), "/StatusNotifierWatcher", kWatcher,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancel_, &Item::OnRegistered,
                           call);
  }

  // After the cancel, a pending OnRegistered drops its answer. Removing retry_ keeps OnRetry from
  // running after the watcher changed or the item was withdrawn.
  void stopRegistering() {
    if (cancel_) {
      g_cancellable_cancel(cancel_);
      g_object_unref(cancel_);
      cancel_ = nullptr;
    }
    if (retry_) g_source_remove(retry_);
    retry_ = 0;
  }

  static void OnRegistered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
    // Read from call->cancel, not from self, because a cancelled call may belong to an item that
    // no longer exists; self is used only after this check.
    const bool cancelled = g_cancellable_is_cancelled(call->cancel);
    g_object_unref(call->cancel);
    if (cancelled) {
      if (reply) g_variant_unref(reply);
      if (err) g_error_free(err);
      return;
    }
    Item* self = call->self;
    // Not cancelled means cancel_ is still this call's cancellable: a newer call is only started
    // after a cancel or from this callback.
    g_object_unref(self->cancel_);
    self->cancel_ = nullptr;
    if (!reply) {
      std::string msg = TakeMessage(err);
      if (!self->told_refusal_) {
        self->told_refusal_ = true;
        log::Warn("tray: register with the status-notifier host (retrying)", {{"err", msg}});
      } else {
        log::Debug("tray: register with the status-notifier host", {{"err", msg}});
      }
      // 100 ms, doubling up to 5 s: quick while a watcher finishes starting, cheap if it never
      // accepts.
      const guint wait = std::min<guint>(100u << std::min(self->attempts_, 6u), 5000u);
      ++self->attempts_;
      // OnRetry clears retry_ before it registers again, so stopRegistering never removes a source
      // that has already finished.
      self->retry_ = g_timeout_add(wait, &Item::OnRetry, self);
      return;
    }
    g_variant_unref(reply);
    self->told_no_host_ = false;
    log::Info("tray: menu shown in the status-notifier host");
  }

  static gboolean OnRetry(gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->retry_ = 0;
    self->registerItem();
    return G_SOURCE_REMOVE;
  }

  // refreshBrowsers empties any list of fewer than two, so with one browser or none, Open opens
  // directly instead of showing a submenu.
  bool hasSubmenu() const { return browsers_.size() >= 2; }

  void refreshLook() {
    // Not paused when the config gives no callback.
    paused_ = config_.paused && config_.paused();
    tooltip_body_ = config_.tooltip_body ? config_.tooltip_body() : std::string();
  }

  // Asks for the entries again; true when the menu changed (a new revision is announced).
  bool refreshEntries() {
    std::vector<StatusItemConfig::Entry> entries =
        config_.entries ? config_.entries() : std::vector<StatusItemConfig::Entry>{};
    // Entries outside 10..99 are dropped here, so later lookups and children() can rely on the
    // range.
    std::erase_if(entries, [](const StatusItemConfig::Entry& e) {
      return e.id < kFirstEntry || e.id > kLastEntry;
    });
    // Only ids and titles decide whether the menu changed: std::function has no equality, so
    // actions cannot be compared.
    auto same = [](const std::vector<StatusItemConfig::Entry>& a,
                   const std::vector<StatusItemConfig::Entry>& b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].title != b[i].title) return false;
      }
      return true;
    };
    if (same(entries, entries_)) {
      // Still stored so that a click runs the newest action, but without a new revision.
      entries_ = std::move(entries);  // the same items; the actions may be new
      return false;
    }
    entries_ = std::move(entries);
    layoutChanged();
    return true;
  }

  // A new revision of the menu, announced to the host.
  void layoutChanged() {
    // Starts at 1; GetLayout returns the current value, and LayoutUpdated tells the host which
    // revision to fetch.
    ++revision_;
    if (conn_ && menu_reg_) {
      g_dbus_connection_emit_signal(conn_, nullptr, kMenuPath, "com.canonical.dbusmenu",
                                    "LayoutUpdated", g_variant_new("(ui)", revision_, kRoot),
                                    nullptr);
    }
  }

  const StatusItemConfig::Entry* entry(int id) const {
    for (const StatusItemConfig::Entry& e : entries_) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }

  // Asks for the browsers again; true when the menu changed (a new revision is announced).
  bool refreshBrowsers() {
    std::vector<std::string> names =
        config_.browser_names ? config_.browser_names() : std::vector<std::string>{};
    // One browser is treated like none, so hasSubmenu() and the stored list always agree.
    if (names.size() < 2) names.clear();
    if (names == browsers_) return false;
    browsers_ = std::move(names);
    layoutChanged();
    return true;
  }

  // Browser ids count only while the submenu exists; any other id must be a fixed item or a
  // current entry.
  bool exists(int id) const {
    if (id == kRoot || id == kOpen || id == kSeparator || id == kQuit) return true;
    if (entry(id)) return true;
    return hasSubmenu() && id >= kFirstBrowser &&
           id < kFirstBrowser + static_cast<int>(browsers_.size());
  }

  // The root's order is Open, the separator, the entries in config order, then Quit. Only Open can
  // have children, the browsers; every other id is a leaf.
  std::vector<int> children(int id) const {
    if (id == kRoot) {
      std::vector<int> out{kOpen, kSeparator};
      for (const StatusItemConfig::Entry& e : entries_) out.push_back(e.id);
      out.push_back(kQuit);
      return out;
    }
    std::vector<int> out;
    if (id == kOpen && hasSubmenu()) {
      for (size_t i = 0; i < browsers_.size(); ++i)
        out.push_back(kFirstBrowser + static_cast<int>(i));
    }
    return out;
  }

  // The item's properties, only those named in `names` when it is not empty.
  GVariant* properties(int id, GVariant* names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* key, GVariant* value) {
      // A null or empty names list means every property. A value that is not wanted is sunk and
      // released, since the builder never took its floating reference.
      bool wanted = !names || g_variant_n_children(names) == 0;
      for (size_t i = 0; !wanted && i < g_variant_n_children(names); ++i) {
        const gchar* n = nullptr;
        g_variant_get_child(names, i, "&s", &n);
        wanted = std::string_view(n) == key;
      }
      if (wanted) {
        g_variant_builder_add(&b, "{sv}", key, value);
      } else {
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    switch (id) {
      case kRoot:
        add("children-display", g_variant_new_string("submenu"));
        break;
      case kOpen:
        add("label", g_variant_new_string(MenuLabel(config_.open_title).c_str()));
        if (hasSubmenu()) add("children-display", g_variant_new_string("submenu"));
        break;
      case kSeparator:
        add("type", g_variant_new_string("separator"));
        break;
      case kQuit:
        add("label", g_variant_new_string(MenuLabel(config_.quit_title).c_str()));
        break;
      default:
        if (const StatusItemConfig::Entry* e = entry(id)) {
          // An entry with an empty title is shown as a separator rather than as an empty label.
          if (e->title.empty()) {
            add("type", g_variant_new_string("separator"));
          } else {
            add("label", g_variant_new_string(MenuLabel(e->title).c_str()));
          }
          break;
        }
        // Reached only for browser ids, because every caller checks exists() first and entries
        // were matched above.
        add("label", g_variant_new_string(
                         MenuLabel(browsers_[static_cast<size_t>(id - kFirstBrowser)]).c_str()));
    }
    return g_variant_builder_end(&b);
  }

  // A negative depth means the whole tree and is passed down as -1; 0 means this node alone.
  // GetLayout(0, 1) gives the root's children without the browsers under Open.
  GVariant* layout(int id, int depth, GVariant* names) const {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (int child : children(id)) {
        g_variant_builder_add(&kids, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, properties(id, names), &kids);
  }

  void clicked(int id) {
    // Open with a submenu does nothing on click, because its browsers handle clicks. The ids are
    // disjoint, so at most one of these branches fires.
    if (id == kOpen && !hasSubmenu() && config_.open) config_.open();
    if (id == kQuit && config_.quit) config_.quit();
    if (const StatusItemConfig::Entry* e = entry(id); e && e->action) {
      // Copied because the action may refresh the entries, which replaces entries_ and destroys
      // the entry e points into.
      std::function<void()> action = e->action;  // the action may refresh the entries
      action();
    }
    // exists() is checked again because the browser list may have shrunk since the host last read
    // the layout.
    if (id >= kFirstBrowser && exists(id) && config_.open_in) config_.open_in(id - kFirstBrowser);
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                     const gchar* method_name, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer data) {
    auto* self = static_cast<Item*>(data);
    const std::string_view method(method_name);
    if (std::string_view(iface) == "org.kde.StatusNotifierItem") {
      // A plain click on the icon (hosts that do not show the menu for it) opens the dashboard.
      if (method == "Activate" || method == "SecondaryActivate") {
        if (self->config_.open) self->config_.open();
      }
      // Every item method gets an empty answer, ContextMenu and Scroll included; only Activate and
      // SecondaryActivate do anything.
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (method == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      // `@as` hands over a reference to names, which is released on both the error path and the
      // success path.
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      if (!self->exists(parent)) {
        g_variant_unref(names);
        // An unknown parent gets InvalidArgs, so a host holding an old layout fetches it again.
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such menu item");
        return;
      }
      GVariant* tree = self->layout(parent, depth, names);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(u@(ia{sv}av))", self->revision_, tree));
    } else if (method == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      for (size_t i = 0; i < g_variant_n_children(ids); ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        // Ids that do not exist are left out of the answer rather than failing the whole group.
        if (self->exists(id))
          g_variant_builder_add(&b, "(i@a{sv})", id, self->properties(id, names));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // All of the item's properties are built and the one asked for is looked up, so GetProperty
      // always agrees with GetLayout; an unknown id or name gives InvalidArgs.
      GVariant* props = self->exists(id) ? self->properties(id, nullptr) : nullptr;
      GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      // Sinking before the unref frees the floating dictionary; value holds its own reference,
      // released after the reply.
      if (props) g_variant_unref(g_variant_ref_sink(props));
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (method == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // Answer first: the action may stop the loop (quit) or take a moment (opening).
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (std::string_view(event) == "clicked") self->clicked(id);
    } else if (method == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      std::vector<int> clicks;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      // Unknown ids are returned in idErrors. The clicks run only after the reply is sent, for the
      // same reason as in Event.
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!self->exists(id)) {
          g_variant_builder_add(&errors, "i", id);
        } else if (std::string_view(event) == "clicked") {
          clicks.push_back(id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
      for (int c : clicks) self->clicked(c);
    } else if (method == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      // The browsers are looked for each time the menu opens, so one installed meanwhile shows.
      bool changed = (id == kRoot || id == kOpen) && self->refreshBrowsers();
      if (id == kRoot && self->refreshEntries()) changed = true;
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", changed));
    } else if (method == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(params, "(@ai)", &ids);
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      bool refreshed = false;
      for (size_t i = 0; i < g_variant_n_children(ids); ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        if (!self->exists(id)) {
          g_variant_builder_add(&errors, "i", id);
        } else if ((id == kRoot || id == kOpen) && !refreshed) {
          refreshed = true;
          bool changed = self->refreshBrowsers();
          if (self->refreshEntries()) changed = true;
          if (changed) g_variant_builder_add(&updates, "i", id);
        }
      }
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &updates, &errors));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
    }
  }

  // The icons in the protocol's form, built once and handed out as new references.
  GVariant* pixmaps() {
    // Without paused_icons the normal icons are shown while paused too.
    if (paused_ && config_.paused_icons) {
      // Drawn once and held with a sunk reference; each call returns a new reference, which GDBus
      // consumes with the reply.
      if (!paused_pixmaps_) paused_pixmaps_ = g_variant_ref_sink(buildPixmaps(config_.paused_icons));
      return g_variant_ref(paused_pixmaps_);
    }
    if (!pixmaps_) pixmaps_ = g_variant_ref_sink(buildPixmaps(config_.icons));
    return g_variant_ref(pixmaps_);
  }

  static GVariant* buildPixmaps(
      const std::function<std::vector<StatusItemConfig::Icon>()>& draw) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    const std::vector<StatusItemConfig::Icon> icons =
        draw ? draw() : std::vector<StatusItemConfig::Icon>{};
    for (const StatusItemConfig::Icon& icon : icons) {
      // ARGB32 in network byte order, as the protocol wants.
      std::vector<guint8> bytes;
      bytes.reserve(icon.pixels.size() * 4);
      for (std::uint32_t p : icon.pixels) {
        // The most significant byte goes first whatever the host's byte order: the pixel
        // 0xFF102030 becomes FF 10 20 30.
        bytes.push_back(static_cast<guint8>(p >> 24));
        bytes.push_back(static_cast<guint8>(p >> 16));
        bytes.push_back(static_cast<guint8>(p >> 8));
        bytes.push_back(static_cast<guint8>(p));
      }
      GVariant* data =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
      // Width and height are both icon.size.
      g_variant_builder_add(&b, "(ii@ay)", icon.size, icon.size, data);
    }
    return g_variant_builder_end(&b);
  }

  static GVariant* EmptyPixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }

  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                                 const gchar* prop, GError** error, gpointer data) {
    auto* self = static_cast<Item*>(data);
    const std::string_view name(prop);
    if (std::string_view(iface) == "com.canonical.dbusmenu") {
      // The dbusmenu protocol version this menu speaks.
      if (name == "Version") return g_variant_new_uint32(3);
      if (name == "TextDirection") return g_variant_new_string("ltr");
      if (name == "Status") return g_variant_new_string("normal");
      if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    } else {
      if (name == "Category") return g_variant_new_string("ApplicationStatus");
      if (name == "Id") return g_variant_new_string("q9");
      // The tooltip config string also serves as the item's Title.
      if (name == "Title") return g_variant_new_string(self->config_.tooltip.c_str());
      if (name == "Status") return g_variant_new_string("Active");
      if (name == "WindowId") return g_variant_new_int32(0);
      if (name == "IconPixmap") return self->pixmaps();
      if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return EmptyPixmaps();
      if (name == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "", EmptyPixmaps(), self->config_.tooltip.c_str(),
                             self->tooltip_body_.c_str());
      }
      if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
      if (name == "Menu") return g_variant_new_object_path(kMenuPath);
      if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
          name == "AttentionIconName" || name == "AttentionMovieName") {
        return g_variant_new_string("");
      }
    }
    // Any property not named above is reported as unknown.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
    return nullptr;
  }

  const StatusItemConfig& config_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint item_reg_ = 0;
  guint menu_reg_ = 0;
  guint watch_ = 0;
  std::string name_;
  std::vector<std::string> browsers_;
  // Starts at 1; each change to the layout increments it.
  guint32 revision_ = 1;
  bool told_no_host_ = false;
  std::string watcher_owner_;         // the watcher's unique name; empty when none runs
  GCancellable* cancel_ = nullptr;    // the registration call in flight
  guint retry_ = 0;                   // the timer of the next registration
  unsigned attempts_ = 0;             // refusals by this watcher so far
  bool told_refusal_ = false;         // a refusal by this watcher was logged
  // Built by pixmaps() on the first IconPixmap request, because most runs are asked only a few
  // times.
  GVariant* pixmaps_ = nullptr;         // drawn at the first request
  GVariant* paused_pixmaps_ = nullptr;  // likewise
  std::vector<StatusItemConfig::Entry> entries_;
  bool paused_ = false;
  std::string tooltip_body_;
};

// The item while the loop runs (touched on the loop's thread only), for RefreshStatusItem.
Item* current_item = nullptr;

gboolean QuitLoop(gpointer) {
  g_main_loop_quit(MainLoop());
  return G_SOURCE_REMOVE;
}

}  // namespace

// Each underscore is doubled, because dbusmenu reads a single one as the mark of an access key:
// "a_b" becomes "a__b".
std::string MenuLabel(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Blocks the calling thread until StopStatusItem. Without a bus the loop still runs, so queued
// opens and the stop work the same way.
void RunStatusItem(const StatusItemConfig& config) {
  GMainLoop* loop = MainLoop();
  GDBusConnection* conn = nullptr;
  const std::string addr = SessionBusAddress();
  if (addr.empty()) {
    log::Info("tray: no session bus; the menu is not shown");
  } else {
    std::string error;
    conn = ConnectToBus(addr, &error);
    if (!conn) log::Info("tray: no session bus; the menu is not shown", {{"err", error}});
  }
  Item item(config);
  if (conn) item.Export(conn);
  // Set before the loop runs, so a refresh queued before the start still applies once the loop
  // processes it; it is cleared before Withdraw.
  current_item = &item;
  g_main_loop_run(loop);
  current_item = nullptr;
  item.Withdraw();
  if (conn) {
    // The answer to the quit click is still on its way out; closing must not drop it.
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    // The connection is closed and released only after the item has unregistered from it.
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
}

void RefreshStatusItem() {
  MainLoop();
  // The refresh runs on the loop's thread. With no item running it does nothing.
  g_idle_add(
      [](gpointer) -> gboolean {
        if (current_item) current_item->Refresh();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void StopStatusItem() {
  // Queued to the loop rather than a direct quit, so a stop that comes before the loop starts
  // still ends it as soon as it runs.
  MainLoop();
  // QuitLoop stops the same loop that RunStatusItem runs.
  g_idle_add(&QuitLoop, nullptr);
}

// An empty address is ignored. A heap copy of the address is owned by the idle callback and freed
// when it runs, so opening happens only while the loop runs.
void QueueOpenURL(const std::string& url) {
  if (url.empty()) return;
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::string> u(static_cast<std::string*>(data));
        // Started without waiting, so the loop goes on answering the host while xdg-open works.
        if (auto st = StartDetached({"xdg-open", *u}); !st) {
          log::Warn("open the dashboard", {{"err", st.error()}});
        }
        return G_SOURCE_REMOVE;
      },
      new std::string(url));
}

}  // namespace q9::platform::linux
