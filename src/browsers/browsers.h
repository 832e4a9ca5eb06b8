// The web browsers installed on this machine: found from the desktop's application entries, offered
// as choices for opening the dashboard, opened with an address, and marked in the database so
// their time is split by website.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace q9::store {
class Store;
}

namespace q9::browsers {

// One installed browser.
struct Entry {
  std::string DesktopFile;     // full path of its .desktop file
  std::string Name;            // the entry's Name
  std::string ExecBinary;      // base name of the program its Exec starts
  std::string StartupWMClass;  // its window class, when the entry names one
  std::string Exec;            // Exec, as written
  bool Terminal = false;       // runs in a terminal (text-mode browsers)

  // The names this browser may be recorded under: StartupWMClass, ExecBinary, the desktop id and
  // the Name, the non-empty ones in that order. The Name is among them because the tracker records
  // applications under their display names.
  std::vector<std::string> CandidateNames() const;
};

// The desktop id of a .desktop path (file name without ".desktop"), or "" for other paths.
std::string DesktopID(const std::string& path);

// Application entries of the XDG application directories (user's first) that are browsers: their
// Categories hold WebBrowser or their MimeType handles https. An entry shadowed by an earlier one
// of the same id is not reported.
Result<std::vector<Entry>> Scan();
Result<std::vector<Entry>> ScanDirs(const std::vector<std::string>& application_dirs);

// The list offered in the menu: no terminal browsers, no entries without name or file, one per
// desktop id (a later duplicate replaces the earlier one in its place), one per name (first kept),
// sorted by lower-cased name.
std::vector<Entry> Choices(std::vector<Entry> entries);

// Opens url in the browser: its Exec with the url as one argument, started without a shell and
// without waiting; a background thread reaps it.
Status Open(const std::string& url, const Entry& entry);

// Scan and mark: sets the store's browser candidates and promotes known applications, logging the
// outcome under `message` ("auto-detected browsers" at start, "rescanned browsers" on demand).
void scanBrowsers(const Context& ctx, store::Store& store, const std::string& message);
// The same over given directories (tests).
void scanBrowsersIn(const Context& ctx, store::Store& store, const std::string& message,
                    const std::vector<std::string>& application_dirs);

}  // namespace q9::browsers
