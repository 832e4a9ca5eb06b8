/*
 * Checks four things: which listen addresses count as loopback, how the data directory is found
 * from XDG_DATA_HOME or HOME, which environment values the default configuration takes, and how
 * the single-instance lock behaves under contention and probing. The tests change process-wide
 * environment variables with setenv and unset only some of them afterwards, so later tests can see
 * values left behind here. Lock tests run inside a private temporary directory that is removed
 * when the test ends.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/lock.h"

namespace q9::config {
namespace {

namespace fs = std::filesystem;

// A uniquely named directory under /tmp whose name mkdtemp fills into the template; the destructor
// removes it recursively with everything created inside.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/q9-config-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the whole file into a string; when the file cannot be opened the stream is already failed
// and the result is empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The cases cover an upper-case host name, a host without a port, an IPv4-mapped IPv6 address, any
// address in 127/8, and the unspecified or empty hosts that must not count as loopback.
TEST(ConfigTest, IsLoopbackAddr) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {{"127.0.0.1:3737", true},  {"LOCALHOST:80", true},     {"[::1]:3737", true},
               {"127.5.6.7:1", true},     {"localhost", true},        {"[::ffff:127.0.0.1]:1", true},
               {"0.0.0.0:3737", false},   {":3737", false},           {"192.168.1.2:3737", false},
               {"example.com:80", false}, {"[::2]:1", false}};
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackAddr(c.addr), c.want) << c.addr;
}

// The directory is created 0755 first, so the final mode check shows that DataDir narrows an
// existing directory to 0700 rather than only creating one.
TEST(ConfigTest, DataDirFollowsXdgAndNarrowsPermissions) {
  TempDir tmp;
  std::string base = tmp.path() + "/xdg";
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base + "/q9").c_str(), 0755), 0);
  auto dir = DataDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, base + "/q9");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::setenv("XDG_DATA_HOME", "", 1);
  ::setenv("HOME", (tmp.path() + "/home").c_str(), 1);
  // With XDG_DATA_HOME set but empty, the expected path comes from HOME plus "/.local/share/q9".
  auto fallback = DataDir();
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(*fallback, tmp.path() + "/home/.local/share/q9");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(ConfigTest, DefaultConfigTreatsEmptyHttpAddrAsUnset) {
  TempDir tmp;
  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  ::setenv("HL_HTTP_ADDR", "", 1);
  auto cfg = DefaultConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->HTTPAddr, "127.0.0.1:3737");
  // The database path is the data directory plus "q9.db", here the temporary directory followed by
  // "/q9/q9.db".
  EXPECT_EQ(cfg->DBPath, tmp.path() + "/q9/q9.db");
  ::setenv("HL_HTTP_ADDR", "127.0.0.1:4000", 1);
  EXPECT_EQ(DefaultConfig()->HTTPAddr, "127.0.0.1:4000");
  ::unsetenv("HL_HTTP_ADDR");
  ::unsetenv("XDG_DATA_HOME");
}

// The stale file holds "4242" but no process holds a flock on it, so Acquire must succeed and
// replace the text with this process's pid and a newline.
TEST(LockTest, HolderAndContention) {
  TempDir tmp;
  std::string path = tmp.path() + "/q9.lock";
  {
    std::ofstream(path) << "4242\n";  // left behind by a crashed tracker, locked by nobody
  }
  auto lock = Acquire(path);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(ReadFile(path), std::to_string(::getpid()) + "\n");

  // A second Acquire from the same process still conflicts because flock locks belong to the open
  // file description, and every open makes a new one.
  auto second = Acquire(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrAnotherInstance()));
  EXPECT_EQ(second.error().message(),
            fmt::format("another Q9 instance is already running (holder PID {}, lock file {})",
                        ::getpid(), Quote(path)));
  EXPECT_EQ(Running(path).running, true);
  ASSERT_TRUE((*lock)->Release());
  // Release closes the descriptor but keeps the file, so Running can take and drop the free lock
  // and report a known "not running".
  EXPECT_TRUE(fs::exists(path));
  Probe free_probe = Running(path);
  EXPECT_FALSE(free_probe.running);
  EXPECT_TRUE(free_probe.known);
}

// Another descriptor holds the flock while the file contains text that is not a number, so the
// contention message must leave out the holder PID.
TEST(LockTest, HolderTextThatIsNotANumber) {
  TempDir tmp;
  std::string path = tmp.path() + "/q9.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "not-a-pid\n", 10), 10);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto lock = Acquire(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "another Q9 instance is already running (lock file " + Quote(path) + ")");
  ::close(fd);
}

TEST(LockTest, UnopenableFileIsNotContention) {
  Probe p = Running("/nonexistent-dir/q9.lock");
  EXPECT_FALSE(p.running);
  EXPECT_FALSE(p.known);
  auto lock = Acquire("/nonexistent-dir/q9.lock");
  ASSERT_FALSE(lock);
  // rfind with start position 0 checks that the message starts with the quoted open failure.
  EXPECT_EQ(lock.error().message().rfind("open lock file \"/nonexistent-dir/q9.lock\": ", 0), 0u);
}

}  // namespace
}  // namespace q9::config
