/*
 * Keeps routes in registration order and answers a request by splitting its raw path into segments
 * and choosing the most specific route whose method and segments match. Find picks the route.
 * Match checks it and, when given a map, fills the wildcard values that Serve hands to the handler
 * through req.path_values. Sink and BodyLimit use the same Find, so a body's limit and sink come
 * from the route that will handle it. A path matched only under other methods gets 405; anything
 * else goes to the fallback or 404.
 */
#include "http/router.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/log.h"

namespace q9::http {
namespace {

// Removes one leading slash and keeps empty segments: "/" gives [""] and "/api/apps/" gives
// ["api", "apps", ""].
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler, size_t body_limit) {
  size_t space = pattern.find(' ');
  // The path must begin with '/' right after the first space.
  if (space == std::string_view::npos || pattern.substr(space + 1).empty() ||
      pattern[space + 1] != '/') {
    log::Error("router: malformed pattern", {{"pattern", pattern}});
    std::abort();
  }
  Route route{std::string(pattern.substr(0, space)), {}, std::move(handler), body_limit, {}};
  auto parts = SplitSegments(pattern.substr(space + 1));
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string_view name = p.substr(1, p.size() - 2);
      if (name.ends_with("...")) {
        if (i + 1 != parts.size()) {
          log::Error("router: rest wildcard must come last", {{"pattern", pattern}});
          std::abort();
        }
        route.segments.push_back({Segment::kRest, std::string(name.substr(0, name.size() - 3))});
      } else {
        route.segments.push_back({Segment::kSingle, std::string(name)});
      }
    } else {
      route.segments.push_back({Segment::kLiteral, std::string(p)});
    }
  }
  routes_.push_back(std::move(route));
}

bool Router::Match(const Route& route, const std::vector<std::string_view>& segments,
                   std::map<std::string, std::string, std::less<>>* values) {
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& seg = route.segments[i];
    if (seg.kind == Segment::kRest) {
      // The rest of the path, slashes included; at least one segment must be there.
      if (i >= segments.size()) return false;
      if (values) {
        std::string raw;
        for (size_t j = i; j < segments.size(); ++j) {
          if (j > i) raw += '/';
          raw += segments[j];
        }
        std::string decoded;
        if (!PercentDecode(raw, &decoded)) return false;
        (*values)[seg.text] = decoded;
      }
      return true;
    }
    if (i >= segments.size()) return false;
    if (seg.kind == Segment::kLiteral) {
      std::string decoded;
      // Segments are split before decoding, so an encoded slash stays inside one segment ("a%2Fb"
      // fills {name} with "a/b"), and literals are compared in decoded form.
      if (!PercentDecode(segments[i], &decoded) || decoded != seg.text) return false;
    } else {
      // An empty segment never fills {name}, so "/api/apps/" matches no {name} route.
      if (segments[i].empty()) return false;
      std::string decoded;
      if (!PercentDecode(segments[i], &decoded)) return false;
      if (values) (*values)[seg.text] = decoded;
    }
  }
  // Rejects paths with segments left over beyond a route that has no rest wildcard.
  return segments.size() == route.segments.size();
}

const Router::Route* Router::Find(std::string_view method,
                                  const std::vector<std::string_view>& segments) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!method.empty() && route.method != method) continue;
    if (!Match(route, segments, nullptr)) continue;
    if (!best) {
      best = &route;
      continue;
    }
    // The more specific route: at the first segment where the kinds differ, the higher kind wins.
    size_t n = std::min(route.segments.size(), best->segments.size());
    for (size_t i = 0; i < n; ++i) {
      if (route.segments[i].kind != best->segments[i].kind) {
        if (route.segments[i].kind > best->segments[i].kind) best = &route;
        break;
      }
    }
  }
  return best;
}

void Router::Serve(Request& req, Response& res) const {
  auto segments = SplitSegments(req.raw_path);
  std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  const Route* route = Find(req.method, segments);
  // HEAD first looks for a HEAD route, then takes the GET route.
  if (!route && req.method == "HEAD") route = Find(method, segments);
  if (route) {
    Match(*route, segments, &req.path_values);
    route->handler(req, res);
    return;
  }
  std::set<std::string> allowed;
  for (const Route& r : routes_) {
    // std::set sorts and deduplicates the methods, giving for example "DELETE, POST".
    if (!Match(r, segments, nullptr)) continue;
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const std::string& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    res.headers.Set("Allow", allow);
    PlainError(res, 405, "Method Not Allowed");
    return;
  }
  if (fallback_) {
    fallback_(req, res);
    return;
  }
  PlainError(res, 404, "404 page not found");
}

void Router::HandleStream(std::string_view pattern, SinkMaker make_sink, Handler handler,
                          size_t body_limit) {
  Handle(pattern, std::move(handler), body_limit);
  // Handle either appends the route or aborts, so back() is the route just added.
  routes_.back().make_sink = std::move(make_sink);
}

std::shared_ptr<BodySink> Router::Sink(const Request& head, bool* streams) const {
  const Route* route = Find(head.method, SplitSegments(head.raw_path));
  *streams = route && route->make_sink;
  return *streams ? route->make_sink(head) : nullptr;
}

size_t Router::BodyLimit(std::string_view method, std::string_view raw_path) const {
  const Route* route = Find(method, SplitSegments(raw_path));
  return route ? route->body_limit : kDefaultBodyLimit;
}

}  // namespace q9::http
