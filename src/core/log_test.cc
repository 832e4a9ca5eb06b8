/*
 * Checks how ParseLevel reads level names, the single warning Setup writes for an unknown level,
 * and the exact text and JSON that Render makes of one record carrying string, number, boolean and
 * error attributes.
 */
#include "core/log.h"

#include <gtest/gtest.h>

namespace q9::log {
namespace {

TEST(LogTest, LevelNames) {
  struct Case {
    const char* name;
    Level want;
    bool known;
  } cases[] = {{"", Level::kInfo, true},       {"debug", Level::kDebug, true},
               {"INFO", Level::kInfo, true},    {"WARNING", Level::kWarn, true},
               {"warn", Level::kWarn, true},    {"Error", Level::kError, true},
               {"verbose", Level::kInfo, false}};
  for (const Case& c : cases) {
    Level got;
    EXPECT_EQ(ParseLevel(c.name, &got), c.known) << c.name;
    // Read even for an unknown name: the "verbose" case requires ParseLevel to store INFO while it
    // returns false.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LogTest, UnknownLevelWarnsOnceWithTheGivenText) {
  std::string sink;
  SetSinkForTesting(&sink);
  log::Setup("verbose", true, "");
  Debug("hidden");
  Info("shown");
  // From here records go to standard error again; the sink is a local that ends with the test.
  SetSinkForTesting(nullptr);
  EXPECT_NE(sink.find("level=WARN msg=\"unknown HL_LOG_LEVEL, defaulting to INFO\" value=verbose"),
            std::string::npos)
      << sink;
  EXPECT_EQ(sink.find("hidden"), std::string::npos);
  EXPECT_NE(sink.find("msg=shown"), std::string::npos);
  // Leaves the format as text for the tests that run after this one.
  SetFormat(Format::kText);
}

TEST(LogTest, TextAndJsonRecords) {
  // The clock's epoch. Only the time field varies, and the checks skip it by matching from "
  // level=" onward.
  std::chrono::system_clock::time_point t{};
  std::vector<Attr> attrs = {{"path", "/a b"}, {"count", 3}, {"ok", true}, {"err", q9::Error("x\"y")}};
  std::string text = Render(Format::kText, t, Level::kInfo, "store opened", attrs);
  EXPECT_NE(text.find(" level=INFO msg=\"store opened\" path=\"/a b\" count=3 ok=true "
                      "err=\"x\\\"y\""),
            std::string::npos)
      << text;
  std::string json = Render(Format::kJson, t, Level::kWarn, "m", attrs);
  EXPECT_EQ(json.substr(0, 9), "{\"time\":\"");
  EXPECT_NE(json.find("\"level\":\"WARN\",\"msg\":\"m\",\"path\":\"/a b\",\"count\":3,\"ok\":true,"
                      "\"err\":\"x\\\"y\"}"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace q9::log
