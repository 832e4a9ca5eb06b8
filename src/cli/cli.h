// The command line: start flags, the command table, the usage text, and the `q9 open` client that
// finds a running tracker through the data directory and opens its dashboard signed in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace q9::cli {

extern const char* const kUsage;

struct StartFlags {
  bool open = false;
  bool login = false;
};

// Takes leading "--open"/"--login" off args and sets the flags.
StartFlags TakeStartFlags(std::vector<std::string>& args);

// A running tracker as the data directory tells of it.
struct Tracker {
  std::string data_dir;
  int port = 0;
  // The sign-in token, for a tracker with access control on; only ever read after making sure
  // that the listener on the port belongs to this user.
  std::optional<std::string> token;
};
// "Q9 doesn't seem to be running (start it first)".
const Error& ErrNotRunning();
// Finds the running tracker through the lock, port and token files; fails with ErrNotRunning
// when none runs.
Result<Tracker> FindTracker();

// The open command. options are the arguments after "open".
Status runOpen(const std::vector<std::string>& options);
// Prints the URL, or opens it in the user's browser with xdg-open.
Status show(const std::string& url, bool print);

}  // namespace q9::cli
