// Backups and restores seen from outside: the real executable, archives checked with 7-Zip,
// uploads in every shape the restore must refuse, a deflate bomb, and a restore killed half-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "support/harness.h"

namespace q9::testing {
namespace {

struct Tracker {
  explicit Tracker(Sandbox& s) : sandbox(s), process((s.env["HL_AUTH"] = "off", s), {}) {
    ready = process.WaitForLog("msg=listening");
  }
  ~Tracker() {
    if (!process.Running()) return;
    process.Signal(SIGTERM);
    auto exit = process.Wait();
    EXPECT_TRUE(exit && exit->status == 0) << process.err();
    EXPECT_EQ(process.err().find("Sanitizer"), std::string::npos) << process.err();
  }
  Sandbox& sandbox;
  Process process;
  bool ready = false;
};

std::pair<int, std::string> Shell(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A multipart/form-data body with the archive as `file` and the given text fields.
std::string Form(const std::string& archive, const std::map<std::string, std::string>& fields,
                 const std::string& filename = "backup.zip") {
  std::string body;
  for (const auto& [name, value] : fields) {
    body +=
        "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
          "\"\r\nContent-Type: application/zip\r\n\r\n" + archive + "\r\n--XyZ--\r\n";
  return body;
}

HttpResponse Restore(const Sandbox& s, const std::string& archive,
                     const std::map<std::string, std::string>& fields = {}) {
  return HttpRequest(s.port(), "POST", "/api/restore",
                     {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                     Form(archive, fields));
}

// A few rows of every kind, written straight into the tracker's database.
void Seed(const Sandbox& s) {
  const std::string hour = std::to_string((std::time(nullptr) / 3600 - 30) * 3600);
  const std::string raw = std::to_string(std::time(nullptr) / 3600 * 3600 - 3600 + 5);
  ASSERT_EQ(
      ExecSql(s.db_path(),
              "INSERT INTO apps (id, name, category, created_at) VALUES (1, 'Editor', "
              "'productive', 1), (2, 'Browser', 'neutral', 2);"
              "INSERT INTO websites (id, host, created_at) VALUES (1, 'example.com', 3);"
              "INSERT INTO hourly VALUES (" +
                  hour + ", 1, 1200), (" + hour +
                  ", 2, 600);"
                  "INSERT INTO website_hourly VALUES (" +
                  hour +
                  ", 1, 2, 300);"
                  "INSERT INTO samples VALUES (" +
                  raw +
                  ", 1);"
                  "INSERT INTO goals (kind, target_key, period, direction, seconds, created_at) "
                  "VALUES ('total', '', 'daily', 'at_least', 3600, 4);"),
      "");
}

std::string Count(const Sandbox& s, const std::string& table) {
  return QueryOne(s.db_path(), "SELECT count(*) FROM " + table);
}

TEST(BackupTest, AProtectedBackupOpensOnlyWithItsPasswordHereAndIn7Zip) {
  Sandbox a;
  Tracker ta(a);
  ASSERT_TRUE(ta.ready) << ta.process.err();
  Seed(a);

  HttpResponse r =
      HttpRequest(a.port(), "POST", "/api/backup", {{"Content-Type", "application/json"}},
                  R"({"password":"correct horse"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  const std::string disposition = r.header("content-disposition");
  EXPECT_EQ(disposition.rfind("attachment; filename=\"q9-backup-", 0), 0u) << disposition;
  EXPECT_TRUE(disposition.ends_with("-protected.zip\"")) << disposition;
  const std::string archive = r.body;

  TempDir dir;
  const std::string path = dir.path() + "/backup.zip";
  WriteFile(path, archive);
  EXPECT_NE(Shell("7zz t -p'wrong horse' " + path).first, 0);
  auto [status, out] = Shell("7zz t -p'correct horse' " + path);
  EXPECT_EQ(status, 0) << out;

  Sandbox b;
  Tracker tb(b);
  ASSERT_TRUE(tb.ready) << tb.process.err();
  HttpResponse no_password = Restore(b, archive);
  EXPECT_EQ(no_password.status, 400);
  EXPECT_EQ(
      no_password.body,
      "{\"error\":\"backup is encrypted; password required\",\"code\":\"password_required\"}\n");
  HttpResponse wrong = Restore(b, archive, {{"password", "wrong horse"}, {"dry_run", "1"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "{\"error\":\"wrong password\",\"code\":\"password_wrong\"}\n");
  HttpResponse dry = Restore(b, archive, {{"password", "correct horse"}, {"dry_run", "1"}});
  ASSERT_EQ(dry.status, 200) << dry.body;
  const std::string hour = std::to_string((std::time(nullptr) / 3600 - 30) * 3600);
  const std::string raw = std::to_string(std::time(nullptr) / 3600 * 3600 - 3600 + 5);
  EXPECT_EQ(dry.body, "{\"apps\":2,\"websites\":1,\"goals\":1,\"activity_from\":" + hour +
                          ",\"activity_to\":" + raw + ",\"seconds\":1805}\n");
  EXPECT_EQ(Count(b, "apps"), "0");

  HttpResponse restored = Restore(b, archive, {{"password", "correct horse"}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body,
            "{\"apps_added\":2,\"websites_added\":1,\"tag_colors_added\":0,\"goals_added\":1,"
            "\"hourly_added\":2,\"website_hourly_added\":1,\"samples_added\":1,"
            "\"website_samples_added\":0}\n");
  EXPECT_EQ(Count(b, "hourly"), "2");
  // No upload file stays behind in the data directory.
  for (const auto& entry : std::filesystem::directory_iterator(b.data_dir())) {
    EXPECT_EQ(entry.path().filename().string().find("upload"), std::string::npos);
  }
  // Restoring the same archive again adds nothing.
  HttpResponse again = Restore(b, archive, {{"password", "correct horse"}});
  EXPECT_EQ(again.body,
            "{\"apps_added\":0,\"websites_added\":0,\"tag_colors_added\":0,\"goals_added\":0,"
            "\"hourly_added\":0,\"website_hourly_added\":0,\"samples_added\":0,"
            "\"website_samples_added\":0}\n");
}

TEST(BackupTest, PlainBackupsExportAndTheUploadsARestoreRefuses) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  Seed(s);
  for (const char* body : {"", "{}", R"({"password":""})"}) {
    HttpResponse r = HttpRequest(s.port(), "POST", "/api/backup", {}, body);
    ASSERT_EQ(r.status, 200) << body << r.body;
    EXPECT_EQ(r.header("content-disposition").find("protected"), std::string::npos);
    EXPECT_TRUE(r.header("content-disposition").ends_with(".zip\""));
  }
  EXPECT_EQ(HttpRequest(s.port(), "POST", "/api/backup", {}, R"({"pass":1})").body,
            "{\"error\":\"invalid request body: json: unknown field \\\"pass\\\"\"}\n");

  HttpResponse exported = HttpRequest(s.port(), "GET", "/api/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("content-disposition"), "attachment; filename=\"q9-export.json\"");
  EXPECT_EQ(exported.header("cache-control"), "no-store");
  EXPECT_EQ(exported.body.rfind("{\"schema_version\":1,\"exported_at\":", 0), 0u);
  EXPECT_TRUE(exported.body.ends_with("}\n"));

  // A plain export is no archive.
  HttpResponse plain = Restore(s, exported.body);
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "{\"error\":\"read zip: zip: not a valid zip file\"}\n");

  // The entry is found by its name, or else by the first name ending in .json in any case.
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/Folder");
  WriteFile(dir.path() + "/Folder/Export.JSON", exported.body);
  WriteFile(dir.path() + "/q9-backup.json", "{\"schema_version\":7}");
  ASSERT_EQ(Shell("cd " + dir.path() + " && 7zz a -tzip fallback.zip Folder/Export.JSON").first, 0);
  ASSERT_EQ(Shell("cd " + dir.path() + " && 7zz a -tzip both.zip Folder q9-backup.json").first, 0);
  HttpResponse fallback = Restore(s, ReadFile(dir.path() + "/fallback.zip"), {{"dry_run", "1"}});
  EXPECT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(fallback.body.rfind("{\"apps\":2,", 0), 0u) << fallback.body;
  HttpResponse both = Restore(s, ReadFile(dir.path() + "/both.zip"), {{"dry_run", "1"}});
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.body,
            "{\"error\":\"backup schema_version is newer than this build: backup is v7, this "
            "build understands up to v1\"}\n");

  struct Case {
    std::string content_type;
    std::string body;
    std::string want;
  } cases[] = {
      {"application/json", "{}",
       "{\"error\":\"parse upload: request Content-Type isn't multipart/form-data\"}\n"},
      {"multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; name=\"x\"",
       "{\"error\":\"parse upload: multipart: NextPart: unexpected EOF\"}\n"},
      {"multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"dry_run\"\r\n\r\n1\r\n--XyZ--\r\n",
       "{\"error\":\"missing \\\"file\\\" form field\"}\n"},
      {"multipart/form-data; boundary=XyZ", Form("", {}),
       "{\"error\":\"uploaded file is empty\"}\n"},
  };
  for (const Case& c : cases) {
    HttpResponse r =
        HttpRequest(s.port(), "POST", "/api/restore", {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
}

// The resident set's high-water mark of a process, in KiB.
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(BackupTest, ADeflateBombStopsAtTheLimitInFlatMemory) {
  Sandbox s;
  Tracker t(s);
  ASSERT_TRUE(t.ready) << t.process.err();
  TempDir dir;
  // 400 MiB of blanks inside an object that never closes, deflated to a few hundred KiB.
  const std::string script =
      "import zipfile\n"
      "z = zipfile.ZipFile('" +
      dir.path() +
      "/bomb.zip', 'w', zipfile.ZIP_DEFLATED)\n"
      "with z.open('q9-backup.json', 'w', force_zip64=True) as f:\n"
      "    f.write(b'{\"schema_version\":1')\n"
      "    block = b' ' * (1 << 20)\n"
      "    for _ in range(400): f.write(block)\n"
      "z.close()\n";
  WriteFile(dir.path() + "/bomb.py", script);
  ASSERT_EQ(Shell("python3 " + dir.path() + "/bomb.py").first, 0);
  const std::string bomb = ReadFile(dir.path() + "/bomb.zip");
  ASSERT_LT(bomb.size(), 4u << 20);
  const long before = PeakKiB(t.process.pid());
  HttpResponse r = Restore(s, bomb, {{"dry_run", "1"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"decode backup JSON: unexpected EOF\"}\n");
  const long after = PeakKiB(t.process.pid());
  EXPECT_LT(after - before, 64 * 1024) << "peak grew from " << before << " to " << after << " KiB";
}

TEST(BackupTest, ARestoreKilledHalfWayLeavesTheDatabaseAsItWas) {
  Sandbox s;
  auto tracker = std::make_unique<Tracker>(s);
  ASSERT_TRUE(tracker->ready) << tracker->process.err();
  Seed(s);
  // A large document: ten applications over 200,000 hours each.
  std::string doc = "{\"schema_version\":1,\"apps\":[";
  for (int i = 0; i < 10; ++i) {
    doc += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"name\":\"App " +
           std::to_string(i) + "\"}";
  }
  doc += "],\"hourly\":[[]";
  const long first = (std::time(nullptr) / 3600 - 210'000) * 3600;
  for (long h = 0; h < 200'000; ++h) {
    for (int a = 0; a < 10; ++a) {
      doc += ",[" + std::to_string(first + h * 3600) + "," + std::to_string(a) + ",300]";
    }
  }
  doc += "]}";
  TempDir dir;
  WriteFile(dir.path() + "/q9-backup.json", doc);
  // Stored, not deflated: the upload is larger than what is kept in memory.
  ASSERT_EQ(Shell("cd " + dir.path() + " && 7zz a -tzip -mm=Copy big.zip q9-backup.json").first, 0);
  const std::string archive = ReadFile(dir.path() + "/big.zip");
  ASSERT_GT(archive.size(), 32u << 20);
  const std::string before =
      QueryOne(s.db_path(), "SELECT count(*) || '/' || sum(seconds) FROM hourly");

  HttpResponse answer;
  std::atomic<bool> answered = false;
  std::thread upload([&] {
    answer = Restore(s, archive);
    answered = true;
  });
  // Wait until the import is writing (pages of its transaction spill into the log once the page
  // cache is full), then end the process without warning. The whole import takes far longer.
  const std::string wal = s.db_path() + "-wal";
  std::error_code none;
  const auto wal_before = std::filesystem::file_size(wal, none);
  bool writing = Eventually(
      [&] {
        std::error_code ec;
        return answered || std::filesystem::file_size(wal, ec) > wal_before + (1u << 20);
      },
      400s);
  ::kill(tracker->process.pid(), SIGKILL);
  upload.join();
  ASSERT_TRUE(writing && answer.status == 0) << "the import never started writing: " << answer.status << answer.body;
  tracker->process.Wait();
  tracker.reset();

  EXPECT_EQ(QueryOne(s.db_path(), "SELECT count(*) || '/' || sum(seconds) FROM hourly"), before);
  EXPECT_EQ(Count(s, "apps"), "2");
  EXPECT_EQ(QueryOne(s.db_path(), "PRAGMA quick_check"), "ok");
}

}  // namespace
}  // namespace q9::testing
