// The process-wide structured logger: a level, a fixed message and key/value attributes, written to
// standard error one record per line, as text ("time=… level=INFO msg=… key=value") or as JSON.
// It is the one singleton of the process; every thread may log at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace q9::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
enum class Format { kText, kJson };

// One attribute. Numbers and booleans stay numbers in JSON; everything else is a string.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, double, bool>;
  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const Error& err) : key(k), value(err.message()) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <typename Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  Attr(std::string_view k, Int v) : key(k), value(static_cast<std::int64_t>(v)) {}
  template <typename Rep, typename Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d) : key(k), value(FormatDuration(d)) {}

  template <typename Rep, typename Period>
  static std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
  }

  std::string key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// Configures level and format. Unknown level names fall back to INFO with one WARN record.
void Setup(std::string_view level_env, bool level_set, std::string_view format_env);
// Reads HL_LOG_LEVEL and HL_LOG_FORMAT from the environment and calls Setup.
void SetupFromEnvironment();
// Parses a level name as HL_LOG_LEVEL does; false when the name is unknown.
bool ParseLevel(std::string_view name, Level* level);

void SetLevel(Level level);
void SetFormat(Format format);
bool Enabled(Level level);

// Where records go; standard error unless a test redirects them.
void SetSinkForTesting(std::string* sink);

void Write(Level level, std::string_view message, const std::vector<Attr>& attrs);
// Renders one record without the trailing line feed (exposed for tests).
std::string Render(Format format, std::chrono::system_clock::time_point time, Level level,
                   std::string_view message, const std::vector<Attr>& attrs);

inline void Debug(std::string_view m, Attrs a = {}) { Write(Level::kDebug, m, a); }
inline void Info(std::string_view m, Attrs a = {}) { Write(Level::kInfo, m, a); }
inline void Warn(std::string_view m, Attrs a = {}) { Write(Level::kWarn, m, a); }
inline void Error(std::string_view m, Attrs a = {}) { Write(Level::kError, m, a); }

}  // namespace q9::log
