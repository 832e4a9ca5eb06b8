// The dashboard's write endpoints for website rules: add, change and delete. Rule text in the
// path is checked and normalised before any store call, so a refused entry changes nothing; the
// store's failures map to statuses here and nowhere else.
#include <boost/json.hpp>

#include "api/json.h"
#include "api/server.h"
#include "api/website_entry.h"
#include "store/store.h"

namespace q9::api {
namespace {

// The catalogue fields of a request body: each absent, null (as absent) or a text.
struct PatchBody {
  Optional<std::string> category, tag, title, color;

  std::vector<Field> Fields() {
    return {Bind("category", &category), Bind("tag", &tag), Bind("title", &title),
            Bind("color", &color)};
  }
  store::CatalogPatch Patch() const {
    store::CatalogPatch patch;
    if (category.has_value()) patch.Category = category.value;
    if (tag.has_value()) patch.Tag = tag.value;
    if (title.has_value()) patch.Title = title.value;
    if (color.has_value()) patch.Color = color.value;
    return patch;
  }
};

// 400 for the category and colour errors, 404 for a missing rule, 500 for anything else.
int StatusFor(const Error& err) {
  if (Is(err, store::ErrCategory) || Is(err, store::ErrColor)) return 400;
  if (Is(err, store::ErrNotFound)) return 404;
  return 500;
}

// Whether the request declares a body: a length other than zero, or one sent in chunks.
bool DeclaresBody(const http::Request& req) {
  if (req.headers.Has("Transfer-Encoding")) return true;
  const std::string* length = req.headers.Find("Content-Length");
  return length && *length != "0";
}

}  // namespace

void Server::addWebsite(http::Request& req, http::Response& res) {
  auto rule = normalizeWebsiteEntry(cleanPastedWebsite(req.PathValue("host")), Wildcard::kAllow,
                                    Strictness::kStrict);
  if (!rule) return writeError(res, 400, rule.error());
  PatchBody body;
  if (DeclaresBody(req)) {
    if (auto st = decodeJSON(res, req, body.Fields()); !st) return writeError(res, 400, st.error());
  }
  if (auto st = options_.store->AddWebsite(req.ctx, *rule, body.Patch()); !st) {
    // A rule cannot be missing while it is being added: only the field errors are the caller's.
    const int status = StatusFor(st.error());
    return writeError(res, status == 404 ? 500 : status, st.error());
  }
  res.status = 201;
}

void Server::updateWebsite(http::Request& req, http::Response& res) {
  auto rule =
      normalizeWebsiteEntry(req.PathValue("host"), Wildcard::kAllow, Strictness::kLenient);
  if (!rule) return writeError(res, 400, rule.error());
  PatchBody body;
  if (auto st = decodeJSON(res, req, body.Fields()); !st) return writeError(res, 400, st.error());
  const store::CatalogPatch patch = body.Patch();
  if (patch.Empty()) {
    return writeError(res, 400, Error("category, tag, title, or color required"));
  }
  if (auto st = options_.store->UpdateWebsite(req.ctx, *rule, patch); !st) {
    return writeError(res, StatusFor(st.error()), st.error());
  }
  res.status = 204;
}

void Server::deleteWebsite(http::Request& req, http::Response& res) {
  auto rule =
      normalizeWebsiteEntry(req.PathValue("host"), Wildcard::kAllow, Strictness::kLenient);
  if (!rule) return writeError(res, 400, rule.error());
  if (auto st = options_.store->DeleteWebsite(req.ctx, *rule); !st) {
    const int status = Is(st.error(), store::ErrNotFound) ? 404 : 500;
    return writeError(res, status, st.error());
  }
  res.status = 204;
}

}  // namespace q9::api
