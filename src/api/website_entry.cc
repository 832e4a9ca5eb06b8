/*
 * Turns typed or pasted website text into rule text. cleanPastedWebsite strips a pasted address
 * down to an entry. normalizeWebsiteEntry splits that entry at its first "/" into a host part,
 * checked by checkHost, and a path part, checked by normalizePath, then joins the two results.
 * checkHost converts the name with store::ToASCIIHost, then checks characters, dots, wildcard
 * breadth and port in that order, so the first rule that fails picks the error code. Every refusal
 * goes through Coded, which attaches a code that callers can match apart from the readable
 * message.
 */
#include "api/website_entry.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "store/website_match.h"

namespace q9::api {
namespace {

// Limits in bytes. The host limit is checked both before and after conversion, because Punycode
// can make a name longer than it was as typed.
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxPathBytes = 2048;

// Wraps Error::Coded with the arguments in code-first order; detail stays empty unless given.
Error Coded(const char* code, std::string message, std::string detail = {}) {
  return Error::Coded(std::move(message), code, std::move(detail));
}

// A character as a single-quoted literal, the way "%q" prints one: escapes for quotes,
// backslashes and control characters. Converted names are ASCII, so one byte is one character.
std::string QuoteChar(char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  // Bytes below 0x20, DEL and every byte from 0x80 up print as two hex digits, so 0x01 gives
  // '\x01'; any other printable ASCII byte is quoted as it is.
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte >= 0x7f) return fmt::format("'\\x{:02x}'", byte);
  return std::string("'") + c + "'";
}

Error InvalidPort() { return Coded("invalid_port", "invalid port"); }

}  // namespace

std::string cleanPastedWebsite(std::string_view text) {
  std::string out = TrimSpace(text);
  // Only a real scheme goes: "my.site://x" keeps its "://", since a dot comes first.
  if (size_t scheme = out.find("://"); scheme != std::string::npos && scheme > 0 &&
                                       out.find_first_of("/.") >= scheme) {
    out.erase(0, scheme + 3);
  }
  // The cut comes before trailing slashes are removed, so "example.com#frag/" ends as
  // "example.com".
  if (size_t cut = out.find_first_of("?#"); cut != std::string::npos) out.resize(cut);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> normalizeWebsiteEntry(std::string_view entry, Wildcard wildcard,
                                          Strictness strict) {
  const std::string trimmed = TrimSpace(entry);
  // Only a blank entry gets this message; "/docs" reaches checkHost with an empty host and gets
  // "host is required" instead.
  if (trimmed.empty()) return Fail(Coded("host_required", "entry is required"));
  // Splits at the first "/": "a.com/x/y" gives host "a.com" and path "/x/y". An entry without "/"
  // returns only its host, while "a.com/" keeps its "/".
  const size_t slash = trimmed.find('/');
  auto host = checkHost(std::string_view(trimmed).substr(0, slash), wildcard, strict);
  if (!host) return host;
  if (slash == std::string::npos) return host;
  auto path = normalizePath(std::string_view(trimmed).substr(slash));
  if (!path) return path;
  return *host + *path;
}

Result<std::string> checkHost(std::string_view host, Wildcard wildcard, Strictness strict) {
  const std::string trimmed = TrimSpace(host);
  if (trimmed.empty()) return Fail(Coded("host_required", "host is required"));
  std::string_view name = trimmed;
  std::string_view port;
  bool has_port = false;
  // The last colon splits off the port, so "[::1]:80" keeps "[::1" as the name and is refused for
  // "[". A trailing colon with nothing after it is an invalid port, not a bare host.
  if (size_t colon = trimmed.rfind(':'); colon != std::string::npos) {
    port = std::string_view(trimmed).substr(colon + 1);
    if (port.empty()) return Fail(InvalidPort());
    name = std::string_view(trimmed).substr(0, colon);
    has_port = true;
  }
  if (name.empty()) return Fail(Coded("host_required", "host is required"));
  if (name.size() > kMaxHostBytes) return Fail(Coded("host_too_long", "host too long"));
  auto converted = store::ToASCIIHost(name);
  if (!converted) return Fail(Coded("malformed_host", "malformed host"));
  const std::string& ascii = *converted;
  // Checked again because converted labels can be longer than typed ones.
  if (ascii.size() > kMaxHostBytes) return Fail(Coded("host_too_long", "host too long"));

  // Only lower-case letters, digits, "-" and "." pass, plus "*" when wildcards are allowed. The
  // first other byte refuses the host: a space or tab gives has_space, and anything else gives
  // invalid_char with that byte as detail.
  for (char c : ascii) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (plain || (c == '*' && wildcard == Wildcard::kAllow)) continue;
    if (c == ' ' || c == '\t') {
      return Fail(Coded("has_space", "a website address can't contain spaces"));
    }
    return Fail(Coded("invalid_char", "invalid character in host: " + QuoteChar(c),
                      std::string(1, c)));
  }
  // Refuses empty labels: a leading dot, a trailing dot, or two dots in a row.
  if (ascii.front() == '.' || ascii.back() == '.' || ascii.find("..") != std::string::npos) {
    return Fail(Coded("malformed_host", "malformed host"));
  }
  // Only strict mode applies the breadth rules, so lenient callers can still name an existing
  // "intranet" or "*.com".
  if (strict == Strictness::kStrict) {
    if (ascii.find('*') != std::string::npos && !wildcardSpecific(ascii)) {
      return Fail(
          Coded("wildcard_too_broad", "a wildcard entry needs a name, like *.example.com"));
    }
    if (ascii.find('.') == std::string::npos && ascii != "localhost") {
      return Fail(Coded("no_dot", "a website needs a dot, like example.com"));
    }
  }
  if (!has_port) return ascii;
  // More than five digits fails before parsing, which keeps value within int. "+80" fails on the
  // sign, since only digits are read.
  if (port.size() > 5) return Fail(InvalidPort());
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(InvalidPort());
    value = value * 10 + (c - '0');
  }
  // After the digits are read, 0 and anything above 65535 (such as "65536") are refused.
  if (value < 1 || value > 65535) return Fail(InvalidPort());
  // The port text stays as given ("08080" is not "8080"): rules compare ports as text.
  return ascii + ":" + std::string(port);
}

bool wildcardSpecific(std::string_view name) {
  const size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  // Drops the last label and walks the rest from left to right. "*.example.com" leaves
  // "*.example", whose "example" label is fixed, so the result is true. "*.*.com" leaves "*.*",
  // where every label holds "*", so it is false. "*" has no dot and is false at once.
  std::string_view leading = name.substr(0, last_dot);
  while (true) {
    const size_t dot = leading.find('.');
    std::string_view label = leading.substr(0, dot);
    // Empty labels do not count, so "..com" is false.
    if (!label.empty() && label.find('*') == std::string_view::npos) return true;
    if (dot == std::string_view::npos) return false;
    leading.remove_prefix(dot + 1);
  }
}

Result<std::string> normalizePath(std::string_view path) {
  // normalizeWebsiteEntry never passes an empty path, since its path always begins at a "/"; only
  // direct callers get the root here.
  if (path.empty()) return std::string("/");
  if (path.front() != '/') return Fail(Coded("invalid_path", "path must start with /"));
  // 2048 bytes, counting the leading "/", pass; 2049 fail.
  if (path.size() > kMaxPathBytes) return Fail(Coded("invalid_path", "path too long"));
  // The explicit length 5 keeps the leading NUL in the set; a plain literal converted to
  // string_view would stop at that NUL.
  if (path.find_first_of(std::string_view("\0\n\r?#", 5)) != std::string_view::npos) {
    return Fail(
        Coded("invalid_path", "path must not include query, fragment, or control chars"));
  }
  return std::string(path);
}

}  // namespace q9::api
