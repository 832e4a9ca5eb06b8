/*
 * Parses the start flags and implements `q9 open`. FindTracker locates a running tracker from the
 * data directory's lock, port and token files. It keeps the token only after checking that every
 * loopback listener on the port belongs to this user. runOpen then POSTs the token to /auth/code
 * and prints or opens a dashboard link carrying the returned code. Without a token, or when the
 * tracker answers 404, it uses the plain address.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "access/files.h"
#include "access/sock_diag.h"
#include "config/config.h"
#include "config/lock.h"
#include "core/process.h"
#include "core/strings.h"
#include "http/http_client.h"

namespace q9::cli {

const char* const kUsage =
    "usage: q9           run the tracker\n"
    "       q9 --open    run the tracker and open the dashboard (what the app menu does)\n"
    "       q9 --login   run the tracker quietly (what a start at login does)\n"
    "       q9 open      open the dashboard in your browser (--print: show the link instead)\n"
    "       q9 status    what Q9 records now and today's total (--json, --waybar, --follow)\n"
    "       q9 pause     stop recording for a while (15m, 1h, 90s, tomorrow, forever)\n"
    "       q9 resume    record again\n"
    "       q9 forget    remove what was recorded lately (5m, 15m, 1h, …)\n"
    "       q9 report    totals of a day, week, month or year (--by, --date, --format)\n";

namespace {

// Used both for the ErrNotRunning sentinel and for a failed sign-in request in runOpen.
const char* kNotRunning = "Q9 doesn't seem to be running (start it first)";

// POSTs an empty body with the bearer token; 5 seconds for the whole exchange. The answer is a
// few bytes; anything over 1 MiB is not a sign-in reply.
Result<http::FetchResponse> PostCode(int port, const std::string& token) {
  http::FetchRequest request{
      .method = "POST",
      .url = fmt::format("http://127.0.0.1:{}/auth/code", port),
      .headers = {{"Authorization", "Bearer " + token}},
      .timeout = std::chrono::seconds(5),
      .max_body = 1 << 20,
  };
  auto reply = http::Fetch(Context(), request);
  if (!reply) return Fail(reply.error());
  // truncated means the body went past max_body, so the reply is refused rather than parsed in
  // part.
  if (reply->truncated) return Fail("the reply is too long");
  return reply;
}

}  // namespace

// Only leading flags are taken, in any order and repeated freely: {"--login", "open", "--open"}
// sets login and leaves {"open", "--open"}.
StartFlags TakeStartFlags(std::vector<std::string>& args) {
  StartFlags flags;
  while (!args.empty() && (args.front() == "--open" || args.front() == "--login")) {
    (args.front() == "--open" ? flags.open : flags.login) = true;
    args.erase(args.begin());
  }
  return flags;
}

Status show(const std::string& url, bool print) {
  if (print) {
    std::cout << url << "\n" << std::flush;
    return Ok();
  }
  // With print set, nothing is launched. Otherwise success is announced only after xdg-open
  // reports success.
  if (auto st = RunCommand({"xdg-open", url}); !st) {
    return Fail(
        Errorf("couldn't open a browser ({}); run `q9 open --print` and open the link yourself",
               st.error()));
  }
  std::cout << "Opening the Q9 dashboard in your browser\u2026\n" << std::flush;
  return Ok();
}

Result<Tracker> FindTracker() {
  auto dir = config::DataDir();
  if (!dir) return Fail(dir.error());

  config::Probe probe = config::Running(*dir + "/q9.lock");
  // This fails early only when the lock probe is sure no tracker runs. An uncertain probe falls
  // through to the port file.
  if (probe.known && !probe.running) return Fail(ErrNotRunning());

  auto port = access::ReadPort(*dir);
  if (!port) {
    // A missing port file also counts as not running. Other read errors are reported as they are.
    if (IsNotExist(port.error())) return Fail(ErrNotRunning());
    return Fail(Errorf("read port file: {}", port.error()));
  }
  Tracker tracker{.data_dir = *dir, .port = *port};

  auto token = access::ReadToken(*dir);
  if (!token) {
    // Without a token file the tracker is returned with no token, and runOpen then opens the plain
    // address.
    if (IsNotExist(token.error())) return tracker;  // access control is off
    return Fail(Errorf("read token file: {}", token.error()));
  }

  // The token is the key to the dashboard: hand it only to a listener this user owns, never to
  // a program of another account that took the port after the tracker stopped.
  // Both loopback families count: the link says localhost, which a browser may reach on ::1.
  auto owners = access::LoopbackListenerOwners(static_cast<std::uint16_t>(*port));
  // Not being able to list the listeners is treated as a refusal, never as permission.
  if (!owners) {
    return Fail(fmt::format(
        "cannot tell who is listening on port {}; not sending it your sign-in token", *port));
  }
  for (uid_t owner : *owners) {
    if (owner != ::geteuid()) {
      return Fail(fmt::format(
          "the program listening on port {} belongs to another account on this computer; "
          "not sending it your sign-in token",
          *port));
    }
  }
  tracker.token = std::move(*token);
  return tracker;
}

const Error& ErrNotRunning() {
  // Built once, on the first call, and returned by reference, so every caller gets the same Error
  // object.
  static const Error err = Error::Sentinel(kNotRunning);
  return err;
}

Status runOpen(const std::vector<std::string>& options) {
  bool print = false;
  for (const std::string& opt : options) {
    // Any word other than --print or -p, including an address, is rejected.
    if (opt == "--print" || opt == "-p") {
      print = true;
    } else {
      return Fail(fmt::format("unknown option {}", Quote(opt)));
    }
  }
  auto tracker = FindTracker();
  if (!tracker) return Fail(tracker.error());
  const int port = tracker->port;
  std::string base = fmt::format("http://localhost:{}", port);
  if (!tracker->token) return show(base, print);

  auto reply = PostCode(port, *tracker->token);
  // Any transport failure of the sign-in request is reported as the tracker not running.
  if (!reply) return Fail(kNotRunning);
  // A 404 falls back to the plain address, the same as a tracker with no token.
  if (reply->status == 404) return show(base, print);
  if (reply->status != 200) {
    return Fail(
        fmt::format("Q9 refused the request (status {}); another program may be using port {}",
                    reply->status, port));
  }
  std::string code;
  try {
    // A body that is not JSON, is not an object, or lacks a string "code" leaves code empty and
    // ends in the same error. The code is trimmed before it goes into the link.
    boost::json::value v = boost::json::parse(reply->body);
    if (const auto* obj = v.if_object()) {
      if (const auto* c = obj->if_contains("code"); c && c->is_string()) {
        code = TrimSpace(std::string(c->as_string()));
      }
    }
  } catch (const std::exception&) {
    code.clear();
  }
  if (code.empty()) return Fail("unexpected reply from Q9");
  return show(base + "/auth?code=" + code, print);
}

}  // namespace q9::cli
