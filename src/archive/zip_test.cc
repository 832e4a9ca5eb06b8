/*
 * Tests the single-entry ZIP writer and the ZipReader against each other and against the external
 * 7zz and zipdetails tools. Each test works in its own temporary folder, which the fixture creates
 * and removes. Archives are built in memory, written out so the tools can check them, and read
 * back through ReadEntry or a file descriptor. Plain and AES-protected archives are checked, both
 * those written here and those 7zz writes, along with archives corrupted at known byte offsets.
 */
#include "archive/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

namespace q9::archive {
namespace {

// Owns one fresh folder under /tmp per test. All archives and extracted files go there, so
// TearDown removes every trace in one call.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q9-zip-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place and returns that same buffer, so dir_ copies
    // the generated name.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs a command line; its exit status and what it printed.
  static std::pair<int, std::string> Run(const std::string& command) {
    // Appending 2>&1 makes the tool's error text part of the captured output, so a failed
    // assertion can show it.
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int status = ::pclose(pipe);
    // A tool killed by a signal reports -1, which no assertion here accepts as success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }
  // The whole content of the archive's entry called name.
  static Result<std::string> ReadEntry(std::string_view archive, const std::string& name,
                                       std::string_view password) {
    // Opens from memory, scans entries by exact name and reads through a 1000-byte buffer until
    // Read returns 0. Any failure to open, decrypt or read is passed up unchanged, so the tests
    // can check its message.
    auto reader = ZipReader::OpenMemory(archive);
    if (!reader) return Fail(reader.error());
    for (const ZipEntry& e : (*reader)->Entries()) {
      if (e.name != name) continue;
      auto file = (*reader)->Open(e, password);
      if (!file) return Fail(file.error());
      std::string out;
      char buf[1000];
      while (true) {
        auto n = (*file)->Read(buf, sizeof buf);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        out.append(buf, *n);
      }
      return out;
    }
    return Fail("no such entry");
  }

  std::string dir_;
  // About 5,000 bytes, mostly one run of spaces. That is far larger than ReadEntry's buffer, so
  // several Read calls are needed, and it deflates well below its own size.
  const std::string content_ = R"({"schema_version":1,"apps":[]})" + std::string(5000, ' ') + "x";
};

TEST_F(ZipTest, PlainArchiveIsOneDeflatedEntryWithADescriptor) {
  auto zip = BuildSingleEntryZip("q9-backup.json", content_, "", std::time(nullptr));
  ASSERT_TRUE(zip) << zip.error().message();
  // Even with its headers, the whole archive is smaller than the content, which shows the data was
  // really deflated.
  EXPECT_LT(zip->size(), content_.size());
  auto back = ReadEntry(*zip, "q9-backup.json", "");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, content_);

  std::string path = Write("plain.zip", *zip);
  auto [status, out] = Run("7zz t " + path);
  EXPECT_EQ(status, 0) << out;
  auto [dstatus, details] = Run("zipdetails " + path);
  ASSERT_EQ(dstatus, 0) << details;
  // zipdetails reports the data descriptor that follows the data as a streaming data header, which
  // the writer adds because the local header holds zero sizes.
  EXPECT_NE(details.find("STREAMING DATA HEADER"), std::string::npos) << details;
  EXPECT_NE(details.find("Compression Method    0008 'Deflated'"), std::string::npos) << details;
  EXPECT_NE(details.find("Filename              'q9-backup.json'"), std::string::npos);
}

TEST_F(ZipTest, ProtectedArchiveIsAE2WithAZeroChecksumAndOpensOnlyWithItsPassword) {
  auto zip = BuildSingleEntryZip("q9-backup.json", content_, "correct horse", std::time(nullptr));
  ASSERT_TRUE(zip) << zip.error().message();
  std::string path = Write("sealed.zip", *zip);

  auto [dstatus, details] = Run("zipdetails " + path);
  ASSERT_EQ(dstatus, 0) << details;
  EXPECT_NE(details.find("Vendor Version      0002 'AE-2'"), std::string::npos) << details;
  EXPECT_NE(details.find("Encryption Strength 03 '256-bit"), std::string::npos) << details;
  EXPECT_NE(details.find("Compression Method  0008 'Deflated'"), std::string::npos) << details;
  EXPECT_NE(details.find("STREAMING DATA HEADER"), std::string::npos) << details;
  // Every CRC field (local header, data descriptor, central directory) holds 0.
  std::regex crc_line(R"(\n[0-9A-F]{4} CRC +([0-9A-F]{8}))");
  int crc_fields = 0;
  for (auto it = std::sregex_iterator(details.begin(), details.end(), crc_line);
       it != std::sregex_iterator(); ++it, ++crc_fields) {
    EXPECT_EQ((*it)[1], "00000000") << details;
  }
  // Exactly three CRC fields, one per record, so a missing or extra record fails the test too.
  EXPECT_EQ(crc_fields, 3) << details;

  EXPECT_NE(Run("7zz t -p'wrong one' " + path).first, 0);
  // -p with no value makes 7zz ask for a password on stdin, and /dev/null gives it none, so the
  // test expects failure.
  EXPECT_NE(Run("7zz t -p " + path + " </dev/null").first, 0);
  auto [status, out] = Run("7zz t -p'correct horse' " + path);
  EXPECT_EQ(status, 0) << out;
  // Extracts into dir_ itself, so the file lands at dir_/q9-backup.json for the comparison below.
  ASSERT_EQ(Run("cd " + dir_ + " && 7zz x -p'correct horse' sealed.zip").first, 0);
  EXPECT_EQ(Read(dir_ + "/q9-backup.json"), content_);

  auto back = ReadEntry(*zip, "q9-backup.json", "correct horse");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, content_);
  auto wrong = ReadEntry(*zip, "q9-backup.json", "not it");
  ASSERT_FALSE(wrong);
  // Only the message text tells a wrong password apart from other failures, so the test checks it.
  EXPECT_NE(wrong.error().message().find("invalid password"), std::string::npos)
      << wrong.error().message();
}

TEST_F(ZipTest, ReadsWhatOtherArchiversWrite) {
  Write("doc.json", content_);
  // Each case gives 7zz's options for one method and encryption, and the password the reader must
  // then use; an empty password means a plain archive.
  struct Case {
    const char* name;
    const char* file;
    const char* options;
    const char* password;
  } cases[] = {
      {"stored", "stored.zip", "-mm=Copy", ""},
      {"deflated", "deflated.zip", "-mm=Deflate", ""},
      {"pkware", "pkware.zip", "-mm=Deflate -mem=ZipCrypto -psecret1", "secret1"},
      {"aes128", "aes128.zip", "-mm=Deflate -mem=AES128 -psecret1", "secret1"},
      {"aes192 stored", "aes192.zip", "-mm=Copy -mem=AES192 -psecret1", "secret1"},
  };
  for (const Case& c : cases) {
    std::string zip_path = dir_ + "/" + c.file;
    auto [status, out] =
        Run("cd " + dir_ + " && 7zz a -tzip " + c.options + " " + zip_path + " doc.json");
    ASSERT_EQ(status, 0) << c.name << out;
    std::string archive = Read(zip_path);
    auto back = ReadEntry(archive, "doc.json", c.password);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, content_) << c.name;
    // A non-empty password means the archive is protected, so a wrong one must be refused as an
    // invalid password.
    if (*c.password) {
      auto wrong = ReadEntry(archive, "doc.json", "secret2");
      ASSERT_FALSE(wrong) << c.name;
      EXPECT_NE(wrong.error().message().find("invalid password"), std::string::npos)
          << c.name << ": " << wrong.error().message();
    }
    // The same archive read from a file.
    int fd = ::open(zip_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The file path reads the same archive, given the descriptor and the byte length read just
    // before.
    auto from_file = ZipReader::OpenFile(fd, archive.size());
    ASSERT_TRUE(from_file) << from_file.error().message();
    ASSERT_EQ((*from_file)->Entries().size(), 1u);
    auto entry = (*from_file)->Open((*from_file)->Entries()[0], c.password);
    ASSERT_TRUE(entry) << entry.error().message();
    // The buffer is 10 bytes larger than the content, so an entry that yields too much data shows
    // up as a mismatch instead of being cut off.
    std::string whole(content_.size() + 10, '\0');
    size_t got = 0;
    while (true) {
      auto n = (*entry)->Read(whole.data() + got, whole.size() - got);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      got += *n;
    }
    EXPECT_EQ(whole.substr(0, got), content_);
    ::close(fd);
  }
}

TEST_F(ZipTest, RefusesWhatIsNotAConsistentArchive) {
  auto zip = BuildSingleEntryZip("q9-backup.json", content_, "", std::time(nullptr));
  ASSERT_TRUE(zip);
  auto not_zip = ZipReader::OpenMemory(content_);
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().message(), "zip: not a valid zip file");

  // The local header names another file than the central directory.
  std::string renamed = *zip;
  // Offset 30 is the first byte of the name in the local header, right after its 30 fixed bytes.
  // The central directory still holds the old name.
  renamed[30] = 'Q';
  auto disagree = ZipReader::OpenMemory(renamed);
  EXPECT_FALSE(disagree) << "local header name differs from the central directory";

  // The local header claims another method.
  std::string remethod = *zip;
  // Offset 8 is the low byte of the local header's method, after the 4-byte signature, version and
  // flags. Writing 0 there turns deflate (8) into stored, which no longer matches the central
  // directory.
  remethod[8] = 0;
  EXPECT_FALSE(ZipReader::OpenMemory(remethod)) << "local method differs";

  // Dropping the last 10 bytes cuts into the 22-byte end-of-central-directory record, so the
  // reader must refuse the archive.
  EXPECT_FALSE(ZipReader::OpenMemory(zip->substr(0, zip->size() - 10)));
}

}  // namespace
}  // namespace q9::archive
