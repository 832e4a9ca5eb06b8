/*
 * Answers a request for an in-memory file. ServeBytes sets Last-Modified, checks the precondition
 * headers against mtime, then sends either the whole body or the single range ParseRange picks.
 * FormatHTTPDate and ParseHTTPDate convert between Unix seconds and HTTP date text for those
 * headers. With no entity tag, a tag condition can only match "*".
 */
#include "http/serve_file.h"

#include <time.h>

#include <cstdio>

#include "core/strings.h"

namespace q9::http {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<std::int64_t> ParseDigits(std::string_view s) {
  // At most 18 digits keeps n below 10^18, so the int64 never overflows.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// One satisfiable range [start, start + length), or why there is none.
enum class RangeKind { kNone, kOne, kMany, kInvalid, kUnsatisfiable };
struct ByteRange {
  RangeKind kind = RangeKind::kNone;
  std::int64_t start = 0;
  std::int64_t length = 0;
};

ByteRange ParseRange(std::string_view header, std::int64_t size) {
  if (header.empty()) return {};
  // The unit must be exactly "bytes=", case included.
  if (!header.starts_with("bytes=")) return {RangeKind::kInvalid};
  header.remove_prefix(6);
  // Several ranges are not split out; kMany makes ServeBytes send the whole body.
  if (header.find(',') != std::string_view::npos) return {RangeKind::kMany};
  std::string spec = TrimSpace(header);
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return {RangeKind::kInvalid};
  const std::string first = TrimSpace(std::string_view(spec).substr(0, dash));
  const std::string last = TrimSpace(std::string_view(spec).substr(dash + 1));
  // Suffix form "-N" means the last N bytes, clamped to the size: with size 100, "bytes=-30" gives
  // start 70 length 30 and "bytes=-500" gives start 0 length 100.
  if (first.empty()) {
    auto n = ParseDigits(last);
    if (!n) return {RangeKind::kInvalid};
    if (*n == 0 || size == 0) return {RangeKind::kUnsatisfiable};
    const std::int64_t length = *n > size ? size : *n;
    return {RangeKind::kOne, size - length, length};
  }
  auto start = ParseDigits(first);
  if (!start) return {RangeKind::kInvalid};
  std::int64_t end = size - 1;
  // An end past the file is clamped: with size 100, "bytes=90-200" gives start 90 length 10.
  if (!last.empty()) {
    auto e = ParseDigits(last);
    if (!e || *e < *start) return {RangeKind::kInvalid};
    if (*e < end) end = *e;
  }
  // Checked after parsing, so a malformed end is reported before an out-of-range start; any start
  // on an empty body is unsatisfiable.
  if (*start >= size) return {RangeKind::kUnsatisfiable};
  return {RangeKind::kOne, *start, end - *start + 1};
}

}  // namespace

std::string FormatHTTPDate(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  // The % 7 and % 12 keep the table indexes in range.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
  const std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), format, &tm);
    // The whole text must be consumed, and timegm reads the fields as UTC.
    if (end && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

void ServeBytes(const Request& req, Response& res, std::string body,
                std::int64_t mtime) {
  // Ranges and If-Modified-Since apply only to reads; other methods get 412 where a read would get
  // 304.
  const bool read = req.method == "GET" || req.method == "HEAD";
  if (mtime > 0) res.headers.Set("Last-Modified", FormatHTTPDate(mtime));

  // Preconditions, in the order HTTP gives them. Without an entity tag only "*" can match one.
  if (const std::string* if_match = req.headers.Find("If-Match")) {
    if (TrimSpace(*if_match) != "*") {
      res.status = 412;
      res.SetBody("");
      return;
    }
  } else if (const std::string* since = req.headers.Find("If-Unmodified-Since")) {
    auto date = ParseHTTPDate(*since);
    // An unparseable date or an unknown mtime lets the request through.
    if (date && mtime > 0 && mtime > *date) {
      res.status = 412;
      res.SetBody("");
      return;
    }
  }
  bool not_modified = false;
  // When If-None-Match is present, If-Modified-Since is ignored.
  if (const std::string* if_none_match = req.headers.Find("If-None-Match")) {
    not_modified = TrimSpace(*if_none_match) == "*";
  } else if (const std::string* since = req.headers.Find("If-Modified-Since"); since && read) {
    auto date = ParseHTTPDate(*since);
    not_modified = date && mtime > 0 && mtime <= *date;
  }
  if (not_modified) {
    if (!read) {
      res.status = 412;
      res.SetBody("");
      return;
    }
    // A 304 carries no body, so the Content-Type the caller set is removed.
    res.headers.Del("Content-Type");
    res.status = 304;
    res.SetBody("");
    return;
  }

  res.headers.Set("Accept-Ranges", "bytes");
  std::string range = read ? req.headers.Get("Range") : "";
  if (const std::string* if_range = req.headers.Find("If-Range"); if_range && !range.empty()) {
    // Only the exact modification time keeps the range; an entity tag cannot match.
    auto date = ParseHTTPDate(*if_range);
    if (!date || mtime <= 0 || *date != mtime) range.clear();
  }
  const std::int64_t size = static_cast<std::int64_t>(body.size());
  ByteRange r = ParseRange(range, size);
  switch (r.kind) {
    case RangeKind::kInvalid:
    case RangeKind::kUnsatisfiable:
      res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      PlainError(
          res, 416,
          r.kind == RangeKind::kInvalid ? "invalid range" : "invalid range: failed to overlap");
      return;
    case RangeKind::kOne:
      res.status = 206;
      // The end is inclusive: start 90, length 10 of 100 bytes gives "bytes 90-99/100".
      res.headers.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                           std::to_string(r.start + r.length - 1) + "/" +
                                           std::to_string(size));
      res.SetBody(body.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length)));
      return;
    case RangeKind::kNone:
    case RangeKind::kMany:
      res.status = 200;
      res.SetBody(std::move(body));
      return;
  }
}

}  // namespace q9::http
