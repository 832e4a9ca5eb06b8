// The dashboard's page files, compiled into the executable, and the handler that serves them for
// every path no API route takes. Each name is prepared once: text files are held compressed with
// gzip (level 9) when that is smaller, large binary files are hashed once and served straight
// from the embedded data; every answer has a SHA-256 entity tag and supports conditional and range
// requests. Hashed bundle names under assets/ are cached for a year, everything else revalidated.
#pragma once

#include <string_view>
#include <vector>

#include "http/http.h"

namespace q9::web {

struct File {
  std::string_view name;  // relative to the tree's root, "assets/index-1a2b.js"
  std::string_view data;  // lives as long as the process
};

// The handler over the embedded tree; when the build embedded no dashboard, over a tree holding
// only a small page that says so.
http::Handler Handler();

// The handler over any tree (the embedded one, or a test's). An empty tree, or one without
// index.html, is replaced by the fallback tree.
http::Handler HandlerFor(std::vector<File> tree);

// The page served when the build holds no dashboard.
std::string_view FallbackPage();

// Internal, exposed for tests.
bool acceptsGzip(std::string_view accept_encoding);
std::string EntityTag(std::string_view data, std::string_view suffix = {});

}  // namespace q9::web
