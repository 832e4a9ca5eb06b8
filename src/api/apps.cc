// The catalogue's application and tag endpoints, and the application icon route. Validation
// happens before any store call, so a refused request changes nothing.
#include <boost/json.hpp>

#include "api/json.h"
#include "api/server.h"
#include "core/files.h"
#include "core/strings.h"
#include "http/serve_file.h"
#include "store/store.h"

namespace q9::api {
namespace {

// Icons larger than 2 MiB are not served; this is the limit given to ReadRegularFile.
constexpr size_t kMaxIconBytes = 2 * 1024 * 1024;
constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

// Turns a decoded member into the optional argument UpdateApp takes: nullopt when has_value() is
// false, and the decoded string otherwise.
std::optional<std::string> Present(const Optional<std::string>& member) {
  if (!member.has_value()) return std::nullopt;
  return member.value;
}

// The bytes and modification time of an icon file, or nothing when it is not a regular file of
// at most 2 MiB.
using IconFile = SmallFile;
std::optional<IconFile> ReadIcon(const std::string& path) {
  auto file = ReadRegularFile(path, kMaxIconBytes);
  if (!file) return std::nullopt;
  return std::move(*file);
}

}  // namespace

// Checks run in this order: the path name, the body, then at least one of the four members, all
// before UpdateApp is called. Category and color errors from the store map to 400, an unknown app
// to 404 and anything else to 500; success answers 204 with no body.
void Server::updateApp(http::Request& req, http::Response& res) {
  const std::string name = req.PathValue("name");
  if (name.empty()) return writeError(res, 400, Error("app name required"));
  Optional<std::string> category, tag, title, color;
  if (auto st = decodeJSON(res, req,
                           {Bind("category", &category), Bind("tag", &tag), Bind("title", &title),
                            Bind("color", &color)});
      !st) {
    return writeError(res, 400, st.error());
  }
  if (!category.has_value() && !tag.has_value() && !title.has_value() && !color.has_value()) {
    return writeError(res, 400, Error("category, tag, title, or color required"));
  }
  auto st = options_.store->UpdateApp(req.ctx, name, Present(category), Present(tag),
                                      Present(title), Present(color));
  if (!st) {
    const Error& err = st.error();
    if (Is(err, store::ErrCategory) || Is(err, store::ErrColor)) {
      return writeError(res, 400, err);
    }
    return writeError(res, Is(err, store::ErrNotFound) ? 404 : 500, err);
  }
  res.status = 204;
}

void Server::deleteApp(http::Request& req, http::Response& res) {
  const std::string name = req.PathValue("name");
  if (name.empty()) return writeError(res, 400, Error("app name required"));
  auto removed = options_.store->DeleteApp(req.ctx, name);
  if (!removed) {
    return writeError(res, Is(removed.error(), store::ErrNotFound) ? 404 : 500, removed.error());
  }
  // The reply reports how many goals were removed along with the application.
  writeJSON(res, 200, boost::json::object{{"goals_removed", *removed}});
}

void Server::appIconFile(http::Request& req, http::Response& res) {
  // Every failure, from a missing app_icon callback to content that does not match the extension,
  // gets the same plain 404, so the reply does not show which check refused.
  auto not_found = [&] { http::PlainError(res, 404, "404 page not found"); };
  if (!options_.app_icon) return not_found();
  const std::string path = options_.app_icon(req.PathValue("name"));
  if (path.empty()) return not_found();

  // The base name starts after the last slash; with no slash, rfind gives npos and npos + 1 wraps
  // to 0, so the whole path is the base. For "/icons/App.PNG" ext is "png", while a name without a
  // dot gives an empty ext and a 404.
  const std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : LowerASCII(base.substr(dot + 1));
  std::string content_type;
  if (ext == "png") {
    content_type = "image/png";
  } else if (ext == "svg") {
    content_type = "image/svg+xml";
  } else {
    return not_found();
  }
  std::optional<IconFile> icon = ReadIcon(path);
  if (!icon) return not_found();
  // Only PNG content is checked against its signature; an SVG file is served as it was read.
  if (ext == "png" && !icon->bytes.starts_with(kPNGSignature)) return not_found();

  res.headers.Set("Content-Type", content_type);
  res.headers.Set("X-Content-Type-Options", "nosniff");
  // An SVG can carry script: sandboxed, it can neither run nor reach anything.
  res.headers.Set("Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  // Browsers may keep the icon for an hour, but shared caches may not store it.
  res.headers.Set("Cache-Control", "private, max-age=3600");
  // The bytes are moved into the response, and the file's modification time goes to ServeBytes
  // with them.
  http::ServeBytes(req, res, std::move(icon->bytes), icon->mtime);
}

// All validation, including the color format and a blank name, happens before RenameTag, so a
// refused request changes nothing. The rename runs first, and the color then goes to the name
// RenameTag returned; if setting the color fails after a successful rename, the rename stays and
// the reply is 500.
void Server::updateTag(http::Request& req, http::Response& res) {
  std::string tag = req.PathValue("tag");
  if (tag.empty()) return writeError(res, 400, Error("tag required"));
  Optional<std::string> color, name;
  if (auto st = decodeJSON(res, req, {Bind("color", &color), Bind("name", &name)}); !st) {
    return writeError(res, 400, st.error());
  }
  if (!color.has_value() && !name.has_value()) {
    return writeError(res, 400, Error("color or name required"));
  }
  if (color.has_value() && !store::ValidColor(color.value)) {
    return writeError(res, 400, Error(store::ErrColor.message()));
  }
  if (name.has_value()) {
    // A name made only of Unicode space is refused with the tag_name_required code and an empty
    // detail.
    if (store::TrimUnicodeSpace(name.value).empty()) {
      return writeError(res, 400,
                        codedError("tag_name_required", "", store::ErrTagNameRequired.message()));
    }
    auto renamed = options_.store->RenameTag(req.ctx, tag, name.value);
    if (!renamed) {
      return writeError(res, Is(renamed.error(), store::ErrTagNotFound) ? 404 : 500,
                        renamed.error());
    }
    tag = std::move(*renamed);
  }
  if (color.has_value()) {
    if (auto st = options_.store->SetTagColor(req.ctx, tag, color.value); !st) {
      return writeError(res, 500, st.error());
    }
  }
  res.status = 204;
}

// As with deleteApp, the reply counts the goals removed along with the tag, and an unknown tag
// gives 404.
void Server::deleteTag(http::Request& req, http::Response& res) {
  const std::string tag = req.PathValue("tag");
  if (tag.empty()) return writeError(res, 400, Error("tag required"));
  auto removed = options_.store->DeleteTag(req.ctx, tag);
  if (!removed) {
    return writeError(res, Is(removed.error(), store::ErrTagNotFound) ? 404 : 500, removed.error());
  }
  writeJSON(res, 200, boost::json::object{{"goals_removed", *removed}});
}

}  // namespace q9::api
