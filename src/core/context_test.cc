/*
 * Checks that cancellation wakes every kind of blocking call, that deadlines end sleeps and stay
 * the narrowest, that OneSlot holds a single value, and that an Event stays set.
 */
#include "core/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace q9 {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelWakesSleepersAndWaiters) {
  CancelSource source;
  Context ctx = source.context();
  Event never;
  OneSlot<int> slot;
  // The three blocking calls would each last 60 seconds; the first returns when the stop arrives
  // after about 20ms, and the later ones return at once because the stop is already requested.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    source.Cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(60s));
  EXPECT_FALSE(never.Wait(ctx, 60s));
  EXPECT_FALSE(slot.Take(ctx).has_value());
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, DeadlineEndsSleepAndStaysNarrowest) {
  Context ctx = Context().WithTimeout(10ms);
  EXPECT_FALSE(ctx.SleepFor(60s));
  EXPECT_TRUE(ctx.Expired());
  EXPECT_FALSE(ctx.Cancelled());
  // The one-hour timeout cannot widen the inherited 10ms deadline, so the new context is already
  // expired.
  Context wide = ctx.WithTimeout(1h);
  EXPECT_TRUE(wide.Expired());
  EXPECT_TRUE(Context().SleepFor(1ms));
}

TEST(ContextTest, OneSlotHoldsOneValueAndEventStaysSet) {
  OneSlot<int> slot;
  EXPECT_TRUE(slot.TryPut(1));
  EXPECT_FALSE(slot.TryPut(2));
  EXPECT_EQ(slot.Take(Context()), 1);
  Event e;
  e.Set();
  EXPECT_TRUE(e.Wait(Context(), 0s));
  // Waiting does not consume the signal, so a second zero-timeout wait still sees it set.
  EXPECT_TRUE(e.Wait(Context(), 0s));
}

}  // namespace
}  // namespace q9
