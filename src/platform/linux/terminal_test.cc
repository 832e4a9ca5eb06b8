#include "platform/linux/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace q9::platform::linux {
namespace {

namespace fs = std::filesystem;

// A /proc made of files: each process gets a stat line and a command line.
class FakeProc {
 public:
  FakeProc() {
    char tmpl[] = "/tmp/q9-proc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~FakeProc() { fs::remove_all(root_); }
  void Add(int pid, const std::string& comm, int ppid, int session, int tty, int tpgid, long start,
           const std::string& argv0) {
    fs::create_directories(root_ + "/" + std::to_string(pid));
    std::ofstream(root_ + "/" + std::to_string(pid) + "/stat")
        << pid << " (" << comm << ") S " << ppid << " " << pid << " " << session << " " << tty
        << " " << tpgid << " 0 0 0 0 0 0 0 0 0 20 0 1 0 " << start << " 0 0\n";
    std::ofstream(root_ + "/" + std::to_string(pid) + "/cmdline", std::ios::binary)
        << argv0 << std::string(1, '\0') << "arg" << std::string(1, '\0');
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(TerminalForegroundTest, NamesTheNewestForegroundProgramBelowTheTerminal) {
  FakeProc proc;
  proc.Add(100, "term-server", 1, 100, 0, -1, 10, "/usr/bin/term-server");
  proc.Add(101, "bash", 100, 101, 34816, 105, 20, "-bash");
  proc.Add(105, "my (odd) prog) x", 101, 101, 34816, 105, 500, "my (odd) prog) x");
  proc.Add(102, "bash", 100, 102, 34817, 102, 300, "/bin/bash");
  proc.Add(200, "other-term", 1, 200, 0, -1, 10, "other-term");
  proc.Add(201, "zsh", 200, 201, 34818, 201, 900, "zsh");
  auto fg = TerminalForeground(100, proc.root());
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->pid, 105);
  EXPECT_EQ(fg->name, "my (odd) prog) x");

  proc.Add(106, "a-very-long-pro", 102, 102, 34817, 106, 800, "/opt/a-very-long-program-name");
  proc.Add(102, "bash", 100, 102, 34817, 106, 300, "/bin/bash");
  fg = TerminalForeground(100, proc.root());
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->name, "a-very-long-program-name");

  EXPECT_FALSE(TerminalForeground(999, proc.root()));
  EXPECT_FALSE(TerminalForeground(0, proc.root()));
}

TEST(TerminalForegroundTest, ReadsARealPseudoTerminal) {
  // This test process plays the terminal: it owns the master side, and an interactive shell on the
  // slave side runs a program in the foreground with job control.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave = ::ptsname(master);
  pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    ::setsid();
    int fd = ::open(slave.c_str(), O_RDWR);
    ::ioctl(fd, TIOCSCTTY, 0);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execlp("sh", "sh", "-i", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string cmd = "sleep 60\n";
  ASSERT_EQ(::write(master, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  std::optional<ForegroundProgram> fg;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    char buf[256];
    // Keep the terminal's output flowing so the shell never blocks on a full buffer.
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    while (::read(master, buf, sizeof buf) > 0) {
    }
    fg = TerminalForeground(::getpid());
    if (fg && fg->name == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->name, "sleep");
  EXPECT_NE(fg->pid, shell);
  ::kill(fg->pid, SIGKILL);
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  ::close(master);
}

TEST(TerminalEmulatorTest, ByCategoryOrWellKnownClass) {
  DesktopEntry term{.categories = {"System", "TerminalEmulator"}};
  DesktopEntry editor{.categories = {"Utility"}};
  EXPECT_TRUE(IsTerminalEmulator(&term, "whatever"));
  EXPECT_FALSE(IsTerminalEmulator(&editor, "Gedit"));
  EXPECT_TRUE(IsTerminalEmulator(nullptr, "XTerm"));
  EXPECT_TRUE(IsTerminalEmulator(nullptr, "Gnome-terminal-server"));
  EXPECT_FALSE(IsTerminalEmulator(nullptr, ""));
}

}  // namespace
}  // namespace q9::platform::linux
