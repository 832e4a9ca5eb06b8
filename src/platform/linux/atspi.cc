#include "platform/linux/atspi.h"

#include <atspi/atspi.h>
#include <dlfcn.h>

#include <array>
#include <cctype>
#include <type_traits>

#include "platform/linux/xdg.h"

namespace q9::platform::linux {
namespace {

// libatspi, with the D-Bus, systemd and crypto libraries it brings along, is loaded the first time
// an address is read, not when the process starts: most ticks never need it (no browser in front,
// or the setting off), and every library mapped at start costs start-up time and resident memory
// for the whole life of the process.
struct AtspiApi {
  decltype(&::atspi_init) init = nullptr;
  decltype(&::atspi_set_main_context) set_main_context = nullptr;
  decltype(&::atspi_set_timeout) set_timeout = nullptr;
  decltype(&::atspi_get_a11y_bus) get_a11y_bus = nullptr;
  decltype(&::atspi_get_desktop) get_desktop = nullptr;
  decltype(&::atspi_accessible_get_role) accessible_get_role = nullptr;
  decltype(&::atspi_accessible_get_child_count) accessible_get_child_count = nullptr;
  decltype(&::atspi_accessible_get_child_at_index) accessible_get_child_at_index = nullptr;
  decltype(&::atspi_accessible_get_state_set) accessible_get_state_set = nullptr;
  decltype(&::atspi_state_set_contains) state_set_contains = nullptr;
  decltype(&::atspi_accessible_get_text_iface) accessible_get_text_iface = nullptr;
  decltype(&::atspi_text_get_character_count) text_get_character_count = nullptr;
  decltype(&::atspi_text_get_text) text_get_text = nullptr;
  decltype(&::atspi_accessible_get_process_id) accessible_get_process_id = nullptr;
};

// The library's entry points, or null when it cannot be loaded (then no address is read).
const AtspiApi* LoadAtspi() {
  static const AtspiApi* loaded = []() -> const AtspiApi* {
    void* lib = ::dlopen("libatspi.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;  // kept for the life of the process once loaded
    static AtspiApi api;
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      ok = ok && fn != nullptr;
    };
    bind(api.init, "atspi_init");
    bind(api.set_main_context, "atspi_set_main_context");
    bind(api.set_timeout, "atspi_set_timeout");
    bind(api.get_a11y_bus, "atspi_get_a11y_bus");
    bind(api.get_desktop, "atspi_get_desktop");
    bind(api.accessible_get_role, "atspi_accessible_get_role");
    bind(api.accessible_get_child_count, "atspi_accessible_get_child_count");
    bind(api.accessible_get_child_at_index, "atspi_accessible_get_child_at_index");
    bind(api.accessible_get_state_set, "atspi_accessible_get_state_set");
    bind(api.state_set_contains, "atspi_state_set_contains");
    bind(api.accessible_get_text_iface, "atspi_accessible_get_text_iface");
    bind(api.text_get_character_count, "atspi_text_get_character_count");
    bind(api.text_get_text, "atspi_text_get_text");
    bind(api.accessible_get_process_id, "atspi_accessible_get_process_id");
    return ok ? &api : nullptr;
  }();
  return loaded;
}

// Only called once LoadAtspi() has answered.
const AtspiApi& Api() { return *LoadAtspi(); }

constexpr int kMaxDepth = 12;
constexpr int kBudget = 600;
constexpr int kRequestTimeoutMs = 500;

constexpr std::array<std::string_view, 13> kAddressPrefixes = {
    "http://",         "https://", "file://",  "about:",    "chrome://",  "chrome-extension://",
    "edge://",         "brave://", "opera://", "safari://", "vivaldi://", "firefox://",
    "moz-extension://"};

// libatspi reports failures of the request itself (the application went away, or did not answer
// in time) with these codes of its "atspi_error" domain; they mean the walk cannot complete.
constexpr int kAtspiErrorApplicationGone = 0;
constexpr int kAtspiErrorIPC = 1;

// A letter, digit, hyphen or dot of a host name; bytes of non-ASCII letters (UTF-8) count too,
// since a browser shows an international host in its own script.
bool HostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || u >= 0x80;
}

// "[" IPv6 address "]": hexadecimal digits, colons and (for an embedded IPv4 address) dots.
bool IPv6Literal(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.find(':') == std::string_view::npos) return false;
  for (char c : inner) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return true;
}

// Whether a text without a scheme reads as host[:port][/path]. The host is a name with a dot,
// "localhost", a bracketed IPv6 address, or a single-label (intranet) name followed by a port or
// a path; a lone word is more likely something typed into the bar than a host.
bool LooksLikeAddress(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  std::size_t end = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, end);
  std::string_view host = authority;
  bool has_port = false;
  std::size_t colon = authority.rfind(':');
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    colon = close + 1 < authority.size() ? close + 1 : std::string_view::npos;
    if (colon != std::string_view::npos && authority[colon] != ':') return false;
  }
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    has_port = true;
  }
  if (IPv6Literal(host)) return true;
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-')
    return false;
  for (char c : host) {
    if (!HostChar(c)) return false;
  }
  if (host.find("..") != std::string_view::npos) return false;
  if (host.find('.') != std::string_view::npos || LowerASCII(host) == "localhost") return true;
  return has_port || end != std::string_view::npos;
}

bool CannotComplete(const GError* err) {
  return err && err->domain == g_quark_from_static_string("atspi_error") &&
         (err->code == kAtspiErrorApplicationGone || err->code == kAtspiErrorIPC);
}

// Owns one reference to a GObject.
template <typename T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* ptr) : p(ptr) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

struct Walk {
  int budget = kBudget;
  std::string found;

  // True when the walk is over (found, or it cannot go on).
  bool visit(AtspiAccessible* node, int depth) {
    if (!node || depth > kMaxDepth || budget <= 0) return false;
    --budget;
    GError* err = nullptr;
    AtspiRole role = Api().accessible_get_role(node, &err);
    if (err) {
      if (ends(err)) return true;
      role = ATSPI_ROLE_UNKNOWN;
    }
    if (role == ATSPI_ROLE_DOCUMENT_WEB) return false;  // page content is never searched
    if ((role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_COMBO_BOX) &&
        editable(node)) {
      std::string address = AddressFromField(text(node));
      if (!address.empty()) {
        found = std::move(address);
        return true;
      }
      if (budget <= 0) return true;
    }
    gint count = Api().accessible_get_child_count(node, &err);
    if (err) return ends(err);
    for (gint i = 0; i < count && budget > 0; ++i) {
      Ref<AtspiAccessible> child(Api().accessible_get_child_at_index(node, i, &err));
      if (err) {
        if (ends(err)) return true;
        continue;
      }
      if (visit(child.p, depth + 1)) return true;
    }
    return budget <= 0;
  }

  // Frees err, if any. True when it says the application cannot answer, which ends the walk.
  bool ends(GError*& err) {
    if (!err) return false;
    const bool stop = CannotComplete(err);
    g_error_free(err);
    err = nullptr;
    if (stop) budget = 0;
    return stop;
  }

  static bool editable(AtspiAccessible* node) {
    Ref<AtspiStateSet> states(Api().accessible_get_state_set(node));
    return states && Api().state_set_contains(states.p, ATSPI_STATE_EDITABLE);
  }

  std::string text(AtspiAccessible* node) {
    Ref<AtspiText> iface(Api().accessible_get_text_iface(node));
    if (!iface) return "";
    GError* err = nullptr;
    gint count = Api().text_get_character_count(iface.p, &err);
    if (err || count <= 0 || count > 8192) {
      ends(err);
      return "";
    }
    gchar* chars = Api().text_get_text(iface.p, 0, count, &err);
    std::string out = chars ? chars : "";
    g_free(chars);
    if (err) {
      ends(err);
      return "";
    }
    return out;
  }
};

}  // namespace

std::string AddressFromField(std::string_view text) {
  if (text.empty()) return "";
  std::string lower = LowerASCII(text);
  for (std::string_view prefix : kAddressPrefixes) {
    if (lower.starts_with(prefix)) return std::string(text);
  }
  if (LooksLikeAddress(text)) return "https://" + std::string(text);
  return "";
}

// libatspi keeps its connection and caches in process-wide state that does not survive
// atspi_exit() and a second atspi_init(), so it is set up once per process and never torn down;
// its own main context is created with it.
static GMainContext* SharedAtspiContext() {
  static GMainContext* context = [] {
    GMainContext* c = g_main_context_new();
    Api().init();
    Api().set_main_context(c);
    Api().set_timeout(kRequestTimeoutMs, kRequestTimeoutMs);
    return c;
  }();
  return context;
}

struct Accessibility::Impl {
  GMainContext* context = nullptr;

  void init() {
    if (!context) context = SharedAtspiContext();
  }

  // Lets libatspi handle what arrived since the last walk (applications that came or went, cache
  // updates), without waiting.
  void drain() {
    for (int i = 0; i < 1000 && g_main_context_iteration(context, FALSE); ++i) {
    }
  }

  AtspiAccessible* application(pid_t pid) {
    Ref<AtspiAccessible> desktop(Api().get_desktop(0));
    if (!desktop) return nullptr;
    GError* err = nullptr;
    gint count = Api().accessible_get_child_count(desktop.p, &err);
    if (err) {
      g_error_free(err);
      return nullptr;
    }
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* app = Api().accessible_get_child_at_index(desktop.p, i, &err);
      if (err) {
        g_error_free(err);
        err = nullptr;
        continue;
      }
      if (!app) continue;
      guint app_pid = Api().accessible_get_process_id(app, &err);
      if (err) {
        g_error_free(err);
        err = nullptr;
      } else if (static_cast<pid_t>(app_pid) == pid) {
        return app;
      }
      g_object_unref(app);
    }
    return nullptr;
  }

  // The application's active window, else its first window.
  AtspiAccessible* focusedWindow(AtspiAccessible* app) {
    GError* err = nullptr;
    gint count = Api().accessible_get_child_count(app, &err);
    if (err) {
      g_error_free(err);
      return nullptr;
    }
    AtspiAccessible* first = nullptr;
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* win = Api().accessible_get_child_at_index(app, i, &err);
      if (err) {
        g_error_free(err);
        err = nullptr;
        continue;
      }
      if (!win) continue;
      Ref<AtspiStateSet> states(Api().accessible_get_state_set(win));
      if (states && Api().state_set_contains(states.p, ATSPI_STATE_ACTIVE)) {
        if (first) g_object_unref(first);
        return win;
      }
      if (!first) {
        first = win;
      } else {
        g_object_unref(win);
      }
    }
    return first;
  }
};

Accessibility::Accessibility() : impl_(std::make_unique<Impl>()) {}
Accessibility::~Accessibility() = default;

std::string Accessibility::FocusedURL(pid_t pid) {
  if (pid <= 0) return "";
  // One walk at a time in the whole process, since libatspi's state is shared by every object.
  static std::mutex walk_mu;
  std::lock_guard lock(walk_mu);
  if (!LoadAtspi()) return "";
  impl_->init();
  // Without a connection to the accessibility bus libatspi aborts the process on the first
  // request, so nothing is asked then.
  if (!Api().get_a11y_bus()) return "";
  // The context belongs to whichever thread walks; the mutex makes that one thread at a time.
  if (!g_main_context_acquire(impl_->context)) return "";
  impl_->drain();
  std::string out;
  {
    Ref<AtspiAccessible> app(impl_->application(pid));
    if (app) {
      Ref<AtspiAccessible> window(impl_->focusedWindow(app.p));
      if (window) {
        Walk walk;
        walk.visit(window.p, 0);
        out = std::move(walk.found);
      }
    }
  }
  g_main_context_release(impl_->context);
  return out;
}

}  // namespace q9::platform::linux
