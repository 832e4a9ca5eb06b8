// The menu on a private session bus, seen through a stand-in status-notifier watcher and a client
// that reads the exported menu and clicks its items as a tray host does.
#include "tray/tray.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "platform/linux/desktop_session_testing.h"
#include "platform/linux/status_item.h"
#include "tray/icon.h"

namespace q9::tray {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::WaitUntil;

// A missing file yields an empty string, so the polls below can read a file before it exists.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The mode 0755 lets the shell find and run the script through PATH.
void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, and dir_ copies the result before tmpl goes out of scope.
    char tmpl[] = "/tmp/q9-tray-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto b = PrivateBus::Start(dir_);
    ASSERT_TRUE(b) << b.error().message();
    bus_ = std::move(*b);
    bus_->UseInThisProcess();
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/share/applications");
    // Openers that record their argument instead of starting a browser.
    WriteExecutable(dir_ + "/bin/xdg-open",
                    "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + dir_ + "/opened\"\n");
    // Records its first two arguments; the desktop entries pass --from-<id> and then the address,
    // so each line shows which browser was chosen.
    WriteExecutable(dir_ + "/bin/fixture-browser",
                    "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> \"" + dir_ + "/browser\"\n");
    ::setenv("PATH", (dir_ + "/bin:" + std::string(::getenv("PATH"))).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ + "/home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_ + "/share").c_str(), 1);
    // Log output is gathered in log_ and printed with failed assertions.
    log::SetSinkForTesting(&log_);
  }
  void TearDown() override {
    // The menu thread is stopped first, so it has ended before the log sink is removed and the bus
    // is torn down.
    Stop();
    log::SetSinkForTesting(nullptr);
    bus_.reset();
    fs::remove_all(dir_);
  }

  // The entry's %u stands for the address; a name may hold an underscore, which the submenu test
  // depends on.
  void AddBrowser(const std::string& id, const std::string& name) {
    std::ofstream(dir_ + "/share/applications/" + id + ".desktop")
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=fixture-browser --from-"
        << id << " %u\nCategories=Network;WebBrowser;\n";
  }

  // Runs the menu on a thread of its own, standing in for the main thread.
  void Start(const std::string& lang, std::function<std::string()> url = {}) {
    if (!url) url = [] { return std::string("http://localhost:4242/auth?code=abc"); };
    menu_ = std::thread([this, lang, url] {
      // The quit action counts its calls and cancels run_, so a click on quit ends RunMain just as
      // a stop would.
      result_ = RunMain(run_.context(), url, lang, [this] {
        quits_++;
        run_.Cancel();
      });
      // Set only after result_ is written, so a test that waits on done_ may then read result_.
      done_.Set();
    });
  }
  void Stop() {
    // Also works when Start was never called, because the join happens only for a joinable thread.
    run_.Cancel();
    if (menu_.joinable()) menu_.join();
  }

  // The item's service once the watcher has it.
  std::string Registered() {
    std::string service;
    WaitUntil(
        [&] {
          // Polls the watcher's log until its first JSON line appears, for up to 60 seconds; an
          // empty service means no item registered.
          std::string log = Read(dir_ + "/watcher.jsonl");
          if (log.empty()) return false;
          service = json::parse(log.substr(0, log.find('\n'))).at("service").as_string().c_str();
          return true;
        },
        60s);
    return service;
  }

  json::object Menu(const std::string& service) {
    // On failure the test is marked failed and an empty object is returned, so the lookups that
    // follow fail instead of crashing.
    auto out = bus_->Client({"menu", service});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? json::parse(*out).as_object() : json::object{};
  }

  static std::vector<std::string> Labels(const json::value& node) {
    std::vector<std::string> out;
    for (const json::value& child : node.at("children").as_array()) {
      const json::object& props = child.at("props").as_object();
      // Items without a label are listed by their type, such as "separator".
      if (auto* label = props.if_contains("label")) {
        out.push_back(label->as_string().c_str());
      } else {
        out.push_back(props.at("type").as_string().c_str());
      }
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::string log_;
  // Its context is the one RunMain runs under; cancelling it stops the loop.
  CancelSource run_;
  std::thread menu_;
  // Written on the menu thread and read only after done_ is set or the thread is joined.
  Status result_;
  Event done_;
  // Atomic because on_quit runs on the menu's thread while the test thread reads it.
  std::atomic<int> quits_ = 0;
};

TEST_F(TrayTest, TheMenuIsExportedInTheChosenLanguageAndQuitStopsIt) {
  ASSERT_TRUE(bus_->StartStandIn({"watcher", dir_ + "/watcher.jsonl"}, "watcher.log"));
  Start("de");
  const std::string service = Registered();
  ASSERT_FALSE(service.empty()) << log_;

  json::object item = Menu(service);
  EXPECT_EQ(item.at("ToolTip").at("title").as_string(), "Q9 — Buch der frühen Stunden");
  EXPECT_EQ(item.at("Status").as_string(), "Active");
  EXPECT_EQ(item.at("ItemIsMenu").as_bool(), true);
  // Our own icon, at every size drawn, four bytes a pixel.
  std::vector<std::int64_t> sizes;
  for (const json::value& s : item.at("IconSizes").as_array()) {
    const json::array& a = s.as_array();
    EXPECT_EQ(a[0].as_int64(), a[1].as_int64());
    // Each entry is width, height and byte count, for example 16, 16 and 16 × 16 × 4 = 1024.
    EXPECT_EQ(a[2].as_int64(), a[0].as_int64() * a[1].as_int64() * 4);
    sizes.push_back(a[0].as_int64());
  }
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{16, 22, 24, 32, 44, 48, 64}));
  EXPECT_EQ(Labels(item.at("menu")),
            (std::vector<std::string>{"Dashboard öffnen", "separator", "Q9 beenden"}));
  // Without any installed browser the open item carries no submenu.
  EXPECT_TRUE(item.at("menu").at("children").at(0).at("children").as_array().empty());

  // The test expects the click on item 3 to end the run through on_quit, which it checks by done_
  // and a single quit.
  auto clicked = bus_->Client({"click", service, "3"});
  ASSERT_TRUE(clicked) << clicked.error().message();
  ASSERT_TRUE(done_.Wait(Context(), 60s));
  EXPECT_TRUE(result_);
  EXPECT_EQ(quits_.load(), 1);
}

TEST_F(TrayTest, TwoBrowsersMakeASubmenuThatOpensInTheChosenOne) {
  AddBrowser("zeta", "Zeta Browser");
  AddBrowser("alpha", "alpha_web");
  ASSERT_TRUE(bus_->StartStandIn({"watcher", dir_ + "/watcher.jsonl"}, "watcher.log"));
  Start("en");
  const std::string service = Registered();
  ASSERT_FALSE(service.empty()) << log_;

  json::object item = Menu(service);
  const json::value& open = item.at("menu").at("children").at(0);
  EXPECT_EQ(open.at("props").at("label").as_string(), "Open Dashboard");
  EXPECT_EQ(open.at("props").at("children-display").as_string(), "submenu");
  // Sorted ignoring case; an underscore is doubled so it is not taken for an access key.
  EXPECT_EQ(Labels(open), (std::vector<std::string>{"alpha__web", "Zeta Browser"}));

  // The open item itself opens nothing while it holds the submenu.
  ASSERT_TRUE(bus_->Client({"click", service, "1"}));
  // The second submenu child is Zeta Browser once sorted, so its fixture records "--from-zeta"
  // with the address, while the default opener stays unused.
  ASSERT_TRUE(bus_->Client(
      {"click", service, std::to_string(open.at("children").at(1).at("id").as_int64())}));
  ASSERT_TRUE(WaitUntil([&] { return !Read(dir_ + "/browser").empty(); }, 30s));
  EXPECT_EQ(Read(dir_ + "/browser"), "--from-zeta http://localhost:4242/auth?code=abc\n");
  EXPECT_EQ(Read(dir_ + "/opened"), "");

  // One browser left: the menu, about to open, loses its submenu and opens the default browser.
  fs::remove(dir_ + "/share/applications/zeta.desktop");
  item = Menu(service);
  EXPECT_TRUE(item.at("menu").at("children").at(0).at("children").as_array().empty());
  // With a single browser left, the same item id 1 now goes to xdg-open with the address.
  ASSERT_TRUE(bus_->Client({"click", service, "1"}));
  ASSERT_TRUE(WaitUntil([&] { return !Read(dir_ + "/opened").empty(); }, 30s));
  EXPECT_EQ(Read(dir_ + "/opened"), "http://localhost:4242/auth?code=abc\n");
}

TEST_F(TrayTest, WithoutAHostItWaitsAndRegistersWhenOneAppears) {
  Start("en");
  // The item is on the bus before any host is.
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // Reading the menu works before any watcher exists, which shows the item was exported without a
  // host.
  ASSERT_TRUE(WaitUntil([&] { return bool(bus_->Client({"menu", name})); }, 60s));
  ASSERT_TRUE(bus_->StartStandIn({"watcher", dir_ + "/watcher.jsonl"}, "watcher.log"));
  const std::string service = Registered();
  EXPECT_EQ(service, name);
  EXPECT_EQ(Labels(Menu(service).at("menu")),
            (std::vector<std::string>{"Open Dashboard", "separator", "Quit Q9"}));
  // Stopping through the context does not run on_quit, so quits_ stays 0 and the result is still
  // success.
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_EQ(quits_.load(), 0);
}

TEST_F(TrayTest, WithoutABusItWaitsForTheStopAndOnlyOneMenuPerProcess) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  Start("en");
  // Addresses opened meanwhile go through the loop; those that are not openable are dropped.
  OpenDashboard("ftp://localhost/");
  OpenDashboard("http://localhost:4242/");
  ASSERT_TRUE(WaitUntil([&] { return !Read(dir_ + "/opened").empty(); }, 30s));
  EXPECT_EQ(Read(dir_ + "/opened"), "http://localhost:4242/\n");

  // Made while the first menu runs; it fails at once with the message and leaves the first one
  // running.
  auto second = RunMain(
      Context(), [] { return std::string(); }, "en", [] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "tray.RunMain: already installed; only one tray per process is supported");
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_NE(log_.find("tray: no session bus"), std::string::npos) << log_;
}

TEST_F(TrayTest, AStopBeforeTheLoopRunsStillEndsIt) {
  // The stop is requested before RunMain exists; std::stop_callback runs its callback in its
  // constructor when stop was already requested, so the loop ends as soon as it starts.
  run_.Cancel();
  Start("en");
  EXPECT_TRUE(done_.Wait(Context(), 60s));
  EXPECT_TRUE(result_);
}

TEST(TrayURLTest, OpenableAddresses) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {{"http://localhost:3737", true},
               {"https://localhost/x", true},
               {"http://127.0.0.1:3737/auth?code=1", true},
               {"HTTP://localhost", false},
               {"ftp://localhost", false},
               {"http://", false},
               {"file:///etc/passwd", false},
               {"localhost:3737", false},
               {"", false},
               {"javascript:alert(1)", false}};
  for (const Case& c : cases) EXPECT_EQ(openableURL(c.url), c.want) << c.url;
}

TEST(TrayIconTest, ADialOnATransparentGround) {
  for (int size : kIconSizes) {
    Image img = DrawIcon(size);
    ASSERT_EQ(img.pixels.size(), static_cast<size_t>(size * size));
    EXPECT_EQ(img.pixels[0] >> 24, 0u) << size;                             // corner
    // Alpha measures coverage alone, so any pixel fully inside the circle is 255 whatever its
    // colour: at size 16 the pixel at column 4, row 8 has its centre at (4.5, 8.5), about 3.5 from
    // the centre (8, 8) and well within the radius of 7.52.
    EXPECT_EQ(img.pixels[size / 2 * size + size / 4] >> 24, 255u) << size;  // on the dial
  }
}

}  // namespace
}  // namespace q9::tray
