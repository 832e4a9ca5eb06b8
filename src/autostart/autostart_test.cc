// Start at login against real folders: the entry written whole with the executable quoted, read
// back as on or off, removed again, and a system entry overridden by a hidden one.
#include "autostart/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace q9::autostart {
namespace {

namespace fs = std::filesystem;

// Points the user folder and two system folders into one private temporary root, so the tests
// never touch the real XDG folders. None of these folders exists until a test or Enable creates
// it.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/q9-autostart-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl's own buffer, so tmpl then holds the created folder's
    // name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    folders_.user = root_ + "/config/autostart";
    folders_.system = {root_ + "/xdg1/autostart", root_ + "/xdg2/autostart"};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  std::string UserEntry() const { return folders_.user + "/q9.desktop"; }

  std::string root_;
  Folders folders_;
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  // With no entry in any folder, Enabled reports off, not an error.
  EXPECT_EQ(Enabled(folders_), false);
  ASSERT_TRUE(Disable(folders_));  // nothing to remove is fine

  ASSERT_TRUE(Enable("/opt/q9/bin/q9", folders_));
  EXPECT_EQ(Enabled(folders_), true);
  const std::string text = Read(UserEntry());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/q9/bin/q9\" --login\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(folders_.user.c_str(), &st), 0);
  // Enable creates the missing user folder and its parents with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folders_.user), fs::directory_iterator()), 1);

  ASSERT_TRUE(Enable("/usr/bin/q9", folders_));  // replaces the entry
  EXPECT_NE(Read(UserEntry()).find("Exec=\"/usr/bin/q9\" --login"), std::string::npos);

  ASSERT_TRUE(Disable(folders_));
  EXPECT_FALSE(fs::exists(UserEntry()));
  EXPECT_EQ(Enabled(folders_), false);
}

TEST_F(AutostartTest, ExecQuotingAndRefusedPaths) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/home/a b/q9", "\"/home/a b/q9\""},
      {"/x/$HOME`id`/q9", "\"/x/\\\\$HOME\\\\`id\\\\`/q9\""},
      {"/x/\"q\"/q9", "\"/x/\\\\\"q\\\\\"/q9\""},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
      {"/x/100%/q9", "\"/x/100%%/q9\""},
  };
  for (const Case& c : cases) {
    auto text = EntryText(c.path);
    ASSERT_TRUE(text) << c.path;
    EXPECT_NE(text->find("\nExec=" + c.exec + " --login\n"), std::string::npos) << c.path << "\n"
                                                                                << *text;
  }
  // A relative path, an empty path and paths holding a newline or carriage return are all refused
  // by EntryText before any folder is made.
  for (std::string bad : {"relative/q9", "", "/x/new\nline", "/x/Hidden=true\r"}) {
    auto st = Enable(bad, folders_);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message().rfind("autostart: register: ", 0), 0u) << st.error().message();
    EXPECT_FALSE(fs::exists(UserEntry()));
  }
}

// Hidden = true still counts because key and value are trimmed. Hidden inside another group is
// ignored. A file with no [Desktop Entry] group reads as off.
TEST_F(AutostartTest, EntriesThatAreOffAndSystemEntries) {
  struct Case {
    std::string text;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nExec=q9\n", true},
      {"[Desktop Entry]\nExec=q9\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=q9\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=q9\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=q9\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Other]\nHidden=true\n[Desktop Entry]\nExec=q9\n", true},
      {"garbage", false},
  };
  for (const Case& c : cases) {
    Write(UserEntry(), c.text);
    EXPECT_EQ(Enabled(folders_), c.on) << c.text;
  }
  fs::remove(UserEntry());

  // A system entry starts it too, unless the user's entry hides it; turning it off leaves such an
  // entry, turning it on again replaces it.
  Write(folders_.system[1] + "/q9.desktop", "[Desktop Entry]\nExec=/usr/bin/q9 --login\n");
  EXPECT_EQ(Enabled(folders_), true);
  // With the system entry still on, Disable leaves a Hidden=true user entry, which Enabled reads
  // before any system folder.
  ASSERT_TRUE(Disable(folders_));
  EXPECT_EQ(Enabled(folders_), false);
  EXPECT_NE(Read(UserEntry()).find("Hidden=true"), std::string::npos);
  ASSERT_TRUE(Enable("/usr/bin/q9", folders_));
  EXPECT_EQ(Enabled(folders_), true);
  // The first system folder wins over the later ones.
  fs::remove(UserEntry());
  // SystemEnabled stops at the first folder that has an entry, so this hidden entry outweighs the
  // enabled one in the second folder.
  Write(folders_.system[0] + "/q9.desktop", "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(Enabled(folders_), false);
}

TEST_F(AutostartTest, UnreadableEntryIsAnError) {
  // Root can open a mode-0 file, so the permission error this test needs would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Write(UserEntry(), "[Desktop Entry]\n");
  ::chmod(UserEntry().c_str(), 0);
  auto on = Enabled(folders_);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message().rfind("autostart: read: ", 0), 0u) << on.error().message();
}

// Changes the process environment directly. The relative entry in XDG_CONFIG_DIRS is dropped. A
// relative XDG_CONFIG_HOME falls back to HOME/.config, and an unset XDG_CONFIG_DIRS falls back to
// /etc/xdg.
TEST(AutostartFoldersTest, FromTheEnvironment) {
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("XDG_CONFIG_DIRS", "/a:relative:/b", 1);
  Folders f = DefaultFolders();
  EXPECT_EQ(f.user, "/cfg/autostart");
  EXPECT_EQ(f.system, (std::vector<std::string>{"/a/autostart", "/b/autostart"}));
  ::setenv("XDG_CONFIG_HOME", "not/absolute", 1);
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("XDG_CONFIG_DIRS");
  f = DefaultFolders();
  EXPECT_EQ(f.user, "/home/u/.config/autostart");
  EXPECT_EQ(f.system, (std::vector<std::string>{"/etc/xdg/autostart"}));
}

TEST(AutostartPathTest, TheRunningExecutable) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->front(), '/');
  // /proc/self/exe names this test binary, so the path must end in its name.
  EXPECT_TRUE(path->ends_with("autostart_test")) << *path;
}

// Whatever else stands at the entry's name is no entry: it is read as one that starts nothing,
// at once, and switching the setting on puts a real entry in its place.
TEST_F(AutostartTest, ANameThatIsNoRegularFileReadsAsOffAndIsReplaced) {
  // A FIFO could block a read, /dev/zero never ends, a folder is no file, and 1 MiB is over the 64
  // KiB limit. Each must read as off without an error.
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }},
      {"an entry of 1 MiB",
       [this](const std::string& p) {
         Write(p, "[Desktop Entry]\nExec=q9 --login\n" + std::string(1 << 20, '#'));
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from a fresh, empty user folder, so one case's leftover cannot affect the
    // next.
    fs::remove_all(folders_.user);
    fs::create_directories(folders_.user);
    make(UserEntry());
    auto enabled = Enabled(folders_);
    ASSERT_TRUE(enabled) << enabled.error().message();
    EXPECT_FALSE(*enabled);
    // rename cannot put a file over a folder, so Enable is not tried here.
    if (name == "a folder") continue;  // nothing replaces a folder
    // The rename replaces the FIFO, the link itself (not /dev/zero) or the oversized file with a
    // real entry.
    ASSERT_TRUE(Enable("/opt/q9/bin/q9", folders_));
    EXPECT_EQ(Enabled(folders_), true);
  }
}

}  // namespace
}  // namespace q9::autostart
