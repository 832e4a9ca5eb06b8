// The update check against a real local HTTPS feed with its own certificate authority: versions
// compared, a foreign address replaced by the download page, a redirect or an oversized answer
// refused, and no request at all when the checker is off.
#include "update/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "update/feed_testing.h"

namespace q9::update {
namespace {

using testing::TestFeed;
using namespace std::chrono_literals;

// Each row is run through parseRelease and compared with the expected Semver, or with nullopt for
// text that must be refused. The rows cover leading zeros, extra or missing parts, suffixes,
// signs, a capital V and values too large for int.
TEST(ParseReleaseTest, Table) {
  struct Case {
    std::string text;
    std::optional<Semver> want;
  } cases[] = {
      {"v1.3.2", Semver{1, 3, 2}},
      {"1.3.2", Semver{1, 3, 2}},
      {" v0.0.0\n", Semver{0, 0, 0}},
      {"10.20.30", Semver{10, 20, 30}},
      {"1.3", std::nullopt},
      {"1.3.2.1", std::nullopt},
      {"1.03.2", std::nullopt},
      {"1.3.2-beta", std::nullopt},
      {"v", std::nullopt},
      {"", std::nullopt},
      {"V1.3.2", std::nullopt},
      {"vv1.3.2", std::nullopt},
      {"1..2", std::nullopt},
      {"1.3.+2", std::nullopt},
      {"1.3.99999999999", std::nullopt},
      {"dev", std::nullopt},
  };
  // The input text is streamed after a failure so the failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(parseRelease(c.text), c.want) << c.text;
}

// Every test gets a fresh HTTPS feed whose authority certificate is the only one named by
// SSL_CERT_FILE. HL_UPDATE_URL points every checker made through Make at that feed.
class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs of the test binary from sharing one directory.
    dir_ = std::filesystem::temp_directory_path().string() + "/q9-update-" +
           std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    // The feed must exist before SSL_CERT_FILE is set, because its constructor is what writes
    // ca.pem.
    feed_ = std::make_unique<TestFeed>(dir_ + "/ca.pem");
    ::setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
    ::setenv("HL_UPDATE_URL", feed_->url().c_str(), 1);
  }
  void TearDown() override {
    // The feed is destroyed first, so its server thread is gone before the environment is restored
    // and its directory is removed.
    feed_.reset();
    ::unsetenv("HL_UPDATE_URL");
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }
  // The build's feed address is never used, because HL_UPDATE_URL from SetUp replaces it. The
  // domain and download page are what the address cases compare against, and the short delays let
  // Run finish quickly.
  std::unique_ptr<Checker> Make(std::string version = "v1.3.2", bool* enabled = nullptr) {
    Checker::Options options;
    options.build = {"https://unused.example/feed.json", "https://releases.example/download",
                     "releases.example"};
    options.first_delay = 10ms;
    options.period = 50ms;
    // The lambda captures the pointer, not the value. A test can flip its bool after construction
    // and the next Check sees the change; a null pointer means always enabled.
    return Checker::New(
        version, [enabled](const Context&) { return enabled ? *enabled : true; }, options);
  }
  // Builds a 200 answer whose JSON has version and, only when url is non-empty, a url member.
  std::string Feed(const std::string& version, const std::string& url = "") {
    std::string body = R"({"version":")" + version + "\"";
    if (!url.empty()) body += R"(,"url":")" + url + "\"";
    return TestFeed::Answer(200, body + "}");
  }

  std::string dir_;
  std::unique_ptr<TestFeed> feed_;
  Context ctx_;
};

// The first two rows are equal and older versions, which give no answer. The rows after that are
// newer versions with addresses TrustedURL must accept or replace. The last row has an unquoted
// version, an extra member and trailing text after the object.
TEST_F(CheckerTest, ComparesVersionsAndChecksTheAddress) {
  auto checker = Make();
  ASSERT_TRUE(checker->active());
  // Confirms that the environment override replaced the build's feed address.
  EXPECT_EQ(checker->url(), feed_->url());

  struct Case {
    std::string answer;
    std::optional<std::string> version, url;
  } cases[] = {
      {Feed("v1.3.2"), std::nullopt, std::nullopt},
      {Feed("1.3.1"), std::nullopt, std::nullopt},
      {Feed("1.4.0", "https://releases.example/q9-1.4.0"), "v1.4.0",
       "https://releases.example/q9-1.4.0"},
      {Feed(" v2.0.0", "https://evil.example/q9"), "v2.0.0", "https://releases.example/download"},
      {Feed("v2.0.0", "https://x.releases.example/q9"), "v2.0.0",
       "https://releases.example/download"},
      {Feed("v2.0.0", "http://releases.example/q9"), "v2.0.0", "https://releases.example/download"},
      {Feed("v2.0.0", "https://releases.example@evil.example/"), "v2.0.0",
       "https://releases.example/download"},
      {Feed("v2.0.0", "https://releases.example:8443/q9"), "v2.0.0",
       "https://releases.example:8443/q9"},
      {Feed("v2.0.0"), "v2.0.0", "https://releases.example/download"},
      {TestFeed::Answer(200, R"({"version":"1.3.10","extra":[1,2]} trailing)"), "v1.3.10",
       "https://releases.example/download"},
  };
  for (const Case& c : cases) {
    feed_->Respond(c.answer);
    // Each Check must succeed, so an answer of "no newer release" is a clear state, not an error.
    ASSERT_TRUE(checker->Check(ctx_)) << c.answer;
    auto got = checker->Available();
    ASSERT_EQ(got.has_value(), c.version.has_value()) << c.answer;
    if (got) {
      EXPECT_EQ(got->Version, *c.version) << c.answer;
      EXPECT_EQ(got->URL, *c.url) << c.answer;
    }
  }
  // Only the first connection's request head is inspected. It shows the path taken from the URL
  // and the two headers Check sets.
  std::string head = feed_->requests().at(0);
  EXPECT_EQ(head.rfind("GET /release.json HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("User-Agent: Q9-update-check\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept: application/json\r\n"), std::string::npos) << head;
}

// A successful check for v1.5.0 is set up first. Every failure below must leave that answer in
// place.
TEST_F(CheckerTest, FailuresKeepTheLastAnswer) {
  auto checker = Make();
  feed_->Respond(Feed("v1.5.0"));
  ASSERT_TRUE(checker->Check(ctx_));
  ASSERT_TRUE(checker->Available());

  const std::string big(20000, ' ');
  struct Case {
    std::string answer, error;
  } cases[] = {
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: " + feed_->url("/elsewhere") +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "update check: status 301"},
      {TestFeed::Answer(500, "{}"), "update check: status 500"},
      // Only the first 16 KiB are read: a value that goes on past them is cut off.
      {TestFeed::Answer(200, R"({"version":"v9.0.0","pad":")" + std::string(20000, 'x') + "\"}"),
       "update check: unexpected EOF"},
      {TestFeed::Answer(200, big + R"({"version":"v9.0.0"})"), "update check: unexpected EOF"},
      {TestFeed::Answer(200, R"({"version":"v1.6"})"),
       "update check: the version file names no release version"},
      {TestFeed::Answer(200, R"({"version":160})"), "update check: \"version\" is not a string"},
      {TestFeed::Answer(200, R"([])"), "update check: the feed is not a JSON object"},
  };
  for (const Case& c : cases) {
    // Counting connections around each case proves that a single request was made. A 301 therefore
    // shows as an error rather than being followed.
    const int before = feed_->connections();
    feed_->Respond(c.answer);
    auto st = checker->Check(ctx_);
    ASSERT_FALSE(st) << c.answer.substr(0, 80);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(feed_->connections(), before + 1) << "one request, no redirect followed";
    ASSERT_TRUE(checker->Available());
    EXPECT_EQ(checker->Available()->Version, "v1.5.0");
  }
  // A body of exactly 16 KiB is read whole.
  std::string exact = R"({"version":"v1.7.0","pad":")";
  // The prefix is 27 characters, so 16384 - 27 - 2 = 16355 'x' characters plus the closing quote
  // and brace total exactly 16384.
  exact += std::string(16384 - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 16384u);
  feed_->Respond(TestFeed::Answer(200, exact));
  ASSERT_TRUE(checker->Check(ctx_));
  EXPECT_EQ(checker->Available()->Version, "v1.7.0");

  // A certificate from an authority the system does not trust is refused.
  const std::string empty = dir_ + "/none.pem";
  // The file is left empty, so SSL_CERT_FILE names no authority at all.
  std::FILE* f = std::fopen(empty.c_str(), "w");
  std::fclose(f);
  ::setenv("SSL_CERT_FILE", empty.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);
  feed_->Respond(Feed("v3.0.0"));
  auto untrusted = checker->Check(ctx_);
  ASSERT_FALSE(untrusted);
  // The check fails at the TLS handshake, and its message carries the verification error from the
  // TLS library.
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().message();
  // The untrusted answer's v3.0.0 is never seen, and the exact-size success before it is what
  // remains.
  EXPECT_EQ(checker->Available()->Version, "v1.7.0");
  ::unsetenv("SSL_CERT_DIR");
}

// No path where the checker is off or refuses the address may reach the feed. Connection counts
// taken before and after prove it.
TEST_F(CheckerTest, OffSendsNothing) {
  feed_->Respond(Feed("v9.0.0"));
  bool enabled = true;
  auto checker = Make("v1.3.2", &enabled);
  ASSERT_TRUE(checker->Check(ctx_));
  ASSERT_TRUE(checker->Available());
  // The user's switch: the next check clears the answer without asking.
  enabled = false;
  const int before = feed_->connections();
  // The switch is read on every Check, so turning it off clears the stored v9.0.0 on the very next
  // call without a connection.
  ASSERT_TRUE(checker->Check(ctx_));
  EXPECT_FALSE(checker->Available());
  EXPECT_EQ(feed_->connections(), before);

  // HL_UPDATE_URL=off in any case, and a build without a release version, never check.
  for (std::string env : {"OFF", " off "}) {
    ::setenv("HL_UPDATE_URL", env.c_str(), 1);
    // Both spellings must be recognised, which tests that New trims and case-folds the variable.
    auto off = Make();
    EXPECT_FALSE(off->active()) << env;
    off->Run(ctx_);  // returns at once
    ASSERT_TRUE(off->Check(ctx_));
  }
  ::setenv("HL_UPDATE_URL", feed_->url().c_str(), 1);
  // HL_UPDATE_URL points at the live feed again, so only the unparsable build version keeps this
  // checker idle.
  auto dev = Make("dev");
  EXPECT_FALSE(dev->active());
  dev->Run(ctx_);
  ASSERT_TRUE(dev->Check(ctx_));
  EXPECT_EQ(feed_->connections(), before);

  // A feed address that is not https is never asked.
  ::setenv("HL_UPDATE_URL", ("http://127.0.0.1:" + std::to_string(feed_->port())).c_str(), 1);
  // The address is the real feed's port over http. The failure comes from the scheme check before
  // any connection is attempted.
  auto plain = Make();
  auto st = plain->Check(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(feed_->connections(), before);
}

// With first_delay at 10ms, Run's first check should land soon. The loop polls for up to 30
// seconds to tolerate slow machines.
TEST_F(CheckerTest, RunChecksAfterTheFirstDelayAndStopsWithTheContext) {
  feed_->Respond(Feed("v1.9.0"));
  auto checker = Make();
  CancelSource stop;
  // Run blocks, so it goes on its own thread while the main thread reads Available concurrently,
  // which is the cross-thread use the atomic pointer exists for.
  std::thread loop([&] { checker->Run(stop.context()); });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!checker->Available() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(checker->Available()->Version, "v1.9.0");
  // Cancelling ends Run's sleep between checks. join would hang if Run ignored the context.
  stop.Cancel();
  loop.join();
}

}  // namespace
}  // namespace q9::update
