// Where the sampling loop puts what it observed. A writer must answer `Writer`; the other
// capabilities are optional and found by asking (dynamic_cast) once at start.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "store/store.h"

namespace q9::monitor {

class Writer {
 public:
  virtual ~Writer() = default;
  // Whether the browser's address may be read (the setting, read on every tick).
  virtual bool NativeBrowserSamplingEnabled(const Context& ctx) = 0;
  virtual Status Record(const Context& ctx, const store::Sample& sample) = 0;
  virtual Status RecordWebsiteSample(const Context& ctx, const store::WebsiteSample& sample) = 0;
};

class AppSourceRecorder {
 public:
  virtual ~AppSourceRecorder() = default;
  virtual void RememberAppSource(const std::string& app, const std::string& source) = 0;
};

class WebSignalBumper {
 public:
  virtual ~WebSignalBumper() = default;
  virtual void BumpExtensionSeen() = 0;
};

class MediaActivitySetting {
 public:
  virtual ~MediaActivitySetting() = default;
  // Whether media playing in the frontmost application keeps an idle user counted as present
  // (the setting, read on every tick that needs it).
  virtual bool MediaCountsAsActive(const Context& ctx) = 0;
};

class SamplingObserver {
 public:
  virtual ~SamplingObserver() = default;
  // Told when the sampler's state changes: "" once it answers, else the reason it fails. Called
  // from the sampling thread, or from its watchdog when a call overran.
  virtual void SamplingState(const std::string& error) = 0;
};

class BrowserMarker {
 public:
  virtual ~BrowserMarker() = default;
  // Counts the application as a browser; true when it was not one before.
  virtual Result<bool> MarkBrowser(const Context& ctx, const std::string& app) = 0;
};

}  // namespace q9::monitor
