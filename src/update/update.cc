/*
 * Checks a JSON release feed over HTTPS and keeps the newest release it finds, for readers on
 * other threads. New fixes the feed address and whether the checker is active from the build's
 * version, the build settings and HL_UPDATE_URL. Check fetches the feed, decodes its version and
 * url, compares the version with the build's, and publishes a Release through an atomic shared
 * pointer. Run repeats Check on a timer until the context ends, and Available copies out whatever
 * snapshot is current.
 */
#include "update/update.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>

#include "core/log.h"
#include "core/strings.h"
#include "http/http_client.h"

namespace q9::update {
namespace {

// The feed answers a few dozen bytes; this is all that is ever read of it.
constexpr size_t kMaxFeedBytes = 16384;

// Accepts only plain decimal digits with no leading zero, though a lone "0" passes. from_chars
// then refuses anything beyond int, so "99999999999" fails instead of wrapping.
bool ParseComponent(std::string_view part, int* out) {
  if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (part.size() > 1 && part.front() == '0') return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *out);
  return ec == std::errc() && end == part.data() + part.size();
}

// Whether a release's own address may be offered: https on the maker's domain itself.
bool TrustedURL(const std::string& url, const std::string& domain) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  if (LowerASCII(parsed->scheme()) != "https") return false;
  return parsed->host_type() == boost::urls::host_type::name &&
         std::string(parsed->encoded_host()) == domain;
}

// The first JSON value of the body as a release: an object whose `version` and `url`, when
// present, are strings; other members are ignored.
Result<Release> DecodeRelease(const std::string& body) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops once the first complete value is parsed, so text after it is ignored. finish
  // runs only when no value completed, which turns a body cut short (at the fetch's byte limit,
  // say) into the incomplete error.
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) return Fail("unexpected EOF");
    return Fail(ec.message());
  }
  boost::json::value value = parser.release();
  if (!value.is_object()) return Fail("the feed is not a JSON object");
  Release release;
  // An absent or null member leaves its field empty. A member of any other non-string type fails
  // the whole decode, even when the other member is fine.
  for (auto [key, field] : {std::pair{"version", &release.Version}, {"url", &release.URL}}) {
    const boost::json::value* member = value.as_object().if_contains(key);
    if (!member || member->is_null()) continue;
    if (!member->is_string()) return Fail(fmt::format("{} is not a string", Quote(key)));
    *field = std::string(member->as_string());
  }
  return release;
}

}  // namespace

// Leading and trailing blanks are trimmed first, then at most one lowercase 'v' is dropped. So
// "vv1.3.2" and "V1.3.2" reach the digit check with a letter still in front and fail.
std::optional<Semver> parseRelease(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  std::string_view rest = trimmed;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if (!ParseComponent(part, &parts[i])) return std::nullopt;
    if (i < 2) rest.remove_prefix(dot + 1);
  }
  return Semver{parts[0], parts[1], parts[2]};
}

BuildSettings DefaultBuildSettings() {
  return {Q9_UPDATE_FEED_URL, Q9_UPDATE_DOWNLOAD_URL, Q9_UPDATE_DOMAIN};
}

std::unique_ptr<Checker> Checker::New(std::string_view current,
                                      std::function<bool(const Context&)> enabled) {
  return New(current, std::move(enabled), Options{});
}

std::unique_ptr<Checker> Checker::New(std::string_view current,
                                      std::function<bool(const Context&)> enabled,
                                      Options options) {
  std::unique_ptr<Checker> c(new Checker());
  c->options_ = std::move(options);
  c->enabled_ = std::move(enabled);
  c->url_ = c->options_.build.feed_url;
  // Only a version parseRelease accepts makes the checker active. "dev" leaves it idle, with
  // current_ left at 0.0.0.
  if (auto version = parseRelease(current)) {
    c->current_ = *version;
    c->active_ = true;
  }
  // The environment is read once, here. "off" in any case and with blanks around overrides an
  // active version. Any other non-empty value replaces the feed address, even for an idle checker.
  const char* env = std::getenv("HL_UPDATE_URL");
  std::string override_url = TrimSpace(env ? env : "");
  if (LowerASCII(override_url) == "off") {
    c->active_ = false;
  } else if (!override_url.empty()) {
    c->url_ = override_url;
  }
  return c;
}

Status Checker::Check(const Context& ctx) {
  // A null enabled_ counts as off, just like the callback returning false. Either way nothing is
  // fetched and the previous answer is dropped.
  if (!active_ || !enabled_ || !enabled_(ctx)) {
    latest_.store(nullptr);
    return Ok();
  }
  // The feed is read over HTTPS only: its answer decides what the dashboard offers.
  if (!LowerASCII(url_).starts_with("https://")) {
    return Fail(fmt::format("update check: the feed address {} is not https", Quote(url_)));
  }
  http::FetchRequest request{
      .url = url_,
      .headers = {{"User-Agent", "Q9-update-check"}, {"Accept", "application/json"}},
      .timeout = options_.timeout,
      .max_body = kMaxFeedBytes,
  };
  auto reply = http::Fetch(ctx, request);
  if (!reply) return Fail(reply.error());
  // Redirects are never followed, so one shows here as its own status.
  if (reply->status != 200) return Fail(fmt::format("update check: status {}", reply->status));
  auto release = DecodeRelease(reply->body);
  if (!release) return Fail(Errorf("update check: {}", release.error()));
  auto version = parseRelease(release->Version);
  if (!version) return Fail("update check: the version file names no release version");
  // An equal or older feed version clears any earlier answer. Semver's defaulted comparison orders
  // by major, then minor, then patch.
  if (*version <= current_) {
    latest_.store(nullptr);
    return Ok();
  }
  auto found = std::make_shared<Release>();
  // The version is rebuilt from the parsed numbers, so " v2.0.0" or "2.0.0" is stored as "v2.0.0".
  found->Version = fmt::format("v{}.{}.{}", version->major, version->minor, version->patch);
  // An address that fails TrustedURL, including an empty one, is replaced by the build's download
  // page; the release is still offered.
  found->URL =
      TrustedURL(release->URL, options_.build.domain) ? release->URL : options_.build.download_url;
  // The Release is swapped in whole, so a concurrent Available sees either the old object or the
  // new one, never a mix.
  latest_.store(std::move(found));
  return Ok();
}

void Checker::Run(const Context& ctx) {
  if (!active_) return;
  // A context that ends during the first delay returns before any request is made. Afterwards
  // every round logs a failure at debug level and a found release at info level.
  if (!ctx.SleepFor(options_.first_delay)) return;
  for (;;) {
    if (auto st = Check(ctx); !st) {
      log::Debug("update check failed", {{"err", st.error()}});
    } else if (auto release = Available()) {
      log::Info("a newer Q9 is available", {{"version", release->Version}});
    }
    if (!ctx.SleepFor(options_.period)) return;
  }
}

std::optional<Release> Checker::Available() const {
  // The shared pointer is loaded once and the Release is copied out by value, so the caller keeps
  // nothing that a later Check replaces.
  std::shared_ptr<const Release> latest = latest_.load();
  if (!latest) return std::nullopt;
  return *latest;
}

}  // namespace q9::update
