// Website rules as text, and the matcher that finds the single best rule for a visited address.
//
// A rule is a name, optionally ":" and a port, optionally a path that starts at the first "/"
// ("example.com", "*.example.com", "localhost:3000", "example.com/docs"). "*" is a wildcard in the
// name and in the path. Rules typed by the user are normalised before they are stored, but rules
// arriving by import are stored as they come, so everything here copes with any text.
//
// These functions keep no state and need no database: the matcher, the glob and the host
// conversion are pure, which also lets the fuzz targets drive them alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace q9::store {

// The best rule of `rules` for a visit to host (possibly with ":port") and path (empty means "/"),
// or "" when none matches. Higher host specificity wins, then a rule with a port, then higher path
// specificity, then an exact rule over one with a wildcard; on a complete tie the earlier rule in
// the list wins, so the caller's order decides.
std::string MatchWebsiteHost(std::string_view host, std::string_view path,
                             const std::vector<std::string>& rules);

// The host in lower case with every non-ASCII label in its "xn--" Punycode form. Fails with
// "punycode: label too long" when a label cannot be encoded in 31-bit arithmetic. Bytes that are
// not UTF-8 count as U+FFFD, as a decoder that never refuses text reads them.
Result<std::string> ToASCIIHost(std::string_view host);

// "*" matches any run of characters (empty included); everything else matches itself, byte for
// byte. In path mode a "*" never swallows a "/"; in host mode it swallows "." freely.
bool globMatch(std::string_view pattern, std::string_view text, bool path_mode);

}  // namespace q9::store
