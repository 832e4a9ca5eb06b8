// The client side of the running tracker's API shared by the terminal commands: one request with
// the tracker's token, the JSON object of an answer (or the error the tracker gave), and the
// members read from it.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "core/error.h"
#include "http/http_client.h"

namespace q9::cli {

// One request to the running tracker's API, with the token when it has one. The time limit
// covers the whole exchange; no answer at all is ErrNotRunning.
Result<http::FetchResponse> Call(const Tracker& tracker, const std::string& method,
                                 const std::string& target, const std::string& body,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The JSON object of a successful answer, or the error the tracker gave.
Result<boost::json::object> Object(const http::FetchResponse& reply);

// A member as a whole number (0 when absent or of another type) or text ("" likewise).
std::int64_t Int(const boost::json::object& o, std::string_view key);
std::string Str(const boost::json::object& o, std::string_view key);

}  // namespace q9::cli
