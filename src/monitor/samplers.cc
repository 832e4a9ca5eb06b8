#include "monitor/samplers.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "monitor/loop.h"

namespace q9::monitor {
namespace {

using namespace std::chrono_literals;

// How long an idle-check answer may stand in for the sample's own query.
constexpr auto kIdleHandover = 250ms;

struct FamilyRow {
  const char* id;
  const char* family;
};

// Bundle identifiers, matched as prefixes so beta and canary builds belong to their family. Flatpak
// application ids follow the same reverse-domain pattern, so several of these serve Linux too.
constexpr FamilyRow kPrefixes[] = {
    {"com.apple.safari", "safari"},
    {"com.google.chrome", "chromium"},
    {"org.chromium.chromium", "chromium"},
    {"com.brave.browser", "chromium"},
    {"com.microsoft.edgemac", "chromium"},
    {"company.thebrowser.browser", "chromium"},
    {"com.vivaldi.vivaldi", "chromium"},
    {"com.operasoftware.opera", "chromium"},
    {"com.kagi.kagimacos", "chromium"},
    {"com.pushplaylabs.sidekick", "chromium"},
    {"com.duckduckgo.macos.browser", "chromium"},
    {"org.mozilla.firefox", "firefox"},
    {"org.mozilla.firefoxdeveloperedition", "firefox"},
    {"org.mozilla.nightly", "firefox"},
    {"io.gitlab.librewolf-community", "firefox"},
    {"app.zen-browser", "firefox"},
    {"org.torproject.torbrowser", "firefox"},
    // Flatpak ids that differ from the bundle identifiers above.
    {"com.microsoft.edge", "chromium"},
    {"com.opera.opera", "chromium"},
    {"app.zen_browser", "firefox"},
};

// Desktop-file ids and WM_CLASS classes on Linux ("firefox-esr.desktop", "google-chrome",
// "chromium-browser", "brave-browser", "vivaldi-stable"). They match the whole identifier or a
// prefix ending at a separator, so "zen" does not claim "zenity".
constexpr FamilyRow kNames[] = {
    {"firefox", "firefox"},
    {"librewolf", "firefox"},
    {"zen", "firefox"},
    {"zen-browser", "firefox"},
    {"tor browser", "firefox"},
    {"torbrowser", "firefox"},
    {"start-tor-browser", "firefox"},
    {"google-chrome", "chromium"},
    {"chromium", "chromium"},
    {"brave", "chromium"},
    {"brave-browser", "chromium"},
    {"microsoft-edge", "chromium"},
    {"vivaldi", "chromium"},
    {"opera", "chromium"},
};

bool IsSeparator(char c) { return c == '-' || c == '.' || c == '_' || c == ' '; }

std::string LowerTrim(std::string_view s) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Duration IdleDuration(std::chrono::duration<double> seconds) {
  const double s = seconds.count();
  if (!(s > 0) || std::isnan(s)) return Duration::zero();
  return std::chrono::duration_cast<Duration>(seconds);
}

// The names a media player goes by, lower-cased: the desktop entry it names (without ".desktop"),
// its bus name after the MPRIS prefix, and that name's first part (browsers and other programs
// that run several players add ".instance<pid>" or the like).
std::vector<std::string> PlayerNames(const platform::MediaPlayer& player) {
  static constexpr std::string_view kPrefix = "org.mpris.mediaplayer2.";
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (name.ends_with(".desktop")) name.resize(name.size() - 8);
    if (!name.empty()) names.push_back(std::move(name));
  };
  add(LowerTrim(player.desktopEntry));
  const std::string bus = LowerTrim(player.busName);
  if (bus.starts_with(kPrefix)) {
    const std::string suffix = bus.substr(kPrefix.size());
    add(suffix);
    add(suffix.substr(0, suffix.find('.')));
  }
  return names;
}

// The names an application goes by: its identifier without ".desktop" and, for a reverse-domain
// identifier ("org.videolan.VLC"), its last part, which is what players call themselves.
std::vector<std::string> AppNames(const platform::FrontmostInfo& app) {
  std::vector<std::string> names;
  std::string id = LowerTrim(app.bundleID);
  if (id.ends_with(".desktop")) id.resize(id.size() - 8);
  if (id.empty()) return names;
  names.push_back(id);
  if (std::count(id.begin(), id.end(), '.') >= 2) names.push_back(id.substr(id.rfind('.') + 1));
  return names;
}

}  // namespace

bool PlayerBelongsTo(const platform::MediaPlayer& player, const platform::FrontmostInfo& app) {
  // The player's own process, or for a terminal any process below it. Other applications do not
  // claim what they started: a launcher or file manager in front says nothing about the player.
  if (app.pid > 0 && !player.pids.empty()) {
    if (player.pids.front() == app.pid) return true;
    if (app.terminal &&
        std::find(player.pids.begin(), player.pids.end(), app.pid) != player.pids.end()) {
      return true;
    }
  }
  const std::vector<std::string> player_names = PlayerNames(player);
  std::vector<std::string> app_names = AppNames(app);
  for (const std::string& name : player_names) {
    if (std::find(app_names.begin(), app_names.end(), name) != app_names.end()) return true;
  }
  const std::string family = BrowserFamily(app.bundleID);
  if (family.empty()) return false;
  for (const std::string& name : player_names) {
    if (BrowserFamily(name) == family) return true;
  }
  return false;
}

std::string BrowserFamily(std::string_view raw) {
  const std::string id = LowerTrim(raw);
  if (id.empty()) return "";
  for (const FamilyRow& row : kPrefixes) {
    if (id.starts_with(row.id)) return row.family;
  }
  for (const FamilyRow& row : kNames) {
    const std::string_view name = row.id;
    if (id == name || (id.starts_with(name) && IsSeparator(id[name.size()]))) return row.family;
  }
  return "";
}

ProbeSampler::ProbeSampler(platform::Probes probes, std::string type_name)
    : probes_(std::move(probes)), type_name_(std::move(type_name)) {}

Result<monitor::Sample> ProbeSampler::sample(bool with_address) {
  if (!probes_.frontmostApp) {
    return Fail(Error("no frontmost-application probe on this platform"));
  }
  auto info = probes_.frontmostApp();
  if (!info) return Fail(info.error());
  // The login or lock window frontmost, or a locked screen: nothing to record.
  if (info->bundleID == "com.apple.loginwindow") return monitor::Sample{};
  if (probes_.screenLocked && probes_.screenLocked()) return monitor::Sample{};
  const Duration idle = probes_.idleSeconds ? handedIdle() : Duration{};

  std::string url;
  if (with_address && probes_.axTrusted && probes_.axURL && website_sampling_.load()) {
    const std::string family = BrowserFamily(info->bundleID);
    if (!family.empty() && probes_.axTrusted()) url = probes_.axURL(info->pid, family);
  }
  bool playing = false;
  if (probes_.playingMedia) {
    for (const platform::MediaPlayer& player : probes_.playingMedia()) {
      if (PlayerBelongsTo(player, *info)) {
        playing = true;
        break;
      }
    }
  }
  return monitor::Sample{info->name, idle, url, info->bundleID, playing};
}

Result<monitor::Sample> ProbeSampler::Sample(const Context&) { return sample(true); }
Result<monitor::Sample> ProbeSampler::FocusedApp(const Context&) { return sample(false); }

std::pair<Duration, bool> ProbeSampler::IdleFor(const Context&) {
  if (!probes_.idleSeconds) return {Duration{}, false};
  const Duration idle = IdleDuration(probes_.idleSeconds());
  std::lock_guard lock(idle_mu_);
  idle_ = idle;
  idle_at_ = std::chrono::steady_clock::now();
  return {idle, true};
}

Duration ProbeSampler::handedIdle() {
  {
    std::lock_guard lock(idle_mu_);
    const auto at = std::exchange(idle_at_, {});
    if (at != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() - at < kIdleHandover) {
      return idle_;
    }
  }
  return IdleDuration(probes_.idleSeconds());
}

bool ProbeSampler::AccessibilityTrusted() const { return probes_.axTrusted && probes_.axTrusted(); }

void ProbeSampler::RequestAccessibilityTrust() const {
  if (probes_.requestAXTrust) probes_.requestAXTrust();
}

bool ProbeSampler::AnyMediaPlaying() {
  return probes_.playingMedia && !probes_.playingMedia().empty();
}

LockingSampler::LockingSampler(std::unique_ptr<Sampler> inner, const WallClock& clock)
    : inner_(std::move(inner)), clock_(clock) {}

bool LockingSampler::Fresh(WallTime at) const {
  if (at == WallTime{}) return false;
  const auto age = clock_.Now() - at;
  return age >= WallTime::duration::zero() && age < 1s;
}

bool LockingSampler::Enter(std::unique_lock<std::timed_mutex>& lock, const Context& ctx) {
  // A cancellation has no time of its own, so the wait looks at it every so often.
  constexpr auto kLook = std::chrono::milliseconds(100);
  while (true) {
    auto until = std::chrono::steady_clock::now() + kLook;
    if (auto deadline = ctx.deadline(); deadline && *deadline < until) until = *deadline;
    if (lock.try_lock_until(until)) return true;
    if (ctx.Done()) return false;
  }
}

namespace {
Error SamplerBusy() { return Error("sampler busy: context deadline exceeded"); }
}  // namespace

Result<monitor::Sample> LockingSampler::Sample(const Context& ctx) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (!Enter(lock, ctx)) return Fail(SamplerBusy());
  if (Fresh(last_at_)) return last_;
  auto got = inner_->Sample(ctx);
  if (!got) return got;  // failures are never cached: the next call asks again
  last_ = *got;
  last_at_ = clock_.Now();
  return got;
}

Result<monitor::Sample> LockingSampler::FocusedApp(const Context& ctx) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (!Enter(lock, ctx)) return Fail(SamplerBusy());
  // A full sample also answers the cheaper question.
  if (Fresh(last_at_)) return last_;
  if (Fresh(last_app_at_)) return last_app_;
  auto* app_sampler = dynamic_cast<AppSampler*>(inner_.get());
  auto got = app_sampler ? app_sampler->FocusedApp(ctx) : inner_->Sample(ctx);
  if (!got) return got;
  got->App = cleanAppName(got->App);
  last_app_ = *got;
  last_app_at_ = clock_.Now();
  return got;
}

std::pair<Duration, bool> LockingSampler::IdleFor(const Context& ctx) {
  auto* prober = dynamic_cast<IdleProber*>(inner_.get());
  if (!prober) return {Duration{}, false};
  std::unique_lock lock(mu_, std::defer_lock);
  if (!Enter(lock, ctx)) return {Duration{}, false};
  return prober->IdleFor(ctx);
}

void LockingSampler::SetWebsiteSamplingEnabled(bool on) {
  // The inner flag is atomic, so this needs no lock.
  if (auto* website = dynamic_cast<WebsiteSampler*>(inner_.get())) {
    website->SetWebsiteSamplingEnabled(on);
  }
}

bool LockingSampler::AccessibilityTrusted() const {
  auto* prober = dynamic_cast<const AccessibilityProber*>(inner_.get());
  return prober && prober->AccessibilityTrusted();
}

void LockingSampler::RequestAccessibilityTrust() const {
  if (auto* prober = dynamic_cast<const AccessibilityProber*>(inner_.get())) {
    prober->RequestAccessibilityTrust();
  }
}

bool LockingSampler::AnyMediaPlaying() {
  auto* prober = dynamic_cast<MediaProber*>(inner_.get());
  return prober && prober->AnyMediaPlaying();
}

Status LockingSampler::Close() {
  std::lock_guard lock(mu_);
  return inner_->Close();
}

bool LockingSampler::InCall() {
  std::unique_lock lock(mu_, std::try_to_lock);
  return !lock.owns_lock();
}

}  // namespace q9::monitor
