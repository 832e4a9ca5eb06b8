/*
 * Table-driven checks of the rule matcher, the path globs, the glob's two modes and the host
 * conversion. Each case prints its name or inputs when it fails. The matcher table fixes the
 * ranking order and the tie rule, and the conversion tables spell out the expected Punycode.
 */
#include "store/website_match.h"

#include <gtest/gtest.h>

namespace q9::store {
namespace {

// Each case pairs one visit against a list of rules with the rule expected, or "" when none should
// match. In the trailing-dot case, "docs.example.com." no longer ends with the rule's name.
TEST(MatchWebsiteHostTest, PicksTheBestRule) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    const char* host;
    const char* path;
    const char* want;
  } cases[] = {
      {"a subdomain matches its parent", {"example.com"}, "docs.example.com", "/", "example.com"},
      {"a name is not a suffix of another", {"example.com"}, "badexample.com", "/", ""},
      {"blanks and case go, a trailing dot stays",
       {"example.com"}, "  Docs.Example.COM.  ", "/", ""},
      {"blanks and case go", {"example.com"}, "  Docs.Example.COM  ", "/", "example.com"},
      {"an empty host matches nothing", {"example.com", "*"}, "  ", "/", ""},
      {"the wildcard is more specific by one character",
       {"example.com", "*.example.com"}, "docs.example.com", "/", "*.example.com"},
      {"a wildcard needs a label in its place", {"*.example.com"}, "example.com", "/", ""},
      {"a wildcard stands for several labels",
       {"*.example.com"}, "a.b.example.com", "/", "*.example.com"},
      {"a wildcard at the end", {"mail.*"}, "mail.example.com", "/", "mail.*"},
      {"leading labels are dropped until the glob fits",
       {"mail.*"}, "x.mail.example.com", "/", "mail.*"},
      {"a path rule beats the bare host", {"example.com", "example.com/docs"}, "example.com",
       "/docs/a", "example.com/docs"},
      {"a path rule needs its segment", {"example.com", "example.com/docs"}, "example.com", "/doc",
       "example.com"},
      {"a path rule stops at a segment", {"example.com/docs"}, "example.com", "/docsx", ""},
      {"the exact path", {"example.com/docs"}, "example.com", "/docs", "example.com/docs"},
      {"an empty path is the root", {"example.com/"}, "example.com", "", "example.com/"},
      {"the root rule matches only the root", {"example.com/"}, "example.com", "/a", ""},
      {"a port rule wins", {"localhost", "localhost:3000"}, "localhost:3000", "/",
       "localhost:3000"},
      {"another port leaves the portless rule", {"localhost", "localhost:3000"}, "localhost:8080",
       "/", "localhost"},
      {"a visit without a port misses a port rule", {"localhost:3000"}, "localhost", "/", ""},
      {"ports compare as text", {"example.com:08080"}, "example.com:8080", "/", ""},
      {"ports compare as text, the same text", {"example.com:08080"}, "example.com:08080", "/",
       "example.com:08080"},
      {"a tie goes to the earlier rule", {"*.example.com", "docs.exa*.com"}, "docs.example.com",
       "/", "*.example.com"},
      {"the same tie in the other order", {"docs.exa*.com", "*.example.com"}, "docs.example.com",
       "/", "docs.exa*.com"},
      {"an exact rule beats a wildcard of the same rank",
       {"example.com/a*b", "example.com/ab"}, "example.com", "/ab", "example.com/ab"},
      {"empty rules are skipped", {"", "example.com"}, "example.com", "/", "example.com"},
      {"a Unicode visit meets its ASCII rule",
       {"xn--bcher-kva.example"}, "Bücher.example", "/", "xn--bcher-kva.example"},
      {"an ASCII visit meets the same rule",
       {"xn--bcher-kva.example"}, "xn--bcher-kva.example", "/", "xn--bcher-kva.example"},
      {"a port after a Unicode label",
       {"example.xn--bcher-kva:8443"}, "example.bücher:8443", "/", "example.xn--bcher-kva:8443"},
      {"rules are never lower-cased", {"Example.com"}, "example.com", "/", ""},
  };
  // EXPECT rather than ASSERT, so every failing case is reported, not just the first.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchWebsiteHost(c.host, c.path, c.rules), c.want) << c.name;
  }
}

TEST(MatchWebsiteHostTest, PathGlobsStopAtSegments) {
  struct Case {
    const char* rule_path;
    const char* path;
    bool want;
  } cases[] = {
      {"/a/*", "/a/", true},      {"/a/*", "/a/b", true},   {"/a/*", "/a/b/c", true},
      {"/a/*", "/a", false},      {"/a*", "/a/b", true},    {"/a*", "/ab/c", true},
      {"/a*", "/b", false},       {"/*/x", "/a/x/y", true}, {"/*/x", "/a/b/x", false},
      {"/*", "/", true},          {"/a*c", "/abc", true},   {"/a*c", "/ab/c", false},
      {"/*.pdf", "/f.pdf", true}, {"/*.pdf", "/d/f.pdf", false},
  };
  for (const Case& c : cases) {
    const std::string rule = std::string("example.com") + c.rule_path;
    EXPECT_EQ(MatchWebsiteHost("example.com", c.path, {rule}) == rule, c.want)
        << c.rule_path << " against " << c.path;
  }
}

// Every pattern runs in both modes, and the two answers differ only where a '*' would have to take
// a '/'. "a?c" shows that '?' is a plain character, and "a" against "A" shows that case counts.
TEST(GlobMatchTest, HostAndPathModes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool host, path;
  } cases[] = {
      {"*", "", true, true},           {"*", "a.b", true, true},       {"*", "a/b", true, false},
      {"a*b", "ab", true, true},       {"a*b", "axxb", true, true},    {"a*b", "a/b", true, false},
      {"a*b", "abc", false, false},    {"**", "x", true, true},        {"a", "A", false, false},
      {"a?c", "abc", false, false},    {"", "", true, true},           {"", "a", false, false},
      {"*.x.*", "a.x.b", true, true},  {"a*a*a", "aaaa", true, true},  {"ab", "a", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.text, false), c.host) << c.pattern << " / " << c.text;
    EXPECT_EQ(globMatch(c.pattern, c.text, true), c.path) << c.pattern << " / " << c.text;
  }
}

// The expected forms give each non-ASCII label's Punycode after lower-casing. ASCII labels stay as
// they are, and the empty host stays empty.
TEST(ToASCIIHostTest, LowerCasesAndEncodesNonASCIILabels) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Example.COM", "example.com"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.Example", "xn--bcher-kva.example"},
      {"münchen.de", "xn--mnchen-3ya.de"},
      {"ü", "xn--tda"},
      {"ليهمابتكلموشعربي؟", "xn--egbpdaj6bu4bxfgehfvwxn"},
      {"他们为什么不说中文", "xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"a.ü.b", "a.xn--tda.b"},
      {"", ""},
  };
  // ASSERT ends the test before *got is read when a conversion fails, and it prints the
  // conversion's error.
  for (const Case& c : cases) {
    auto got = ToASCIIHost(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Full lower-casing, not a byte-wise one: capitals outside ASCII fold to what their small
  // letters encode to, and the Kelvin sign becomes a plain k.
  EXPECT_EQ(*ToASCIIHost("ΑΒΓ.gr"), *ToASCIIHost("αβγ.gr"));
  EXPECT_EQ(*ToASCIIHost("\u0130.com"), *ToASCIIHost("i\u0307.com"));
  EXPECT_EQ(*ToASCIIHost("\u212A.com"), "k.com");
  // Bytes that are not UTF-8 are read as U+FFFD, never refused.
  EXPECT_EQ(*ToASCIIHost("a\xff.com"), *ToASCIIHost("a\uFFFD.com"));
}

// The delta's first step grows with both the code point's distance from 128 and the number of code
// points before it, which is 2000 + 1 = 2001 here.
TEST(ToASCIIHostTest, ALabelThatOverflowsFails) {
  // 2000 basic letters followed by the highest code point: the first step of delta is
  // (0x10FFFF - 128) * 2001, past 2^31 - 1.
  const std::string over = std::string(2000, 'a') + "\U0010FFFF";
  // The ".com" label would convert, but one failing label fails the whole host.
  auto got = ToASCIIHost(over + ".com");
  ASSERT_FALSE(got);
  // The header promises this exact message, so it is compared word for word.
  EXPECT_EQ(got.error().message(), "punycode: label too long");
  // Half as many letters stays within range.
  EXPECT_TRUE(ToASCIIHost(std::string(1000, 'a') + "\U0010FFFF"));
  // The matcher gives an address it cannot convert no rule, even one that matches everything.
  EXPECT_EQ(MatchWebsiteHost(over + ".com", "/", {"*", "com"}), "");
}

}  // namespace
}  // namespace q9::store
