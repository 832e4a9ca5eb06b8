// What the tracker is doing now, and the pause: GET /api/status (also as a long request that
// answers when the status changes, for status bars that follow it), POST /api/pause and
// POST /api/resume. Every refused request changes nothing.
#include "api/status.h"

#include <boost/json.hpp>
#include <charconv>
#include <chrono>

#include "api/dashboard.h"
#include "api/json.h"
#include "api/server.h"
#include "core/log.h"
#include "monitor/live.h"
#include "store/catalog.h"
#include "store/store.h"
#include "store/website_match.h"

namespace q9::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// from_chars accepts an optional leading minus but no plus sign or spaces, and the whole text must
// be consumed. For example, "12x" stops at 'x' and fails. Overflow sets ec, and empty text is
// refused explicitly.
Result<std::int64_t> ParseInt(std::string_view name, std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(fmt::format("{}: not a whole number: {}", name, Quote(text)));
  }
  return v;
}

}  // namespace

// present and null are told apart: the field must be sent exactly once, and a field sent as null
// gets the type message. The result is an absolute time: seconds 3600 at now 1000 gives until
// 4600.
Result<PauseRequest> parsePause(std::int64_t now, const Optional<std::int64_t>& seconds,
                                const Optional<std::string>& until) {
  const bool has_seconds = seconds.present, has_until = until.present;
  if (has_seconds == has_until) {
    return Fail("give either seconds or until, not both and not neither");
  }
  if (has_seconds) {
    if (seconds.null) return Fail("seconds must be a number");
    if (seconds.value < kMinPauseSeconds || seconds.value > kMaxPauseSeconds) {
      return Fail(fmt::format("seconds must be from {} to {} (7 days), got {}", kMinPauseSeconds,
                              kMaxPauseSeconds, seconds.value));
    }
    return PauseRequest{now + seconds.value};
  }
  if (until.null) return Fail("until must be \"tomorrow\" or \"resumed\"");
  // The marker for "until resumed" is passed through as it is, not computed from now.
  if (until.value == "tomorrow") return PauseRequest{monitor::NextMorning(now)};
  if (until.value == "resumed") return PauseRequest{monitor::kUntilResumed};
  return Fail(fmt::format("until must be \"tomorrow\" or \"resumed\", got {}", Quote(until.value)));
}

// Combines the snapshot with database reads. Any store failure aborts the whole answer, and the
// callers turn it into 500.
Result<boost::json::object> Server::statusJSON(const Context& ctx,
                                               const monitor::Live::Snapshot& snap) {
  store::Store& db = *options_.store;
  const WallTime now = std::chrono::system_clock::now();
  json::object out;

  // A tick that has not been seen for a while (a sampler that hangs, a loop not started yet)
  // says nothing about now.
  const auto interval = std::max<std::chrono::milliseconds>(db.SampleInterval(), 1s);
  // For example, a 2 s interval gives max(6 s, 15 s) = 15 s, while a 10 s interval gives 30 s. An
  // interval under 1 s counts as 1 s.
  const auto stale_after = std::max<std::chrono::milliseconds>(3 * interval, 15s);
  monitor::State state = snap.seen.state;
  // A pause wins over staleness, so a paused tracker reads "paused" even when no tick has come
  // lately.
  if (snap.paused_until != 0) {
    state = monitor::State::kPaused;
  } else if (snap.seen_at == WallTime{} || now - snap.seen_at > stale_after) {
    state = monitor::State::kUnknown;
  }
  out["state"] = monitor::StateName(state);
  out["paused_until"] = snap.paused_until;

  auto by_category =
      db.SummaryByCategoryRange(ctx, store::startOfDayLocal(now), now + std::chrono::seconds(1));
  if (!by_category) return Fail(by_category.error());
  std::int64_t today = 0;
  for (const auto& [category, seconds] : *by_category) {
    if (category != "ignore") today += seconds;
  }
  out["today_seconds"] = today;

  // current is filled only while active with a known app. The title starts as the app name and the
  // category as "neutral" until the app list supplies better values.
  if (state == monitor::State::kActive && !snap.seen.app.empty()) {
    json::object current{{"app", snap.seen.app},
                         {"title", snap.seen.app},
                         {"website", snap.seen.website},
                         {"category", "neutral"}};
    auto apps = db.ListApps(ctx);
    if (!apps) return Fail(apps.error());
    // The loop does not stop at the first match: the last entry with this name wins.
    for (const store::App& a : *apps) {
      if (a.Name != snap.seen.app) continue;
      if (!a.Title.empty()) current["title"] = a.Title;
      current["category"] = a.Category;
    }
    // A listed website counts for its own category, as it does in every total.
    if (!snap.seen.website.empty()) {
      // A host matching an allowlist rule overrides the app's category. The rule string is
      // compared exactly with each website's Host, and the last match wins.
      auto [rules, ids] = db.activeAllowlist();
      std::string rule = store::MatchWebsiteHost(snap.seen.website, snap.seen.path, rules);
      if (!rule.empty()) {
        auto websites = db.ListWebsites(ctx);
        if (!websites) return Fail(websites.error());
        for (const store::Website& w : *websites) {
          if (w.Host == rule) current["category"] = w.Category;
        }
      }
    }
    out["current"] = std::move(current);
  } else {
    out["current"] = nullptr;
  }

  // The first goal's progress, for a status bar's gauge.
  auto goals = db.EvaluateGoals(ctx, now);
  if (!goals) return Fail(goals.error());
  if (goals->empty()) {
    out["goal"] = nullptr;
  } else {
    out["goal"] = GoalProgressJSON(goals->front());
  }
  // A client passes this value back as after= to wait for the next change.
  out["revision"] = snap.revision;
  return out;
}

void Server::status(http::Request& req, http::Response& res) {
  monitor::Live* live = options_.live;
  if (!live) return writeError(res, 500, Error("the tracker's status is not available"));

  // ?wait=N&after=R: answer once the revision is no longer R, or after N seconds.
  std::optional<std::int64_t> wait;
  std::optional<std::int64_t> after;
  if (req.HasQuery("wait")) {
    auto v = ParseInt("wait", req.Query("wait"));
    if (!v) return writeError(res, 400, v.error());
    if (*v < 0 || *v > kMaxStatusWait) {
      return writeError(res, 400, Errorf("wait must be from 0 to {} seconds", kMaxStatusWait));
    }
    wait = *v;
  }
  if (req.HasQuery("after")) {
    auto v = ParseInt("after", req.Query("after"));
    if (!v) return writeError(res, 400, v.error());
    after = *v;
  }
  // Answers at once unless both wait and after are given and wait is non-zero. For example,
  // ?wait=30 on its own answers immediately.
  if (!wait || !after || *wait == 0) {
    auto body = statusJSON(req.ctx, live->Current());
    if (!body) return writeError(res, 500, body.error());
    return writeJSON(res, 200, *body);
  }

  // The answer goes out from whichever thread sees the change (or the time-out); the request's
  // connection stays open meanwhile without holding a server thread.
  http::Response* out = &res;
  // The deadline is fixed when the request arrives, not when waiting starts. The closure holds
  // only raw pointers to the server, to live and to the response.
  res.later = [this, live, out, after = static_cast<std::uint64_t>(*after),
               deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*wait)](
                  std::function<void(http::Response::Fill)> send) {
    // The waiter only hands the snapshot over: it may be called on the sampling loop's thread,
    // which must not wait for the database on a client's behalf.
    live->WaitForChange(after, deadline,
                        [this, out, send = std::move(send)](const monitor::Live::Snapshot& snap) {
                          // The body is built inside the fill, with a fresh Context limited to 10
                          // s rather than the request's own.
                          send([this, out, snap] {
                            auto body = statusJSON(Context().WithTimeout(10s), snap);
                            if (!body) return writeError(*out, 500, body.error());
                            writeJSON(*out, 200, *body);
                          });
                        });
  };
}

// Answers with the freshly read status, so the client sees the new paused_until at once.
void Server::pause(http::Request& req, http::Response& res) {
  monitor::Live* live = options_.live;
  if (!live) return writeError(res, 500, Error("the tracker's status is not available"));
  Optional<std::int64_t> seconds;
  Optional<std::string> until;
  if (auto st = decodeJSON(res, req, {Bind("seconds", &seconds), Bind("until", &until)}); !st) {
    return writeError(res, 400, st.error());
  }
  auto parsed = parsePause(ToUnix(std::chrono::system_clock::now()), seconds, until);
  if (!parsed) return writeError(res, 400, parsed.error());
  if (auto st = live->Pause(req.ctx, parsed->until); !st) return writeError(res, 500, st.error());
  auto body = statusJSON(req.ctx, live->Current());
  if (!body) return writeError(res, 500, body.error());
  writeJSON(res, 200, *body);
}

void Server::resume(http::Request& req, http::Response& res) {
  monitor::Live* live = options_.live;
  if (!live) return writeError(res, 500, Error("the tracker's status is not available"));
  // Nothing to say: an empty body or an empty object.
  if (req.body.find_first_not_of(" \t\r\n") != std::string::npos || req.body_too_large) {
    if (auto st = decodeJSON(res, req, {}); !st) return writeError(res, 400, st.error());
  }
  if (auto st = live->Resume(req.ctx); !st) return writeError(res, 500, st.error());
  auto body = statusJSON(req.ctx, live->Current());
  if (!body) return writeError(res, 500, body.error());
  writeJSON(res, 200, *body);
}

// Checks run in this order. For example, from 100 and to 100 fails as "from must be before to",
// and a to beyond now plus the slack is refused before the length is checked.
Result<ForgetRange> parseForget(std::int64_t now, const Optional<std::int64_t>& from,
                                const Optional<std::int64_t>& to) {
  if (!from.has_value()) return Fail("from is required (Unix seconds)");
  if (!to.has_value()) return Fail("to is required (Unix seconds)");
  if (from.value >= to.value) return Fail("from must be before to");
  if (to.value > now + kForgetClockSlack) return Fail("the range lies in the future");
  if (to.value - from.value > kMaxForgetSeconds) return Fail("the range is longer than 31 days");
  return ForgetRange{from.value, to.value};
}

void Server::forget(http::Request& req, http::Response& res) {
  Optional<std::int64_t> from, to;
  // Stays false when the field is absent.
  bool dry_run = false;
  if (auto st = decodeJSON(res, req, {Bind("from", &from), Bind("to", &to), Bind("dry_run", &dry_run)});
      !st) {
    return writeError(res, 400, st.error());
  }
  auto range = parseForget(ToUnix(std::chrono::system_clock::now()), from, to);
  if (!range) return writeError(res, 400, range.error());
  store::Store& db = *options_.store;
  // The same counts come back whether or not dry_run is set.
  auto removed = db.Forget(req.ctx, FromUnix(range->from), FromUnix(range->to), dry_run);
  if (!removed) return writeError(res, 500, removed.error());
  json::object out{
      {"from", removed->From},
      {"to", removed->To},
      {"hours_from", removed->HoursFrom},
      {"hours_to", removed->HoursTo},
      {"app_samples", removed->AppSamples},
      {"website_samples", removed->WebsiteSamples},
      {"hourly_rows", removed->HourlyRows},
      {"website_hourly_rows", removed->WebsiteHourlyRows},
      {"app_seconds", removed->AppSeconds},
      {"website_seconds", removed->WebsiteSeconds},
      {"dry_run", dry_run},
  };
  // Runs only after a real forget. A failure here does not fail the request, because the rows are
  // already gone; the answer stays 200 and carries safety_copy_refreshed false with the message.
  if (!dry_run) {
    // The safety copy must not keep what the user asked to forget.
    if (auto st = db.RefreshSafeCopy(req.ctx); !st) {
      log::Warn("refresh the safety copy after forgetting", {{"err", st.error()}});
      out["safety_copy_refreshed"] = false;
      out["safety_copy_error"] = st.error().message();
    } else {
      out["safety_copy_refreshed"] = true;
    }
  }
  writeJSON(res, 200, out);
}

}  // namespace q9::api
