// Notifications over a private session bus, shown by a stand-in notification server that records
// what it was asked and emits the signals a real one does when the user clicks.
#include "platform/linux/notifications.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/linux/private_bus_test.h"

namespace q9::platform::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::WaitUntil;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class NotificationsTest : public testing::PrivateBusTest {
 protected:
  void SetUp() override {
    PrivateBusTest::SetUp();
    // Guarded because an ASSERT failing in the base SetUp only returns from that function, leaving
    // bus_ null here.
    if (bus_) bus_->UseInThisProcess();
  }

  std::unique_ptr<DBusNotifier> Notifier() {
    // The opener runs on the notifier's own signal thread, so the recorded addresses are guarded
    // by mu_.
    return DBusNotifier::Create("http://localhost:4242", [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
    });
  }
  // Returns a copy under the lock, so WaitUntil can poll while the signal thread appends.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
};

TEST_F(NotificationsTest, ServerIdentifiersReplacementsAndTheDefaultAction) {
  const std::string log = dir_ + "/shown.jsonl";
  ASSERT_TRUE(bus_->StartStandIn({"notifications", log}, "server.log"));
  auto notifier = Notifier();
  Context ctx;

  // Title and body both carry &, < and >, so the recorded line shows which field was escaped.
  // ExpireMs -1 reaches the server unchanged.
  auto first = notifier->Send(ctx, {.Title = "Over budget: <b>a & b</b>",
                                    .Body = "45m on <b>a & b</b> today (limit was 30m).",
                                    .Icon = "",
                                    .ExpireMs = -1});
  ASSERT_TRUE(first) << first.error().message();
  // Passing the first id as ReplacesID makes the server reuse that id, and Send returns the id the
  // server gave.
  auto second = notifier->Send(ctx, {.Title = "Goal met", .Body = "Nice.", .ReplacesID = *first});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  // No ReplacesID here, so the server gives a new id; the Path is what a click on this
  // notification appends to the base address.
  auto third =
      notifier->Send(ctx, {.Title = "Hydration break", .Body = "Drink", .Path = "/#goals"});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_NE(*third, *first);

  auto shown = Lines(log);
  // Three Sends, three lines: each successful Send asked the server exactly once.
  ASSERT_EQ(shown.size(), 3u);
  // The body is escaped for a server that reads markup; the title never is.
  EXPECT_EQ(shown[0],
            "{\"app_name\": \"Q9\", \"replaces_id\": 0, \"app_icon\": \"\", "
            "\"summary\": \"Over budget: <b>a & b</b>\", \"body\": \"45m on "
            "&lt;b&gt;a &amp; b&lt;/b&gt; today (limit was 30m).\", \"actions\": "
            "[\"default\", \"\"], \"hints\": [\"desktop-entry\"], \"expire_timeout\": -1, "
            "\"id\": " +
                std::to_string(*first) + "}");
  EXPECT_NE(shown[1].find("\"replaces_id\": " + std::to_string(*first) + ","), std::string::npos)
      << shown[1];

  // A click opens the dashboard, with the notification's path; other programs' notifications
  // are none of our business.
  ASSERT_TRUE(bus_->Client({"invoke", "77", "default"}));
  ASSERT_TRUE(bus_->Client({"invoke", std::to_string(*third), "default"}));
  ASSERT_TRUE(bus_->Client({"invoke", std::to_string(*first), "default"}));
  // Two opens, not three: id 77 is not this notifier's notification. Opens follow the order of the
  // clicks, and the first notification has no Path, so it opens the bare base address.
  ASSERT_TRUE(WaitUntil([&] { return Opened().size() >= 2; }, 30s));
  EXPECT_EQ(Opened(),
            (std::vector<std::string>{"http://localhost:4242/#goals", "http://localhost:4242"}));
  EXPECT_TRUE(notifier->Close());
  // A second Close does nothing and still reports success.
  EXPECT_TRUE(notifier->Close());
}

TEST_F(NotificationsTest, ALabelledOpenActionTheIconAndALinkMadeAtTheClick) {
  const std::string log = dir_ + "/shown.jsonl";
  ASSERT_TRUE(bus_->StartStandIn({"notifications", log}, "server.log"));
  // Each click calls the link maker once, so code=1 and code=2 prove the link is made at the
  // click, not at Send.
  int links = 0;
  auto notifier = DBusNotifier::Create(
      "http://localhost:4242",
      DBusNotifier::Options{
          .link = [&links](const std::string& path) {
            return "http://localhost:4242/auth?code=" + std::to_string(++links) + path;
          },
          .open =
              [this](const std::string& url) {
                std::lock_guard lock(mu_);
                opened_.push_back(url);
              },
          .icon = [] { return std::string("/data/q9/q9.png"); },
      });
  auto id = notifier->Send(Context(), {.Title = "t", .Body = "b", .OpenLabel = "Open dashboard"});
  ASSERT_TRUE(id) << id.error().message();
  // The notification's own icon "q9" wins over the icon option, which only fills in when none is
  // named.
  auto named = notifier->Send(Context(), {.Title = "t", .Body = "b", .Icon = "q9"});
  ASSERT_TRUE(named) << named.error().message();
  auto shown = Lines(log);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].find("\"app_icon\": \"/data/q9/q9.png\""), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find("\"actions\": [\"default\", \"\", \"open\", \"Open dashboard\"]"),
            std::string::npos)
      << shown[0];
  EXPECT_NE(shown[0].find("\"hints\": [\"desktop-entry\"]"), std::string::npos) << shown[0];
  // Without a label there is no button; a notification's own icon wins.
  EXPECT_NE(shown[1].find("\"actions\": [\"default\", \"\"]"), std::string::npos) << shown[1];
  EXPECT_NE(shown[1].find("\"app_icon\": \"q9\""), std::string::npos) << shown[1];

  // Each click makes its own link: a one-time code in it is used once.
  ASSERT_TRUE(bus_->Client({"invoke", std::to_string(*id), "open"}));
  // Both "open" and "default" open the link, each with a fresh code; the Path is empty, so nothing
  // follows the code.
  ASSERT_TRUE(bus_->Client({"invoke", std::to_string(*id), "default"}));
  ASSERT_TRUE(WaitUntil([&] { return Opened().size() >= 2; }, 30s));
  EXPECT_EQ(Opened(), (std::vector<std::string>{"http://localhost:4242/auth?code=1",
                                                "http://localhost:4242/auth?code=2"}));
}

TEST_F(NotificationsTest, AServerThatShowsNoActionsGetsNoButtonAndAReplacedServerIsAskedAgain) {
  const std::string log = dir_ + "/shown.jsonl";
  // --no-actions makes this server report that it cannot show actions, so the first Send must
  // leave out the button despite the label.
  auto plain = bus_->StartStandIn({"notifications", log, "--no-actions"}, "plain.log");
  ASSERT_TRUE(plain);
  auto notifier = Notifier();
  ASSERT_TRUE(notifier->Send(Context(), {.Title = "t", .Body = "b", .OpenLabel = "Open"}));
  // The server is replaced by one that shows actions: its capabilities are asked anew.
  (*plain)->Kill();
  ASSERT_TRUE(bus_->StartStandIn({"notifications", log}, "buttons.log"));
  // Retried until it succeeds: the new server may take a moment to own the name, and success needs
  // a fresh capability check, shown by the button in the last line.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto sent = notifier->Send(Context(), {.Title = "t", .Body = "b", .OpenLabel = "Open"});
        return sent && Lines(log).back().find("\"open\", \"Open\"") != std::string::npos;
      },
      30s));
  auto shown = Lines(log);
  EXPECT_NE(shown[0].find("\"actions\": [\"default\", \"\"]"), std::string::npos) << shown[0];
}

TEST_F(NotificationsTest, PlainTextServersGetThePlainBody) {
  const std::string log = dir_ + "/shown.jsonl";
  // --no-markup makes the server report no body markup, so the body is sent as it is.
  ASSERT_TRUE(bus_->StartStandIn({"notifications", log, "--no-markup"}, "server.log"));
  auto notifier = Notifier();
  ASSERT_TRUE(notifier->Send(Context(), {.Title = "t", .Body = "a & b <c>"}));
  auto shown = Lines(log);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("\"body\": \"a & b <c>\""), std::string::npos) << shown[0];
}

TEST_F(NotificationsTest, FailuresAreErrorsSoTheCallerRetries) {
  // The bus exists but no notification server owns the name yet, so the error carries the "show
  // notification: " prefix.
  auto notifier = Notifier();
  // No notification server on the bus yet.
  auto none = notifier->Send(Context(), {.Title = "t", .Body = "b"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("show notification: "), std::string::npos);

  ASSERT_TRUE(bus_->StartStandIn({"notifications", dir_ + "/shown.jsonl", "--refuse"}, "r.log"));
  auto refused = notifier->Send(Context(), {.Title = "t", .Body = "b"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refused for the test"), std::string::npos)
      << refused.error().message();
}

TEST_F(NotificationsTest, WithoutASessionBusSendFails) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  // With both variables unset the notifier finds no bus address, and Send fails with exactly "no
  // session bus" instead of starting a bus.
  auto notifier = Notifier();
  auto sent = notifier->Send(Context(), {.Title = "t", .Body = "b"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "no session bus");
}

}  // namespace
}  // namespace q9::platform::linux
