/*
 * Serves a tree of named byte blobs (by default the embedded dashboard) as static files over HTTP.
 * FileHandler maps cleaned request paths to names. On the first GET or HEAD of a name, it prepares
 * an Asset once: a content type from the extension or from sniffing, a SHA-256 entity tag, and for
 * text a gzip copy when that is smaller. ServeContent then applies If-Match, If-None-Match,
 * If-Range and byte ranges to whichever body was chosen. Other methods and names outside the cache
 * go through Fallback, which redirects directory names, answers 404, or sends the stored bytes.
 */
#include "web/web.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace q9::web {

// Defined by the generated embedding of the built dashboard (empty when there is none).
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedTree();

namespace {

// Non-text files larger than 256 KiB (262144 bytes) are not compressed, only referenced.
constexpr size_t kStreamThreshold = 256 * 1024;
// Only these extensions are gzip candidates. The comparison is exact, so ".JS" gets a type but no
// compression.
constexpr std::string_view kTextExtensions[] = {".js",  ".html", ".json", ".css",
                                                ".map", ".svg",  ".txt"};

// Served as index.html whenever the tree has no file of that name.
constexpr std::string_view kFallbackPage =
    "<!doctype html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Q9</title></head>\n"
    "<body><h1>Q9 \u2014 Small Hours Ledger</h1><p>The dashboard wasn't built into this binary. "
    "Build it with npm ci and npm run build in ./web, then rebuild q9 with make all.</p></body>"
    "</html>\n";

// Two lowercase hex digits per byte, high nibble first: 0xA7 becomes "a7", so n bytes give 2n
// characters.
std::string Hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Only a dot after the last slash counts. "a.b/c" gives "", "x/main.css" gives ".css" and
// ".hidden" gives ".hidden". The dot is kept and case is not changed.
std::string Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(name.substr(dot));
}

bool IsTextExtension(std::string_view ext) {
  return std::find(std::begin(kTextExtensions), std::end(kTextExtensions), ext) !=
         std::end(kTextExtensions);
}

// The media types the page needs, and a few more; anything else is sniffed.
std::optional<std::string> TypeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
      {".gz", "application/gzip"},
  };
  // The lookup is case-insensitive through this lowered copy, so ".PNG" finds "image/png".
  std::string lower(ext);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(lower);
  if (it == types.end()) return std::nullopt;
  return it->second;
}

// A small part of the content-sniffing rules: markup, the common image and archive signatures,
// then text versus binary.
std::string Sniff(std::string_view head) {
  // Only the first 512 bytes are examined. Leading whitespace is skipped for the markup checks
  // only; the binary signatures must start at byte zero.
  head = head.substr(0, 512);
  std::string_view trimmed = head;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  // Compares ignoring ASCII case, so "<!DOCTYPE HTML" matches the first tag.
  auto starts_ci = [&](std::string_view prefix) {
    if (trimmed.size() < prefix.size()) return false;
    return http::EqualFold(trimmed.substr(0, prefix.size()), prefix);
  };
  for (std::string_view tag :
       {"<!doctype html", "<html", "<head", "<script", "<body", "<!--", "<p", "<div"}) {
    if (starts_ci(tag)) return "text/html; charset=utf-8";
  }
  if (starts_ci("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with(std::string_view("\x1f\x8b\x08", 3))) return "application/x-gzip";
  if (head.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (head.starts_with("wOF2")) return "font/woff2";
  // Any control byte other than tab, LF, CR, FF or ESC, NUL included, marks the data as binary. An
  // empty head falls through to plain text.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::optional<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // A window-bits value of 15 + 16 asks zlib for a gzip wrapper rather than a raw zlib stream, at
  // compression level 9.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  // deflateBound plus 32 bytes of slack gives one Z_FINISH call room for the whole stream with its
  // gzip header and trailer. Any result other than Z_STREAM_END is treated as failure.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd releases the stream, then used to shrink the buffer to the
  // bytes actually written.
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

// What the handler knows about one name, computed once.
struct Asset {
  // Guards Prepare, so concurrent first requests for one name wait for a single preparation.
  std::once_flag once;
  // Stays false if Prepare does not find the name, and the request then goes to Fallback.
  bool ok = false;
  // Set for large non-text files, which are served straight from raw with no gzip copy.
  bool stream = false;
  std::string_view raw;  // the embedded bytes
  std::string gz;
  std::string etag;
  // The gzip body has its own tag ending in "-gz", so a validator for one encoding never matches
  // the other.
  std::string etag_gz;
  std::string content_type;
  bool compress_gzip = false;
};

// Cleans a path the way a URL path is cleaned: repeated slashes collapse, "." goes, ".." removes
// the segment before it, and nothing climbs above the root.
std::string CleanPath(std::string_view path) {
  // Segments are collected and rejoined without a leading slash. "/a//b/./../c" gives "a/c",
  // "/../x" gives "x" and "/" gives "".
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= lets a trailing empty segment after the last slash be visited and discarded.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    std::string_view seg =
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// One byte range, after resolving suffix and open ranges against the size.
struct Range {
  size_t start;
  size_t length;
};

enum class RangeResult { kNone, kOk, kInvalid, kNoOverlap };

// Traced for a 1000-byte body: "bytes=0-99" gives {0,100}, "bytes=-200" gives {800,200},
// "bytes=900-" gives {900,100} and "bytes=5-2" is invalid. "bytes=1500-" alone gives kNoOverlap.
// Ranges are kept in request order, not merged.
RangeResult ParseRanges(std::string_view header, size_t size, std::vector<Range>* out) {
  out->clear();
  if (header.empty()) return RangeResult::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::kInvalid;
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = rest.substr(0, comma);
    while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) spec.remove_prefix(1);
    while (!spec.empty() && (spec.back() == ' ' || spec.back() == '\t')) spec.remove_suffix(1);
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
      auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
      };
      a = trim(a);
      b = trim(b);
      auto parse = [](std::string_view s, size_t* v) {
        // At most 18 digits keeps n * 10 + digit below 10^18, well inside a 64-bit size_t, so the
        // accumulation cannot overflow.
        if (s.empty() || s.size() > 18) return false;
        size_t n = 0;
        for (char c : s) {
          if (c < '0' || c > '9') return false;
          n = n * 10 + static_cast<size_t>(c - '0');
        }
        *v = n;
        return true;
      };
      Range r{};
      if (a.empty()) {
        // A suffix: the last n bytes.
        size_t n;
        if (!parse(b, &n)) return RangeResult::kInvalid;
        // A suffix longer than the body is clamped to the whole body: "bytes=-5000" on 1000 bytes
        // gives {0,1000}.
        if (n > size) n = size;
        r = {size - n, n};
      } else {
        size_t start;
        if (!parse(a, &start)) return RangeResult::kInvalid;
        // A start past the end skips only this element. If another element survives, the result is
        // still kOk.
        if (start >= size) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
          continue;
        }
        size_t end = size - 1;
        if (!b.empty()) {
          if (!parse(b, &end) || end < start) return RangeResult::kInvalid;
          // An end past the last byte is clamped, so "bytes=0-99999" on 1000 bytes gives {0,1000}.
          if (end >= size) end = size - 1;
        }
        r = {start, end - start + 1};
      }
      out->push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // "bytes=" with nothing usable in it asks for no range at all: the whole body is sent.
  if (out->empty()) return no_overlap ? RangeResult::kNoOverlap : RangeResult::kNone;
  return RangeResult::kOk;
}

// Whether an entity-tag list header (If-None-Match, If-Match) names tag.
bool TagListMatches(std::string_view header, std::string_view tag, bool weak) {
  // Weak comparison drops a leading W/ from both sides before comparing, so W/"abc" matches the
  // tag "abc".
  auto strip_weak = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
    if (i >= header.size()) break;
    // A '*' anywhere in the list matches any tag.
    if (header[i] == '*') return true;
    size_t start = i;
    if (header.compare(i, 2, "W/") == 0) i += 2;
    // An element that is not a quoted tag ends the scan and the header counts as no match, even if
    // a later element would match.
    if (i >= header.size() || header[i] != '"') return false;
    size_t close = header.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    std::string_view candidate = header.substr(start, close + 1 - start);
    i = close + 1;
    if (weak) {
      if (strip_weak(candidate) == strip_weak(tag)) return true;
    } else if (!candidate.starts_with("W/") && candidate == tag) {
      return true;
    }
  }
  return false;
}

// Serves body with the conditional and range rules of HTTP/1.1 for a known entity tag and no
// modification time. The content type and the caching headers are already set.
void ServeContent(http::Request& req, http::Response& res, std::string_view body,
                  const std::string& etag) {
  // If-Match is checked before If-None-Match, so a failed precondition answers 412 before any 304
  // is considered.
  const std::string* if_match = req.headers.Find("If-Match");
  if (if_match && !TagListMatches(*if_match, etag, false)) {
    res.status = 412;
    res.SetBody("");
    return;
  }
  const std::string* if_none_match = req.headers.Find("If-None-Match");
  if (if_none_match && TagListMatches(*if_none_match, etag, true)) {
    if (req.method == "GET" || req.method == "HEAD") {
      // A 304 carries no body, so the headers describing one are removed; ETag and Cache-Control
      // stay.
      res.headers.Del("Content-Type");
      res.headers.Del("Content-Encoding");
      res.status = 304;
    } else {
      res.status = 412;
    }
    res.SetBody("");
    return;
  }
  res.headers.Set("Accept-Ranges", "bytes");
  std::string range_header = req.headers.Get("Range");
  if (const std::string* if_range = req.headers.Find("If-Range")) {
    // Only a strong tag equal to ours keeps the range; a date cannot match (no modification time).
    if (if_range->starts_with("W/") || *if_range != etag) range_header.clear();
  }
  // Ranges apply only to GET and HEAD. For any other method the full body goes out with 200.
  if (req.method != "GET" && req.method != "HEAD") range_header.clear();
  std::vector<Range> ranges;
  RangeResult rr = ParseRanges(range_header, body.size(), &ranges);
  if (rr == RangeResult::kInvalid || rr == RangeResult::kNoOverlap) {
    res.headers.Set("Content-Range", "bytes */" + std::to_string(body.size()));
    http::PlainError(
        res, 416,
        rr == RangeResult::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
    return;
  }
  size_t total = 0;
  for (const Range& r : ranges) total += r.length;
  // Overlapping ranges can ask for more than the body: "bytes=0-79,20-99" on 100 bytes totals 160,
  // so the whole body goes out with 200.
  if (rr == RangeResult::kOk && total > body.size()) ranges.clear();  // cheaper to send it all
  if (ranges.empty()) {
    res.status = 200;
    res.SetStaticBody(body);
    return;
  }
  res.status = 206;
  // A single range is sent as it is, with a Content-Range like "bytes 900-999/1000" for the last
  // 100 of 1000 bytes.
  if (ranges.size() == 1) {
    const Range& r = ranges.front();
    res.headers.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                         std::to_string(r.start + r.length - 1) + "/" +
                                         std::to_string(body.size()));
    res.SetStaticBody(body.substr(r.start, r.length));
    return;
  }
  // Twelve random bytes give a 24-character hex boundary. The fixed string is used only when
  // RAND_bytes fails.
  unsigned char random[12];
  std::string boundary =
      RAND_bytes(random, sizeof random) == 1 ? Hex(random, sizeof random) : "q9boundary7d1e5c";
  // Each part repeats the file's own content type before the header is replaced with the multipart
  // type below.
  std::string content_type = res.headers.Get("Content-Type");
  std::string out;
  for (const Range& r : ranges) {
    out += "\r\n--" + boundary + "\r\n";
    if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
    out += "Content-Range: bytes " + std::to_string(r.start) + "-" +
           std::to_string(r.start + r.length - 1) + "/" + std::to_string(body.size()) + "\r\n\r\n";
    out.append(body.substr(r.start, r.length));
  }
  out += "\r\n--" + boundary + "--\r\n";
  res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  res.SetBody(std::move(out));
}

class FileHandler {
 public:
  // Without an index.html, the whole tree is replaced by the fallback page and no other name is
  // served. With duplicate names, emplace keeps the first.
  explicit FileHandler(std::vector<File> tree) {
    bool has_index =
        std::any_of(tree.begin(), tree.end(), [](const File& f) { return f.name == "index.html"; });
    if (!has_index) tree = {File{"index.html", kFallbackPage}};
    for (const File& f : tree) files_.emplace(std::string(f.name), f.data);
  }

  void Serve(http::Request& req, http::Response& res) {
    // No file name holds a control character; one in a request (a percent-encoded line break,
    // say) is an attempt to smuggle something into an answer's headers.
    if (std::any_of(req.path.begin(), req.path.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      return http::PlainError(res, 400, "400 bad request");
    }
    // Any trailing slash except the root is 404, which is also where a directory redirect from
    // Fallback ends.
    if (req.path != "/" && req.path.ends_with('/')) {
      return http::PlainError(res, 404, "404 page not found");
    }
    std::string name = CleanPath(req.path);
    if (name.empty() || name == ".") name = "index.html";
    // Methods other than GET and HEAD never touch the cache. Fallback still serves a stored file
    // to them, and ServeContent answers with the whole body.
    if (req.method != "GET" && req.method != "HEAD") return Fallback(req, res, name);
    // Only names of the tree get a cache entry: any number of different missing names must not
    // grow the cache.
    Asset* asset = Lookup(name);
    if (!asset) return Fallback(req, res, name);
    // call_once makes every later request reuse the prepared Asset. A Prepare that leaves ok false
    // is not retried.
    std::call_once(asset->once, [&] { Prepare(name, *asset); });
    if (!asset->ok) return Fallback(req, res, name);
    Send(req, res, name, *asset);
  }

 private:
  void Send(http::Request& req, http::Response& res, const std::string& name, const Asset& asset) {
    // Names under assets/ are cached for a year (31536000 seconds) and marked immutable. Every
    // other name must be revalidated, which the entity tag makes cheap.
    res.headers.Set("Cache-Control", name.starts_with("assets/")
                                         ? "public, max-age=31536000, immutable"
                                         : "no-cache");
    res.headers.Set("Content-Type", asset.content_type);
    // Streamed assets skip the gzip path, so they get no Vary or Content-Encoding.
    if (asset.stream) {
      res.headers.Set("ETag", asset.etag);
      return ServeContent(req, res, asset.raw, asset.etag);
    }
    std::string_view body = asset.raw;
    const std::string* etag = &asset.etag;
    if (asset.compress_gzip) {
      // Vary is added whether or not this client accepts gzip, because a shared cache must not
      // hand one encoding to a client that asked for the other.
      res.headers.Add("Vary", "Accept-Encoding");
      if (acceptsGzip(req.headers.Get("Accept-Encoding"))) {
        res.headers.Set("Content-Encoding", "gzip");
        body = asset.gz;
        etag = &asset.etag_gz;
      }
    }
    res.headers.Set("ETag", *etag);
    ServeContent(req, res, body, *etag);
  }

  // The cache entry of a file of the tree; null for any other name.
  Asset* Lookup(const std::string& name) {
    // files_ is never changed after construction, so it is read without the lock. Only cache_ is
    // guarded, and only names of the tree ever get an entry.
    if (!files_.contains(name)) return nullptr;
    std::lock_guard lock(mu_);
    std::unique_ptr<Asset>& slot = cache_[name];
    // Entries are held by unique_ptr, so the returned pointer stays valid after the lock is
    // released and after later inserts rebalance the map.
    if (!slot) slot = std::make_unique<Asset>();
    return slot.get();
  }

  void Prepare(const std::string& name, Asset& asset) const {
    auto it = files_.find(name);
    if (it == files_.end()) return;  // missing, or a directory: not a regular file
    asset.raw = it->second;
    std::string ext = Extension(name);
    const bool text = IsTextExtension(ext);
    auto type = TypeByExtension(ext);
    // The extension's type wins. Sniffing looks only at the bytes when the extension is unknown or
    // missing.
    asset.content_type = type ? *type : Sniff(asset.raw);
    asset.etag = EntityTag(asset.raw);
    if (!text && asset.raw.size() > kStreamThreshold) {
      // Served from the embedded data on each request; nothing of it is copied.
      asset.stream = true;
      asset.ok = true;
      return;
    }
    if (text) {
      // The gzip copy is kept only when it is strictly smaller. Otherwise the text is served
      // uncompressed, with no Vary header.
      if (auto gz = Gzip(asset.raw); gz && gz->size() < asset.raw.size()) {
        asset.gz = std::move(*gz);
        asset.etag_gz = EntityTag(asset.raw, "-gz");
        asset.compress_gzip = true;
      }
    }
    asset.ok = true;
  }

  bool IsDirectory(const std::string& name) const {
    if (name.empty()) return true;
    // lower_bound finds the first name not less than "name/". If that name starts with the prefix,
    // at least one file lives under it: with "docs/a.txt" stored, "docs" is a directory.
    auto it = files_.lower_bound(name + "/");
    return it != files_.end() && it->first.starts_with(name + "/");
  }

  // The plain static-file behaviour for what the prepared path does not take: a directory name
  // redirects to itself with a trailing slash (which the handler then refuses), a missing name is
  // 404, and a file is sent as stored.
  void Fallback(http::Request& req, http::Response& res, const std::string& name) {
    if (IsDirectory(name)) {
      // Built from the cleaned name, never from the request's own text.
      std::string location = "/" + name + "/";
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      res.status = 301;
      res.headers.Set("Location", location);
      return;
    }
    auto it = files_.find(name);
    if (it == files_.end()) return http::PlainError(res, 404, "404 page not found");
    auto type = TypeByExtension(Extension(name));
    res.headers.Set("Content-Type", type ? *type : Sniff(it->second));
    // The tag is computed per request here, since nothing from this path is cached.
    std::string etag = EntityTag(it->second);
    res.headers.Set("ETag", etag);
    ServeContent(req, res, it->second, etag);
  }

  std::map<std::string, std::string_view> files_;  // immutable after construction
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Asset>> cache_;  // guarded by mu_; entries never move
};

}  // namespace

// Exposes the built-in page that replaces a tree without index.html.
std::string_view FallbackPage() { return kFallbackPage; }

// The first element named gzip, compared ignoring case, decides. Its parameters, with spaces
// removed, refuse gzip only when they are exactly q=0 with up to three zero decimals. "deflate,
// gzip;q=0" gives false, "GZIP" gives true, and "*" alone does not count as gzip.
bool acceptsGzip(std::string_view header) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    std::string_view element = header.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t semi = element.find(';');
    std::string_view name = element.substr(0, semi);
    auto trim = [](std::string_view s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      return s;
    };
    if (http::EqualFold(trim(name), "gzip")) {
      std::string params;
      if (semi != std::string_view::npos) {
        for (char c : trim(element.substr(semi + 1))) {
          if (c != ' ') params.push_back(c);
        }
      }
      return !(params == "q=0" || params == "q=0.0" || params == "q=0.00" || params == "q=0.000");
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// The tag is the first 12 bytes of the SHA-256 digest as 24 hex digits, with the suffix added
// inside the quotes, so identical bytes always get the same tag.
std::string EntityTag(std::string_view data, std::string_view suffix) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return "\"" + Hex(digest, 12) + std::string(suffix) + "\"";
}

http::Handler HandlerFor(std::vector<File> tree) {
  // The lambda holds a shared_ptr, so every copy of the returned handler shares one FileHandler
  // and its cache.
  auto handler = std::make_shared<FileHandler>(std::move(tree));
  return [handler](http::Request& req, http::Response& res) { handler->Serve(req, res); };
}

http::Handler Handler() {
  std::vector<File> tree;
  for (const auto& [name, data] : EmbeddedTree()) tree.push_back(File{name, data});
  return HandlerFor(std::move(tree));
}

}  // namespace q9::web
