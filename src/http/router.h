// The request router of the dashboard server: method-qualified patterns ("GET /api/health",
// "PUT /api/goals/{id}", "POST /api/websites/{host...}"). {name} matches one path segment,
// {name...} the whole rest of the path; wildcard values arrive percent-decoded. Where two patterns
// match, the one with a literal segment at the first place they differ wins. A GET pattern also
// answers HEAD. A path that only patterns of other methods match gets 405 with an Allow header; a
// path that matches nothing goes to the fallback (the page files).
//
// Routes are registered before the server starts and never change afterwards, so Serve needs no
// lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace q9::http {

// How much of a request body the server reads unless a route asks for more. JSON bodies are
// capped lower still, by decodeJSON.
inline constexpr size_t kDefaultBodyLimit = 1 << 20;

class Router {
 public:
  // pattern is "METHOD /path/{wildcard}/…". A malformed pattern is a programming error and aborts.
  void Handle(std::string_view pattern, Handler handler, size_t body_limit = kDefaultBodyLimit);
  // A route whose body goes to a sink as it arrives; make_sink sees the request's head (no body)
  // and may answer nullptr to have the body dropped unread.
  using SinkMaker = std::function<std::shared_ptr<BodySink>(const Request& head)>;
  void HandleStream(std::string_view pattern, SinkMaker make_sink, Handler handler,
                    size_t body_limit);
  // The sink for a request's body, when its route streams; nullptr otherwise.
  std::shared_ptr<BodySink> Sink(const Request& head, bool* streams) const;
  // Everything no pattern takes.
  void Fallback(Handler handler) { fallback_ = std::move(handler); }

  void Serve(Request& req, Response& res) const;
  Handler AsHandler() const {
    return [this](Request& req, Response& res) { Serve(req, res); };
  }

  // How many body bytes the server should read for this request.
  size_t BodyLimit(std::string_view method, std::string_view raw_path) const;

 private:
  struct Segment {
    enum Kind { kRest = 0, kSingle = 1, kLiteral = 2 } kind;
    std::string text;  // literal text, or the wildcard's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
    size_t body_limit;
    SinkMaker make_sink;
  };

  // Matches raw path segments against a route, filling values when given.
  static bool Match(const Route& route, const std::vector<std::string_view>& segments,
                    std::map<std::string, std::string, std::less<>>* values);
  // The best route matching the path whose method is method (or any method when empty).
  const Route* Find(std::string_view method, const std::vector<std::string_view>& segments) const;

  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace q9::http
