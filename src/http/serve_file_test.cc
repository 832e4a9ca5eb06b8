// HTTP dates in the three forms HTTP/1.1 allows.
#include <gtest/gtest.h>

#include "http/serve_file.h"

namespace q9 {
namespace {

// One instant in all three forms must give the same seconds; trailing text fails because the whole
// string has to be consumed.
TEST(HTTPDateTest, FormatsAndParses) {
  EXPECT_EQ(http::FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(http::ParseHTTPDate(text), 784111777) << text;
  }
  EXPECT_EQ(http::ParseHTTPDate("yesterday"), std::nullopt);
  EXPECT_EQ(http::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

}  // namespace
}  // namespace q9
