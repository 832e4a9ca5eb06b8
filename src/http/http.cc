/*
 * Helpers for the request and answer records: case-insensitive lookup over an ordered header list
 * and the plain error answer. It also holds the target parsing the server runs for each request,
 * which splits path from query, percent-decodes the path and turns a query into ordered, decoded
 * pairs.
 */
#include "http/http.h"

#include <algorithm>
#include <cctype>

namespace q9::http {

bool EqualFold(std::string_view a, std::string_view b) {
  // The comparison is byte for byte, so sizes must match first and only single-byte case folding
  // can apply.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const std::string* Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // The returned pointer points into fields_ and lasts only until the next Add, Set or Del.
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Del before Add drops every earlier value and moves the name to the end of the field order.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string Request::Query(std::string_view name) const {
  // The whole query is parsed on each call; the first pair whose decoded key matches exactly, case
  // included, wins.
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == name) return v;
  }
  return "";
}

bool Request::HasQuery(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == name) return true;
  }
  return false;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

void PlainError(Response& res, int status, std::string_view message) {
  res.status = status;
  // Removes a length set for an earlier body, and SetBody below drops any static body.
  res.headers.Del("Content-Length");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.SetBody(std::string(message) + "\n");
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool PercentDecode(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // An escape needs two characters after '%': "%4" at the end fails, while "%41" gives 4*16+1 =
    // 65.
    if (i + 2 >= s.size()) return false;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool SplitTarget(std::string_view target, std::string* raw_path_out, std::string* path,
                 std::string* raw_query) {
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  *raw_path_out = std::string(raw_path);
  *raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  // A fragment never reaches a server, but a hand-made request may carry one.
  if (size_t hash = raw_query->find('#'); hash != std::string::npos) raw_query->resize(hash);
  // This check comes after the outputs are filled, so raw_path_out and raw_query keep their values
  // even on false; "*" or an absolute URL fails here.
  if (raw_path.empty() || raw_path.front() != '/') return false;
  return PercentDecode(raw_path, path);
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // Using <= lets "a=1&" run once more on the empty tail; empty parts, as in "a&&b", are skipped.
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    std::string_view part = raw_query.substr(
        start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key(part.substr(0, eq));
      std::string value(eq == std::string_view::npos ? "" : part.substr(eq + 1));
      std::replace(key.begin(), key.end(), '+', ' ');
      // '+' becomes a space before decoding, so "%2B" still yields '+'. A pair whose key or value
      // has a broken escape is dropped, not the whole query.
      std::replace(value.begin(), value.end(), '+', ' ');
      std::string dk, dv;
      if (PercentDecode(key, &dk) && PercentDecode(value, &dv)) out.emplace_back(dk, dv);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace q9::http
