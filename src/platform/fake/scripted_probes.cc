/*
 * Bind hands out a Probes set of lambdas that capture this and read the script's fields under mu_,
 * so a test thread calling the setters and a worker thread calling the probes are serialized by
 * the same mutex. The frontmost, lock, idle, trust, address and trust-request probes each bump
 * their counter in calls_, which calls() copies out. playingMedia is the only probe with no
 * counter. The script must outlive every Probes returned, since each lambda holds a raw pointer to
 * it.
 */
#include "platform/fake/scripted_probes.h"

#include <thread>

namespace q9::platform::fake {

Probes ScriptedProbes::Bind(bool with_accessibility) {
  Probes probes;
  probes.frontmostApp = [this]() -> Result<FrontmostInfo> {
    // The delay is copied under the lock and the sleep happens with the lock released, so a
    // hanging frontmost probe blocks neither the setters nor the other probes.
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      ++calls_.frontmost;
      delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // A fresh lock after the wait means a failure or frontmost change set during the delay is what
    // this call answers.
    std::lock_guard lock(mu_);
    // A scripted failure takes precedence over the scripted frontmost application.
    if (failure_) return Fail(Error(*failure_));
    return frontmost_;
  };
  probes.screenLocked = [this] {
    std::lock_guard lock(mu_);
    ++calls_.locked;
    return locked_;
  };
  probes.idleSeconds = [this] {
    std::lock_guard lock(mu_);
    ++calls_.idle;
    return idle_;
  };
  probes.playingMedia = [this] {
    std::lock_guard lock(mu_);
    return playing_;
  };
  // Left false, the three accessibility members of probes stay default-constructed (empty).
  if (with_accessibility) {
    probes.axTrusted = [this] {
      std::lock_guard lock(mu_);
      ++calls_.trusted;
      return trusted_;
    };
    probes.axURL = [this](std::int32_t pid, const std::string& family) {
      std::lock_guard lock(mu_);
      ++calls_.url;
      // Records the arguments so last_url_request() can show what the caller asked for.
      last_url_request_ = {pid, family};
      return url_;
    };
    probes.requestAXTrust = [this] {
      std::lock_guard lock(mu_);
      ++calls_.request;
      // Granting is immediate: the next axTrusted call answers true.
      trusted_ = true;
    };
  }
  return probes;
}

void ScriptedProbes::SetFrontmost(std::string name, std::int32_t pid, std::string source) {
  std::lock_guard lock(mu_);
  frontmost_ = {std::move(name), pid, std::move(source)};
}
void ScriptedProbes::SetFrontmostFailure(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  failure_ = std::move(message);
}
void ScriptedProbes::SetPlaying(std::vector<MediaPlayer> players) {
  std::lock_guard lock(mu_);
  playing_ = std::move(players);
}
void ScriptedProbes::SetIdle(std::chrono::duration<double> idle) {
  std::lock_guard lock(mu_);
  idle_ = idle;
}
void ScriptedProbes::SetLocked(bool locked) {
  std::lock_guard lock(mu_);
  locked_ = locked;
}
void ScriptedProbes::SetTrusted(bool trusted) {
  std::lock_guard lock(mu_);
  trusted_ = trusted;
}
void ScriptedProbes::SetURL(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}
void ScriptedProbes::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}
ScriptedProbes::Calls ScriptedProbes::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::pair<std::int32_t, std::string> ScriptedProbes::last_url_request() const {
  std::lock_guard lock(mu_);
  return last_url_request_;
}

}  // namespace q9::platform::fake
