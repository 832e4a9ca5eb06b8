/*
 * Implements the status, pause, resume and forget commands as HTTP clients of the running tracker,
 * and hands report to Report. Each command checks its arguments (usage errors exit 2), finds the
 * tracker, sends one request through Call, and decodes the reply with Object (failures exit 1).
 * Fields are read leniently through Int and Str, which give 0 and "" for anything missing or of
 * the wrong type. Status can also follow: it long-polls with the last revision it saw and prints a
 * line only when the rendering changes.
 */
#include "cli/control.h"

#include <signal.h>
#include <time.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "cli/cli.h"
#include "cli/report.h"
#include "cli/tracker_api.h"
#include "core/strings.h"

namespace q9::cli {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A usage error: the message and the command's usage line go to standard error.
struct Usage {
  std::string message;
};

// Any other command gets the report usage, matching RunControl, which sends every other name to
// Report.
const char* UsageLine(const std::string& command) {
  if (command == "status") return "usage: q9 status [--json|--waybar] [--follow]";
  if (command == "pause") return "usage: q9 pause [15m|1h|90s|tomorrow|forever]";
  if (command == "resume") return "usage: q9 resume";
  if (command == "forget") return "usage: q9 forget 5m|15m|1h|<duration>";
  return kReportUsage;
}

int UsageError(const std::string& command, const std::string& message) {
  std::cerr << "q9 " << command << ": " << message << "\n" << UsageLine(command) << "\n";
  return 2;
}

int Failed(const std::string& command, const Error& err) {
  std::cerr << "q9 " << command << ": " << err.message() << "\n";
  return 1;
}

// "14:30" today, else "Fri 18 Dec 04:00".
std::string When(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  const time_t now = ::time(nullptr);
  struct tm at {}, today {};
  localtime_r(&t, &at);
  localtime_r(&now, &today);
  char buf[64];
  const bool same_day = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  strftime(buf, sizeof buf, same_day ? "%H:%M" : "%a %d %b %H:%M", &at);
  return buf;
}

std::string PausedText(std::int64_t until) {
  // -1 is the tracker's value for a pause with no end.
  if (until == -1) return "paused until resumed";
  return "paused until " + When(until);
}

// "Firefox (example.com)".
std::string CurrentText(const json::object& status) {
  // The title is preferred over the app name, and a website is added in parentheses. With no
  // title, app "Firefox" and website "example.com", the result is "Firefox (example.com)". Without
  // a "current" object the result is "".
  const json::value* current = status.if_contains("current");
  if (!current || !current->is_object()) return "";
  const json::object& c = current->as_object();
  std::string text = Str(c, "title");
  if (text.empty()) text = Str(c, "app");
  if (std::string site = Str(c, "website"); !site.empty()) text += " (" + site + ")";
  return text;
}

// One line: the state, the application in front, today's total.
std::string StatusLine(const json::object& status) {
  const std::string state = Str(status, "state");
  // Any state other than paused is shown as its raw name, for example "active · Firefox · today 1h
  // 05m".
  std::string line = state == "paused" ? PausedText(Int(status, "paused_until")) : state;
  if (std::string current = CurrentText(status); !current.empty()) line += " · " + current;
  line += " · today " + FormatDuration(Int(status, "today_seconds"));
  return line;
}

// The object waybar's custom module reads (return-type json); polybar and i3blocks take its
// "text" through a small filter (see the README).
std::string WaybarLine(const std::optional<json::object>& status) {
  json::object out;
  // With no status at all, a fixed "stopped" object is printed, so the bar still shows something.
  if (!status) {
    out["text"] = "Q9 off";
    out["tooltip"] = "Q9 is not running";
    out["class"] = "stopped";
    return json::serialize(out);
  }
  const json::object& s = *status;
  const std::string state = Str(s, "state");
  const std::string today = FormatDuration(Int(s, "today_seconds"));
  const std::string current = CurrentText(s);
  std::string text = today;
  // When paused, or when active but nothing is in front, only today's total is shown, with a pause
  // sign for paused.
  if (state == "paused") {
    text = "⏸ " + today;
  } else if (state == "active" && !current.empty()) {
    text = today + " · " + current;
  }
  std::string tooltip = "Q9 — Small Hours Ledger\n";
  if (state == "paused") {
    const std::int64_t until = Int(s, "paused_until");
    tooltip += until == -1 ? "Paused until resumed" : "Paused until " + When(until);
  } else if (state == "active" && !current.empty()) {
    std::string category;
    if (const auto* c = s.if_contains("current"); c && c->is_object()) {
      category = Str(c->as_object(), "category");
    }
    tooltip += "Now: " + current + (category.empty() ? "" : ", " + category);
  } else {
    tooltip += "Now: " + state;
  }
  tooltip += "\nToday: " + today;
  out["text"] = text;
  out["class"] = state;
  if (const auto* g = s.if_contains("goal"); g && g->is_object()) {
    const json::object& goal = g->as_object();
    const std::int64_t percent = Int(goal, "percent");
    // The bar gets the percentage clamped to 0–100, while the tooltip shows the raw value, for
    // example 130%.
    out["percentage"] = std::clamp<std::int64_t>(percent, 0, 100);
    std::string target = Str(goal, "target_key");
    // Without a target key, the goal's kind names it in the tooltip.
    if (target.empty()) target = Str(goal, "kind");
    tooltip += fmt::format("\nGoal ({} {}): {} of {} ({}%)", Str(goal, "period"), target,
                           FormatDuration(Int(goal, "seconds_so_far")),
                           FormatDuration(Int(goal, "seconds_target")), percent);
  }
  out["tooltip"] = tooltip;
  return json::serialize(out);
}

enum class StatusFormat { kText, kJSON, kWaybar };

std::string Render(StatusFormat format, const std::optional<json::object>& status) {
  switch (format) {
    case StatusFormat::kWaybar:
      return WaybarLine(status);
    case StatusFormat::kJSON:
      // Without a status, each format has its own stopped form: the fixed waybar object,
      // {"state":"stopped"}, or "not running".
      return status ? json::serialize(*status) : std::string(R"({"state":"stopped"})");
    case StatusFormat::kText:
      break;
  }
  return status ? StatusLine(*status) : "not running";
}

// Prints a line and reports whether standard output still takes lines (a bar that went away
// ends the follower).
bool PrintLine(const std::string& line) {
  std::cout << line << "\n" << std::flush;
  // The stream turns false after a failed write, for example once the reader has gone and SIGPIPE
  // is ignored.
  return static_cast<bool>(std::cout);
}

int Status(const std::vector<std::string>& args) {
  StatusFormat format = StatusFormat::kText;
  bool follow = false;
  // When --json and --waybar are both given, the last one wins.
  for (const std::string& a : args) {
    if (a == "--json") {
      format = StatusFormat::kJSON;
    } else if (a == "--waybar") {
      format = StatusFormat::kWaybar;
    } else if (a == "--follow" || a == "-f") {
      follow = true;
    } else {
      return UsageError("status", fmt::format("unknown option {}", Quote(a)));
    }
  }

  if (!follow) {
    auto tracker = FindTracker();
    if (!tracker) return Failed("status", tracker.error());
    auto reply = Call(*tracker, "GET", "/api/status", "");
    if (!reply) return Failed("status", reply.error());
    auto status = Object(*reply);
    if (!status) return Failed("status", status.error());
    // In single-shot mode any failure exits 1 with the error on standard error.
    PrintLine(Render(format, *status));
    return 0;
  }

  // Following: one request at a time that the tracker answers when the status changes (or after
  // a minute, which keeps today's total fresh); a line is printed whenever it reads differently.
  // While no tracker runs, the line says so and the tracker is looked for every few seconds.
  ::signal(SIGPIPE, SIG_IGN);
  std::string last;
  bool printed = false;
  // Empty on the first request and after an outage, so that request asks for the status at once
  // instead of waiting.
  std::optional<std::int64_t> revision;
  while (true) {
    std::optional<json::object> status;
    auto tracker = FindTracker();
    if (tracker) {
      const std::string target =
          revision ? fmt::format("/api/status?wait=60&after={}", *revision) : "/api/status";
      // The 90-second client timeout outlasts the tracker's 60-second wait. A failed call leaves
      // status empty, and the line then reads as not running.
      auto reply = Call(*tracker, "GET", target, "", 90s);
      if (reply) {
        auto object = Object(*reply);
        // A reply that is not a usable object ends following with exit 1 rather than being
        // retried.
        if (!object) {
          std::cerr << "q9 status: " << object.error().message() << "\n";
          return 1;
        }
        status = std::move(*object);
      }
    }
    const std::string line = Render(format, status);
    // The first line is always printed. After that, only a line that reads differently is printed.
    if (!printed || line != last) {
      if (!PrintLine(line)) return 0;
      last = line;
      printed = true;
    }
    if (!status) {
      revision.reset();
      std::this_thread::sleep_for(5s);
      continue;
    }
    // A status without a revision gives 0, which is then sent as after=0.
    revision = Int(*status, "revision");
  }
}

int Pause(const std::vector<std::string>& args) {
  if (args.size() > 1) return UsageError("pause", "give one length at most");
  std::string body;
  const std::string what = args.empty() ? "forever" : args.front();
  // Both words send an open-ended pause. With no argument the pause is "forever".
  if (what == "forever" || what == "resumed") {
    body = R"({"until":"resumed"})";
  } else if (what == "tomorrow") {
    body = R"({"until":"tomorrow"})";
  } else {
    auto seconds = ParseDuration(what);
    if (!seconds) return UsageError("pause", fmt::format("not a length of time: {}", Quote(what)));
    // Accepts 60 to 604800 seconds: "90s" passes, "30s" and "8d" are refused.
    if (*seconds < 60 || *seconds > 7 * 24 * 3600) {
      return UsageError("pause", "a pause lasts from a minute to 7 days");
    }
    // The doubled braces escape fmt, so "1h30m" sends {"seconds":5400}.
    body = fmt::format(R"({{"seconds":{}}})", *seconds);
  }
  auto tracker = FindTracker();
  if (!tracker) return Failed("pause", tracker.error());
  auto reply = Call(*tracker, "POST", "/api/pause", body);
  if (!reply) return Failed("pause", reply.error());
  auto status = Object(*reply);
  if (!status) return Failed("pause", status.error());
  // The message uses the end time the tracker reports, not the length that was asked for.
  const std::int64_t until = Int(*status, "paused_until");
  PrintLine(until == -1 ? "Q9 is paused until you resume it (q9 resume)."
                        : "Q9 is paused until " + When(until) + ".");
  return 0;
}

int Resume(const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError("resume", "takes no arguments");
  auto tracker = FindTracker();
  if (!tracker) return Failed("resume", tracker.error());
  auto reply = Call(*tracker, "POST", "/api/resume", "");
  if (!reply) return Failed("resume", reply.error());
  auto status = Object(*reply);
  if (!status) return Failed("resume", status.error());
  PrintLine("Q9 is tracking again.");
  return 0;
}

int Forget(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError("forget", "say how much to forget, like 15m");
  auto seconds = ParseDuration(args.front());
  if (!seconds) {
    return UsageError("forget", fmt::format("not a length of time: {}", Quote(args.front())));
  }
  // 31 days is 2678400 seconds. ParseDuration alone would allow up to 400 days.
  if (*seconds > 31 * 24 * 3600) return UsageError("forget", "at most 31 days at once");
  auto tracker = FindTracker();
  if (!tracker) return Failed("forget", tracker.error());
  // The window ends one second after the current time: at time 1000, "15m" sends from 101 to 1001.
  const std::int64_t now = ::time(nullptr) + 1;
  auto reply = Call(*tracker, "POST", "/api/forget",
                    fmt::format(R"({{"from":{},"to":{}}})", now - *seconds, now));
  if (!reply) return Failed("forget", reply.error());
  auto removed = Object(*reply);
  if (!removed) return Failed("forget", removed.error());
  // Under a minute the seconds count: forgetting the last minutes often removes only a few.
  auto amount = [](std::int64_t secs) {
    // Forgetting 45 seconds prints "45s", where FormatDuration would print "0m".
    return secs < 60 ? fmt::format("{}s", secs) : FormatDuration(secs);
  };
  std::string line = fmt::format("Forgot the last {}: {} of application time, {} of website time.",
                                 args.front(), amount(Int(*removed, "app_seconds")),
                                 amount(Int(*removed, "website_seconds")));
  // A non-zero hours_from means whole hours already folded from that time on were removed as well.
  if (std::int64_t from = Int(*removed, "hours_from"); from != 0) {
    line += fmt::format(" Whole hours from {} were folded already and went too.", When(from));
  }
  PrintLine(line);
  // Only an explicit false fails, with exit 1, and only after the summary has been printed. A
  // missing or non-boolean field counts as success.
  if (const auto* ok = removed->if_contains("safety_copy_refreshed"); ok && ok->is_bool() &&
                                                                      !ok->as_bool()) {
    std::cerr << "q9 forget: the safety copy could not be refreshed: "
              << Str(*removed, "safety_copy_error") << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

Result<http::FetchResponse> Call(const Tracker& tracker, const std::string& method,
                                 const std::string& target, const std::string& body,
                                 std::chrono::milliseconds timeout) {
  http::FetchRequest request{
      .method = method,
      .url = fmt::format("http://127.0.0.1:{}{}", tracker.port, target),
      .body = body,
      .timeout = timeout,
      .max_body = 16 << 20,
  };
  // The token header goes only to a tracker with access control on, and the content type only with
  // a body.
  if (tracker.token) request.headers.push_back({"Authorization", "Bearer " + *tracker.token});
  if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  auto reply = http::Fetch(Context(), request);
  // Every transport failure maps to ErrNotRunning, and the underlying error is not passed on.
  if (!reply) return Fail(ErrNotRunning());
  if (reply->truncated) return Fail("the reply from Q9 is too long");
  return reply;
}

Result<boost::json::object> Object(const http::FetchResponse& reply) {
  json::value v;
  try {
    // The body is parsed before the status is checked, so an error reply's "error" message can be
    // shown.
    v = json::parse(reply.body);
  } catch (const std::exception&) {
    return Fail(fmt::format("unexpected reply from Q9 (status {})", reply.status));
  }
  // A non-2xx reply returns its "error" string when it has one, otherwise the status. A body that
  // is not JSON fails at the parse above, even with a 2xx status.
  if (reply.status / 100 != 2) {
    if (const auto* obj = v.if_object()) {
      if (const auto* e = obj->if_contains("error"); e && e->is_string()) {
        return Fail(std::string(e->as_string()));
      }
    }
    return Fail(fmt::format("Q9 refused the request (status {})", reply.status));
  }
  if (!v.is_object()) return Fail("unexpected reply from Q9");
  return v.as_object();
}

std::int64_t Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  // Doubles, strings and other types give 0, the same as a missing key.
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}

std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Reads number-and-unit pairs and adds them up: "1h30m" gives 3600 + 1800 = 5400. Every number
// needs a unit of s, m, h or d. Spaces, signs, capital letters, other units, "" and a zero total
// such as "0m" give nullopt.
std::optional<std::int64_t> ParseDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    std::int64_t n = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // The guard runs before each digit, so n stays near 10^10 at most and n * 86400 cannot
      // overflow.
      if (n > 1'000'000'000) return std::nullopt;
      n = n * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || i == text.size()) return std::nullopt;  // a unit is always said
    std::int64_t unit = 0;
    switch (text[i]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return std::nullopt;
    }
    ++i;
    total += n * unit;
    // Checked after each pair, so a long input cannot keep growing the total past 400 days.
    if (total > 400LL * 86400) return std::nullopt;
  }
  if (total <= 0) return std::nullopt;
  return total;
}

std::string FormatDuration(std::int64_t seconds) {
  // Rounds down to whole minutes: 59 gives "0m", 3900 gives 65 minutes and prints "1h 05m".
  // Negative values print "0m".
  if (seconds < 0) seconds = 0;
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return fmt::format("{}m", minutes);
  return fmt::format("{}h {:02}m", minutes / 60, minutes % 60);
}

bool IsControlCommand(const std::string& command) {
  // These names must match the ones RunControl handles, because RunControl sends every other name
  // to Report.
  return command == "status" || command == "pause" || command == "resume" ||
         command == "forget" || command == "report";
}

int RunControl(const std::string& command, const std::vector<std::string>& args) {
  if (command == "status") return Status(args);
  if (command == "pause") return Pause(args);
  if (command == "resume") return Resume(args);
  if (command == "forget") return Forget(args);
  // Any command not matched above lands here, so callers check IsControlCommand first.
  return Report(args);
}

}  // namespace q9::cli
