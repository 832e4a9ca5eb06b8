// The narrow seam between the samplers and the operating system: each probe is a replaceable
// function, so the same sampler rules run over the desktop's real probes or over a scripted test
// double. Probes that a platform cannot answer are left empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace q9::platform {

// What the frontmost-application probe answers.
struct FrontmostInfo {
  std::string name;      // the application's display name (may be empty)
  std::int32_t pid = 0;  // its process id
  std::string bundleID;  // its identifier: desktop-file id, else the lower-cased WM_CLASS class
  // A terminal emulator: the programs running in it count as its own (a player started there).
  bool terminal = false;
};

// A media player on the desktop's bus that reports it is playing.
struct MediaPlayer {
  std::string busName;       // its well-known name ("org.mpris.MediaPlayer2.vlc")
  std::string desktopEntry;  // the desktop-file id it names for itself (may be empty)
  // The process that owns the bus name followed by its ancestors, nearest first; empty when the
  // bus would not tell.
  std::vector<std::int32_t> pids;

  bool operator==(const MediaPlayer&) const = default;
};

struct Probes {
  // The frontmost application; an error when there is none (no active window).
  std::function<Result<FrontmostInfo>()> frontmostApp;
  // Whether the screen is locked; may be empty (then never locked).
  std::function<bool()> screenLocked;
  // Seconds since the last input event.
  std::function<std::chrono::duration<double>()> idleSeconds;
  // Whether reading other applications' accessibility trees is allowed; may be empty.
  std::function<bool()> axTrusted;
  // The focused tab's address of the browser with this pid and family; "" when none. May be empty.
  std::function<std::string(std::int32_t pid, const std::string& family)> axURL;
  // Asks the desktop to allow reading accessibility trees (enables it); may be empty.
  std::function<void()> requestAXTrust;
  // The media players playing right now, as the desktop last announced them (no bus round trip);
  // may be empty (then nothing is ever playing).
  std::function<std::vector<MediaPlayer>()> playingMedia;
};

}  // namespace q9::platform
