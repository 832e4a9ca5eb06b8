// What a sampler answers and the capabilities the sampling loop looks for. A sampler must answer
// `Sample`; the other capabilities are optional and found by asking (dynamic_cast) once at start.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace q9::monitor {

using Duration = std::chrono::nanoseconds;

// One observation of the present moment.
struct Sample {
  std::string App;            // the frontmost application's name; empty: nothing to record
  Duration IdleTime{};        // time since the last keyboard or mouse input
  std::string WebsiteURL;     // the address in the frontmost browser's focused tab, or empty
  std::string Source;         // where the name came from (the application's identifier), or empty
  bool MediaPlaying = false;  // a media player of the frontmost application is playing

  bool operator==(const Sample&) const = default;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual Result<monitor::Sample> Sample(const Context& ctx) = 0;
  virtual Status Close() = 0;
  // The sampler's kind as the health report names it ("X11"); empty when it has none.
  virtual std::string TypeName() const { return ""; }
};

class IdleProber {
 public:
  virtual ~IdleProber() = default;
  // The idle time, and whether it is known at all.
  virtual std::pair<Duration, bool> IdleFor(const Context& ctx) = 0;
};

class WebsiteSampler {
 public:
  virtual ~WebsiteSampler() = default;
  virtual void SetWebsiteSamplingEnabled(bool on) = 0;
};

class AppSampler {
 public:
  virtual ~AppSampler() = default;
  // The frontmost application only, without the browser address; cheaper than Sample.
  virtual Result<monitor::Sample> FocusedApp(const Context& ctx) = 0;
};

// Media players on the desktop: whether any of them is playing at all, answered from what the
// desktop last announced, so it is cheap enough to ask on every idle tick.
class MediaProber {
 public:
  virtual ~MediaProber() = default;
  virtual bool AnyMediaPlaying() = 0;
};

// Whether this process may read other applications' accessibility trees, and a request to the
// desktop to allow it (the dashboard's settings and status answers ask these).
class AccessibilityProber {
 public:
  virtual ~AccessibilityProber() = default;
  virtual bool AccessibilityTrusted() const = 0;
  virtual void RequestAccessibilityTrust() const = 0;
};

// The error a loop returns when its context was cancelled, and the one a time limit gives.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

}  // namespace q9::monitor
