// A scripted stand-in for the desktop's probes: tests set what the desktop "shows" (the frontmost
// application, idle time, screen lock, accessibility permission, the browser's address, or a
// failure) and count how often each probe was asked. Safe to change from one thread while the
// probes are called from another.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/probes.h"

namespace q9::platform::fake {

class ScriptedProbes {
 public:
  struct Calls {
    int frontmost = 0, locked = 0, idle = 0, trusted = 0, url = 0, request = 0;
  };

  // Probes bound to this script; it must outlive them. Without `with_accessibility`, the
  // accessibility probes are left empty, as on a desktop without them.
  Probes Bind(bool with_accessibility = true);

  void SetFrontmost(std::string name, std::int32_t pid, std::string source);
  // The frontmost probe fails with this message until cleared (nullopt).
  void SetFrontmostFailure(std::optional<std::string> message);
  void SetIdle(std::chrono::duration<double> idle);
  void SetLocked(bool locked);
  void SetTrusted(bool trusted);
  void SetURL(std::string url);
  // The media players the desktop announces as playing.
  void SetPlaying(std::vector<MediaPlayer> players);
  // Each frontmost probe waits this long before answering (a desktop that hangs).
  void SetDelay(std::chrono::milliseconds delay);
  Calls calls() const;

 private:
  mutable std::mutex mu_;
  FrontmostInfo frontmost_;                                // guarded by mu_
  std::optional<std::string> failure_;                     // guarded by mu_
  std::chrono::duration<double> idle_{0};                  // guarded by mu_
  bool locked_ = false;                                    // guarded by mu_
  bool trusted_ = true;                                    // guarded by mu_
  std::string url_;                                        // guarded by mu_
  std::vector<MediaPlayer> playing_;                       // guarded by mu_
  std::chrono::milliseconds delay_{0};                     // guarded by mu_
  std::pair<std::int32_t, std::string> last_url_request_;  // guarded by mu_
  Calls calls_;                                            // guarded by mu_

 public:
  // The pid and family the address probe was last asked for.
  std::pair<std::int32_t, std::string> last_url_request() const;
};

}  // namespace q9::platform::fake
