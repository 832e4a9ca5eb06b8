// Two computers of one person on this machine: two real trackers with their own data directories,
// and two real Syncthing instances (Debian's) with their own homes on loopback addresses, with
// discovery, relays, NAT traversal and usage reporting off, paired through their REST API. Each
// tracker's sync folder is shared through them, so every device file travels the way it would
// between a laptop and a desktop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "api/export_doc.h"
#include "support/harness.h"
#include "sync/device_file.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The executable is taken from this fixed path, and the test stops at once when it is not there.
constexpr const char* kSyncthing = "/usr/bin/syncthing";
// Both instances share the folder under this one id, so each announces it under the id the other
// knows; the scan and status queries name it too.
constexpr const char* kFolderId = "q9-devices";

// Gives the text between the first `open` and the next `close` after it, or "" when either is
// missing. For example, "<apikey>abc</apikey>" with "<apikey>" and "</apikey>" gives "abc". Only
// the first match counts, so from config.xml it takes the first device id found.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = text.find(close, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

// Each search resumes after the inserted text, so a replacement that itself contains `from` is not
// matched again. For example, "true<" replaced by "false<" is not revisited.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// One Syncthing instance: its own home, its REST API on a free loopback port, its sync protocol on
// another, nothing that reaches beyond this machine.
class Syncthing {
 public:
  // The steps run in order: generate a home, read the id and key, rewrite the config, write it
  // back, serve, and wait for a ping. On any failure `error` is set and the constructor returns,
  // possibly with no process, so callers check `error` before any other use.
  Syncthing(Sandbox& sandbox, const std::string& home) : sandbox_(sandbox), home_(home) {
    fs::create_directories(home_);
    Process gen(sandbox_, {"generate", "--home=" + home_, "--no-default-folder"}, kSyncthing);
    auto done = gen.Wait(60s);
    // The config read next exists only after generate exited with status 0.
    if (!done || done->status != 0) {
      error = "syncthing generate failed: " + gen.err() + gen.out();
      return;
    }
    std::string config = ReadFile(home_ + "/config.xml");
    id = Between(config, "<device id=\"", "\"");
    api_key = Between(config, "<apikey>", "</apikey>");
    gui_port = FreePort();
    listen_port = FreePort();
    // Only the exact default strings are rewritten. For the listen address this is checked below;
    // a GUI address left unchanged shows up as a ping that never answers.
    ReplaceAll(config, "<address>127.0.0.1:8384</address>",
               "<address>127.0.0.1:" + std::to_string(gui_port) + "</address>");
    ReplaceAll(config, "<listenAddress>default</listenAddress>",
               "<listenAddress>tcp://127.0.0.1:" + std::to_string(listen_port) +
                   "</listenAddress>");
    // An option is changed only where its value is true, so options already off stay as they are.
    for (const char* option : {"globalAnnounceEnabled", "localAnnounceEnabled", "relaysEnabled",
                               "natEnabled", "startBrowser", "crashReportingEnabled"}) {
      ReplaceAll(config, std::string("<") + option + ">true<",
                 std::string("<") + option + ">false<");
    }
    // The value -1 marks usage reporting as declined.
    ReplaceAll(config, "<urAccepted>0</urAccepted>", "<urAccepted>-1</urAccepted>");
    // An interval of 0, together with --no-upgrade, keeps the instance from looking for upgrades.
    ReplaceAll(config, "<autoUpgradeIntervalH>12</autoUpgradeIntervalH>",
               "<autoUpgradeIntervalH>0</autoUpgradeIntervalH>");
    // The check proves the listen address was replaced. Without it, the instance would listen
    // where the address given to the peer in Pair does not reach.
    if (id.empty() || api_key.empty() ||
        config.find("tcp://127.0.0.1:" + std::to_string(listen_port)) == std::string::npos) {
      error = "unexpected syncthing config: " + config;
      return;
    }
    WriteFile(home_ + "/config.xml", config);
    process_ = std::make_unique<Process>(
        sandbox_,
        std::vector<std::string>{"serve", "--home=" + home_, "--no-browser", "--no-restart",
                                 "--no-upgrade", "--no-default-folder"},
        kSyncthing);
    // While the port does not answer yet, HttpRequest yields status 0, so the ping is polled until
    // it returns 200 or 60 s pass.
    if (!Eventually([&] { return Rest("GET", "/rest/system/ping").status == 200; }, 60s)) {
      error = "syncthing did not answer: " + process_->err() + process_->out();
    }
  }
  // Only a process that started and still runs is stopped: SIGTERM, then a wait of up to 30 s.
  ~Syncthing() {
    if (process_ && process_->Running()) {
      process_->Signal(SIGTERM);
      process_->Wait(30s);
    }
  }

  // Every call carries the API key; Content-Type is added only when there is a body.
  HttpResponse Rest(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    std::map<std::string, std::string> headers{{"X-API-Key", api_key}};
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return HttpRequest(gui_port, method, path, headers, body);
  }

  // Knows the other instance at its loopback address, and shares `folder` with it.
  std::string Pair(const Syncthing& other, const std::string& folder) {
    // With discovery and relays off, this explicit address is the only way the instance can find
    // its peer.
    json::object device{{"deviceID", other.id},
                        {"name", "peer"},
                        {"addresses", json::array{"tcp://127.0.0.1:" +
                                                  std::to_string(other.listen_port)}}};
    HttpResponse r = Rest("POST", "/rest/config/devices", json::serialize(device));
    if (r.status != 200) return "add device: " + std::to_string(r.status) + " " + r.body;
    // The folder lists both devices under the shared id. The watcher picks up changes after 1 s,
    // and rescans happen only hourly, so the test calls Scan when it cannot wait.
    json::object shared{{"id", kFolderId},
                        {"label", "Q9 devices"},
                        {"path", folder},
                        {"type", "sendreceive"},
                        {"fsWatcherEnabled", true},
                        {"fsWatcherDelayS", 1},
                        {"rescanIntervalS", 3600},
                        {"devices", json::array{json::object{{"deviceID", id}},
                                                json::object{{"deviceID", other.id}}}}};
    r = Rest("POST", "/rest/config/folders", json::serialize(shared));
    if (r.status != 200) return "add folder: " + std::to_string(r.status) + " " + r.body;
    // "" means the instance accepted both the device and the folder.
    return "";
  }
  // False for any answer other than 200, and false when the peer's id is not among the
  // connections.
  bool ConnectedTo(const Syncthing& other) {
    HttpResponse r = Rest("GET", "/rest/system/connections");
    if (r.status != 200) return false;
    auto v = json::parse(r.body);
    const json::value* c = v.as_object().at("connections").as_object().if_contains(other.id);
    return c && c->as_object().at("connected").as_bool();
  }
  // Asks for a scan now instead of waiting for the file watcher.
  void Scan() { Rest("POST", std::string("/rest/db/scan?folder=") + kFolderId); }
  // Whether the folder holds everything the other side has announced.
  bool InStep() {
    // The folder counts as in step only with no files needed and the state "idle".
    HttpResponse r = Rest("GET", std::string("/rest/db/status?folder=") + kFolderId);
    if (r.status != 200) return false;
    auto v = json::parse(r.body).as_object();
    return v.at("needFiles").to_number<std::int64_t>() == 0 && v.at("state").as_string() == "idle";
  }

  std::string id, api_key, error;
  int gui_port = 0, listen_port = 0;

 private:
  Sandbox& sandbox_;
  std::string home_;
  std::unique_ptr<Process> process_;
};

// One computer's tracker, without access control, with its own data directory.
struct Computer {
  // Each computer has its own Sandbox, so it gets its own data home and port. The sync folder is
  // created up front so Syncthing can share it before the tracker writes anything.
  explicit Computer(std::string computer_name) : name(std::move(computer_name)) {
    sandbox.env["HL_AUTH"] = "off";
    folder = sandbox.root() + "/Sync";
    fs::create_directories(folder);
  }
  // Starts q9 with no arguments. Returns "" once standard error shows "msg=listening"; otherwise
  // the tracker's standard error explains the failure.
  std::string Start() {
    process = std::make_unique<Process>(sandbox, std::vector<std::string>{});
    return process->WaitForLog("msg=listening") ? "" : "tracker did not listen: " + process->err();
  }
  HttpResponse Api(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    std::map<std::string, std::string> headers;
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return HttpRequest(sandbox.port(), method, target, headers, body);
  }
  // Any status other than 200 records a test failure and yields an empty array, so size checks
  // fail rather than parsing throwing.
  json::array Devices() {
    HttpResponse r = Api("GET", "/api/devices");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).as_array() : json::array{};
  }
  json::array SyncNow() {
    HttpResponse r = Api("POST", "/api/sync");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).as_array() : json::array{};
  }
  // Seconds per category over [from, to) with the device parameter.
  std::map<std::string, std::int64_t> Categories(std::int64_t from, std::int64_t to,
                                                 const std::string& device) {
    // Sums each category over all hour buckets. For example, buckets with productive 1200 and 0
    // give productive 1200. Each bucket adds all four keys, so maps compare equal key by key.
    HttpResponse r = Api("GET", "/api/dashboard?tab=overview&bucket=hour&from=" +
                                    std::to_string(from) + "&to=" + std::to_string(to) +
                                    "&device=" + device);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::int64_t> out;
    if (r.status != 200) return out;
    const json::value answer = json::parse(r.body);
    for (const json::value& b : answer.as_object().at("buckets").as_array()) {
      for (const char* c : {"productive", "neutral", "distracting", "personal"}) {
        out[c] += b.as_object().at(c).to_number<std::int64_t>();
      }
    }
    return out;
  }
  // Returns "" when the settings cannot be read.
  std::string DeviceId() {
    HttpResponse r = Api("GET", "/api/settings");
    return r.status == 200 ? std::string(json::parse(r.body).as_object().at("device_id").as_string())
                           : "";
  }
  // Counts the WARN lines that mention `about`. Each search resumes at the previous line's end; on
  // a last line without a newline, `end` is npos, so substr runs to the end and the loop stops.
  int Warnings(const std::string& about) {
    int n = 0;
    std::string err = process->err();
    size_t at = 0;
    while ((at = err.find("level=WARN", at)) != std::string::npos) {
      size_t end = err.find('\n', at);
      if (err.substr(at, end - at).find(about) != std::string::npos) ++n;
      at = end;
    }
    return n;
  }

  std::string name;
  Sandbox sandbox;
  std::string folder;
  std::unique_ptr<Process> process;
};

std::int64_t Total(const std::map<std::string, std::int64_t>& m) {
  std::int64_t s = 0;
  for (const auto& [k, v] : m) s += v;
  return s;
}

// Returns the first device whose id matches, or an empty object when none does.
json::object Find(const json::array& devices, const std::string& id) {
  for (const json::value& d : devices) {
    if (d.as_object().at("id").as_string() == id) return d.as_object();
  }
  return {};
}

TEST(SyncProcessTest, TwoComputersThroughSyncthing) {
  ASSERT_TRUE(fs::exists(kSyncthing)) << "syncthing is installed by scripts/deps.sh";
  // `from` is the start of the hour 48 hours before the current hour. For example, now = 10 000
  // 000 gives 2777 − 48 = 2729 hours, so from = 9 824 400 and to = 9 910 800; h1 and h2 are the
  // next two hour starts.
  const std::int64_t now = ::time(nullptr);
  const std::int64_t from = (now / 3600 - 48) * 3600;
  const std::int64_t to = from + 86400;
  const std::string h1 = std::to_string(from + 3600), h2 = std::to_string(from + 7200);

  // FirstRunThen runs each tracker once so its schema exists, then seeds rows directly: 1200 s of
  // Editor on the laptop.
  Computer laptop("laptop"), desktop("desktop");
  // The laptop's editor time; the desktop's terminal time, and the same editor, known there
  // as neutral.
  ASSERT_EQ(FirstRunThen(laptop.sandbox,
                         "INSERT INTO apps (name, category, created_at) VALUES "
                         "('Editor', 'productive', 1);"
                         "INSERT INTO hourly SELECT " + h1 + ", id, 1200 FROM apps WHERE name = "
                         "'Editor';",
                         60s),
            "");
  // On the desktop, 900 s of Terminal at h1 plus 60 s of Editor at h2 make 960 s.
  ASSERT_EQ(FirstRunThen(desktop.sandbox,
                         "INSERT INTO apps (name, category, created_at) VALUES "
                         "('Terminal', 'productive', 1), ('Editor', 'neutral', 1);"
                         "INSERT INTO hourly SELECT " + h1 + ", id, 900 FROM apps WHERE name = "
                         "'Terminal';"
                         "INSERT INTO hourly SELECT " + h2 + ", id, 60 FROM apps WHERE name = "
                         "'Editor';",
                         60s),
            "");
  ASSERT_EQ(laptop.Start(), "");
  ASSERT_EQ(desktop.Start(), "");
  // The device ids must be 32 characters long and different from each other, since each names its
  // computer's file.
  const std::string laptop_id = laptop.DeviceId(), desktop_id = desktop.DeviceId();
  ASSERT_EQ(laptop_id.size(), 32u);
  ASSERT_EQ(desktop_id.size(), 32u);
  ASSERT_NE(laptop_id, desktop_id);

  // Each computer alone first.
  const auto laptop_own = laptop.Categories(from, to, "this");
  const auto desktop_own = desktop.Categories(from, to, "this");
  EXPECT_EQ(Total(laptop_own), 1200);
  EXPECT_EQ(Total(desktop_own), 960);
  // With no sync folder set, "all" sees only this computer.
  EXPECT_EQ(laptop.Categories(from, to, "all"), laptop_own);  // no folder yet: as before
  EXPECT_EQ(laptop.Devices().size(), 1u);

  // Two Syncthing instances, paired, sharing the two trackers' folders.
  Sandbox st_sandbox;
  // One sandbox environment serves both instances, but each has its own home and ports.
  Syncthing st_laptop(st_sandbox, st_sandbox.root() + "/st-laptop");
  ASSERT_EQ(st_laptop.error, "");
  Syncthing st_desktop(st_sandbox, st_sandbox.root() + "/st-desktop");
  ASSERT_EQ(st_desktop.error, "");
  // Each instance shares its own computer's folder under the same id, so the laptop's folder and
  // the desktop's folder become two copies of one shared folder.
  ASSERT_EQ(st_laptop.Pair(st_desktop, laptop.folder), "");
  ASSERT_EQ(st_desktop.Pair(st_laptop, desktop.folder), "");
  ASSERT_TRUE(Eventually([&] { return st_laptop.ConnectedTo(st_desktop); }, 120s));

  // The folders set: each tracker writes its file at once, Syncthing carries it over.
  for (Computer* c : {&laptop, &desktop}) {
    // The device name set here is what the other computer lists.
    HttpResponse r = c->Api("PUT", "/api/settings/sync",
                            "{\"folder\":\"" + c->folder + "\",\"device_name\":\"" + c->name +
                                "\"}");
    ASSERT_EQ(r.status, 204) << r.body;
  }
  const std::string laptop_file = q9::sync::DeviceFileName(laptop_id);
  const std::string desktop_file = q9::sync::DeviceFileName(desktop_id);
  // Each tracker's own file appears in its own folder first.
  ASSERT_TRUE(Eventually([&] { return FileExists(laptop.folder + "/" + laptop_file); }, 90s));
  ASSERT_TRUE(Eventually([&] { return FileExists(desktop.folder + "/" + desktop_file); }, 90s));
  // Scans the sending side only while the file is still missing, so the watcher's delay cannot
  // stall the wait; each call waits at most 120 s.
  auto arrived = [&](Syncthing& st, const std::string& path) {
    return Eventually(
        [&] {
          if (!FileExists(path)) st.Scan();
          return FileExists(path);
        },
        120s);
  };
  ASSERT_TRUE(arrived(st_laptop, desktop.folder + "/" + laptop_file));
  ASSERT_TRUE(arrived(st_desktop, laptop.folder + "/" + desktop_file));

  // The desktop reads on its own, within its next look at the folder.
  ASSERT_TRUE(Eventually([&] { return desktop.Devices().size() == 2; }, 90s));
  laptop.SyncNow();

  // Both ways: each shows the other's time with all, its own with this; the totals add up.
  for (Computer* c : {&laptop, &desktop}) {
    SCOPED_TRACE(c->name);
    // Both computers see 1200 + 960 = 2160 s with "all".
    EXPECT_EQ(Total(c->Categories(from, to, "all")), Total(laptop_own) + Total(desktop_own));
    EXPECT_EQ(c->Categories(from, to, "this"), c == &laptop ? laptop_own : desktop_own);
  }
  json::object listed = Find(desktop.Devices(), laptop_id);
  EXPECT_EQ(listed["name"].as_string(), "laptop");
  EXPECT_EQ(listed["this"].as_bool(), false);
  // The laptop has a single hourly row, at h1, so it shows one hour starting at from + 3600.
  EXPECT_EQ(listed["hours"].to_number<std::int64_t>(), 1);
  EXPECT_EQ(listed["first_hour"].to_number<std::int64_t>(), from + 3600);
  EXPECT_GT(listed["written_at"].to_number<std::int64_t>(), 0);
  EXPECT_EQ(Total(desktop.Categories(from, to, laptop_id)), Total(laptop_own));
  // A device value that is neither a known id nor a keyword is rejected with 400.
  EXPECT_EQ(desktop.Api("GET", "/api/dashboard?bucket=hour&device=nonsense").status, 400);

  // The desktop's catalogue decides: its editor is neutral, and so is the laptop's editor time
  // in its view, until the user changes the category there.
  auto mixed = desktop.Categories(from, to, "all");
  // The desktop's catalogue makes Editor neutral: its own 60 s plus the laptop's 1200 s give 1260
  // s.
  EXPECT_EQ(mixed["neutral"], 60 + 1200);
  ASSERT_EQ(desktop.Api("PUT", "/api/apps/Editor", "{\"category\":\"distracting\"}").status, 204);
  mixed = desktop.Categories(from, to, "all");
  // After the change, all 1260 s count as distracting, while the 900 s of Terminal stay
  // productive.
  EXPECT_EQ(mixed["distracting"], 60 + 1200);
  EXPECT_EQ(mixed["productive"], 900);

  // A third computer, retired long ago but still in the folder: made from the laptop's file.
  const std::string old_id = "0123456789abcdef0123456789abcdef";
  // The old device's file follows the same naming rule as the real ones.
  const std::string old_file = q9::sync::DeviceFileName(old_id);
  const std::string good_laptop = ReadFile(laptop.folder + "/" + laptop_file);
  // Parses the laptop's real file and replaces its id and name. When extra_samples is nonzero, the
  // samples become that many copies of one sample at from + 3600. The document is then written and
  // compressed again.
  auto with_id = [&](const std::string& id, std::int64_t extra_samples) {
    auto doc = q9::sync::ParseDeviceFile(good_laptop);
    EXPECT_TRUE(doc && doc->Device);
    doc->Device->ID = id;
    doc->Device->Name = "old laptop";
    if (extra_samples) doc->Samples.assign(extra_samples, {from + 3600, 0});
    return *q9::sync::Compress(q9::api::WriteExportDocument(*doc));
  };
  const std::string good_old = with_id(old_id, 0);
  WriteFile(desktop.folder + "/" + old_file, good_old);
  ASSERT_EQ(Find(desktop.SyncNow(), old_id)["name"].as_string(), "old laptop");
  // The total adds 1200 (laptop) + 1200 (the copy) + 960 (desktop) = 3360 s.
  const std::int64_t three = Total(desktop.Categories(from, to, "all"));
  EXPECT_EQ(three, 2 * 1200 + 960);
  // The file written on the desktop also travels to the laptop through Syncthing.
  ASSERT_TRUE(arrived(st_laptop, laptop.folder + "/" + old_file));
  EXPECT_EQ(Find(laptop.SyncNow(), old_id)["hours"].to_number<std::int64_t>(), 1);

  // Each bad version is skipped with one warning, and the old device's last good rows stay.
  struct Bad {
    const char* name;
    std::string bytes;
    // `says` is a fragment the device's warning must contain.
    const char* says;
  } bad[] = {
      {"half-synced", good_old.substr(0, good_old.size() / 2), "ends early"},
      {"damaged", std::string(good_old.size(), 'x'), "inflate"},
      {"over the limits", with_id(old_id, 100'001), "more rows than Q9 could have recorded"},
      {"claims this computer", with_id(desktop_id, 0), "claims this computer's device id"},
  };
  // Each bad version is read twice, yet exactly one warning is expected, so a repeated bad file
  // does not warn again. The total staying at 3360 shows the last good rows are kept.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    const int before = desktop.Warnings(old_file);
    WriteFile(desktop.folder + "/" + old_file, b.bytes);
    json::object old = Find(desktop.SyncNow(), old_id);
    desktop.SyncNow();
    EXPECT_NE(std::string(old["warning"].as_string()).find(b.says), std::string::npos)
        << old["warning"];
    EXPECT_EQ(desktop.Warnings(old_file), before + 1);
    EXPECT_EQ(Total(desktop.Categories(from, to, "all")), three);
  }
  // A sync program's conflict copy is never read.
  const std::string conflict = "q9-" + laptop_id + ".sync-conflict-20260101-101010-ABCDEFG.q9sync";
  WriteFile(desktop.folder + "/" + conflict, good_old);
  desktop.SyncNow();
  desktop.SyncNow();
  EXPECT_EQ(desktop.Warnings(conflict), 1);
  EXPECT_EQ(Total(desktop.Categories(from, to, "all")), three);
  // The copy is removed so that later device counts see only the real files.
  fs::remove(desktop.folder + "/" + conflict);

  // The old computer's file taken out of the folder takes its time out of both views.
  fs::remove(desktop.folder + "/" + old_file);
  // Only the desktop and the laptop remain listed.
  EXPECT_EQ(desktop.SyncNow().size(), 2u);
  EXPECT_EQ(Total(desktop.Categories(from, to, "all")), 1200 + 960);
  // Scans the laptop's side until the deletion reaches its folder.
  ASSERT_TRUE(Eventually(
      [&] {
        if (FileExists(laptop.folder + "/" + old_file)) st_laptop.Scan();
        return !FileExists(laptop.folder + "/" + old_file);
      },
      120s));
  EXPECT_EQ(laptop.SyncNow().size(), 2u);
  EXPECT_EQ(Total(laptop.Categories(from, to, "all")), 1200 + 960);

  // The laptop retired: its tracker stops (writing once more), its file goes.
  ASSERT_EQ(StopInOrder(*laptop.process), "");
  fs::remove(laptop.folder + "/" + laptop_file);
  // Both sides are scanned until the deletion reaches the desktop's folder.
  ASSERT_TRUE(Eventually(
      [&] {
        if (FileExists(desktop.folder + "/" + laptop_file)) st_desktop.Scan();
        st_laptop.Scan();
        return !FileExists(desktop.folder + "/" + laptop_file);
      },
      120s));
  // Only the desktop itself is left, so "all" and "this" must agree.
  EXPECT_EQ(desktop.SyncNow().size(), 1u);
  EXPECT_EQ(desktop.Categories(from, to, "all"), desktop.Categories(from, to, "this"));
  EXPECT_EQ(StopInOrder(*desktop.process), "");
}

}  // namespace
}  // namespace q9::testing
