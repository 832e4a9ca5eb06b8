/*
 * Checks website entry normalisation with tables of cases. Each case gives an entry, whether it
 * should pass, and either the expected rule or the expected error code, with an optional message
 * and detail, all compared by Check. Strict mode with wildcards allowed is tested for new rules,
 * and lenient mode for existing rules and visited hosts. The length limits are tested at and just
 * past their edges, along with the helpers wildcardSpecific, normalizePath and cleanPastedWebsite.
 */
#include "api/website_entry.h"

#include <gtest/gtest.h>

#include "store/website_match.h"

namespace q9::api {
namespace {

// "" for success; otherwise the code, then the message and detail when a case names them.
struct Want {
  // The normalised rule when the case passes, otherwise the error code; a null message or detail
  // means that part is not compared.
  const char* rule_or_code;
  const char* message = nullptr;
  const char* detail = nullptr;
};

// The ASSERTs stop the check on the wrong outcome, so the value or error of the other kind is
// never read.
void Check(const char* what, const Result<std::string>& got, bool ok, const Want& want) {
  if (ok) {
    ASSERT_TRUE(got) << what << ": " << got.error().message();
    EXPECT_EQ(*got, want.rule_or_code) << what;
    return;
  }
  ASSERT_FALSE(got) << what << " gave " << *got;
  // A null code means the error was built without Coded, which fails the case before its fields
  // are read.
  const Error::Code* code = got.error().FindCode();
  ASSERT_NE(code, nullptr) << what;
  EXPECT_EQ(code->code, want.rule_or_code) << what;
  if (want.message) {
    EXPECT_EQ(got.error().message(), want.message) << what;
  }
  if (want.detail) {
    EXPECT_EQ(code->detail, want.detail) << what;
  }
}

TEST(WebsiteEntryTest, NewRulesAreStrict) {
  struct Case {
    const char* entry;
    bool ok;
    Want want;
  } cases[] = {
      {"example.com", true, {"example.com"}},
      {"  Docs.Example.COM/Guide ", true, {"docs.example.com/Guide"}},
      {"localhost", true, {"localhost"}},
      {"localhost:3000", true, {"localhost:3000"}},
      {"*.example.com", true, {"*.example.com"}},
      {"example.*", true, {"example.*"}},
      {"example.com:08080", true, {"example.com:08080"}},
      {"example.com:65535", true, {"example.com:65535"}},
      {"example.com/a*/b", true, {"example.com/a*/b"}},
      {"Bücher.example", true, {"xn--bcher-kva.example"}},
      {"example.com/", true, {"example.com/"}},
      {"", false, {"host_required", "entry is required"}},
      {"   ", false, {"host_required", "entry is required"}},
      {"/docs", false, {"host_required", "host is required"}},
      {":80", false, {"host_required", "host is required"}},
      {"intranet", false, {"no_dot", "a website needs a dot, like example.com"}},
      {"*.com", false, {"wildcard_too_broad", "a wildcard entry needs a name, like *.example.com"}},
      {"*", false, {"wildcard_too_broad"}},
      {"a*.com", false, {"wildcard_too_broad"}},
      {"example.com:", false, {"invalid_port", "invalid port"}},
      {"example.com:0", false, {"invalid_port"}},
      {"example.com:65536", false, {"invalid_port"}},
      {"example.com:123456", false, {"invalid_port"}},
      {"example.com:8a", false, {"invalid_port"}},
      {"example.com:+80", false, {"invalid_port"}},
      {"exa mple.com", false, {"has_space", "a website address can't contain spaces"}},
      {"exa\tmple.com", false, {"has_space"}},
      {"exa_mple.com", false, {"invalid_char", "invalid character in host: '_'", "_"}},
      {"exa'mple.com", false, {"invalid_char", "invalid character in host: '\\''", "'"}},
      {"exa\x01mple.com", false, {"invalid_char", "invalid character in host: '\\x01'", "\x01"}},
      {"[::1]:80", false, {"invalid_char", "invalid character in host: '['", "["}},
      {".example.com", false, {"malformed_host", "malformed host"}},
      {"example..com", false, {"malformed_host"}},
      {"example.com.", false, {"malformed_host"}},
      {"example.com/docs?x", false,
       {"invalid_path", "path must not include query, fragment, or control chars"}},
      {"example.com/a#b", false, {"invalid_path"}},
      {"example.com/a\rb", false, {"invalid_path"}},
      {"my.site://x", false, {"invalid_port", "invalid port"}},
  };
  // Each case uses Wildcard::kAllow and Strictness::kStrict, the same arguments addWebsite passes
  // for a new rule.
  for (const Case& c : cases) {
    Check(c.entry, normalizeWebsiteEntry(c.entry, Wildcard::kAllow, Strictness::kStrict), c.ok,
          c.want);
  }
}

TEST(WebsiteEntryTest, LengthLimits) {
  const std::string label(63, 'a');
  // Three 63-byte labels plus a 61-byte label and three dots make exactly 253 bytes, the largest
  // host accepted; one byte more gives host_too_long.
  std::string name = label + "." + label + "." + label + "." + std::string(61, 'a');  // 253
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(normalizeWebsiteEntry(name, Wildcard::kAllow, Strictness::kStrict));
  auto over = normalizeWebsiteEntry(name + "a", Wildcard::kAllow, Strictness::kStrict);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().FindCode()->code, "host_too_long");
  // Short enough as typed, too long once its labels are in Punycode.
  std::string wide = "ü";
  for (int i = 1; i < 80; ++i) wide += ".ü";  // 239 bytes; each label becomes "xn--tda"
  ASSERT_LE(wide.size(), 253u);
  auto converted = store::ToASCIIHost(wide);
  // Asserting the converted length first shows that the refusal below comes from the converted
  // form, not the typed one.
  ASSERT_TRUE(converted && converted->size() > 253u);
  auto wide_result = normalizeWebsiteEntry(wide, Wildcard::kAllow, Strictness::kStrict);
  ASSERT_FALSE(wide_result);
  EXPECT_EQ(wide_result.error().FindCode()->code, "host_too_long");

  // A "/" plus 2047 bytes makes 2048, the limit; the extra "p" below makes 2049, which is refused
  // with "path too long".
  const std::string path = "/" + std::string(2047, 'p');
  EXPECT_TRUE(normalizeWebsiteEntry("example.com" + path, Wildcard::kAllow, Strictness::kStrict));
  auto long_path = normalizeWebsiteEntry("example.com" + path + "p", Wildcard::kAllow,
                                         Strictness::kStrict);
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().message(), "path too long");
}

TEST(WebsiteEntryTest, ExistingRulesAndVisitsAreLenient) {
  // Changing or deleting a rule that exists passes where adding it would not.
  for (const char* entry : {"intranet", "*.com", "*"}) {
    // Lenient mode passes these unchanged, although strict mode refuses each one with no_dot or
    // wildcard_too_broad.
    auto got = normalizeWebsiteEntry(entry, Wildcard::kAllow, Strictness::kLenient);
    ASSERT_TRUE(got) << entry;
    EXPECT_EQ(*got, entry);
  }
  // The extension's visited hosts take no wildcard.
  auto star = checkHost("*.example.com", Wildcard::kRefuse, Strictness::kLenient);
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error().message(), "invalid character in host: '*'");
  // Even without wildcards, a visited host is lowered and keeps its port.
  EXPECT_EQ(*checkHost("Example.COM:8443", Wildcard::kRefuse, Strictness::kLenient),
            "example.com:8443");
}

TEST(WebsiteEntryTest, HelperRules) {
  struct Wild {
    const char* name;
    bool want;
  } wild[] = {{"*.example.com", true}, {"example.*", true}, {"*.com", false}, {"*", false},
              {"a*.com", false},       {"*.*.com", false}, {"..com", false},  {"a.*.*", true}};
  // For "a.*.*" the last label is dropped and "a" is fixed, so the result is true; "example.*" is
  // true because of "example".
  for (const Wild& w : wild) EXPECT_EQ(wildcardSpecific(w.name), w.want) << w.name;

  EXPECT_EQ(*normalizePath(""), "/");
  EXPECT_EQ(*normalizePath("/A/b/"), "/A/b/");
  EXPECT_EQ(normalizePath("a").error().message(), "path must start with /");
  // The explicit length keeps the NUL inside the string, and the NUL is what gets the path
  // refused.
  EXPECT_FALSE(normalizePath(std::string("/a\0b", 4)));
  EXPECT_FALSE(normalizePath("/a\nb"));

  struct Paste {
    const char* in;
    const char* want;
  } pastes[] = {
      {" https://Docs.Example.com/Guide/?q=1#top ", "Docs.Example.com/Guide"},
      {"http://example.com", "example.com"},
      {"example.com///", "example.com"},
      {"my.site://x", "my.site://x"},
      {"a/b://c", "a/b://c"},
      {"://example.com", "://example.com"},
      {"example.com#frag/", "example.com"},
  };
  for (const Paste& p : pastes) EXPECT_EQ(cleanPastedWebsite(p.in), p.want) << p.in;
}

}  // namespace
}  // namespace q9::api
