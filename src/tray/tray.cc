/*
 * Keeps the menu's actions and browser list in one process-wide state guarded by a mutex, fills
 * the platform's status-item config with callbacks that read that state, and then gives the
 * calling thread to the platform loop. RunMain installs the state once and builds the texts, the
 * icons and, only when the controls include paused_until, the pause tooltip, the grey icons and
 * the pause, resume and forget entries. Every callback copies the stored function under the lock
 * and calls it after releasing it. trayBrowserNames rebuilds the list that submenu indexes point
 * into, and open_in later looks an index up in that same list. Refresh does nothing until RunMain
 * has installed the state.
 */
#include "tray/tray.h"

#include <boost/url/parse.hpp>
#include <time.h>

#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "browsers/browsers.h"
#include "core/log.h"
#include "i18n/i18n.h"
#include "platform/linux/status_item.h"
#include "tray/icon.h"

namespace q9::tray {
namespace {

// Shared by the loop thread, the detached opener threads and any thread calling Refresh, so every
// field is read and written only under mu.
struct State {
  std::mutex mu;                              // trayMu
  bool installed = false;                     // guarded by mu
  std::function<void()> open;                 // guarded by mu
  std::function<void(int)> open_in;           // guarded by mu
  std::function<void()> quit;                 // guarded by mu
  std::vector<browsers::Entry> browser_list;  // guarded by mu: the submenu, in order
};

// A function-local static, built on first use and shared by every caller in the process; nothing
// here sets installed back to false, so the one-menu rule holds even after RunMain has returned.
State& S() {
  static State state;
  return state;
}

// Addresses that openableURL rejects are dropped here without any message, so the platform queue
// only ever receives http or https addresses that have a host.
void openURL(const std::string& address) {
  if (openableURL(address)) platform::linux::QueueOpenURL(address);
}

// The browsers for the submenu; fewer than two make no submenu. Kept as the list the submenu's
// indexes refer to.
std::vector<std::string> trayBrowserNames() {
  std::vector<browsers::Entry> found;
  if (auto scanned = browsers::Scan(); scanned) {
    found = std::move(*scanned);
  }  // a failed scan offers no choice: the open item then opens the default browser
  std::vector<browsers::Entry> choices = browsers::Choices(std::move(found));
  // With one browser or none the list is emptied, so no submenu is offered and any index open_in
  // receives later is out of range.
  if (choices.size() < 2) choices.clear();
  std::vector<std::string> names;
  for (const browsers::Entry& e : choices) {
    std::string name = e.Name;
    // A newline would split a label, so "A\nB" becomes "A B"; the names keep the order of choices,
    // which makes submenu position i match browser_list[i].
    for (char& c : name) {
      if (c == '\n') c = ' ';
    }
    names.push_back(std::move(name));
  }
  // The lock is taken only for the store, after the scan has finished, so a slow scan never holds
  // mu.
  std::lock_guard lock(S().mu);
  S().browser_list = std::move(choices);
  return names;
}

}  // namespace

bool openableURL(const std::string& address) {
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url) return false;
  return (url->scheme() == "http" || url->scheme() == "https") && !url->host().empty();
}

void OpenDashboard(const std::string& address) { openURL(address); }

std::string PauseText(const std::string& lang, std::int64_t paused_until, std::int64_t now) {
  // Any negative value, not only -1, is read as a pause until resumed.
  if (paused_until == 0) return "";
  if (paused_until < 0) return i18n::T(lang, "tray.pausedUntilResumed");
  const time_t end = static_cast<time_t>(paused_until), today = static_cast<time_t>(now);
  struct tm at {}, here {};
  localtime_r(&end, &at);
  localtime_r(&today, &here);
  char buf[64];
  // Both times are compared in local time by year and day of year: an end at 14:30 today gives
  // "14:30", while an end tomorrow gives a weekday abbreviation before the time.
  const bool same_day = at.tm_year == here.tm_year && at.tm_yday == here.tm_yday;
  strftime(buf, sizeof buf, same_day ? "%H:%M" : "%a %H:%M", &at);
  return i18n::T(lang, "tray.pausedUntil", {{"time", buf}});
}

void Refresh() {
  {
    // The lock is released before the platform call, so RefreshStatusItem never runs while mu is
    // held.
    std::lock_guard lock(S().mu);
    if (!S().installed) return;
  }
  platform::linux::RefreshStatusItem();
}

Status RunMain(const Context& ctx, std::function<std::string()> dashboard_url,
               const std::string& lang, std::function<void()> on_quit, Controls controls) {
  {
    std::lock_guard lock(S().mu);
    // A second call returns before touching any field, so the first menu's actions stay as they
    // were.
    if (S().installed) {
      return Fail("tray.RunMain: already installed; only one tray per process is supported");
    }
    S().quit = std::move(on_quit);
    // dashboard_url is called again on every click, so each opening gets a fresh address.
    S().open = [dashboard_url] { openURL(dashboard_url()); };
    // Opening in a chosen browser runs on a thread of its own so the menu answers at once.
    S().open_in = [dashboard_url](int index) {
      // Each submenu click starts its own detached thread, and the index and the URL function are
      // copied into it.
      std::thread([dashboard_url, index] {
        std::optional<browsers::Entry> entry;
        {
          std::lock_guard list_lock(S().mu);
          // A negative index or one past the end, for example after the list was emptied by a
          // rescan, opens nothing; the entry is copied out so a later rescan cannot change it
          // while it is being opened.
          if (index >= 0 && static_cast<size_t>(index) < S().browser_list.size()) {
            entry = S().browser_list[static_cast<size_t>(index)];
          }
        }
        if (!entry) return;
        const std::string address = dashboard_url();
        // An address that fails the check is dropped without logging; only a failure of
        // browsers::Open is logged.
        if (!openableURL(address)) return;
        if (auto st = browsers::Open(address, *entry); !st) {
          log::Error("opening the dashboard in a browser failed",
                     {{"component", "tray"}, {"browser", entry->Name}, {"err", st.error()}});
        }
      }).detach();
    };
    // Set last and under the same lock as the actions, so Refresh never sees installed without the
    // actions already stored.
    S().installed = true;
  }

  platform::linux::StatusItemConfig config{
      .tooltip = i18n::T(lang, "tray.tooltipTitle"),
      .open_title = i18n::T(lang, "tray.openMac"),
      .quit_title = i18n::T(lang, "tray.quitMac"),
  };
  // The icons are drawn only when the platform calls this, and each pixel vector is moved into the
  // entry.
  config.icons = [] {
    std::vector<platform::linux::StatusItemConfig::Icon> icons;
    for (Image& img : DrawIcons()) icons.push_back({img.size, std::move(img.pixels)});
    return icons;
  };
  // The actions are read under the lock and run without it.
  auto action = [](std::function<void()> State::*member) {
    return [member] {
      std::function<void()> f;
      {
        std::lock_guard lock(S().mu);
        f = S().*member;
      }
      if (f) f();
    };
  };
  config.open = action(&State::open);
  config.quit = action(&State::quit);
  // Uses the same copy-under-the-lock pattern, for the one action that takes an argument.
  config.open_in = [](int index) {
    std::function<void(int)> f;
    {
      std::lock_guard lock(S().mu);
      f = S().open_in;
    }
    if (f) f(index);
  };
  // The platform calls this itself, so the browser list is rebuilt whenever it asks, not only once
  // at start.
  config.browser_names = trayBrowserNames;

  if (controls.paused_until) {
    config.paused_icons = [] {
      std::vector<platform::linux::StatusItemConfig::Icon> icons;
      for (Image& img : DrawIcons(/*paused=*/true)) {
        icons.push_back({img.size, std::move(img.pixels)});
      }
      return icons;
    };
    auto now = [] { return static_cast<std::int64_t>(::time(nullptr)); };
    // Any nonzero value counts as paused, including -1 for a pause until resumed.
    config.paused = [controls] { return controls.paused_until() != 0; };
    config.tooltip_body = [controls, lang, now] {
      return PauseText(lang, controls.paused_until(), now());
    };
    // The actions touch the database (forgetting also rewrites the safety copy): off the loop.
    auto in_background = [](std::function<void()> f) {
      // Each click starts a new detached thread that runs its own copy of f.
      return [f = std::move(f)] { std::thread(f).detach(); };
    };
    using Entry = platform::linux::StatusItemConfig::Entry;
    std::vector<Entry> pause_items, resume_items, forget_items;
    if (controls.pause) {
      struct Choice {
        int id;
        const char* key;
        PauseChoice choice;
      } choices[] = {{20, "tray.pause15", PauseChoice::kQuarterHour},
                     {21, "tray.pause60", PauseChoice::kHour},
                     {22, "tray.pauseTomorrow", PauseChoice::kTomorrow},
                     {23, "tray.pauseResumed", PauseChoice::kUntilResumed}};
      // The ids 20 to 23 are fixed, and each item captures its own choice by value.
      for (const Choice& c : choices) {
        pause_items.push_back({c.id, i18n::T(lang, c.key),
                               in_background([p = controls.pause, choice = c.choice] { p(choice); })});
      }
    }
    if (controls.resume) {
      resume_items.push_back({24, i18n::T(lang, "tray.resume"), in_background(controls.resume)});
    }
    if (controls.forget_last) {
      struct Last {
        int id;
        const char* key;
        std::int64_t seconds;
      } lasts[] = {{30, "tray.forget5", 5 * 60}, {31, "tray.forget15", 15 * 60},
                   {32, "tray.forget60", 3600}};
      for (const Last& l : lasts) {
        forget_items.push_back({l.id, i18n::T(lang, l.key),
                                in_background([f = controls.forget_last, s = l.seconds] { f(s); })});
      }
    }
    // Rebuilt on each call from lists made once: when paused, the resume item, otherwise the four
    // pause items, then entry 40, the forget items, and entry 41 only if there are forget items.
    // With all controls and no pause that makes 4 + 1 + 3 + 1 = 9 entries.
    config.entries = [controls, pause_items, resume_items, forget_items] {
      std::vector<Entry> out = controls.paused_until() != 0 ? resume_items : pause_items;
      out.push_back({40, "", nullptr});
      out.insert(out.end(), forget_items.begin(), forget_items.end());
      if (!forget_items.empty()) out.push_back({41, "", nullptr});
      return out;
    };
  }

  // The end of the run stops the loop; a context already ended stops it as soon as it starts.
  std::stop_callback stop(ctx.token(), [] { platform::linux::StopStatusItem(); });
  // Blocks until StopStatusItem ends the loop, and then returns Ok in every case.
  platform::linux::RunStatusItem(config);
  return Ok();
}

}  // namespace q9::tray
