/*
 * Finds browsers among the XDG desktop entries, narrows them to a menu list, launches one with an
 * address, and gives the store the names they may be recorded under. ScanDirs keeps the entries
 * IsBrowserEntry accepts. Choices filters, de-duplicates and sorts a scan result for display. Open
 * turns an entry's Exec into an argument vector and spawns it. scanBrowsersIn scans, passes every
 * entry's CandidateNames to the store, and only then asks the store to promote known applications,
 * logging the count.
 */
#include "browsers/browsers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "core/log.h"
#include "core/process.h"
#include "platform/linux/xdg.h"
#include "store/store.h"

extern char** environ;

namespace q9::browsers {
namespace {

namespace xdg = q9::platform::linux;

// Both tests are exact and case-sensitive. A MimeType that handles only x-scheme-handler/http does
// not make an entry a browser.
bool IsBrowserEntry(const xdg::DesktopEntry& e) {
  for (const std::string& c : e.categories) {
    if (c == "WebBrowser") return true;
  }
  for (const std::string& m : e.mime_types) {
    if (m == "x-scheme-handler/https") return true;
  }
  return false;
}

}  // namespace

// Takes what follows the last '/' (the whole string when there is none) and strips the suffix, so
// "/usr/share/applications/firefox-esr.desktop" gives "firefox-esr". A file named just ".desktop"
// gives "" as well.
std::string DesktopID(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!file.ends_with(".desktop")) return "";
  return file.substr(0, file.size() - std::string_view(".desktop").size());
}

std::vector<std::string> Entry::CandidateNames() const {
  std::vector<std::string> out;
  // Duplicates are kept. Chromium, with no window class, yields "chromium" from ExecBinary,
  // "chromium" from the desktop id, then "Chromium".
  for (const std::string& n : {StartupWMClass, ExecBinary, DesktopID(DesktopFile), Name}) {
    if (!n.empty()) out.push_back(n);
  }
  return out;
}

Result<std::vector<Entry>> ScanDirs(const std::vector<std::string>& application_dirs) {
  xdg::LoadedEntries loaded = xdg::LoadDesktopEntries(application_dirs);
  std::vector<Entry> out;
  for (const xdg::DesktopEntry& e : loaded.entries) {
    if (!IsBrowserEntry(e)) continue;
    out.push_back(Entry{.DesktopFile = e.path,
                        .Name = e.name,
                        .ExecBinary = e.exec_binary,
                        .StartupWMClass = e.startup_wm_class,
                        .Exec = e.exec,
                        .Terminal = e.terminal});
  }
  // A load error fails the whole scan and drops the entries already gathered above.
  if (loaded.err) return Fail(*loaded.err);
  return out;
}

Result<std::vector<Entry>> Scan() { return ScanDirs(xdg::ApplicationDirs()); }

std::vector<Entry> Choices(std::vector<Entry> entries) {
  std::vector<Entry> kept;
  std::map<std::string, std::size_t> by_key;
  for (Entry& e : entries) {
    if (e.Terminal || e.Name.empty() || e.DesktopFile.empty()) continue;
    std::string key = DesktopID(e.DesktopFile);
    // A path without a desktop id is keyed by its full path, so it collides only with the same
    // path.
    if (key.empty()) key = e.DesktopFile;
    if (auto it = by_key.find(key); it != by_key.end()) {
      // The later entry overwrites the earlier one in its slot: the position of the first
      // appearance stays, the content is the last one's.
      kept[it->second] = std::move(e);
      continue;
    }
    by_key.emplace(key, kept.size());
    kept.push_back(std::move(e));
  }
  std::vector<Entry> unique;
  std::vector<std::string> seen_names;
  for (Entry& e : kept) {
    std::string lower = xdg::LowerASCII(e.Name);
    // Names compare after ASCII lower-casing, so "chromium" is dropped after "Chromium". The
    // lookup is linear per entry.
    if (std::find(seen_names.begin(), seen_names.end(), lower) != seen_names.end()) continue;
    seen_names.push_back(lower);
    unique.push_back(std::move(e));
  }
  // The comparison uses lower-cased names, so "arc" sorts before "Chromium".
  std::stable_sort(unique.begin(), unique.end(), [](const Entry& a, const Entry& b) {
    return xdg::LowerASCII(a.Name) < xdg::LowerASCII(b.Name);
  });
  return unique;
}

Status Open(const std::string& url, const Entry& entry) {
  if (entry.DesktopFile.empty()) return Fail("browsers: no app bundle for " + entry.Name);
  auto argv = xdg::ExecArgv(entry.Exec, url);
  // An Exec that cannot be split fails here, for example one with an unbalanced quote such as
  // "\"open".
  if (!argv) return Fail(Errorf("browsers: {} has no usable Exec: {}", entry.Name, argv.error()));
  // The browser gets a session of its own, so a signal meant for the tracker's process group
  // never reaches it.
  auto spawned = Spawn(*argv, true);
  if (!spawned) {
    // The error keeps the errno of the failed start and names the quoted program path.
    return Fail(Error::FromErrno(spawned.error().sys_errno(), "browsers: start " + Quote((*argv)[0])));
  }
  const pid_t pid = *spawned;
  // Open returns as soon as the spawn succeeds. The detached thread only reaps the child so it
  // does not linger as a zombie, retrying waitpid on EINTR and discarding the exit status.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

void scanBrowsersIn(const Context& ctx, store::Store& store, const std::string& message,
                    const std::vector<std::string>& application_dirs) {
  auto entries = ScanDirs(application_dirs);
  if (!entries) {
    log::Warn("browser scan", {{"err", entries.error()}});
    return;
  }
  // An empty scan returns before the store is touched, so earlier candidates stay in place and
  // nothing is logged.
  if (entries->empty()) return;
  std::vector<std::string> candidates;
  std::string names;
  for (const Entry& e : *entries) {
    for (std::string& n : e.CandidateNames()) candidates.push_back(std::move(n));
    if (!names.empty()) names += ",";
    // The log lists each entry's Name, or its ExecBinary when the Name is empty, separated by
    // commas.
    names += e.Name.empty() ? e.ExecBinary : e.Name;
  }
  store.SetBrowserCandidates(candidates);
  auto promoted = store.PromoteKnownBrowsers(ctx);
  if (!promoted) {
    log::Warn("promote known browsers", {{"err", promoted.error()}});
    return;
  }
  log::Info(message, {{"count", entries->size()}, {"promoted", *promoted}, {"names", names}});
}

void scanBrowsers(const Context& ctx, store::Store& store, const std::string& message) {
  scanBrowsersIn(ctx, store, message, xdg::ApplicationDirs());
}

}  // namespace q9::browsers
