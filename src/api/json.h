// The JSON answer and error helpers every endpoint uses, and the request-body decoder: at most
// 64 KiB, unknown members refused, and optional members that tell absent, null and present apart.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/http.h"

namespace q9::api {

inline constexpr size_t kMaxJSONBody = 64 * 1024;

// An error that carries a machine-readable code for the answer's "code" (and "detail") member.
inline Error codedError(std::string code, std::string detail, std::string msg) {
  return Error::Coded(std::move(msg), std::move(code), std::move(detail));
}

// Content-Type application/json, Cache-Control no-store, the value and a line feed.
void writeJSON(http::Response& res, int status, const boost::json::value& value);
// {"error": message} plus "code" and "detail" when a coded error is anywhere in the chain.
void writeError(http::Response& res, int status, const Error& err);

// A member that may be absent, present as null, or present with a value.
template <typename T>
struct Optional {
  bool present = false;
  bool null = false;
  T value{};
  bool has_value() const { return present && !null; }
};

// One member a request record declares: its name and how to store a JSON value into it.
struct Field {
  std::string name;
  std::function<Status(const boost::json::value&)> set;
};

// Binders for the usual member types. A null leaves a plain member untouched; a value of the wrong
// type is an error.
Field Bind(std::string name, std::string* dest);
Field Bind(std::string name, bool* dest);
Field Bind(std::string name, std::int64_t* dest);
Field Bind(std::string name, double* dest);
Field Bind(std::string name, std::vector<std::string>* dest);
Field Bind(std::string name, std::vector<std::int64_t>* dest);
Field Bind(std::string name, boost::json::value* dest);
template <typename T>
Field Bind(std::string name, Optional<T>* dest) {
  Field inner = Bind(name, &dest->value);
  return Field{std::move(name),
               [dest, set = std::move(inner.set)](const boost::json::value& v) -> Status {
                 dest->present = true;
                 dest->null = v.is_null();
                 if (v.is_null()) return Ok();
                 return set(v);
               }};
}

// Decodes one JSON object from the body into the declared fields, refusing members not declared.
// A body over 64 KiB fails with "http: request body too large" and marks the connection to be
// closed after the answer. Errors read "invalid request body: …"; answer them with 400.
Status decodeJSON(http::Response& res, const http::Request& req, const std::vector<Field>& fields);

// The text of a JSON value with a trailing line feed (what writeJSON sends).
std::string EncodeJSON(const boost::json::value& value);

}  // namespace q9::api
