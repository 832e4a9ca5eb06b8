// Two computers' trackers in one process: each with its own database and data directory, one
// folder between them standing for the synced folder. What one writes, the other reads into its
// cache and counts in its dashboard; bad files are skipped with the last good rows kept.
#include "sync/sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "api/export_doc.h"
#include "core/log.h"
#include "store/reports_dashboard.h"
#include "store/store.h"
#include "sync/device_file.h"
#include "sync/identity.h"

namespace q9::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The day every dashboard query covers starts here, and every test row sits a whole number of
// hours after it.
constexpr std::int64_t kHour = 1'767'225'600;  // 2026-01-01 00:00:00 UTC
// kNow is 108000 s (30 hours) past kHour, so the fake clock stands after every row of the day.
// That is also why a row at kNow + 7200 counts as being in the future when folding.
constexpr std::int64_t kNow = kHour + 30 * 3600;

// A failed Result is recorded as a non-fatal failure and turned into T{}, so the test goes on. For
// example, a failed list comes back empty and its size check then fails too.
template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : T{};
}

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in the local buffer, and the path is copied into path_ before the
  // buffer goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/q9-sync-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Removes the whole tree, including both computers' data directories and the shared folder.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The search restarts one character after each hit, so overlapping matches count. The tests use it
// to count "level=WARN" lines in the captured log.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
void WriteAll(const std::string& path, const std::string& bytes) {
  // Truncating matters: a shorter payload, such as the half-synced case, must replace the file
  // entirely rather than overwrite only its beginning.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One computer: a data directory, a database and a syncer over it.
struct Computer {
  // Each computer gets its own directory under root and its own database. The machine ids differ,
  // so the two device ids differ. The lowercase name becomes the host name, which is the default
  // device name. Both computers share one FakeClock.
  Computer(const std::string& root, const std::string& name, const std::string& machine_id,
           FakeClock* clock) {
    data_dir = root + "/" + name;
    fs::create_directories(data_dir);
    store = Must(store::Store::Open(Context(), data_dir + "/q9.db", {}));
    syncer = Must(Syncer::Open(Context(), Options{.store = store.get(),
                                                  .data_dir = data_dir,
                                                  .machine_id = machine_id,
                                                  .host_name = name,
                                                  .clock = clock}));
  }
  // The ASSERTs return only from this helper, not from the calling test.
  void Exec(const std::string& sql) {
    auto conn = store->conn(Context());
    ASSERT_TRUE(conn);
    auto st = (*conn)->ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  // Total attributed seconds per category over the day, counting `devices`.
  std::map<std::string, std::int64_t> Categories(store::DeviceChoice devices) {
    // This covers 24 hourly buckets from kHour. The Loader feeds in the other devices' rows, and
    // only the four category totals of each bucket are summed.
    store::DashboardQuery q{.from = kHour,
                            .to = kHour + 86400,
                            .kind = store::BucketKind::Hour,
                            .parts = store::kPartBuckets | store::kPartAppSummary,
                            .devices = devices,
                            .others = syncer->Loader()};
    auto data = Must(store::LoadDashboard(*store, Context(), q));
    std::map<std::string, std::int64_t> out;
    // The load can succeed and still hold no answer. That case is reported as a failure, and an
    // empty map is returned.
    if (!data) {
      ADD_FAILURE() << "no one-read answer";
      return out;
    }
    for (const store::BucketSummary& b : data->buckets) {
      out["productive"] += b.Productive;
      out["neutral"] += b.Neutral;
      out["distracting"] += b.Distracting;
      out["personal"] += b.Personal;
    }
    return out;
  }
  // Keyed by application name, so rows from the two databases merge by name even though their app
  // ids differ; Editor is id 1 on the laptop and id 2 on the desktop.
  std::map<std::string, std::int64_t> Apps(store::DeviceChoice devices) {
    store::DashboardQuery q{.from = kHour,
                            .to = kHour + 86400,
                            .kind = store::BucketKind::Hour,
                            .parts = store::kPartAppSummary | store::kPartCatalog,
                            .devices = devices,
                            .others = syncer->Loader()};
    auto data = Must(store::LoadDashboard(*store, Context(), q));
    std::map<std::string, std::int64_t> out;
    if (data) {
      for (const store::AppSummary& a : data->app_summary) out[a.App] = a.Seconds;
    }
    return out;
  }

  std::string data_dir;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<Syncer> syncer;
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder sits beside the data directories, not inside them and not holding them, so
    // Configure accepts it.
    folder = root.path() + "/Sync";
    fs::create_directories(folder);
    // The machine ids differ, which gives the two computers different device ids.
    laptop = std::make_unique<Computer>(root.path(), "laptop", "machine-a", &clock);
    desktop = std::make_unique<Computer>(root.path(), "desktop", "machine-b", &clock);
    // The laptop: an editor, a browser with a listed website; the desktop: a terminal, the
    // same editor, and raw samples not yet folded.
    laptop->Exec(
        "INSERT INTO apps (id, name, category, is_browser, created_at) VALUES "
        "(1, 'Editor', 'productive', 0, 1), (2, 'Browser', 'neutral', 1, 1);"
        "INSERT INTO websites (id, host, category, created_at) VALUES (1, 'news.example', "
        "'distracting', 1);"
        "INSERT INTO hourly VALUES (" + std::to_string(kHour + 3600) + ", 1, 1200), (" +
        std::to_string(kHour + 7200) + ", 2, 600);"
        "INSERT INTO website_hourly VALUES (" + std::to_string(kHour + 7200) + ", 1, 2, 300);");
    // The two raw samples are for app 1, the Terminal. The tests expect them to count as 10 s, at
    // 5 s each.
    desktop->Exec(
        "INSERT INTO apps (id, name, category, created_at) VALUES "
        "(1, 'Terminal', 'productive', 1), (2, 'Editor', 'neutral', 1);"
        "INSERT INTO hourly VALUES (" + std::to_string(kHour + 3600) + ", 1, 900), (" +
        std::to_string(kHour + 10800) + ", 2, 100);"
        "INSERT INTO samples VALUES (" + std::to_string(kHour + 14400) + ", 1), (" +
        std::to_string(kHour + 14405) + ", 1);");
    // The goals setting is left as it is. Once a folder is set it reads "all" by default, as the
    // settings test checks.
    ASSERT_TRUE(laptop->syncer->Configure(Context(), folder, "Laptop", std::nullopt));
    ASSERT_TRUE(desktop->syncer->Configure(Context(), folder, "Desktop", std::nullopt));
  }
  // Clears the sink so that logging after a test never writes into that test's local string.
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  static std::int64_t Sum(const std::map<std::string, std::int64_t>& m) {
    return std::accumulate(m.begin(), m.end(), std::int64_t{0},
                           [](std::int64_t s, const auto& kv) { return s + kv.second; });
  }
  // This is where the laptop's syncer writes its own device file, named from its device id.
  std::string LaptopFile() { return folder + "/" + DeviceFileName(laptop->syncer->DeviceId()); }

  // Declared before the computers, so it is destroyed after them; each syncer keeps a pointer to
  // it.
  FakeClock clock = FakeClock::AtUnix(kNow);
  TempDir root;
  std::string folder;
  std::unique_ptr<Computer> laptop, desktop;
};

// The order matters. The laptop writes first, then the desktop writes and reads, then the laptop
// reads. Only after that does each side hold the other's rows.
TEST_F(SyncTest, EachComputerCountsTheOthersTimeWithAll) {
  ASSERT_TRUE(laptop->syncer->SyncNow(Context()));
  auto list = Must(desktop->syncer->SyncNow(Context()));
  ASSERT_TRUE(laptop->syncer->SyncNow(Context()));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].this_device);
  EXPECT_EQ(list[0].name, "Desktop");
  EXPECT_EQ(list[1].id, laptop->syncer->DeviceId());
  EXPECT_EQ(list[1].name, "Laptop");
  // written_at is the fake clock's time at the laptop's write. hours is 2 because the laptop has
  // rows at kHour + 3600 and kHour + 7200.
  EXPECT_EQ(list[1].written_at, kNow);
  EXPECT_EQ(list[1].hours, 2);
  EXPECT_EQ(list[1].first_hour, kHour + 3600);
  EXPECT_EQ(list[1].last_hour, kHour + 7200);
  EXPECT_EQ(list[1].warning, "");

  // Each computer alone, then both on each of them: the totals add up, on either side.
  const auto laptop_own = laptop->Categories(store::DeviceChoice::ThisOnly());
  const auto desktop_own = desktop->Categories(store::DeviceChoice::ThisOnly());
  // The laptop's own total is 2100 and the desktop's is 1010, so the sum with every device is 3110
  // on either computer.
  EXPECT_EQ(Sum(laptop_own), 1200 + 600 + 300);
  EXPECT_EQ(Sum(desktop_own), 900 + 100 + 10);
  EXPECT_EQ(Sum(laptop->Categories(store::DeviceChoice::All())), Sum(laptop_own) + Sum(desktop_own));
  EXPECT_EQ(Sum(desktop->Categories(store::DeviceChoice::All())), Sum(laptop_own) + Sum(desktop_own));

  // Applications by name across computers; the raw samples came folded at 5 s each.
  auto apps = desktop->Apps(store::DeviceChoice::All());
  // Editor totals 1300 (laptop 1200, desktop 100). Browser totals 900, its 600 s plus the 300 s on
  // the listed website. Terminal totals 910, its 900 s plus the 10 s from the samples.
  EXPECT_EQ(apps["Editor"], 1200 + 100);
  EXPECT_EQ(apps["Browser"], 600 + 300);
  EXPECT_EQ(apps["Terminal"], 900 + 10);

  // Only the other computer, by its id.
  store::DeviceChoice only_laptop{false, false, {laptop->syncer->DeviceId()}};
  EXPECT_EQ(Sum(desktop->Categories(only_laptop)), Sum(laptop_own));
}

TEST_F(SyncTest, ThisComputersCatalogueDecidesTheCategoryOfEveryComputersTime) {
  ASSERT_TRUE(laptop->syncer->SyncNow(Context()));
  ASSERT_TRUE(desktop->syncer->SyncNow(Context()));
  // The laptop says Editor is productive; the desktop says neutral, and its view counts the
  // laptop's editor time as neutral too.
  auto cats = desktop->Categories(store::DeviceChoice::All());
  // productive is the Terminal's 900 + 10. The laptop's Editor time follows the desktop's
  // catalogue rather than the laptop's.
  EXPECT_EQ(cats["productive"], 900 + 10);
  EXPECT_EQ(cats["neutral"], 100 + 1200 + 600);  // Editor everywhere, the laptop's Browser
  EXPECT_EQ(cats["distracting"], 300);           // the laptop's website rule, unknown here

  desktop->Exec("UPDATE apps SET category = 'distracting' WHERE name = 'Editor'");
  cats = desktop->Categories(store::DeviceChoice::All());
  // Moving Editor to distracting on the desktop moves 1300 s. That adds to the 300 s on the
  // website, giving 1600; the laptop's Browser stays neutral.
  EXPECT_EQ(cats["distracting"], 100 + 1200 + 300);

  // An application only the other computer knows is not listed in this computer's catalogue.
  store::DashboardQuery q{.from = kHour, .to = kHour + 86400, .parts = store::kPartCatalog,
                          .devices = store::DeviceChoice::All(), .others = desktop->syncer->Loader()};
  auto data = Must(store::LoadDashboard(*desktop->store, Context(), q));
  ASSERT_TRUE(data);
  for (const store::App& a : data->apps) EXPECT_NE(a.Name, "Browser");
}

TEST_F(SyncTest, BadFilesAreSkippedOncePerVersionAndTheLastGoodRowsStay) {
  std::string log_text;
  log::SetSinkForTesting(&log_text);
  // Counts WARN lines in the captured log; the count is reset by clearing log_text before each
  // case.
  auto warnings = [&] { return Count(log_text, "level=WARN"); };
  ASSERT_TRUE(laptop->syncer->SyncNow(Context()));
  ASSERT_TRUE(desktop->syncer->SyncNow(Context()));
  const std::int64_t both = Sum(desktop->Categories(store::DeviceChoice::All()));
  // The laptop's last good file, kept as the base that every broken variant is built from.
  const std::string good = ReadAll(LaptopFile());

  // A document that claims the reading computer's id, under the laptop's name.
  auto claim = [&] {
    auto doc = Must(ParseDeviceFile(good));
    doc.Device->ID = desktop->syncer->DeviceId();
    return Must(Compress(api::WriteExportDocument(doc)));
  };
  // One sample more than kMaxBackupSamples, so only the size limit can refuse the file.
  auto over_limit = [&] {
    auto doc = Must(ParseDeviceFile(good));
    doc.Samples.assign(store::kMaxBackupSamples + 1, {kHour, 0});
    return Must(Compress(api::WriteExportDocument(doc)));
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"half-synced", good.substr(0, good.size() / 2), "ends early"},
      {"damaged", std::string(good.size(), 'x'), "inflate"},
      {"over the limits", over_limit(), "more rows than Q9 could have recorded"},
      {"claims this computer", claim(), "claims this computer's device id"},
  };
  // Each case overwrites the laptop's file, then syncs twice. Together the two passes must log
  // exactly one warning. The laptop's entry must carry the expected text, and the totals must stay
  // at the last good value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_text.clear();
    WriteAll(LaptopFile(), c.bytes);
    auto list = Must(desktop->syncer->SyncNow(Context()));
    ASSERT_TRUE(desktop->syncer->SyncNow(Context()));  // the same version again: said once
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[1].warning.find(c.says), std::string::npos) << list[1].warning;
    EXPECT_EQ(warnings(), 1) << log_text;
    EXPECT_EQ(Sum(desktop->Categories(store::DeviceChoice::All())), both);
  }

  // Conflict copies are never read, whatever they hold.
  log_text.clear();
  const std::string id = laptop->syncer->DeviceId();
  for (const std::string& name :
       {"q9-" + id + ".sync-conflict-20260101-101010-ABCDEFG.q9sync",
        "q9-" + id + " (conflicted copy 2026-01-01).q9sync"}) {
    WriteAll(folder + "/" + name, good);
  }
  WriteAll(LaptopFile(), good);
  auto list = Must(desktop->syncer->SyncNow(Context()));
  ASSERT_TRUE(desktop->syncer->SyncNow(Context()));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].warning, "");
  // Across both passes exactly two WARN lines are expected, while the laptop's own entry shows no
  // warning and its rows are counted once.
  EXPECT_EQ(warnings(), 2) << log_text;
  EXPECT_EQ(Sum(desktop->Categories(store::DeviceChoice::All())), both);
}

TEST_F(SyncTest, AFileThatLeavesTheFolderTakesItsDeviceOutOfTheView) {
  ASSERT_TRUE(laptop->syncer->SyncNow(Context()));
  ASSERT_TRUE(desktop->syncer->SyncNow(Context()));
  const auto own = Sum(desktop->Categories(store::DeviceChoice::ThisOnly()));
  ASSERT_GT(Sum(desktop->Categories(store::DeviceChoice::All())), own);

  // The folder away (an unmounted drive) changes nothing; the file gone does.
  fs::rename(folder, folder + ".away");
  EXPECT_FALSE(desktop->syncer->SyncNow(Context()));
  EXPECT_GT(Sum(desktop->Categories(store::DeviceChoice::All())), own);
  fs::rename(folder + ".away", folder);
  // Once the folder is back without the laptop's file, the laptop leaves the list and the totals
  // drop to the desktop's own.
  fs::remove(LaptopFile());
  auto list = Must(desktop->syncer->SyncNow(Context()));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(Sum(desktop->Categories(store::DeviceChoice::All())), own);
}

TEST_F(SyncTest, WritingReplacesTheFileWholeAndLeavesNothingBehind) {
  ASSERT_TRUE(laptop->syncer->SyncNow(Context()));
  const std::string first = ReadAll(LaptopFile());
  // A folder that cannot be written to keeps the previous file whole.
  fs::remove_all(folder);
  // The folder is gone, so the write fails. The test then puts the first file back to check that
  // the next write replaces it whole.
  EXPECT_FALSE(laptop->syncer->WriteNow(Context()));
  fs::create_directories(folder);
  WriteAll(LaptopFile(), first);
  // A 60 s row at kHour gives the laptop three hourly rows: kHour, kHour + 3600 and kHour + 7200.
  laptop->Exec("INSERT INTO hourly VALUES (" + std::to_string(kHour) + ", 1, 60)");
  // Moving the clock forward 60 s makes the new WrittenAt distinguishable from the first write's
  // kNow.
  clock.Set(FromUnix(kNow + 60));
  ASSERT_TRUE(laptop->syncer->WriteNow(Context()));
  auto doc = Must(ParseDeviceFile(ReadAll(LaptopFile())));
  ASSERT_TRUE(doc.Device);
  EXPECT_EQ(doc.Device->ID, laptop->syncer->DeviceId());
  EXPECT_EQ(doc.Device->Name, "Laptop");
  EXPECT_EQ(doc.Device->WrittenAt, kNow + 60);
  EXPECT_EQ(doc.Hourly.size(), 3u);
  std::vector<std::string> names;
  // Only the device file may remain: no temporary file from the write is left in the folder.
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{DeviceFileName(laptop->syncer->DeviceId())});
  // Owner-only: the file holds a person's activity.
  struct stat st {};
  ASSERT_EQ(::stat(LaptopFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SyncTest, SettingsAreCheckedBeforeAnythingIsStored) {
  // A path that exists but is a regular file, for the "is not a directory" case.
  const std::string file = root.path() + "/plain-file";
  WriteAll(file, "x");
  struct Case {
    std::optional<std::string> folder, name, goals;
    const char* says;
  } cases[] = {
      {"relative/path", {}, {}, "must be an absolute path"},
      {root.path() + "/missing", {}, {}, "does not exist"},
      {file, {}, {}, "is not a directory"},
      {laptop->data_dir, {}, {}, "is the data directory"},
      {laptop->data_dir + "/..", {}, {}, "holds the data directory"},
      {{}, std::string(101, 'n'), {}, "longer than 100"},
      {{}, std::string("a\nb"), {}, "control character"},
      {{}, {}, std::string("some"), "goals_devices"},
  };
  // Every case must fail with ErrBadSetting. Afterwards the folder and name must still be the ones
  // from SetUp, so a refused call stores nothing.
  for (const Case& c : cases) {
    auto st = laptop->syncer->Configure(Context(), c.folder, c.name, c.goals);
    ASSERT_FALSE(st) << c.says;
    EXPECT_TRUE(Is(st.error(), ErrBadSetting()));
    EXPECT_NE(st.error().message().find(c.says), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(Must(laptop->syncer->Folder(Context())), folder);
  EXPECT_EQ(Must(laptop->syncer->DeviceName(Context())), "Laptop");

  // Goals count every device once a folder is set, unless told otherwise; off again: this one.
  EXPECT_EQ(Must(laptop->syncer->GoalsDevices(Context())), "all");
  // An empty folder turns synchronisation off, and an empty name falls back to the host name
  // "laptop". The goals setting then reads "this".
  ASSERT_TRUE(laptop->syncer->Configure(Context(), std::string(), std::string(), std::nullopt));
  EXPECT_EQ(Must(laptop->syncer->GoalsDevices(Context())), "this");
  EXPECT_EQ(Must(laptop->syncer->DeviceName(Context())), "laptop");  // the host name
  // No folder: no other device is counted, nothing to sync.
  EXPECT_FALSE(laptop->syncer->SyncNow(Context()));
  EXPECT_EQ(Must(laptop->syncer->Devices(Context())).size(), 1u);
}

// The same machine id keeps its device id. A store moved to another machine id gets a new id with
// exactly one warning, and that new id then stays put.
TEST(IdentityTest, AnIdStaysOnItsMachineAndChangesOnAnother) {
  TempDir dir;
  auto store = Must(store::Store::Open(Context(), dir.path() + "/q9.db", {}));
  const std::string first = Must(EnsureDeviceId(*store, Context(), "machine-a"));
  EXPECT_TRUE(IsDeviceId(first));
  EXPECT_EQ(Must(EnsureDeviceId(*store, Context(), "machine-a")), first);
  std::string log_text;
  log::SetSinkForTesting(&log_text);
  const std::string moved = Must(EnsureDeviceId(*store, Context(), "machine-b"));
  log::SetSinkForTesting(nullptr);
  EXPECT_NE(moved, first);
  EXPECT_EQ(Count(log_text, "level=WARN"), 1) << log_text;
  EXPECT_EQ(Must(EnsureDeviceId(*store, Context(), "machine-b")), moved);
}

// A device name needs exactly 32 lowercase hex characters. One character more or uppercase letters
// make it a bad name. Temporary files, whether dotted or not, count as other.
TEST(DeviceFileTest, NamesAreToldApart) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    NameKind kind;
  } cases[] = {
      {"q9-" + id + ".q9sync", NameKind::kDevice},
      {"q9-" + id + ".sync-conflict-20260101-101010-ABCDEFG.q9sync", NameKind::kConflict},
      {"q9-" + id + " (conflicted copy 2026-01-01).q9sync", NameKind::kConflict},
      {"q9-" + id + " (Conflict 2).q9sync", NameKind::kConflict},
      {".q9-" + id + ".q9sync.tmp", NameKind::kOther},
      {".syncthing.q9-" + id + ".q9sync.tmp", NameKind::kOther},
      {"q9-" + id + ".q9sync.tmp", NameKind::kOther},
      {"notes.txt", NameKind::kOther},
      {"q9-laptop.q9sync", NameKind::kBadName},
      {"q9-" + id + "0.q9sync", NameKind::kBadName},
      {"q9-0123456789ABCDEF0123456789ABCDEF.q9sync", NameKind::kBadName},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyName(c.name).kind, c.kind) << c.name;
}

// Six hourly rows go in: one off the hour, one of zero seconds, one for app 9, one after kNow and
// one far in the past. Only two rows come out, and hours counts those two.
TEST(DeviceFileTest, FoldingKeepsWhatAnImportWouldKeep) {
  store::ExportData doc;
  doc.Device = store::ExportDevice{"0123456789abcdef0123456789abcdef", "x", kNow, 10};
  doc.Apps = {{7, "Browser", "work", "", "", "", true, 1}, {9, "", "neutral", "", "", "", false, 1}};
  doc.Websites = {{3, "docs.example", "productive", "", "", "", 1}};
  doc.Hourly = {{kHour, 7, 100},        {kHour + 1, 7, 100},   {kHour + 3600, 7, 0},
                {kHour + 7200, 9, 100}, {kNow + 7200, 7, 100}, {946'684'800 - 400, 7, 10}};
  // Three browser samples in one hour, two of them on a listed website.
  doc.Samples = {{kHour + 7200, 7}, {kHour + 7210, 7}, {kHour + 7220, 7}, {kHour + 7220, 7}};
  doc.WebsiteSamples = {{kHour + 7210, 3, 7}, {kHour + 7220, 3, 7}};
  // kNow is passed as the time to fold against, which decides which rows count as being in the
  // future.
  FoldedDevice f = FoldDocument(doc, kNow);
  ASSERT_EQ(f.apps.size(), 1u);
  EXPECT_EQ(f.apps[0].Category, "neutral");
  std::vector<store::ExportHourlyRow> want_hourly{{kHour, 0, 100}, {kHour + 7200, 0, 10}};
  EXPECT_EQ(f.hourly, want_hourly);
  std::vector<store::ExportWebsiteHourlyRow> want_web{{kHour + 7200, 0, 0, 20}};
  EXPECT_EQ(f.website_hourly, want_web);
  EXPECT_EQ(f.hours, 2);
}

}  // namespace
}  // namespace q9::sync
