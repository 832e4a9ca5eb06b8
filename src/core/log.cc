/*
 * Writes structured log records as one line each, either in key=value text or as a JSON object.
 * The level and format are process-wide atomics set by Setup from environment texts. Write filters
 * by level, renders outside the lock, then sends the line to stderr or to a test sink under
 * g_write_mu. Render is exposed so output can be produced for any given time and format.
 */
#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/strings.h"

namespace q9::log {
namespace {

// Atomics let SetLevel, SetFormat and Enabled run without taking the write mutex.
std::atomic<Level> g_level{Level::kInfo};
std::atomic<Format> g_format{Format::kText};
std::mutex g_write_mu;
// When non-null, every record is appended to this caller-owned string instead of going to stderr.
std::string* g_sink = nullptr;  // guarded by g_write_mu

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for values outside the enumerators, which then print as INFO.
  return "INFO";
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Text values are quoted only when they would otherwise be ambiguous on the line.
std::string TextValue(std::string_view s) {
  // An empty value is not plain, so it renders as a pair of quotes and cannot vanish from the
  // line.
  bool plain = !s.empty();
  for (unsigned char c : s) {
    // Spaces, control bytes, quotes, equals signs, backslashes and DEL would break key=value
    // parsing, so any of them forces quoting.
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) {
      plain = false;
      break;
    }
  }
  return plain ? std::string(s) : Quote(s);
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(time);
  // The millisecond fraction after the whole second: a time 42.5ms past the second prints ".042".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is seconds east of UTC: 19800 prints "+05:30", -18000 prints "-05:00", and zero
  // prints "Z".
  long off = local.tm_gmtoff;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{}.{:03}{}", buf, ms, zone);
}

// Strings are quoted per format, bools print as true or false, and numbers print through fmt.
std::string ValueText(const Attr::Value& v, Format format) {
  return std::visit(
      [format](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return format == Format::kJson ? JsonString(x) : TextValue(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

}  // namespace

bool ParseLevel(std::string_view name, Level* level) {
  std::string lower = LowerASCII(name);
  // An empty name counts as a valid info level.
  if (lower.empty() || lower == "info") {
    *level = Level::kInfo;
  } else if (lower == "debug") {
    *level = Level::kDebug;
  } else if (lower == "warn" || lower == "warning") {
    *level = Level::kWarn;
  } else if (lower == "error") {
    *level = Level::kError;
  } else {
    *level = Level::kInfo;
    return false;
  }
  return true;
}

void Setup(std::string_view level_env, bool level_set, std::string_view format_env) {
  // Only "json", in any case, selects JSON; every other text, including empty, selects text.
  SetFormat(LowerASCII(format_env) == "json" ? Format::kJson : Format::kText);
  Level level = Level::kInfo;
  // level_set separates an unset variable from a set one; a set but empty value parses as info and
  // causes no warning.
  bool known = !level_set || ParseLevel(level_env, &level);
  SetLevel(level);
  // The warning is written after format and level are set, so it uses the chosen format, and at
  // INFO it passes the level filter.
  if (!known) Warn("unknown HL_LOG_LEVEL, defaulting to INFO", {{"value", level_env}});
}

void SetupFromEnvironment() {
  const char* level = std::getenv("HL_LOG_LEVEL");
  const char* format = std::getenv("HL_LOG_FORMAT");
  Setup(level ? level : "", level != nullptr, format ? format : "");
}

void SetLevel(Level level) { g_level.store(level); }
void SetFormat(Format format) { g_format.store(format); }
// A record is written when its level is at or above the configured one.
bool Enabled(Level level) { return level >= g_level.load(); }

void SetSinkForTesting(std::string* sink) {
  std::lock_guard lock(g_write_mu);
  g_sink = sink;
}

std::string Render(Format format, std::chrono::system_clock::time_point time, Level level,
                   std::string_view message, const std::vector<Attr>& attrs) {
  std::string out;
  if (format == Format::kJson) {
    // JSON records always start with time, level and msg, then the attributes in their given
    // order; repeated keys are written again as given.
    out = fmt::format("{{\"time\":{},\"level\":\"{}\",\"msg\":{}", JsonString(FormatTime(time)),
                      LevelName(level), JsonString(message));
    for (const Attr& a : attrs) {
      out += fmt::format(",{}:{}", JsonString(a.key), ValueText(a.value, format));
    }
    out += "}";
  } else {
    out = fmt::format("time={} level={} msg={}", FormatTime(time), LevelName(level),
                      TextValue(message));
    for (const Attr& a : attrs) {
      // Keys are written as given, without quoting or escaping.
      out += fmt::format(" {}={}", a.key, ValueText(a.value, format));
    }
  }
  return out;
}

void Write(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  // Disabled records return before any formatting work.
  if (!Enabled(level)) return;
  std::string line =
      Render(g_format.load(), std::chrono::system_clock::now(), level, message, attrs) + "\n";
  // The mutex is taken only after rendering, so formatting runs in parallel and the lock covers
  // only output.
  std::lock_guard lock(g_write_mu);
  if (g_sink) {
    *g_sink += line;
    return;
  }
  // One write per record keeps lines whole even when other processes share the stream.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed or zero-length write ends the loop, and the rest of the line is dropped.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace q9::log
