// The media-player watcher against stand-in players on a private session bus: players present at
// the start and ones that come later, play and pause announced by signal, players leaving, and a
// bus that cannot be reached.
#include "platform/linux/mpris.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/log.h"
#include "platform/linux/private_bus_test.h"

namespace q9::platform::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::WaitUntil;

class MprisTest : public testing::PrivateBusTest {
 protected:
  testing::Child* Player(const std::string& name, const std::string& entry,
                         const std::string& status) {
    auto child = bus_->StartStandIn({"player", name, entry, status}, name + ".log");
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    return child ? *child : nullptr;
  }
  void SetStatus(const std::string& name, const std::string& status) {
    auto out = bus_->Client({"player-status", name, status});
    ASSERT_TRUE(out) << out.error().message();
  }
  static std::vector<std::string> Names(const MprisWatcher& watcher) {
    std::vector<std::string> names;
    for (const MediaPlayer& p : watcher.Playing()) names.push_back(p.busName);
    return names;
  }
};

TEST_F(MprisTest, FollowsPlayersAndTheirPlaybackBySignal) {
  testing::Child* early = Player("org.mpris.MediaPlayer2.early", "fixture-term", "Playing");
  ASSERT_TRUE(early);
  auto watcher = MprisWatcher::Start(bus_->address());

  // A player that was there first is found with what it says about itself and its process.
  ASSERT_TRUE(WaitUntil([&] { return watcher->Playing().size() == 1; }, 60s));
  const MediaPlayer found = watcher->Playing()[0];
  EXPECT_EQ(found.busName, "org.mpris.MediaPlayer2.early");
  EXPECT_EQ(found.desktopEntry, "fixture-term");
  ASSERT_FALSE(found.pids.empty());
  EXPECT_EQ(found.pids.front(), early->pid());
  // The chain goes up through this test's own process, which started the player.
  EXPECT_NE(std::find(found.pids.begin(), found.pids.end(), ::getpid()), found.pids.end());

  // Pause and play again, as announced.
  SetStatus("org.mpris.MediaPlayer2.early", "Paused");
  EXPECT_TRUE(WaitUntil([&] { return watcher->Playing().empty(); }, 60s));
  EXPECT_EQ(watcher->Known(), 1u);
  SetStatus("org.mpris.MediaPlayer2.early", "Playing");
  EXPECT_TRUE(WaitUntil([&] { return watcher->Playing().size() == 1; }, 60s));

  // A player that comes later, stopped and then playing; one that leaves is forgotten.
  ASSERT_TRUE(Player("org.mpris.MediaPlayer2.late.instance42", "", "Stopped"));
  ASSERT_TRUE(WaitUntil([&] { return watcher->Known() == 2; }, 60s));
  EXPECT_EQ(Names(*watcher), std::vector<std::string>{"org.mpris.MediaPlayer2.early"});
  SetStatus("org.mpris.MediaPlayer2.late.instance42", "Playing");
  EXPECT_TRUE(WaitUntil([&] { return watcher->Playing().size() == 2; }, 60s));
  early->Kill();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Names(*watcher) ==
               std::vector<std::string>{"org.mpris.MediaPlayer2.late.instance42"};
      },
      60s));
  EXPECT_EQ(watcher->Known(), 1u);
  watcher.reset();  // stops cleanly while players are still on the bus
}

TEST_F(MprisTest, AnUnreachableBusIsReportedOnceAndNothingPlays) {
  std::string sink;
  log::SetSinkForTesting(&sink);
  {
    auto watcher = MprisWatcher::Start("unix:path=" + dir_ + "/no-such-bus");
    EXPECT_TRUE(watcher->Playing().empty());
  }
  log::SetSinkForTesting(nullptr);
  EXPECT_NE(sink.find("media players are not watched"), std::string::npos) << sink;
}

}  // namespace
}  // namespace q9::platform::linux
