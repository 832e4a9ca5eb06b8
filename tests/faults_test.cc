// Crashes, storage faults and damaged files against the real executable and the scripted tracker:
// killed outright at random moments while it records, rolls up, refreshes its safety copy,
// restores a backup and edits its catalogue, nothing it acknowledged is lost and every file stays
// whole; file operations failed by a wrapping VFS leave the database whole, are logged and not
// hidden, and recording resumes when they stop; damaged files at start go the recovery's way.
//
// The counts are small by default so this fits the ordinary test run; the environment scales
// them for the long runs of `make faults` (Q9_CRASH_CYCLES, Q9_FAULT_SWEEP). Each suite prints
// its figures as a line starting "figures:".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/harness.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;

// The test trackers of this build, unless the environment names copies (for a long run that
// should not meet a rebuild).
std::string ScriptedTracker() {
  const char* v = std::getenv("Q9_SCRIPTED_TRACKER");
  return v && *v ? v : Q9_SCRIPTED_TRACKER;
}
std::string FaultTracker() {
  const char* v = std::getenv("Q9_FAULT_TRACKER");
  return v && *v ? v : Q9_FAULT_TRACKER;
}

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

long long NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long long Count(const std::string& db, const std::string& sql) {
  std::string v = QueryOne(db, sql);
  return v.empty() ? -1 : std::stoll(v);
}

// How often text occurs in s.
size_t Occurrences(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
  return n;
}

// Waits for a tracker to listen; says how it ended when it did not.
::testing::AssertionResult Listening(Process& p) {
  if (p.WaitForLog("msg=listening", 90s)) return ::testing::AssertionSuccess();
  auto result = ::testing::AssertionFailure();
  if (p.Running()) {
    result << "still running without listening after 90 s";
  } else if (auto exit = p.Wait(0ms)) {
    result << "ended with status " << exit->status << ", signal " << exit->signal;
  }
  return result << "\nstderr:\n" << p.err() << "\nstdout:\n" << p.out();
}

// Stops a tracker in order and expects a clean exit.
void StopCleanly(Process& p) {
  p.Signal(SIGTERM);
  auto exit = p.Wait(60s);
  ASSERT_TRUE(exit) << "no stop within a minute\n" << p.err();
  EXPECT_EQ(exit->status, 0) << exit->err;
  EXPECT_EQ(exit->err.find("Sanitizer"), std::string::npos) << exit->err;
  EXPECT_EQ(exit->err.find("runtime error"), std::string::npos) << exit->err;
}

// A backup archive that adds `hours` hourly rows of the application "Imported" (in 2010), made by
// a tracker of its own; its rows are what a restore in the tests below writes.
std::string MakeBackup(int hours) {
  Sandbox s;
  s.env["HL_AUTH"] = "off";
  {
    Process p(s, {}, ScriptedTracker());
    EXPECT_TRUE(p.WaitForLog("msg=listening")) << p.err();
    StopCleanly(p);
  }
  EXPECT_EQ(ExecSql(s.db_path(),
                    "INSERT INTO apps (name, created_at) VALUES ('Imported', 1);"
                    "WITH RECURSIVE h(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM h WHERE n < " +
                        std::to_string(hours - 1) +
                        ") INSERT INTO hourly SELECT 1262304000 + n * 3600, (SELECT id FROM apps "
                        "WHERE name = 'Imported'), 1200 FROM h"),
            "");
  Process p(s, {}, ScriptedTracker());
  EXPECT_TRUE(p.WaitForLog("msg=listening")) << p.err();
  HttpResponse r = HttpRequest(s.port(), "POST", "/api/backup");
  EXPECT_EQ(r.status, 200) << r.body;
  StopCleanly(p);
  return r.body;
}

// A multipart/form-data body with the archive as `file`.
std::string RestoreBody(const std::string& archive, const std::string& boundary) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n"
         "Content-Type: application/zip\r\n\r\n" +
         archive + "\r\n--" + boundary + "--\r\n";
}

HttpResponse Restore(int port, const std::string& archive) {
  const std::string boundary = "q9faultsboundary";
  return HttpRequest(port, "POST", "/api/restore",
                     {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                     RestoreBody(archive, boundary));
}

// The restore's answer over a connection that waits as long as the restore takes.
int RestoreStatus(int port, const std::string& archive) {
  const std::string boundary = "q9faultsboundary";
  const std::string body = RestoreBody(archive, boundary);
  const std::string head = "POST /api/restore HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  int fd = ConnectLoopback(port);
  if (fd < 0) return 0;
  timeval tv{600, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string all = head + body;
  for (size_t sent = 0; sent < all.size();) {
    ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// Files in the data directory whose names say a write was cut short or a recovery happened.
std::vector<std::string> LeftoverFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".partial") != std::string::npos || name.find(".restoring") != std::string::npos ||
        name.find(".damaged") != std::string::npos || name.find(".tmp") != std::string::npos) {
      out.push_back(name);
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// --- Crash loop ---------------------------------------------------------------------------------

// What the database holds around a moment, for the message of a failed check.
std::string Around(const std::string& db, long long t0, long long t1) {
  const std::string window =
      " WHERE ts BETWEEN " + std::to_string(t0 - 3) + " AND " + std::to_string(t1 + 3);
  return "samples (ts:app): " +
         QueryOne(db, "SELECT group_concat(ts || ':' || app_id, ' ') FROM samples" + window) +
         "\nwebsite samples (ts:website:app): " +
         QueryOne(db,
                  "SELECT group_concat(ts || ':' || website_id || ':' || app_id, ' ') FROM "
                  "website_samples" +
                      window) +
         "\nlast website sample: " + QueryOne(db, "SELECT max(ts) FROM website_samples") +
         ", last sample: " + QueryOne(db, "SELECT max(ts) FROM samples") +
         "\nFirefox (id:is_browser): " +
         QueryOne(db, "SELECT id || ':' || is_browser FROM apps WHERE name = 'Firefox'") +
         ", rules: " +
         QueryOne(db,
                  "SELECT group_concat(id || ':' || host, ' ') FROM websites "
                  "WHERE host NOT LIKE 'site%'") +
         "\n";
}

std::string Tail(const std::string& s, size_t n) {
  return s.size() <= n ? s : "..." + s.substr(s.size() - n);
}

// What a client was told before the kill.
struct Acknowledged {
  std::mutex mu;
  // Tab reports answered 204: the window of wall-clock seconds the request was in flight.
  std::vector<std::pair<long long, long long>> tab_reports;
  // The category of "Firefox" last acknowledged, and every one asked for since without an answer
  // before the kill: any of them may have been applied with its answer lost.
  std::string category;
  std::vector<std::string> categories_unanswered;
  bool killed = false;
  std::vector<std::string> websites_added;
  bool restore_in_flight = false, restore_done = false;
};

TEST(CrashLoopTest, KilledAtRandomMomentsNothingAcknowledgedIsLost) {
  const long cycles = EnvLong("Q9_CRASH_CYCLES", 6);
  const int imported_hours = 20000;
  const std::string archive = MakeBackup(imported_hours);
  ASSERT_FALSE(archive.empty());

  Sandbox sandbox;
  sandbox.env["HL_AUTH"] = "off";
  // The scripted desktop shows a browser on a listed site; the tab reports below are the only
  // website samples, since native reading of the address is switched off.
  sandbox.env["Q9_SCRIPTED_URL"] = "https://example.com/page";
  const std::string db = sandbox.db_path();
  const std::string copy = db + ".bak";
  {
    Process first(sandbox, {}, ScriptedTracker());
    ASSERT_TRUE(first.WaitForLog("msg=listening")) << first.err();
    ASSERT_EQ(HttpRequest(sandbox.port(), "POST", "/api/websites/example.com").status, 201);
    ASSERT_TRUE(Eventually([&] { return Count(db, "SELECT count(*) FROM samples") > 0; }));
    StopCleanly(first);
    ASSERT_EQ(ExecSql(db,
                      "UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';"
                      "INSERT OR REPLACE INTO meta (key, value) VALUES "
                      "('native_browser_sampling', 'false');"
                      "UPDATE apps SET is_browser = 1 WHERE name = 'Firefox';"
                      "INSERT INTO apps (name, created_at) VALUES ('Older', 1);"
                      "WITH RECURSIVE h(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM h WHERE n < "
                      "150000) INSERT INTO hourly SELECT 1000000000 + n * 3600, (SELECT id FROM "
                      "apps WHERE name = 'Older'), 1800 FROM h"),
              "");
  }

  std::mt19937 random(static_cast<unsigned>(EnvLong("Q9_SEED", 7)));
  // The figures, printed however the loop ends (a failed assertion returns early).
  struct Figures {
    long cycles_run = 0, kills = 0, real_kills = 0, kills_in_copy = 0, kills_in_restore = 0,
         restores_acked = 0, reports_checked = 0, edits_checked = 0;
    ~Figures() {
      std::printf(
          "figures: crash loop: %ld cycles, %ld kills with SIGKILL (%ld of the real executable, "
          "%ld of the scripted one), %ld kills during a safety copy, %ld during a restore, %ld "
          "restores acknowledged, %ld tab reports and %ld edits checked present, %d failed\n",
          cycles_run, kills, real_kills, kills - real_kills, kills_in_copy, kills_in_restore,
          restores_acked, reports_checked, edits_checked, ::testing::Test::HasFailure() ? 1 : 0);
      std::fflush(stdout);
    }
  } figures;
  long& cycles_run = figures.cycles_run;
  long& kills_in_copy = figures.kills_in_copy;
  long& kills_in_restore = figures.kills_in_restore;
  long& restores_acked = figures.restores_acked;
  long& reports_checked = figures.reports_checked;
  long& edits_checked = figures.edits_checked;
  const char* categories[] = {"productive", "neutral", "distracting", "personal"};
  std::atomic<long> restore_ms{2000};
  for (long cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ++cycles_run;
    // Every fourth run is the real executable (no desktop here, so it records nothing itself);
    // the others the scripted one, which copies and rolls up every few hundred milliseconds.
    const bool real = cycle % 4 == 3;
    Process tracker(sandbox, {}, real ? "" : ScriptedTracker());
    ASSERT_TRUE(Listening(tracker));
    EXPECT_EQ(tracker.err().find("damaged"), std::string::npos) << tracker.err();
    if (!real) {
      // The start clears what a kill cut short: a partial copy goes at the next refresh.
      EXPECT_TRUE(Eventually([&] { return LeftoverFiles(sandbox.data_dir()).empty(); }))
          << Join(LeftoverFiles(sandbox.data_dir()));
    }
    EXPECT_EQ(Count(db, "SELECT count(*) FROM apps WHERE name = 'Firefox' AND is_browser = 1"), 1);

    Acknowledged ack;
    ack.category = QueryOne(db, "SELECT category FROM apps WHERE name = 'Firefox'");
    std::atomic<bool> stop{false};
    const int port = sandbox.port();
    std::thread edits([&, seed = random()] {
      std::mt19937 r(seed);
      int n = 0;
      bool monitor_active = false;
      while (!stop) {
        switch (r() % 3) {
          case 0: {
            if (real) break;  // the real tracker has no desktop to name the browser in front
            // Until its monitor runs, the tracker cannot tell which application shows the tab:
            // such a report is answered 204 and records nothing, by design. Only reports sent
            // once it said "monitor active" are held to being kept.
            if (!monitor_active) {
              if (tracker.err().find("monitor active") == std::string::npos) break;
              monitor_active = true;
            }
            long long t0 = NowUnix();
            HttpResponse resp = HttpRequest(port, "POST", "/api/browser-tab",
                                            {{"Content-Type", "application/json"}},
                                            "{\"host\":\"example.com\",\"path\":\"/page\"}");
            long long t1 = NowUnix();
            if (resp.status == 204) {
              std::lock_guard lock(ack.mu);
              ack.tab_reports.push_back({t0, t1});
            }
            break;
          }
          case 1: {
            std::string cat = categories[r() % 4];
            {
              std::lock_guard lock(ack.mu);
              if (ack.killed) break;
              ack.categories_unanswered.push_back(cat);
            }
            HttpResponse resp = HttpRequest(port, "PUT", "/api/apps/Firefox",
                                            {{"Content-Type", "application/json"}},
                                            "{\"category\":\"" + cat + "\"}");
            std::lock_guard lock(ack.mu);
            if (resp.status == 204) {
              ack.category = cat;
              ack.categories_unanswered.clear();
            }
            break;
          }
          case 2: {
            std::string host = "site" + std::to_string(seed % 100000) + "-" +
                               std::to_string(n++) + ".example";
            if (HttpRequest(port, "POST", "/api/websites/" + host).status == 201) {
              std::lock_guard lock(ack.mu);
              ack.websites_added.push_back(host);
            }
            break;
          }
        }
      }
    });
    std::thread restore;
    // Half the cycles restore a backup, and then the kill falls within the time a restore took
    // before, so it lands in the import as often as not.
    const bool restoring = random() % 2 == 0;
    if (restoring) {
      restore = std::thread([&] {
        {
          std::lock_guard lock(ack.mu);
          ack.restore_in_flight = true;
        }
        const auto start = std::chrono::steady_clock::now();
        HttpResponse r = Restore(port, archive);
        std::lock_guard lock(ack.mu);
        ack.restore_in_flight = false;
        ack.restore_done = r.status == 200;
        if (ack.restore_done) {
          restore_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        }
      });
    }

    const long window = restoring ? std::max(restore_ms.load() * 3 / 2, 100L) : 2300;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % window));
    {
      std::lock_guard lock(ack.mu);
      if (ack.restore_in_flight) ++kills_in_restore;
      ack.killed = true;
    }
    tracker.Signal(SIGKILL);
    ++figures.kills;
    figures.real_kills += real;
    auto exit = tracker.Wait();
    ASSERT_TRUE(exit);
    ASSERT_EQ(exit->signal, SIGKILL);
    // What the kill cut short, looked at before the next start cleans up.
    if (FileExists(copy + ".partial")) ++kills_in_copy;
    stop = true;
    edits.join();
    if (restore.joinable()) restore.join();
    std::lock_guard lock(ack.mu);

    ASSERT_EQ(QueryOne(db, "PRAGMA integrity_check"), "ok");
    if (FileExists(copy)) {
      ASSERT_EQ(QueryOne(copy, "PRAGMA integrity_check"), "ok");
      // The copy is the last one completed: from before the folded hours were added, or after.
      const long long folded = Count(copy, "SELECT count(*) FROM hourly WHERE seconds = 1800");
      EXPECT_TRUE(folded == 0 || folded == 150000) << folded;
    }
    for (const auto& [t0, t1] : ack.tab_reports) {
      EXPECT_GE(Count(db, "SELECT count(*) FROM website_samples WHERE ts BETWEEN " +
                              std::to_string(t0) + " AND " + std::to_string(t1)),
                1)
          << "a tab report answered 204 between " << t0 << " and " << t1 << " is gone\n"
          << Around(db, t0, t1) << "restore in flight at the kill: " << ack.restore_in_flight
          << ", answered: " << ack.restore_done << "\ntracker's log:\n"
          << Tail(tracker.err(), 6000);
      ++reports_checked;
    }
    const std::string category = QueryOne(db, "SELECT category FROM apps WHERE name = 'Firefox'");
    EXPECT_TRUE(category == ack.category ||
                std::ranges::find(ack.categories_unanswered, category) !=
                    ack.categories_unanswered.end())
        << category << " is neither the acknowledged " << ack.category
        << " nor one asked for since: " << Join(ack.categories_unanswered);
    ++edits_checked;
    for (const std::string& host : ack.websites_added) {
      EXPECT_EQ(Count(db, "SELECT count(*) FROM websites WHERE host = '" + host + "'"), 1) << host;
      ++edits_checked;
    }
    // A restore is all or nothing, and all once it was answered.
    const long long imported = Count(
        db, "SELECT count(*) FROM hourly WHERE app_id = (SELECT id FROM apps WHERE name = "
            "'Imported')");
    EXPECT_TRUE(imported == 0 || imported == imported_hours) << imported;
    if (ack.restore_done) {
      ++restores_acked;
      EXPECT_EQ(imported, imported_hours);
    }
    // Put the restore's rows back out, so the next restore has something to write again.
    ASSERT_EQ(ExecSql(db, "DELETE FROM hourly WHERE app_id = (SELECT id FROM apps WHERE name = "
                          "'Imported')"),
              "");
    if (HasFailure()) break;
  }

  Process last(sandbox, {}, ScriptedTracker());
  ASSERT_TRUE(last.WaitForLog("monitor active")) << last.err();
  const long long before = Count(db, "SELECT count(*) FROM samples");
  EXPECT_TRUE(Eventually([&] { return Count(db, "SELECT count(*) FROM samples") > before; }))
      << "recording goes on after the kills";
  EXPECT_TRUE(Eventually([&] { return LeftoverFiles(sandbox.data_dir()).empty(); }));
  StopCleanly(last);
  EXPECT_EQ(last.err().find("level=ERROR"), std::string::npos) << last.err();
  EXPECT_EQ(QueryOne(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryOne(copy, "PRAGMA integrity_check"), "ok");
}

// --- Storage faults -----------------------------------------------------------------------------

// The values of N a sweep takes: Q9_FAULT_SWEEP is "a-b" (every N between) or a comma list.
std::vector<long> SweepPoints() {
  const char* v = std::getenv("Q9_FAULT_SWEEP");
  std::string spec = v && *v ? v : "1,3,20";
  std::vector<long> out;
  if (size_t dash = spec.find('-'); dash != std::string::npos) {
    for (long n = std::atol(spec.c_str()); n <= std::atol(spec.c_str() + dash + 1); ++n) {
      out.push_back(n);
    }
    return out;
  }
  std::stringstream in(spec);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atol(item.c_str()));
  return out;
}

// The scripted tracker over the failing VFS, steered through its control file.
class FaultyTracker {
 public:
  explicit FaultyTracker(Sandbox& s)
      : sandbox_(s), control_(s.root() + "/fault-control"), process_(Start(s, control_)) {}

  Process& process() { return process_; }

  // Takes a plan; returns whether it injected at least one failure within `wait`.
  bool Arm(const std::string& op, long n, bool persist, const std::string& filter,
           std::chrono::milliseconds wait = 4s) {
    const std::string id = "p" + std::to_string(++plans_);
    WriteControl(id + " " + op + " " + std::to_string(n) + (persist ? " persist " : " once ") +
                 filter);
    if (!process_.WaitForLog("fault-vfs: plan " + id + " taken", 20s)) return false;
    return process_.WaitForLog("fault-vfs: plan " + id + ": first", wait);
  }
  // Ends the plan; returns how many failures it injected.
  long Clear() {
    const std::string id = "p" + std::to_string(plans_);
    WriteControl("c" + std::to_string(plans_) + " clear");
    const std::string marker = "fault-vfs: plan " + id + " cleared after ";
    if (!process_.WaitForLog(marker, 20s)) return -1;
    std::string err = process_.err();
    return std::atol(err.c_str() + err.rfind(marker) + marker.size());
  }

 private:
  static Process Start(Sandbox& s, const std::string& control) {
    s.env["Q9_FAULT_CONTROL"] = control;
    return Process(s, {}, FaultTracker());
  }
  void WriteControl(const std::string& line) {
    WriteFile(control_ + ".new", line + "\n");
    ::rename((control_ + ".new").c_str(), control_.c_str());
  }

  Sandbox& sandbox_;
  std::string control_;
  Process process_;
  int plans_ = 0;
};

// Sets up a database that records one sample a second and has a website rule, with a first
// orderly run.
void PrepareRecording(Sandbox& s) {
  s.env["HL_AUTH"] = "off";
  Process first(s, {}, ScriptedTracker());
  ASSERT_TRUE(first.WaitForLog("msg=listening")) << first.err();
  StopCleanly(first);
  ASSERT_EQ(ExecSql(s.db_path(), "UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds'"),
            "");
}

struct SweepFigures {
  long points = 0, injected_points = 0, failures_injected = 0, restores_refused = 0;
};

// Sweeps one kind of fault over N through whatever the tracker does in the meantime (recording
// every second, rollups and safety copies every few hundred milliseconds) and, when `restore`
// is set, a restore started under the fault. After each point the fault is cleared and recording
// must resume; at the end the database and its copy must be whole and start without recovery.
void Sweep(const std::string& op, bool persist, const std::string& filter, bool restore,
           const std::string& archive, SweepFigures& figures) {
  SCOPED_TRACE(op + (persist ? " persist " : " once ") + filter + (restore ? " restore" : ""));
  Sandbox s;
  PrepareRecording(s);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string db = s.db_path();
  const std::string imported_rows =
      "SELECT count(*) FROM hourly WHERE app_id = (SELECT id FROM apps WHERE name = 'Imported')";
  {
    FaultyTracker t(s);
    ASSERT_TRUE(t.process().WaitForLog("monitor active")) << t.process().err();
    for (long n : SweepPoints()) {
      SCOPED_TRACE("N = " + std::to_string(n));
      ++figures.points;
      const size_t log_before = t.process().err().size();
      bool injected;
      long long imported = -1;
      if (restore) {
        // The restore's own writes meet the fault (with whatever else runs meanwhile).
        t.Arm(op, n, persist, filter, 0ms);
        // The answer is waited for as long as the restore takes: under a sanitizer on a busy
        // machine that can be longer than an ordinary request's limit.
        const int status = RestoreStatus(s.port(), archive);
        injected = t.process().err().find("first " + op, log_before) != std::string::npos;
        imported = Count(db, imported_rows);
        if (status == 200) {
          EXPECT_EQ(imported, 2000);
        } else {
          ++figures.restores_refused;
          EXPECT_EQ(status, 500);
          EXPECT_EQ(imported, 0) << "a refused restore left rows behind";
        }
      } else {
        injected = t.Arm(op, n, persist, filter);
        // Let a persistent fault meet every kind of write a few times.
        if (injected && persist) std::this_thread::sleep_for(1500ms);
      }
      ASSERT_TRUE(t.process().Running()) << t.process().err();
      const long count = t.Clear();
      ASSERT_GE(count, 0) << t.process().err();
      figures.failures_injected += count;
      if (count > 0) ++figures.injected_points;
      if (count > 0 && !restore) {
        // Not hidden: something says what failed. The operation that met the fault may still be
        // on its way out when the fault is cleared (a safety copy fails only once SQLite gives
        // up the statement), so its message is waited for.
        EXPECT_TRUE(Eventually(
            [&] {
              const std::string since = t.process().err().substr(log_before);
              return since.find("level=ERROR") != std::string::npos ||
                     since.find("level=WARN") != std::string::npos;
            },
            30s))
            << t.process().err().substr(log_before);
      }
      const std::string during = t.process().err().substr(log_before);
      if (count > 0 && !restore) {
        // ...and a loop that fails the same way each time says so once, not once per try.
        EXPECT_LE(Occurrences(during, "msg=\"record failed\""), 3u) << during;
      }
      // Recording resumes once the fault is gone.
      const long long samples = Count(db, "SELECT count(*) FROM samples");
      EXPECT_TRUE(Eventually([&] { return Count(db, "SELECT count(*) FROM samples") > samples; },
                             30s))
          << "no sample after the fault cleared\n"
          << t.process().err().substr(log_before);
      EXPECT_EQ(QueryOne(db, "PRAGMA quick_check"), "ok");
      if (restore) {
        // With the fault gone the same restore goes through.
        if (imported == 0) {
          EXPECT_EQ(RestoreStatus(s.port(), archive), 200);
        }
        EXPECT_EQ(Count(db, imported_rows), 2000);
        EXPECT_EQ(ExecSql(db, "DELETE FROM hourly WHERE app_id = (SELECT id FROM apps WHERE "
                              "name = 'Imported')"),
                  "");
      }
      if (::testing::Test::HasFailure()) break;
    }
    StopCleanly(t.process());
  }
  EXPECT_EQ(QueryOne(db, "PRAGMA integrity_check"), "ok");
  if (FileExists(db + ".bak")) {
    EXPECT_EQ(QueryOne(db + ".bak", "PRAGMA integrity_check"), "ok");
  }
  Process next(s, {}, ScriptedTracker());
  ASSERT_TRUE(next.WaitForLog("monitor active")) << next.err();
  EXPECT_EQ(next.err().find("damaged"), std::string::npos) << next.err();
  StopCleanly(next);
}

class StorageFaultTest : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
 protected:
  static void SetUpTestSuite() { archive_ = new std::string(MakeBackup(2000)); }
  static void TearDownTestSuite() {
    delete archive_;
    // One line per kind of fault, so a long run can tell which kinds it actually exercised.
    for (const auto& [kind, f] : *figures_) {
      std::printf(
          "figures: storage faults, %s: %ld sweep points, %ld of them met a fault, %ld failures "
          "injected, %ld restores refused under a fault\n",
          kind.c_str(), f.points, f.injected_points, f.failures_injected, f.restores_refused);
    }
    figures_->clear();
  }
  SweepFigures& Figures() {
    const auto& [op, persist] = GetParam();
    return (*figures_)[op + (persist ? " persistent" : " once")];
  }
  static std::string* archive_;
  static std::map<std::string, SweepFigures>* figures_;
};
std::string* StorageFaultTest::archive_ = nullptr;
std::map<std::string, SweepFigures>* StorageFaultTest::figures_ =
    new std::map<std::string, SweepFigures>;

TEST_P(StorageFaultTest, WholeDatabaseLoggedFailureAndRecordingResumes) {
  const auto& [op, persist] = GetParam();
  Sweep(op, persist, "-", false, *archive_, Figures());
}

TEST_P(StorageFaultTest, TheSafetyCopyAloneFails) {
  const auto& [op, persist] = GetParam();
  Sweep(op, persist, ".bak.partial", false, *archive_, Figures());
}

TEST_P(StorageFaultTest, ARestoreUnderTheFaultIsAllOrNothing) {
  const auto& [op, persist] = GetParam();
  Sweep(op, persist, "-", true, *archive_, Figures());
}

INSTANTIATE_TEST_SUITE_P(
    Ops, StorageFaultTest,
    ::testing::Combine(::testing::Values("write", "sync", "lock", "full"), ::testing::Bool()),
    [](const auto& point) {
      return std::get<0>(point.param) + (std::get<1>(point.param) ? "Persistent" : "Once");
    });

// --- Damaged starts -----------------------------------------------------------------------------

void PrepareTemplate(Sandbox& s);

// A database with some rows and its safety copy, made by an orderly run once and copied into
// each sandbox.
void PrepareWithCopy(Sandbox& s) {
  s.env["HL_AUTH"] = "off";
  static std::unique_ptr<Sandbox> made;
  if (made) {
    fs::create_directories(s.data_dir());
    for (const char* name : {"/q9.db", "/q9.db.bak"}) {
      fs::copy_file(made->data_dir() + name, s.data_dir() + name);
    }
    return;
  }
  made = std::make_unique<Sandbox>();
  PrepareTemplate(*made);
  if (::testing::Test::HasFatalFailure()) return;
  PrepareWithCopy(s);
}

void PrepareTemplate(Sandbox& s) {
  s.env["HL_AUTH"] = "off";
  Process p(s, {}, ScriptedTracker());
  ASSERT_TRUE(p.WaitForLog("monitor active")) << p.err();
  ASSERT_TRUE(Eventually([&] {
    return FileExists(s.db_path() + ".bak") && Count(s.db_path(), "SELECT count(*) FROM samples") > 0;
  }));
  StopCleanly(p);
  // Rows enough for several pages, and the copy taken of them.
  ASSERT_EQ(ExecSql(s.db_path(),
                    "INSERT INTO apps (name, created_at) VALUES ('Kept', 1);"
                    "WITH RECURSIVE h(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM h WHERE n < "
                    "3000) INSERT INTO hourly SELECT 1000000000 + n * 3600, (SELECT id FROM apps "
                    "WHERE name = 'Kept'), 600 FROM h"),
            "");
  ::unlink((s.db_path() + ".bak").c_str());
  ASSERT_EQ(ExecSql(s.db_path(), "VACUUM INTO '" + s.db_path() + ".bak'"), "");
}

std::string Garbage(size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string g(n, '\0');
  for (char& c : g) c = static_cast<char>(r());
  return g;
}

TEST(DamagedStartTest, EachDamageGoesTheRecoveryWay) {
  enum class Outcome { kRecovered, kOpensAsItWas, kFails };
  struct Case {
    std::string name;
    std::function<void(const std::string& db)> damage;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"truncated to half",
       [](const std::string& db) { ::truncate(db.c_str(), fs::file_size(db) / 2); },
       Outcome::kRecovered},
      {"truncated inside the header", [](const std::string& db) { ::truncate(db.c_str(), 60); },
       Outcome::kRecovered},
      {"empty", [](const std::string& db) { ::truncate(db.c_str(), 0); }, Outcome::kRecovered},
      {"zeroed header",
       [](const std::string& db) {
         std::string data = ReadFile(db);
         std::fill(data.begin(), data.begin() + 100, '\0');
         WriteFile(db, data);
       },
       Outcome::kRecovered},
      {"garbage pages",
       [](const std::string& db) {
         std::string data = ReadFile(db);
         const std::string g = Garbage(4096 * 3, 5);
         data.replace(4096 * 2, g.size(), g);
         WriteFile(db, data);
       },
       Outcome::kRecovered},
      {"all garbage",
       [](const std::string& db) { WriteFile(db, Garbage(fs::file_size(db), 9)); },
       Outcome::kRecovered},
      {"a write-ahead log of another database beside it",
       [](const std::string& db) {
         // A log holding a change of a copy of this database: never applied to this one.
         const std::string other = db + "-other";
         fs::copy_file(db, other);
         sqlite3* h = nullptr;
         sqlite3_open(other.c_str(), &h);
         sqlite3_exec(h,
                      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                      "DELETE FROM hourly; INSERT INTO apps (name, created_at) VALUES ('Foreign', 1)",
                      nullptr, nullptr, nullptr);
         fs::copy_file(other + "-wal", db + "-wal");
         sqlite3_close(h);
         ::unlink(other.c_str());
         ::unlink((other + "-wal").c_str());
         ::unlink((other + "-shm").c_str());
       },
       Outcome::kOpensAsItWas},
      {"a damaged safety copy",
       [](const std::string& db) { WriteFile(db + ".bak", Garbage(20000, 3)); },
       Outcome::kOpensAsItWas},
      {"a truncated safety copy",
       [](const std::string& db) { ::truncate((db + ".bak").c_str(), 5000); },
       Outcome::kOpensAsItWas},
      {"damaged database and damaged copy",
       [](const std::string& db) {
         WriteFile(db, Garbage(20000, 4));
         WriteFile(db + ".bak", Garbage(20000, 6));
       },
       Outcome::kFails},
  };
  long recovered = 0, kept = 0, refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    PrepareWithCopy(s);
    if (HasFatalFailure()) return;
    const std::string db = s.db_path();
    c.damage(db);
    const std::string damaged_bytes = ReadFile(db);
    if (c.outcome == Outcome::kFails) {
      Exit e = RunQ9(s, {}, 60s);
      EXPECT_EQ(e.status, 1) << e.err;
      EXPECT_NE(e.err.find("doesn't pass its check either"), std::string::npos) << e.err;
      EXPECT_NE(e.err.find("open store: "), std::string::npos) << e.err;
      EXPECT_EQ(ReadFile(db), damaged_bytes) << "the damaged file stays as it was";
      ++refused;
      continue;
    }
    Process p(s, {});
    ASSERT_TRUE(p.WaitForLog("msg=listening")) << p.err();
    if (c.outcome == Outcome::kRecovered) {
      EXPECT_NE(p.err().find("the database was damaged; went back to its safety copy"),
                std::string::npos)
          << p.err();
      EXPECT_EQ(ReadFile(db + ".damaged"), damaged_bytes) << "the damaged file is kept aside";
      ++recovered;
    } else {
      EXPECT_EQ(p.err().find("went back to its safety copy"), std::string::npos) << p.err();
      ++kept;
    }
    // Either way the rows of the copy (or of the file itself) are there, and nothing foreign.
    EXPECT_EQ(Count(db, "SELECT count(*) FROM hourly WHERE seconds = 600"), 3000);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM apps WHERE name = 'Foreign'"), 0);
    StopCleanly(p);
    EXPECT_EQ(QueryOne(db, "PRAGMA integrity_check"), "ok");
  }

  // A data directory that is a file: the start fails with the reason and leaves the file alone.
  {
    Sandbox s;
    WriteFile(s.data_dir(), "not a directory");
    Exit e = RunQ9(s, {});
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_NE(e.err.find("data dir"), std::string::npos) << e.err;
    EXPECT_EQ(ReadFile(s.data_dir()), "not a directory");
    ++refused;
  }
  std::printf(
      "figures: damaged starts: %ld went back to the safety copy, %ld opened the file as it was, "
      "%ld refused to start with the reason\n",
      recovered, kept, refused);
}

}  // namespace
}  // namespace q9::testing

namespace q9::testing {
namespace {

// A restore large enough to hold the database's write lock for longer than the store waits for
// it: the samples of that time are written once the restore is done, none are lost.
bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

TEST(LongRestoreTest, SamplesTakenWhileARestoreHoldsTheDatabaseAreKept) {
  const int hours =
      static_cast<int>(EnvLong("Q9_LONG_RESTORE_HOURS", SanitizerBuild() ? 150000 : 600000));
  const std::string archive = MakeBackup(hours);
  ASSERT_FALSE(archive.empty());
  Sandbox s;
  PrepareRecording(s);
  if (HasFatalFailure()) return;
  Process t(s, {}, ScriptedTracker());
  ASSERT_TRUE(t.WaitForLog("monitor active")) << t.err();
  const long long start = NowUnix();
  const int status = RestoreStatus(s.port(), archive);
  const long long end = NowUnix();
  ASSERT_EQ(status, 200) << t.err();
  std::printf("figures: long restore: %d hourly rows restored in %lld s\n", hours, end - start);
  // Every second of the restore has its sample, once the loop has caught up.
  const std::string missing = "WITH RECURSIVE s(t) AS (SELECT " + std::to_string(start + 1) +
                              " UNION ALL SELECT t + 1 FROM s WHERE t < " +
                              std::to_string(end - 1) +
                              ") SELECT count(*) FROM s WHERE t NOT IN (SELECT ts FROM samples)";
  EXPECT_TRUE(Eventually([&] { return Count(s.db_path(), missing) == 0; }, 60s))
      << Count(s.db_path(), missing) << " of " << (end - start - 1)
      << " seconds of the restore have no sample\n"
      << t.err();
  StopCleanly(t);
}

}  // namespace
}  // namespace q9::testing
