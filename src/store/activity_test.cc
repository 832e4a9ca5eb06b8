/*
 * Exercises activity state, notify settings and the activity phrase position on a fresh store per
 * test. ActivityState is checked on five-second sample runs with gaps placed around a 120-second
 * limit. The notify settings are checked on how stored meta strings parse, and on
 * SetNotifySettings validating before it writes and writing all or nothing. Each case clears or
 * overwrites its own rows so cases never see each other's data.
 */
#include "store/store_testing.h"

namespace q9::store {
namespace {

using std::chrono::seconds;

// Being a multiple of 3600, k10 makes offsets such as k10 + 1860 read directly as minutes and
// seconds past the hour in the case names.
constexpr std::int64_t k10 = 1'700'038'800;  // "10:00:00", a whole hour
static_assert(k10 % 3600 == 0);

class ActivityTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = OpenStore();
  }
  // Samples every 5 seconds over [from, to], skipping (skip_from, skip_to).
  void Samples(std::int64_t from, std::int64_t to, std::int64_t skip_from = 0,
               std::int64_t skip_to = 0) {
    // Samples land on from, from + 5 and so on. The skip bounds are exclusive, so with k10 + 600
    // and k10 + 720 both end samples stay, exactly 120 s apart. With both bounds at 0 nothing is
    // skipped.
    for (std::int64_t ts = from; ts <= to; ts += 5) {
      if (ts > skip_from && ts < skip_to) continue;
      ASSERT_TRUE(store_->Record(ctx_, {FromUnix(ts), "Editor"}));
    }
  }
  std::unique_ptr<Store> store_;
};

TEST_F(ActivityTest, StreakAndActivity) {
  struct Case {
    const char* name;
    std::int64_t skip_from, skip_to;  // a pause inside 10:00–10:30
    // now is measured from the last sample at k10 + 1800. At 60 s after it is active, at 180 s it
    // is inactive with a streak of 0, and at exactly 120 s it is still active, so the limit is
    // inclusive.
    std::int64_t now;
    bool want_active;
    // The streak runs from the first to the last sample of the unbroken run: 361 samples from k10
    // to k10 + 1800 give 1800, while a break ending at k10 + 725 gives 1800 - 725 = 1075.
    std::int64_t want_streak;
  } cases[] = {
      {"unbroken, a minute after", 0, 0, k10 + 1860, true, 1800},
      {"unbroken, three minutes after", 0, 0, k10 + 1980, false, 0},
      {"a gap of exactly 120 s keeps the streak", k10 + 600, k10 + 720, k10 + 1860, true, 1800},
      // Samples at 10:10:00 and 10:12:05: 125 s apart, more than the 120 s gap.
      {"a gap of 125 s breaks it", k10 + 600, k10 + 725, k10 + 1860, true, 1800 - 725},
      {"now right at the gap", 0, 0, k10 + 1920, true, 1800},
  };
  for (const Case& c : cases) {
    // Clearing first stops a case's samples joining the previous case's run.
    Exec(*store_, "DELETE FROM samples");
    Samples(k10, k10 + 1800, c.skip_from, c.skip_to);
    auto state = store_->ActivityState(ctx_, FromUnix(c.now), seconds(120));
    ASSERT_TRUE(state) << c.name << ": " << state.error().message();
    EXPECT_EQ(state->IsActive, c.want_active) << c.name;
    EXPECT_EQ(state->StreakSeconds, c.want_streak) << c.name;
  }
  // With no samples the call still succeeds, reporting inactive rather than an error.
  Exec(*store_, "DELETE FROM samples");
  auto none = store_->ActivityState(ctx_, FromUnix(k10), seconds(120));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->IsActive);
}

TEST_F(ActivityTest, NotifySettingsDefaultsAndReading) {
  auto defaults = store_->GetNotifySettings(ctx_);
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->Enabled || defaults->GoalsEnabled || defaults->ActivityEnabled ||
               defaults->BreakEnabled);
  EXPECT_EQ(defaults->ActivityMinutes, 50);
  EXPECT_EQ(defaults->BreakMinutes, 60);

  struct Case {
    const char* stored;
    int want;
  } cases[] = {{"500", 240}, {"0", 50},  {"-3", 50},   {"abc", 50},
               {" 45", 50},  {"45", 45}, {"240", 240}, {"1", 1},
               {"+45", 45},  {"+", 50},  {"+-5", 50},  {"99999999999999999999", 50}};
  // Above 240 clamps to 240. Zero, negatives, letters, a leading space, a lone or doubled sign and
  // numbers too large to parse all fall back to 50. A single leading plus is accepted.
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->SetMetaString(ctx_, "notify_activity_minutes", c.stored));
    EXPECT_EQ(store_->GetNotifySettings(ctx_)->ActivityMinutes, c.want) << Quote(c.stored);
  }
  ASSERT_TRUE(store_->SetMetaString(ctx_, "notify_enabled", "true"));
  // Stored text "true" does not switch this on; a false setting is written as "0", as checked
  // below.
  EXPECT_FALSE(store_->GetNotifySettings(ctx_)->Enabled);
}

TEST_F(ActivityTest, SetNotifySettingsValidatesFirstAndWritesAllOrNothing) {
  // Arguments run enabled, goals, activity switch, activity minutes, break switch, break minutes.
  // A bad break_minutes fails before notify_enabled is written.
  auto only_break = store_->SetNotifySettings(ctx_, true, {}, {}, {}, {}, 0);
  ASSERT_FALSE(only_break);
  EXPECT_EQ(only_break.error().message(), "break_minutes must be 1 to 240, got 0");
  EXPECT_FALSE(store_->GetMetaString(ctx_, "notify_enabled")->found);

  auto both = store_->SetNotifySettings(ctx_, {}, {}, {}, 241, {}, 0);
  ASSERT_FALSE(both);
  // With both minutes out of range, the activity error is reported, so activity is checked first.
  EXPECT_EQ(both.error().message(), "activity_minutes must be 1 to 240, got 241");

  // Nothing given: success without touching the database (a trigger would refuse any write).
  Exec(*store_, "CREATE TRIGGER refuse BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_TRUE(store_->SetNotifySettings(ctx_, {}, {}, {}, {}, {}, {}));
  Exec(*store_, "DROP TRIGGER refuse");

  // Empty fields are not written, so notify_break_enabled stays absent.
  ASSERT_TRUE(store_->SetNotifySettings(ctx_, true, false, true, 30, {}, 90));
  auto got = *store_->GetNotifySettings(ctx_);
  EXPECT_TRUE(got.Enabled);
  EXPECT_FALSE(got.GoalsEnabled);
  EXPECT_TRUE(got.ActivityEnabled);
  EXPECT_EQ(got.ActivityMinutes, 30);
  EXPECT_FALSE(got.BreakEnabled);
  EXPECT_EQ(got.BreakMinutes, 90);
  EXPECT_EQ(store_->GetMetaString(ctx_, "notify_goals_enabled")->value, "0");
  EXPECT_FALSE(store_->GetMetaString(ctx_, "notify_break_enabled")->found);

  // A failing upsert part-way leaves every setting as it was.
  Exec(*store_,
       "CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key = 'notify_break_minutes' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // Although this call gives enabled false and activity 10, they still read true and 30
  // afterwards, so the failure left none of the call's values.
  auto failed = store_->SetNotifySettings(ctx_, false, {}, {}, 10, {}, 20);
  ASSERT_FALSE(failed);
  // rfind from 0 matches only at the start, checking the message begins with this prefix.
  EXPECT_EQ(failed.error().message().rfind("upsert \"notify_break_minutes\": injected", 0), 0u)
      << failed.error().message();
  got = *store_->GetNotifySettings(ctx_);
  EXPECT_TRUE(got.Enabled);
  EXPECT_EQ(got.ActivityMinutes, 30);
}

TEST_F(ActivityTest, PhrasePosition) {
  EXPECT_EQ(*store_->NextActivityPhrase(ctx_), 0);
  struct Case {
    const char* stored;
    std::int64_t want;
  } cases[] = {{"12", 12}, {"-1", 0}, {" 3 ", 3}, {"abc", 0}, {"", 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->SetMetaString(ctx_, "notify_activity_phrase", c.stored));
    EXPECT_EQ(*store_->NextActivityPhrase(ctx_), c.want) << Quote(c.stored);
  }
  ASSERT_TRUE(store_->SetNextActivityPhrase(ctx_, 7));
  EXPECT_EQ(*store_->NextActivityPhrase(ctx_), 7);
}

}  // namespace
}  // namespace q9::store
