/*
 * Checks that a sentinel's identity survives Errorf wrapping but is not matched by equal text,
 * that errno and SQLite codes are found through wrapping, how Quote escapes, and that API codes
 * are found through nested wrapping and are absent on plain errors.
 */
#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace q9 {
namespace {

TEST(ErrorTest, SentinelIdentitySurvivesWrappingButNotEqualText) {
  const Error sentinel = Error::Sentinel("another Q9 instance is already running");
  Error wrapped = Errorf("{} (lock file {})", sentinel, Quote("/x/q9.lock"));
  Error twice = Errorf("run: {}", wrapped);
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_EQ(twice.message(),
            "run: another Q9 instance is already running (lock file \"/x/q9.lock\")");
  // A second sentinel made from the same text has its own identity and must not match.
  EXPECT_FALSE(Is(twice, Error::Sentinel(sentinel.message())));
  EXPECT_FALSE(Is(Error(sentinel.message()), sentinel));
}

TEST(ErrorTest, CodesAreFoundThroughWrapping) {
  Error err = Errorf("read token file: {}", Error::FromErrno(ENOENT, "open token"));
  EXPECT_TRUE(IsNotExist(err));
  // The SQLite code 11 is found on the cause, since the outer Errorf node carries none.
  EXPECT_EQ(Errorf("x: {}", Error::FromSqlite(11, "corrupt")).sqlite_code(), 11);
  EXPECT_FALSE(IsNotExist(Error("plain")));
}

TEST(ErrorTest, QuoteEscapes) {
  EXPECT_EQ(Quote("--version"), "\"--version\"");
  // Each kind of escape is covered: the quote, the backslash, a newline and the control byte 0x01
  // rendered as \x01.
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

}  // namespace
}  // namespace q9

namespace q9 {
namespace {

TEST(ErrorCode, FoundThroughWrappingAndAbsentOtherwise) {
  Error coded = Error::Coded("invalid character in host: '_'", "invalid_char", "_");
  // Two levels of Errorf wrapping carry no code of their own, so FindCode reaches the innermost
  // coded error.
  Error wrapped = Errorf("add website: {}", Errorf("validate: {}", coded));
  ASSERT_NE(wrapped.FindCode(), nullptr);
  EXPECT_EQ(wrapped.FindCode()->code, "invalid_char");
  EXPECT_EQ(wrapped.FindCode()->detail, "_");
  EXPECT_EQ(wrapped.message(), "add website: validate: invalid character in host: '_'");
  // An error chain without any coded node gives nullptr.
  EXPECT_EQ(Errorf("x: {}", Error("plain")).FindCode(), nullptr);
}

}  // namespace
}  // namespace q9
