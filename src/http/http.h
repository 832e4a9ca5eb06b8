// The plain request and answer records every handler of the dashboard server works on, and the
// handler type. They carry no networking library: the server (server.cc) fills a Request from the
// wire and writes the Response back, so handlers, middleware, access control and the page files
// compile against this header alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace q9::http {

// Header fields with case-insensitive names, in the order they were added.
class Headers {
 public:
  // The first value of name, or nullptr.
  const std::string* Find(std::string_view name) const;
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Who is on the other end of a connection, as far as the operating system tells.
enum class PeerKind {
  kUndetermined,  // not a loopback TCP peer, or the lookup found nothing
  kSameAccount,   // a socket owned by this process's user
  kOtherAccount,  // a socket owned by another user of this computer
};

// What the per-connection hook tells of a freshly accepted connection.
struct ConnPeer {
  PeerKind kind = PeerKind::kUndetermined;
  // The user id that owns the other end, when the system named one; -1 otherwise. The server
  // counts connections per account so that no other account can take all of them.
  long long account = -1;
};

// Takes a request body piece by piece as it arrives, for bodies too large to hold in memory. The
// server calls it on its own threads, one piece after the other; an error stops the reading and
// the handler sees it in Request::body_error.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Status Write(std::string_view data) = 0;
};

struct Request {
  std::string method;    // "GET", "POST", …
  std::string target;    // the request URI as sent (path and query)
  std::string path;      // the path, percent-decoded
  std::string raw_path;  // the path as sent, still escaped (routing splits it into segments)
  std::string raw_query;
  Headers headers;
  std::string body;
  // The body was longer than the server reads for this request; body holds nothing then.
  bool body_too_large = false;
  // For routes that stream their body: the sink that took it (body stays empty), and why the
  // reading stopped early, if it did.
  std::shared_ptr<BodySink> sink;
  std::optional<Error> body_error;
  PeerKind peer = PeerKind::kUndetermined;
  // Ends when the server shuts down past its grace period.
  Context ctx;
  // Values of the matched route's wildcards ({name}, {host...}), percent-decoded.
  std::map<std::string, std::string, std::less<>> path_values;

  // The Host header (the request line's authority is not used by browsers on plain HTTP).
  std::string Host() const { return headers.Get("Host"); }
  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string Query(std::string_view name) const;
  // Whether the query has the parameter at all.
  bool HasQuery(std::string_view name) const;
  std::string PathValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  // The body: either owned bytes, or a view of data that outlives the answer (embedded files).
  std::string body;
  std::string_view static_body;
  bool use_static_body = false;
  // Close the connection after this answer.
  bool close = false;
  // A handler that answers later (a long poll) sets this and leaves the rest: once the handler
  // has returned, the server calls it with `send`. Calling send(fill), exactly once and from any
  // thread, runs `fill` on the server's thread that serves the connection (where it may block as
  // a handler may) to complete this answer, and then writes it. Until then the request counts as
  // in flight (a shutdown waits for it within its grace).
  using Fill = std::function<void()>;
  std::function<void(std::function<void(Fill fill)> send)> later;

  std::string_view Body() const { return use_static_body ? static_body : std::string_view(body); }
  void SetStaticBody(std::string_view data) {
    static_body = data;
    use_static_body = true;
    body.clear();
  }
  void SetBody(std::string data) {
    body = std::move(data);
    use_static_body = false;
  }
};

using Handler = std::function<void(Request&, Response&)>;

// The standard plain error answer: status, text/plain, nosniff, message and a line feed.
void PlainError(Response& res, int status, std::string_view message);

// Percent-decodes s; '+' stays '+'. False when an escape is malformed.
bool PercentDecode(std::string_view s, std::string* out);

// Splits a request target into its raw path, decoded path and raw query. False on a malformed
// path (not starting with "/", or a broken escape).
bool SplitTarget(std::string_view target, std::string* raw_path, std::string* path,
                 std::string* raw_query);

// Parses "a=1&b=2" (with '+' meaning space) into ordered pairs.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

}  // namespace q9::http
