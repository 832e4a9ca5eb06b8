// What the desktop's message buses say about the session: whether the screen is locked (the
// screensaver service on the session bus, else logind's LockedHint on the system bus) and whether
// accessibility is switched on (org.a11y.Status on the session bus), with a way to switch it on.
// Each bus gets a private connection that is opened on first use and again after it closed, so a
// bus that goes away never takes the process with it. Safe to call from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

typedef struct _GError GError;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace q9::platform::linux {

// The message of a GLib error, which this frees; "unknown error" without one.
std::string TakeMessage(GError* err);

// A private connection to the message bus at `address` that does not end the process when it
// closes; nullptr, with the reason in `error`, when it cannot be had.
GDBusConnection* ConnectToBus(const std::string& address, std::string* error);

// Stops `loop`, which runs on `context`'s own thread, once that thread gets to it: queued rather
// than a direct quit, which would be lost if the thread had not begun its loop yet.
void QuitLoopSoon(GMainContext* context, GMainLoop* loop);

// The session bus address from the environment (or the runtime directory's "bus" socket), or ""
// when this session has none. Never "autolaunch:", which would start a stray bus daemon.
std::string SessionBusAddress();

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // True when the screensaver says it is active or logind says the session is locked. No bus, no
  // answer, or an answer of the wrong type: not locked.
  bool ScreenLocked();
  // org.a11y.Status.IsEnabled; false without a bus or without the accessibility bus service.
  bool AccessibilityEnabled();
  // Sets org.a11y.Status.IsEnabled to true, starting the accessibility bus when needed. Failures
  // are logged; the next AccessibilityEnabled() tells whether it worked.
  void RequestAccessibility();

 private:
  struct Impl;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;  // guarded by mu_
};

}  // namespace q9::platform::linux
