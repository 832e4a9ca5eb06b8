// The update check: once a day the tracker asks the release feed (a small JSON document with
// `version` and `url`) whether a newer release exists and keeps the answer in memory for the
// dashboard. It never downloads or installs anything.
//
// The feed's address, the download page and the web domain a release's `url` must be on are
// settings of the build (Q9_UPDATE_FEED_URL, Q9_UPDATE_DOWNLOAD_URL, Q9_UPDATE_DOMAIN);
// HL_UPDATE_URL replaces the feed's address for a run, or with "off" keeps the checker idle.
//
// Available() may be called from any thread while Run works on its own; the latest answer is
// swapped whole.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace q9::update {

struct Release {
  std::string Version;  // "v1.4.0" once found newer
  std::string URL;      // where to get it; may be empty
};

struct Semver {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const Semver&) const = default;
};

// "v1.3.2" or "1.3.2", blanks around allowed; three dot-separated numbers without leading zeros.
std::optional<Semver> parseRelease(std::string_view text);

// What the build says (the CMake cache variables).
struct BuildSettings {
  std::string feed_url;
  std::string download_url;
  std::string domain;
};
BuildSettings DefaultBuildSettings();

class Checker {
 public:
  struct Options {
    BuildSettings build = DefaultBuildSettings();
    // Before the first check, and between checks.
    std::chrono::milliseconds first_delay{60'000};
    std::chrono::milliseconds period{86'400'000};
    std::chrono::milliseconds timeout{15'000};
  };

  // current: the build's version ("v1.3.2"); a version of another form (a development build)
  // leaves the checker idle. enabled reads the user's setting.
  static std::unique_ptr<Checker> New(std::string_view current,
                                      std::function<bool(const Context&)> enabled);
  static std::unique_ptr<Checker> New(std::string_view current,
                                      std::function<bool(const Context&)> enabled, Options options);

  // One look at the feed. Off (idle, or switched off by the user) clears the answer; a failure
  // leaves it as it was.
  Status Check(const Context& ctx);
  // The first check after a minute, then one a day, until ctx ends; returns at once when idle.
  void Run(const Context& ctx);
  // The newer release the last check found, if any.
  std::optional<Release> Available() const;

  bool active() const { return active_; }
  const std::string& url() const { return url_; }

 private:
  Checker() = default;

  Semver current_;
  bool active_ = false;
  std::string url_;
  std::function<bool(const Context&)> enabled_;
  Options options_;
  std::atomic<std::shared_ptr<const Release>> latest_;
};

}  // namespace q9::update
