// Website rule text typed or pasted by the user, made into a rule (or refused with a coded error
// that says what is wrong), and the checks the browser-extension endpoint reuses for visited hosts
// and paths. Pure text functions: no database, no server.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace q9::api {

// Whether a wildcard may stand in the name, and whether the name must be specific enough to be a
// new rule (a wildcard with a fixed label, a dot unless it is "localhost").
enum class Wildcard { kRefuse, kAllow };
enum class Strictness { kLenient, kStrict };

// A pasted address made into an entry: blanks trimmed, a leading "scheme://" dropped, the query
// and fragment cut off, trailing slashes removed.
std::string cleanPastedWebsite(std::string_view text);

// An entry ("host[:port][/path]") made into rule text: the host checked and in its lower-case
// ASCII form, the path checked and kept as typed. Errors are coded (host_required, invalid_port,
// host_too_long, malformed_host, has_space, invalid_char, wildcard_too_broad, no_dot,
// invalid_path).
Result<std::string> normalizeWebsiteEntry(std::string_view entry, Wildcard wildcard,
                                          Strictness strict);

// A host with an optional ":port", checked and converted; the port text is kept as given.
Result<std::string> checkHost(std::string_view host, Wildcard wildcard, Strictness strict);

// True when some label other than the last is non-empty and holds no "*" ("*.example.com",
// "example.*"), so the wildcard cannot stand for every site.
bool wildcardSpecific(std::string_view name);

// "/" for an empty path; otherwise the path unchanged once it starts with "/", is at most 2048
// bytes and holds no NUL, line feed, carriage return, "?" or "#".
Result<std::string> normalizePath(std::string_view path);

}  // namespace q9::api
