// Serving a small file's bytes with its modification time, so that browsers can revalidate it
// (If-Modified-Since, If-Unmodified-Since) and ask for a part of it (Range, If-Range with a
// date). Files served this way have no entity tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace q9::http {

// An HTTP date (IMF-fixdate) for Unix seconds.
std::string FormatHTTPDate(std::int64_t unix_seconds);
// Unix seconds of an HTTP date in any of the three forms HTTP/1.1 allows; nullopt otherwise.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

// Answers req with body (Content-Type and caching headers already set on res), honouring the
// conditional headers against mtime (Unix seconds; 0 for unknown) and a single byte range. A
// request for several ranges gets the whole body, which HTTP allows.
void ServeBytes(const Request& req, Response& res, std::string body,
                std::int64_t mtime);

}  // namespace q9::http
