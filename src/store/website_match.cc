/*
 * Turns a visited host into ASCII form and picks the one rule that best fits a visit.
 * MatchWebsiteHost trims and lower-cases the host and sends a non-ASCII name through ToASCIIHost,
 * which decodes UTF-8, lower-cases by Unicode's rules and writes each label in Punycode. It then
 * tests every rule's host part with HostMatches and its path part with PathMatches, which both
 * fall back to globMatch when the rule holds a '*'. Matching rules are ordered by a Rank built
 * only from the rule's own text, and no state is kept between calls.
 */
#include "store/website_match.h"

#include <unicode/utf16.h>

#include <cstdint>

#include "core/strings.h"
#include "store/unicode.h"

namespace q9::store {
namespace {

// --- host conversion ---------------------------------------------------------------------------

// Code points of UTF-8 text; every byte that does not start a well-formed sequence becomes U+FFFD.
std::u32string DecodeUTF8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte fixes the sequence's length, its payload bits and the smallest code point that
    // length may carry. 0xC0, 0xC1, 0xF5 and above, and stray continuation bytes get no length, so
    // they fail. For C3 BC, cp starts at 0x03 and becomes (0x03 << 6) | 0x3C = 0xFC, which is ü.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    // Overlong forms are refused here (E0 80 80 gives 0, which is below 0x800), as are values past
    // U+10FFFF and surrogates.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      // Only the lead byte is consumed, so each continuation byte after it is read again as a lead
      // and becomes a U+FFFD of its own.
      out.push_back(0xFFFD);
      ++i;
    }
  }
  return out;
}

// Full Unicode lower-casing (the root locale's rules, so a word-final capital sigma and the dotted
// capital I come out as Unicode says, not as one language says).
std::u32string LowerUnicode(const std::u32string& cps) {
  // unicode::ToLower takes UTF-16, so code points above U+FFFF go in as surrogate pairs.
  std::u16string src;
  src.reserve(cps.size());
  for (char32_t cp : cps) {
    if (cp <= 0xFFFF) {
      src.push_back(static_cast<char16_t>(cp));
    } else {
      src.push_back(static_cast<char16_t>(U16_LEAD(cp)));
      src.push_back(static_cast<char16_t>(U16_TRAIL(cp)));
    }
  }
  const std::u16string dest = unicode::ToLower(src);
  std::u32string out;
  out.reserve(dest.size());
  // The lowered text can be longer than the input (İ becomes i and U+0307), so it is read back
  // code point by code point.
  for (int32_t i = 0; i < static_cast<int32_t>(dest.size());) {
    UChar32 cp;
    U16_NEXT(dest.data(), i, static_cast<int32_t>(dest.size()), cp);
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

// RFC 3492 parameters.
constexpr std::int64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::int64_t kInitialBias = 72, kInitialN = 128;
constexpr std::int64_t kMaxDelta = 2147483647;  // the encoder works in 31-bit arithmetic

char PunyDigit(std::int64_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Damps delta, by kDamp on the first call and by 2 after that, and adds its share for each point
// written so far. It then counts the base-35 divisions that bring delta down to 455 or less, and
// the result becomes the next bias. For the first point of "ü", 124 / 700 = 0, so the bias becomes
// 0.
std::int64_t Adapt(std::int64_t delta, std::int64_t num_points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  std::int64_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Writes the label's ASCII code points first, in order, then a '-' if there were any. Each larger
// code point follows in rising order, as a variable-length number of steps since the previous
// insertion. For "ü" alone, m = 0xFC and delta = (252 - 128) * 1 = 124, which is written as "tda".
Result<std::string> Punycode(const std::u32string& label) {
  const auto overflow = [] { return Fail(Error("punycode: label too long")); };
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const std::int64_t b = static_cast<std::int64_t>(out.size());
  std::int64_t h = b;
  if (b > 0) out.push_back('-');
  std::int64_t n = kInitialN, delta = 0, bias = kInitialBias;
  const auto total = static_cast<std::int64_t>(label.size());
  while (h < total) {
    std::int64_t m = INT64_MAX;
    for (char32_t c : label) {
      if (static_cast<std::int64_t>(c) >= n && static_cast<std::int64_t>(c) < m) m = c;
    }
    // The check divides before multiplying, so neither the product nor delta can pass kMaxDelta.
    if ((m - n) > (kMaxDelta - delta) / (h + 1)) return overflow();
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : label) {
      const auto cp = static_cast<std::int64_t>(c);
      // Every code point below n, basic ones included, is a position the decoder steps over.
      if (cp < n && ++delta > kMaxDelta) return overflow();
      if (cp != n) continue;
      std::int64_t q = delta;
      for (std::int64_t k = kBase;; k += kBase) {
        // The threshold t, between 1 and 26, comes from k's distance to the bias. A remaining q
        // below t is the number's last digit.
        const std::int64_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.push_back(PunyDigit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(PunyDigit(q));
      // The bias is adapted after every code point that is written, and only the first one (h ==
      // b) gets the heavy damping.
      bias = Adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    if (++delta > kMaxDelta) return overflow();
    ++n;
  }
  return out;
}

// --- matching ----------------------------------------------------------------------------------

// Splits at the last ':' into name and port; no ':' means no port.
std::pair<std::string_view, std::string_view> SplitPort(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

size_t CountNonStar(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c != '*';
  return n;
}

bool HostMatches(std::string_view visited, std::string_view rule_host) {
  auto [name, port] = SplitPort(visited);
  auto [rule_name, rule_port] = SplitPort(rule_host);
  // A rule without a port matches any port. A rule with a port needs the same text, so 08080 and
  // 8080 differ.
  if (!rule_port.empty() && port != rule_port) return false;
  if (rule_name.find('*') != std::string_view::npos) {
    // A wildcard may stand for whole leading labels: try the name, then the name without its
    // first label, and so on.
    while (true) {
      if (globMatch(rule_name, name, false)) return true;
      const size_t dot = name.find('.');
      if (dot == std::string_view::npos) return false;
      name.remove_prefix(dot + 1);
    }
  }
  // Without a wildcard, the rule matches the name itself or any name it ends at a dot boundary:
  // example.com matches docs.example.com but not badexample.com.
  if (name == rule_name) return true;
  return name.size() > rule_name.size() && name.ends_with(rule_name) &&
         name[name.size() - rule_name.size() - 1] == '.';
}

bool PathMatches(std::string_view path, std::string_view rule_path) {
  if (rule_path.empty()) return true;
  // A plain path rule matches itself or anything below it at a '/'. So /docs matches /docs/a but
  // not /docsx, and "/" matches only "/".
  if (rule_path.find('*') == std::string_view::npos) {
    if (path == rule_path) return true;
    return path.size() > rule_path.size() && path.starts_with(rule_path) &&
           path[rule_path.size()] == '/';
  }
  // A wildcard path matches a leading part of the path that ends at a segment boundary.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (globMatch(rule_path, path.substr(0, i), true)) return true;
  }
  return false;
}

// Scores a matching rule from the rule's text alone, compared field by field. A strict BetterThan
// keeps the earlier of two equal rules.
struct Rank {
  size_t host_specificity = 0;
  bool has_port = false;
  size_t path_specificity = 0;
  bool exact = false;

  bool BetterThan(const Rank& o) const {
    if (host_specificity != o.host_specificity) return host_specificity > o.host_specificity;
    if (has_port != o.has_port) return has_port;
    if (path_specificity != o.path_specificity) return path_specificity > o.path_specificity;
    return exact && !o.exact;
  }
};

}  // namespace

Result<std::string> ToASCIIHost(std::string_view host) {
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return LowerASCII(host);

  const std::u32string lower = LowerUnicode(DecodeUTF8(host));
  std::string out;
  out.reserve(lower.size());
  std::u32string label;
  bool label_ascii = true;
  // Writes the collected label as it is when it is all ASCII, and otherwise as "xn--" plus its
  // Punycode. An empty label writes nothing, so "a..b" keeps both dots.
  const auto flush = [&]() -> Status {
    if (label_ascii) {
      for (char32_t c : label) out.push_back(static_cast<char>(c));
    } else {
      auto encoded = Punycode(label);
      if (!encoded) return Fail(encoded.error());
      out += "xn--";
      out += *encoded;
    }
    label.clear();
    label_ascii = true;
    return Ok();
  };
  for (char32_t c : lower) {
    if (c == U'.') {
      if (auto st = flush(); !st) return Fail(st.error());
      out.push_back('.');
      continue;
    }
    label.push_back(c);
    label_ascii = label_ascii && c < 0x80;
  }
  if (auto st = flush(); !st) return Fail(st.error());
  return out;
}

// Matches greedily, and on a mismatch only the latest '*' backtracks, taking one more character.
// For "a*b" against "axxb", the '*' takes nothing, then x, then xx, after which 'b' meets 'b'. In
// path mode, a '*' that would have to take a '/' ends the match as a failure.
bool globMatch(std::string_view pattern, std::string_view text, bool path_mode) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos;  // the most recent '*' of the pattern
  size_t mark = 0;                       // where the text stood after that '*' last took its share
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The most recent '*' takes one more character and matching resumes just after it.
      if (path_mode && text[mark] == '/') return false;
      t = ++mark;
      p = star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string MatchWebsiteHost(std::string_view host, std::string_view path,
                             const std::vector<std::string>& rules) {
  // Blanks and ASCII case are removed from the visit but never from the rules, so a rule stored as
  // "Example.com" matches nothing. A trailing dot stays.
  std::string visited = LowerASCII(TrimSpace(host));
  if (visited.empty()) return "";
  bool ascii = true;
  for (char c : visited) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) {
    // Only the name is converted: a port after a non-ASCII last label would otherwise be folded
    // into that label's Punycode and no rule with a port could ever match the visit.
    auto [name, port] = SplitPort(visited);
    // The colon decides whether a port exists, so "bücher:" is rejoined with its colon and empty
    // port.
    const bool has_port = name.size() != visited.size();
    auto converted = ToASCIIHost(name);
    if (!converted) return "";
    std::string joined = *converted;
    if (has_port) {
      joined += ':';
      joined += port;
    }
    visited = std::move(joined);
  }
  if (path.empty()) path = "/";

  const std::string* best = nullptr;
  Rank best_rank;
  for (const std::string& rule : rules) {
    if (rule.empty()) continue;
    const size_t slash = rule.find('/');
    const std::string_view rule_host = std::string_view(rule).substr(0, slash);
    const std::string_view rule_path =
        slash == std::string::npos ? std::string_view() : std::string_view(rule).substr(slash);
    if (!HostMatches(visited, rule_host) || !PathMatches(path, rule_path)) continue;
    auto [rule_name, rule_port] = SplitPort(rule_host);
    // Specificity counts characters other than '*'. For docs.example.com, *.example.com scores 12
    // and beats example.com at 11.
    const Rank rank{CountNonStar(rule_name), !rule_port.empty(), CountNonStar(rule_path),
                    rule.find('*') == std::string::npos};
    if (!best || rank.BetterThan(best_rank)) {
      best = &rule;
      best_rank = rank;
    }
  }
  return best ? *best : "";
}

}  // namespace q9::store
