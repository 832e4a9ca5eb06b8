// Where the tracker keeps its files, and the run configuration with its built-in defaults.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"

namespace q9::config {

using Seconds = std::chrono::duration<double>;

struct Config {
  std::string DBPath;
  std::string HTTPAddr = "127.0.0.1:3737";
  std::chrono::milliseconds SampleInterval{5000};
  std::chrono::milliseconds IdleThreshold{60000};
  std::chrono::milliseconds ActiveThreshold{120000};
  std::chrono::milliseconds RollupPeriod{600000};
  std::chrono::milliseconds HTTPShutdownGrace{5000};
  std::chrono::milliseconds NotifyPeriod{60000};
  bool OpenDashboard = false;
  // What the status-bar menu's quit item calls; empty means nothing to call.
  std::function<void()> Quit;
};

inline constexpr const char* kDefaultHTTPAddr = "127.0.0.1:3737";

// The per-user data directory ($XDG_DATA_HOME/q9, else ~/.local/share/q9), created if missing and
// narrowed to mode 0700 every time.
Result<std::string> DataDir();
// DataDir() joined with "q9.db".
Result<std::string> DBPath();
// The built-in configuration; fails only when the data directory cannot be made.
Result<Config> DefaultConfig();

// Whether a listen address ("host:port", or a bare host) names the loopback interface.
bool IsLoopbackAddr(std::string_view addr);

// Splits "host:port" and "[v6]:port". Fails on a missing port or brackets that do not close.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view addr);

// The parent directory of a path ("." when it has none).
std::string DirOf(const std::string& path);

}  // namespace q9::config
