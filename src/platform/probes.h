// The narrow seam between the samplers and the operating system: each probe is a replaceable
// function, so the same sampler rules run over the desktop's real probes or over a scripted test
// double. Probes that a platform cannot answer are left empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace q9::platform {

// What the frontmost-application probe answers.
struct FrontmostInfo {
  std::string name;      // the application's display name (may be empty)
  std::int32_t pid = 0;  // its process id
  std::string bundleID;  // its identifier: desktop-file id, else the lower-cased WM_CLASS class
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
};

}  // namespace q9::platform
