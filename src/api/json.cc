/*
 * Builds the JSON answers every endpoint sends and decodes JSON request bodies into caller
 * variables. writeError puts a coded error's code and detail beside the message and sends the
 * object through writeJSON, which sets the headers and serialises with a trailing line feed. Each
 * Bind overload returns a Field whose closure type-checks one JSON value and writes through the
 * caller's pointer, so the bound variables must outlive the decodeJSON call. decodeJSON parses the
 * body, matches each member to a Field by name and calls its setter, and prefixes every failure
 * with "invalid request body: ".
 */
#include "api/json.h"

#include <cmath>

#include <boost/json.hpp>

#include "core/log.h"

namespace q9::api {
namespace {

// All three numeric kinds report as "number", so a type error never says whether the input was an
// integer or a float.
std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Example: a string sent for "seconds" gives: json: cannot unmarshal string into field "seconds"
// of type int64.
Error TypeError(const boost::json::value& v, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", KindName(v),
                           field, type));
}

// An unsigned value is accepted only up to INT64_MAX, so 18446744073709551615 fails. A double is
// accepted only when it is whole and within ±9.2e18: 3.0 gives 3, while 3.5 and 1e19 fail with a
// type error.
Result<std::int64_t> AsInt64(const boost::json::value& v, std::string_view field) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    // The range first: converting a value outside it (infinity from 1e400, say) is undefined.
    const double d = v.get_double();
    if (d >= -9.2e18 && d <= 9.2e18 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
  }
  return Fail(TypeError(v, field, "int64"));
}

}  // namespace

std::string EncodeJSON(const boost::json::value& value) {
  // The line feed is part of every JSON body this code sends.
  std::string out = boost::json::serialize(value);
  out += '\n';
  return out;
}

void writeJSON(http::Response& res, int status, const boost::json::value& value) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.headers.Set("Cache-Control", "no-store");
  // If encoding throws, the status and headers already set stay, and the answer goes out with an
  // empty body.
  try {
    res.SetBody(EncodeJSON(value));
  } catch (const std::exception& e) {
    log::Warn("writeJSON encode failed", {{"status", status}, {"err", e.what()}});
    res.SetBody("");
  }
}

void writeError(http::Response& res, int status, const Error& err) {
  boost::json::object body;
  // Only a coded error adds "code", and "detail" is added only when non-empty; "error" always
  // carries the message.
  if (const Error::Code* code = err.FindCode()) {
    body["code"] = code->code;
    if (!code->detail.empty()) body["detail"] = code->detail;
  }
  body["error"] = err.message();
  writeJSON(res, status, body);
}

Field Bind(std::string name, std::string* dest) {
  return {name, [dest, name](const boost::json::value& v) -> Status {
            // A null returns Ok without touching *dest, so the variable keeps its default or
            // earlier value.
            if (v.is_null()) return Ok();
            if (!v.is_string()) return Fail(TypeError(v, name, "string"));
            *dest = std::string(v.get_string());
            return Ok();
          }};
}

Field Bind(std::string name, bool* dest) {
  return {name, [dest, name](const boost::json::value& v) -> Status {
            if (v.is_null()) return Ok();
            if (!v.is_bool()) return Fail(TypeError(v, name, "bool"));
            *dest = v.get_bool();
            return Ok();
          }};
}

Field Bind(std::string name, std::int64_t* dest) {
  return {name, [dest, name](const boost::json::value& v) -> Status {
            if (v.is_null()) return Ok();
            auto n = AsInt64(v, name);
            if (!n) return Fail(n.error());
            *dest = *n;
            return Ok();
          }};
}

Field Bind(std::string name, double* dest) {
  return {name, [dest, name](const boost::json::value& v) -> Status {
            if (v.is_null()) return Ok();
            if (!v.is_number()) return Fail(TypeError(v, name, "float64"));
            *dest = v.to_number<double>();
            return Ok();
          }};
}

Field Bind(std::string name, std::vector<std::string>* dest) {
  return {name, [dest, name](const boost::json::value& v) -> Status {
            if (v.is_null()) return Ok();
            if (!v.is_array()) return Fail(TypeError(v, name, "[]string"));
            // Elements are collected in a local vector first. A bad element such as the 1 in ["a",
            // 1] fails the whole member and leaves *dest as it was.
            std::vector<std::string> out;
            for (const auto& e : v.get_array()) {
              if (!e.is_string()) return Fail(TypeError(e, name, "string"));
              out.emplace_back(e.get_string());
            }
            *dest = std::move(out);
            return Ok();
          }};
}

Field Bind(std::string name, std::vector<std::int64_t>* dest) {
  return {name, [dest, name](const boost::json::value& v) -> Status {
            if (v.is_null()) return Ok();
            if (!v.is_array()) return Fail(TypeError(v, name, "[]int64"));
            std::vector<std::int64_t> out;
            for (const auto& e : v.get_array()) {
              auto n = AsInt64(e, name);
              if (!n) return Fail(n.error());
              out.push_back(*n);
            }
            *dest = std::move(out);
            return Ok();
          }};
}

// The raw-value binder stores any value, null included, with no type check.
Field Bind(std::string name, boost::json::value* dest) {
  return {name, [dest](const boost::json::value& v) -> Status {
            *dest = v;
            return Ok();
          }};
}

Status decodeJSON(http::Response& res, const http::Request& req, const std::vector<Field>& fields) {
  auto fail = [](std::string_view why) {
    return Fail(Error(fmt::format("invalid request body: {}", why)));
  };
  // body_too_large comes from the server's per-request limit, and the size check here adds the 64
  // KiB ceiling. Either case sets res.close, so the connection is dropped after the 400 answer.
  if (req.body_too_large || req.body.size() > kMaxJSONBody) {
    res.close = true;
    return fail("http: request body too large");
  }
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(req.body.data(), req.body.size(), ec);
  // finish is needed when the input ends before the parser knows the value is complete; a bare
  // number such as 12 is one case.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    // An empty or whitespace-only body gives "invalid request body: EOF" instead of the parser's
    // own message.
    if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return fail("EOF");
    // A body cut off inside its value reads as the decoder callers know from other servers.
    if (ec == boost::json::error::incomplete) return fail("unexpected EOF");
    return fail(ec.message());
  }
  boost::json::value value = parser.release();
  // A literal null body is accepted and binds nothing, the same as an empty object.
  if (value.is_null()) return Ok();
  if (!value.is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into a request object", KindName(value)));
  }
  // A name bound twice in fields goes to the last matching Field, because the inner loop doesn't
  // stop at the first match.
  for (const auto& member : value.get_object()) {
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.name == member.key()) field = &f;
    }
    if (!field) return fail(fmt::format("json: unknown field \"{}\"", std::string(member.key())));
    // The first failing member stops decoding, but setters for earlier members have already
    // written to their variables.
    if (auto st = field->set(member.value()); !st) return fail(st.error().message());
  }
  return Ok();
}

}  // namespace q9::api
