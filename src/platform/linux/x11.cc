#include "platform/linux/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
// Xlib defines Status as a macro, which would hide the error type of the same name.
#undef Status

#include <atomic>

namespace q9::platform::linux {
namespace {

// Xlib reports protocol errors (a window that vanished between two requests) through one
// process-wide handler whose default ends the process. Ours ignores them: every request below
// checks its own answer, so a vanished window just reads as absent.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// A lost connection would also end the process by default. The exit handler lets the call return
// instead; the connection is marked lost and reopened on the next probe.
void KeepRunningOnIOError(Display*, void* lost) {
  static_cast<std::atomic<bool>*>(lost)->store(true);
}

std::once_flag install_error_handler;

}  // namespace

struct X11Display::Impl {
  std::string name;
  Display* dpy = nullptr;
  std::atomic<bool> lost{false};
  Atom net_active_window = None;
  Atom net_wm_pid = None;
  bool has_screensaver = false;
  XScreenSaverInfo* ss_info = nullptr;

  ~Impl() { close(); }

  void close() {
    if (ss_info) XFree(ss_info);
    ss_info = nullptr;
    // A connection that died is not closed: XCloseDisplay would talk to the dead server. Its few
    // bytes are left behind once; the server does not come back often.
    if (dpy && !lost.load()) XCloseDisplay(dpy);
    dpy = nullptr;
  }

  Status open() {
    std::call_once(install_error_handler, [] { XSetErrorHandler(IgnoreXError); });
    lost.store(false);
    dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!dpy) {
      return Fail(name.empty() ? std::string("X11: cannot open display (DISPLAY not set?)")
                               : "X11: cannot open display " + Quote(name));
    }
    XSetIOErrorExitHandler(dpy, KeepRunningOnIOError, &lost);
    net_active_window = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    int event_base = 0, error_base = 0;
    has_screensaver = XScreenSaverQueryExtension(dpy, &event_base, &error_base);
    if (has_screensaver) ss_info = XScreenSaverAllocInfo();
    return Ok();
  }

  // One 32-bit-format property item of a window, as an unsigned long.
  bool cardinalProperty(Window w, Atom prop, Atom type, unsigned long* out) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy, w, prop, 0, 1, False, type, &actual_type, &actual_format, &n,
                                &after, &data);
    bool ok = rc == Success && data && actual_type == type && actual_format == 32 && n >= 1;
    if (ok) *out = reinterpret_cast<unsigned long*>(data)[0];
    if (data) XFree(data);
    return ok;
  }
};

X11Display::X11Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Display::~X11Display() = default;

Result<std::unique_ptr<X11Display>> X11Display::Open(const std::string& display_name) {
  auto impl = std::make_unique<Impl>();
  impl->name = display_name;
  if (auto st = impl->open(); !st) return Fail(st.error());
  return std::unique_ptr<X11Display>(new X11Display(std::move(impl)));
}

Status X11Display::ensureConnected() {
  if (impl_->dpy && !impl_->lost.load()) return Ok();
  impl_->close();
  return impl_->open();
}

Result<ActiveWindow> X11Display::Active() {
  std::lock_guard lock(mu_);
  if (auto st = ensureConnected(); !st) return Fail(st.error());
  Display* dpy = impl_->dpy;
  unsigned long window = 0;
  if (!impl_->cardinalProperty(DefaultRootWindow(dpy), impl_->net_active_window, XA_WINDOW,
                               &window) ||
      window == 0) {
    if (impl_->lost.load()) return Fail("X11: connection to the display lost");
    return Fail("X11: no active window");
  }
  ActiveWindow out;
  out.id = window;
  unsigned long pid = 0;
  if (impl_->cardinalProperty(window, impl_->net_wm_pid, XA_CARDINAL, &pid)) {
    out.pid = static_cast<pid_t>(pid);
  }
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(dpy, window, &hint)) {
    if (hint.res_name) out.wm_instance = hint.res_name;
    if (hint.res_class) out.wm_class = hint.res_class;
  }
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  if (impl_->lost.load()) return Fail("X11: connection to the display lost");
  return out;
}

Result<std::chrono::milliseconds> X11Display::IdleTime() {
  std::lock_guard lock(mu_);
  if (auto st = ensureConnected(); !st) return Fail(st.error());
  if (!impl_->has_screensaver || !impl_->ss_info) {
    return Fail("X11: the MIT-SCREEN-SAVER extension is missing");
  }
  if (!XScreenSaverQueryInfo(impl_->dpy, DefaultRootWindow(impl_->dpy), impl_->ss_info) ||
      impl_->lost.load()) {
    return Fail("X11: idle time query failed");
  }
  return std::chrono::milliseconds(impl_->ss_info->idle);
}

}  // namespace q9::platform::linux
