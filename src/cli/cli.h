// The command line: start flags, the command table, the usage text, and the `q9 open` client that
// finds a running tracker through the data directory and opens its dashboard signed in.
#pragma once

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

// The open command. options are the arguments after "open".
Status runOpen(const std::vector<std::string>& options);
// Prints the URL, or opens it in the user's browser with xdg-open.
Status show(const std::string& url, bool print);

}  // namespace q9::cli
