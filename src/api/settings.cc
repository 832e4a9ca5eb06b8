// The settings endpoints of the dashboard: one read of every user setting, and one write per
// group. Nothing is cached here: the services that use a setting read it from the store when
// they need it, so a change takes effect without a restart.
#include <boost/json.hpp>
#include <cmath>

#include "api/json.h"
#include "api/server.h"
#include "autostart/autostart.h"
#include "i18n/i18n.h"
#include "store/store.h"

namespace q9::api {
namespace {

// The request of the plain switches.
Result<bool> decodeEnabled(http::Response& res, const http::Request& req) {
  // Binds only "enabled". A decode failure passes its error through, and a body without the field
  // fails with "enabled required"; every caller answers either failure with 400.
  Optional<bool> enabled;
  if (auto st = decodeJSON(res, req, {Bind("enabled", &enabled)}); !st) return Fail(st.error());
  if (!enabled.has_value()) return Fail("enabled required");
  return enabled.value;
}

}  // namespace

// Every failure on the way answers 500 before any field is written, so a client never gets a
// partial object. The sync fields are added last by syncSettings, and its failure also gives 500.
void Server::getSettings(http::Request& req, http::Response& res) {
  const Context& ctx = req.ctx;
  store::Store& db = *options_.store;
  auto autostart = autostart::Enabled();
  if (!autostart) return writeError(res, 500, autostart.error());
  auto notify = db.GetNotifySettings(ctx);
  if (!notify) return writeError(res, 500, notify.error());
  auto language = db.GetLanguage(ctx);
  if (!language) return writeError(res, 500, language.error());
  // The idle threshold plus the activity threshold, in whole minutes rounded up.
  const auto reset_ms = options_.idle_threshold.count() + options_.active_threshold.count();
  // Rounds up with integer arithmetic. With the defaults, 60000 + 120000 = 180000 ms gives (180000
  // + 59999) / 60000 = 3 minutes, while 180001 ms would give 4.
  const std::int64_t streak_reset_minutes = (reset_ms + 60'000 - 1) / 60'000;
  // The atomic is read once here. 0 means the extension was never seen, so it goes out as null
  // rather than as 0.
  const std::int64_t seen = extension_seen_at_.load();

  boost::json::object out;
  out["autostart"] = *autostart;
  out["autostart_off_in_windows"] = false;
  out["language"] = *language;
  // The store keeps the week start as a number: 1 is reported as "monday", and any other value as
  // "sunday".
  out["week_start"] = db.WeekStart(ctx) == 1 ? "monday" : "sunday";
  out["notify_enabled"] = notify->Enabled;
  out["notify_goals_enabled"] = notify->GoalsEnabled;
  out["notify_activity_enabled"] = notify->ActivityEnabled;
  out["notify_activity_minutes"] = notify->ActivityMinutes;
  out["notify_break_enabled"] = notify->BreakEnabled;
  out["notify_break_minutes"] = notify->BreakMinutes;
  out["streak_reset_minutes"] = streak_reset_minutes;
  out["native_browser_sampling"] = db.NativeBrowserSamplingEnabled(ctx);
  // This does not wait on the session bus; before the sampler runs it reports false, and otherwise
  // the last known answer.
  out["ax_trusted"] = accessibilityTrusted();
  // Addresses are read through the desktop's accessibility bus, which has to be switched on.
  out["native_browser_supported"] = true;
  out["native_browser_needs_permission"] = true;
  out["terminal_process"] = db.TerminalProcessEnabled(ctx);
  out["update_check"] = db.UpdateCheckEnabled(ctx);
  out["update_check_supported"] = true;
  out["media_counts_as_active"] = db.MediaCountsAsActive(ctx);
  // Terminals are named by their foreground program on this desktop.
  out["terminal_process_supported"] = true;
  out["platform"] = "linux";
  if (seen > 0) {
    out["extension_seen_at"] = seen;
  } else {
    out["extension_seen_at"] = nullptr;
  }
  out["debug"] = options_.debug_enabled;
  // syncSettings adds its fields into the same object, after all the others.
  if (auto st = syncSettings(ctx, out); !st) return writeError(res, 500, st.error());
  writeJSON(res, 200, out);
}

// An empty string is stored without being checked against the supported list. Any other unknown
// code is refused with the supported codes listed, separated by spaces.
void Server::setLanguage(http::Request& req, http::Response& res) {
  Optional<std::string> language;
  if (auto st = decodeJSON(res, req, {Bind("language", &language)}); !st) {
    return writeError(res, 400, st.error());
  }
  if (!language.has_value()) return writeError(res, 400, Error("language required"));
  if (!language.value.empty() && !i18n::IsSupported(language.value)) {
    std::string allowed;
    for (std::string_view code : i18n::Supported()) {
      if (!allowed.empty()) allowed += ' ';
      allowed += code;
    }
    return writeError(res, 400,
                      Error(fmt::format("unsupported language {} (allowed: [{}])",
                                        Quote(language.value), allowed)));
  }
  if (auto st = options_.store->SetLanguage(req.ctx, language.value); !st) {
    return writeError(res, 500, st.error());
  }
  res.status = 204;
}

// Only the two exact lowercase words are accepted. They are stored as 1 for Monday and 0 for
// Sunday, which is what getSettings reads back.
void Server::setWeekStart(http::Request& req, http::Response& res) {
  Optional<std::string> day;
  if (auto st = decodeJSON(res, req, {Bind("week_start", &day)}); !st) {
    return writeError(res, 400, st.error());
  }
  if (!day.has_value() || (day.value != "sunday" && day.value != "monday")) {
    return writeError(res, 400, Error("week_start must be sunday or monday"));
  }
  if (auto st = options_.store->SetWeekStart(req.ctx, day.value == "monday" ? 1 : 0); !st) {
    return writeError(res, 500, st.error());
  }
  res.status = 204;
}

// Every field is optional, and only those sent reach the store; an absent field travels as
// nullopt.
void Server::setNotifications(http::Request& req, http::Response& res) {
  Optional<bool> enabled, goals, activity, brk;
  Optional<std::int64_t> activity_minutes, break_minutes;
  if (auto st = decodeJSON(
          res, req,
          {Bind("enabled", &enabled), Bind("goals_enabled", &goals),
           Bind("activity_enabled", &activity), Bind("activity_minutes", &activity_minutes),
           Bind("break_enabled", &brk), Bind("break_minutes", &break_minutes)});
      !st) {
    return writeError(res, 400, st.error());
  }
  // Turns the decoder's Optional into std::optional, so that a field that was not sent means no
  // change.
  auto flag = [](const Optional<bool>& v) -> std::optional<bool> {
    return v.has_value() ? std::optional<bool>(v.value) : std::nullopt;
  };
  // Minutes beyond what an int holds are out of range all the same; say so with the value sent.
  std::optional<int> activity_value, break_value;
  // Both minute fields go through the same check. The range test runs on the 64-bit value before
  // the narrowing cast, so the cast cannot overflow. For example, break_minutes 0 is answered
  // "break_minutes must be 1 to …, got 0".
  for (auto [name, in, out] : {std::tuple{"activity_minutes", &activity_minutes, &activity_value},
                               std::tuple{"break_minutes", &break_minutes, &break_value}}) {
    if (!in->has_value()) continue;
    if (in->value < 1 || in->value > store::kMaxNotifyMinutes) {
      return writeError(res, 400,
                        Error(fmt::format("{} must be 1 to {}, got {}", name,
                                          store::kMaxNotifyMinutes, in->value)));
    }
    *out = static_cast<int>(in->value);
  }
  // This emptiness check runs after validation, so a lone out-of-range minute value reports its
  // range error first.
  if (!enabled.has_value() && !goals.has_value() && !activity.has_value() && !activity_value &&
      !brk.has_value() && !break_value) {
    return writeError(res, 400, Error("at least one notification field required"));
  }
  if (auto st =
          options_.store->SetNotifySettings(req.ctx, flag(enabled), flag(goals), flag(activity),
                                            activity_value, flag(brk), break_value);
      !st) {
    // A failure from the store is answered here with 400.
    return writeError(res, 400, st.error());
  }
  res.status = 204;
}

// Has the same shape as the other plain switches: a bad body answers 400, a store failure 500, and
// success 204 with no body.
void Server::setUpdateCheck(http::Request& req, http::Response& res) {
  auto enabled = decodeEnabled(res, req);
  if (!enabled) return writeError(res, 400, enabled.error());
  if (auto st = options_.store->SetUpdateCheck(req.ctx, *enabled); !st) {
    return writeError(res, 500, st.error());
  }
  res.status = 204;
}

void Server::setTerminalProcess(http::Request& req, http::Response& res) {
  auto enabled = decodeEnabled(res, req);
  if (!enabled) return writeError(res, 400, enabled.error());
  if (auto st = options_.store->SetTerminalProcess(req.ctx, *enabled); !st) {
    return writeError(res, 500, st.error());
  }
  res.status = 204;
}

void Server::setMediaCountsAsActive(http::Request& req, http::Response& res) {
  auto enabled = decodeEnabled(res, req);
  if (!enabled) return writeError(res, 400, enabled.error());
  if (auto st = options_.store->SetMediaCountsAsActive(req.ctx, *enabled); !st) {
    return writeError(res, 500, st.error());
  }
  res.status = 204;
}

// The setting is stored first. If storing fails, the desktop is never asked.
void Server::setNativeBrowserSampling(http::Request& req, http::Response& res) {
  auto enabled = decodeEnabled(res, req);
  if (!enabled) return writeError(res, 400, enabled.error());
  if (auto st = options_.store->SetNativeBrowserSampling(req.ctx, *enabled); !st) {
    return writeError(res, 500, st.error());
  }
  // Switching it on asks the desktop to turn its accessibility bus on (the screen-reader switch
  // is left alone: it changes how every other program behaves). The answer does not wait.
  if (*enabled && !accessibilityTrusted()) requestAccessibilityTrust();
  // Reached whether or not the desktop request was made.
  res.status = 204;
}

// Does not touch the store: the switch lives in the desktop's autostart entry. Enabling needs the
// executable's path resolved first, and a failure there is answered 500 with a "resolve exec path"
// prefix.
void Server::setAutostart(http::Request& req, http::Response& res) {
  auto enabled = decodeEnabled(res, req);
  if (!enabled) return writeError(res, 400, enabled.error());
  if (*enabled) {
    auto path = autostart::ExecutablePath();
    if (!path) return writeError(res, 500, Errorf("resolve exec path: {}", path.error()));
    if (auto st = autostart::Enable(*path); !st) return writeError(res, 500, st.error());
  } else {
    if (auto st = autostart::Disable(); !st) return writeError(res, 500, st.error());
  }
  res.status = 204;
}

}  // namespace q9::api
