// The router's pattern rules without sockets: names, wildcards, precedence and methods.
#include <gtest/gtest.h>

#include "http/http.h"
#include "http/router.h"

namespace q9 {
namespace {

// Builds a request the way the server would, and fails the test if the target does not split into
// path and query.
http::Request MakeRequest(std::string method, std::string target,
                          std::map<std::string, std::string> headers = {}) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  EXPECT_TRUE(http::SplitTarget(req.target, &req.raw_path, &req.path, &req.raw_query));
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  return req;
}

TEST(RouterTest, PatternsWildcardsPrecedenceAndMethods) {
  http::Router router;
  // Each handler writes its name followed by " key=value" for every path value, so a body shows
  // which route ran and what its wildcards decoded to.
  auto named = [](std::string name) {
    return [name](http::Request& req, http::Response& res) {
      std::string body = name;
      for (auto& [k, v] : req.path_values) body += " " + k + "=" + v;
      res.SetBody(body);
    };
  };
  router.Handle("GET /api/health", named("health"));
  router.Handle("PUT /api/apps/{name}", named("updateApp"));
  router.Handle("GET /api/apps/{name}/icon", named("icon"));
  router.Handle("POST /api/websites/{host...}", named("addWebsite"));
  router.Handle("DELETE /api/websites/{host...}", named("deleteWebsite"));
  // The goals patterns are registered wildcard first, so the reorderGoals case shows that
  // precedence does not depend on registration order.
  router.Handle("PUT /api/goals/{id}", named("updateGoal"));
  router.Handle("PUT /api/goals/order", named("reorderGoals"));
  router.Fallback(named("files"));

  // allow is the expected Allow header, empty where none should be set; 405 bodies end with a
  // newline.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow;
  } cases[] = {
      {"GET", "/api/health", 200, "health", ""},
      {"HEAD", "/api/health", 200, "health", ""},
      {"PUT", "/api/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/api/apps/Google%20Chrome", 200, "updateApp name=Google Chrome", ""},
      {"PUT", "/api/apps/a%2Fb", 200, "updateApp name=a/b", ""},
      {"GET", "/api/apps/Mail/icon", 200, "icon name=Mail", ""},
      {"GET", "/api/apps/Mail", 405, "Method Not Allowed\n", "PUT"},
      {"POST", "/api/websites/example.com/docs/a%20b", 200, "addWebsite host=example.com/docs/a b",
       ""},
      {"GET", "/api/websites/example.com", 405, "Method Not Allowed\n", "DELETE, POST"},
      {"PUT", "/api/goals/order", 200, "reorderGoals", ""},
      {"PUT", "/api/goals/12", 200, "updateGoal id=12", ""},
      {"GET", "/api/apps/", 200, "files", ""},  // an empty segment is no name
      {"GET", "/", 200, "files", ""},
      {"POST", "/anything/else", 200, "files", ""},
  };
  // One router serves every case, and each failure message names the method and target.
  for (const Case& c : cases) {
    http::Request req = MakeRequest(c.method, c.target);
    http::Response res;
    router.Serve(req, res);
    std::string name = c.method + " " + c.target;
    EXPECT_EQ(res.status, c.status) << name;
    EXPECT_EQ(res.Body(), c.body) << name;
    EXPECT_EQ(res.headers.Get("Allow"), c.allow) << name;
  }
}

}  // namespace
}  // namespace q9
