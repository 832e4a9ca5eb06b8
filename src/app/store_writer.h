// The sampling loop's writer: the database, plus marking an application as a browser once a web
// address is read from it. The name resolver's memory of name sources and the dashboard server's
// record of web signals join here when they exist.
#pragma once

#include <functional>

#include "appnames/appnames.h"
#include "monitor/live.h"
#include "monitor/writer.h"
#include "store/store.h"

namespace q9::app {

class StoreWriter final : public monitor::Writer,
                          public monitor::BrowserMarker,
                          public monitor::AppSourceRecorder,
                          public monitor::WebSignalBumper,
                          public monitor::MediaActivitySetting,
                          public monitor::TickObserver,
                          public monitor::SamplingObserver {
 public:
  // `sources` may be null (no name resolver): sources are then not remembered. `web_signal` is
  // told of every web address read natively (the dashboard's record of the last web signal); it
  // may be empty.
  // `live` (may be null) hears what every tick saw and says whether tracking is paused.
  explicit StoreWriter(store::Store& db, appnames::Sources* sources = nullptr,
                       std::function<void()> web_signal = {}, monitor::Live* live = nullptr)
      : db_(db), sources_(sources), web_signal_(std::move(web_signal)), live_(live) {}

  bool Paused(WallTime t) override { return live_ && live_->Paused(t); }
  void Observed(WallTime t, const monitor::Seen& seen) override {
    if (live_) live_->Observed(t, seen);
  }

  void RememberAppSource(const std::string& app, const std::string& source) override {
    if (sources_) sources_->Remember(app, source);
  }

  void BumpExtensionSeen() override {
    if (web_signal_) web_signal_();
  }

  // Where changes of the sampler's state go (the dashboard's health report); set before the loop
  // runs.
  void OnSamplingState(std::function<void(const std::string&)> f) {
    sampling_state_ = std::move(f);
  }
  void SamplingState(const std::string& error) override {
    if (sampling_state_) sampling_state_(error);
  }

  bool NativeBrowserSamplingEnabled(const Context& ctx) override {
    return db_.NativeBrowserSamplingEnabled(ctx);
  }
  bool MediaCountsAsActive(const Context& ctx) override { return db_.MediaCountsAsActive(ctx); }
  Status Record(const Context& ctx, const store::Sample& sample) override {
    return db_.Record(ctx, sample);
  }
  Status RecordWebsiteSample(const Context& ctx, const store::WebsiteSample& sample) override {
    return db_.RecordWebsiteSample(ctx, sample);
  }
  Result<bool> MarkBrowser(const Context& ctx, const std::string& app) override {
    return db_.MarkBrowser(ctx, app);
  }

 private:
  store::Store& db_;
  appnames::Sources* sources_;
  std::function<void()> web_signal_;
  monitor::Live* live_;
  std::function<void(const std::string&)> sampling_state_;
};

}  // namespace q9::app
