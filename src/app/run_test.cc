#include "app/run.h"

#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/mainloop.h"

namespace q9::app {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitedTest, FirstCallRunsAndCallsInsideTheGapDoNot) {
  int runs = 0;
  auto limited = rateLimited(50ms, [&] { ++runs; });
  limited();
  limited();
  limited();
  EXPECT_EQ(runs, 1);
  std::this_thread::sleep_for(60ms);
  limited();
  EXPECT_EQ(runs, 2);
}

TEST(MainLoopTest, ReturnsWhenTheRunEndsBeforeAnyParameters) {
  CancelSource run;
  ParamsQueue params;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    run.Cancel();
  });
  EXPECT_TRUE(RunMainLoop(run.context(), &params));
}

TEST(MainLoopTest, TakesParametersThenWaitsForTheStop) {
  // The menu must not appear on the session bus of whoever runs the tests.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  CancelSource run;
  ParamsQueue params;
  bool quit = false;
  ASSERT_TRUE(params.TryPut(Params{[] { return std::string("u"); }, "de", [&] { quit = true; }}));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    run.Cancel();
  });
  EXPECT_TRUE(RunMainLoop(run.context(), &params));
  EXPECT_TRUE(params.TryPut(Params{}));  // the slot was emptied
  EXPECT_FALSE(quit);
}

}  // namespace
}  // namespace q9::app
