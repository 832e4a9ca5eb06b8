// Q9 as a system sees it once installed: the layout `make install` writes under a prefix, the
// menu entry and the icons in it, the installed tracker serving, `make uninstall` taking back
// exactly its own files, and the Debian package made from the same install rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;

const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

struct Output {
  int status = -1;
  std::string text;  // standard output and standard error together
};

// Runs argv (the program is looked up in PATH) with extra environment variables and waits for it.
Output RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (std::string& e : env_strings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Output out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// What the install rules put under a prefix, relative to it.
std::set<std::string> ExpectedFiles() {
  std::set<std::string> files = {
      "bin/q9",
      "share/applications/q9.desktop",
      "share/icons/hicolor/scalable/apps/q9.svg",
      "share/man/man1/q9.1.gz",
      "share/doc/q9/copyright",
      "share/doc/q9/changelog.gz",
      "share/gnome-shell/extensions/q9-focus@small-hours-ledger/metadata.json",
      "share/gnome-shell/extensions/q9-focus@small-hours-ledger/extension.js",
      "share/bash-completion/completions/q9",
      "share/zsh/vendor-completions/_q9",
      "share/fish/vendor_completions.d/q9.fish",
  };
  for (int size : kIconSizes) {
    files.insert("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                 "/apps/q9.png");
  }
  return files;
}

// Every file and link below root, relative to it.
std::set<std::string> FilesBelow(const std::string& root) {
  std::set<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory() || entry.is_symlink()) {
      files.insert(fs::relative(entry.path(), root).string());
    }
  }
  return files;
}

// Installs the build's install rules into stage under prefix, as `make install DESTDIR=stage` does.
void Install(const std::string& stage, const std::string& prefix) {
  Output out = RunCommand({"cmake", "--install", Q9_BUILD_DIR, "--prefix", prefix}, {{"DESTDIR", stage}});
  ASSERT_EQ(out.status, 0) << out.text;
}

Output Uninstall(const std::string& stage, const std::string& prefix) {
  return RunCommand({"bash", std::string(Q9_TEST_SOURCE_DIR) + "/packaging/uninstall.sh", Q9_BUILD_DIR,
              prefix},
             {{"DESTDIR", stage}});
}

// The value of key in the [Desktop Entry] group.
std::string DesktopValue(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

struct PngHeader {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
};

std::optional<PngHeader> ReadPngHeader(const std::string& path) {
  std::string data = ReadFile(path);
  if (data.size() < 29 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      data.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(data[at])) << 24 | uint32_t(uint8_t(data[at + 1])) << 16 |
           uint32_t(uint8_t(data[at + 2])) << 8 | uint32_t(uint8_t(data[at + 3]));
  };
  return PngHeader{be32(16), be32(20), uint8_t(data[24]), uint8_t(data[25])};
}

TEST(InstallTest, LayoutMenuEntryAndUninstallUnderEachPrefix) {
  struct Case {
    std::string prefix;
    std::string exec;  // the menu entry's Exec
  } cases[] = {
      {"/usr", "q9 --open"},
      {"/usr/local/", "q9 --open"},
      {"/opt/q9", "/opt/q9/bin/q9 --open"},
      {"/home/ann/.local", "/home/ann/.local/bin/q9 --open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    TempDir stage;
    ASSERT_NO_FATAL_FAILURE(Install(stage.path(), c.prefix));
    std::string root = stage.path() + c.prefix;
    EXPECT_EQ(FilesBelow(stage.path()), [&] {
      std::set<std::string> want;
      for (const std::string& f : ExpectedFiles()) {
        want.insert(fs::relative(root + "/" + f, stage.path()).string());
      }
      return want;
    }());

    for (const std::string& f : ExpectedFiles()) {
      struct stat st {};
      ASSERT_EQ(::stat((root + "/" + f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 07777, f == "bin/q9" ? 0755u : 0644u) << f;
    }
    for (const auto& entry : fs::recursive_directory_iterator(stage.path())) {
      if (!entry.is_directory()) continue;
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << entry.path();
    }

    std::string desktop = root + "/share/applications/q9.desktop";
    Output valid = RunCommand({"desktop-file-validate", desktop});
    EXPECT_EQ(valid.status, 0) << valid.text;
    EXPECT_EQ(valid.text, "");
    std::string entry = ReadFile(desktop);
    EXPECT_EQ(DesktopValue(entry, "Exec"), c.exec);
    EXPECT_EQ(DesktopValue(entry, "Name"), "Q9");
    EXPECT_EQ(DesktopValue(entry, "Icon"), "q9");
    EXPECT_EQ(DesktopValue(entry, "Type"), "Application");
    EXPECT_NE(DesktopValue(entry, "Comment"), "");
    EXPECT_NE(DesktopValue(entry, "Categories"), "");
    // KWin grants the window list, and so the focused window, only to programs whose entry asks.
    EXPECT_EQ(DesktopValue(entry, "X-KDE-Wayland-Interfaces"), "org_kde_plasma_window_management");

    // Uninstalling takes back exactly what was installed: a file of someone else's stays.
    WriteFile(root + "/share/applications/other.desktop", "[Desktop Entry]\n");
    Output removed = Uninstall(stage.path(), c.prefix);
    EXPECT_EQ(removed.status, 0) << removed.text;
    EXPECT_EQ(FilesBelow(stage.path()),
              std::set<std::string>{fs::relative(root + "/share/applications/other.desktop",
                                                 stage.path())
                                        .string()});
    EXPECT_FALSE(fs::exists(root + "/share/doc/q9"));
    EXPECT_FALSE(fs::exists(root + "/share/gnome-shell/extensions/q9-focus@small-hours-ledger"));
  }
}

// The installed completions, asked the way each shell asks them.
TEST(InstallTest, ShellCompletionsOfferTheCommandsAndTheirWords) {
  TempDir stage;
  ASSERT_NO_FATAL_FAILURE(Install(stage.path(), "/usr"));
  const std::string share = stage.path() + "/usr/share";
  struct Case {
    std::string line;  // what was typed, up to the cursor
    std::string want;  // the words offered, one per line, sorted
  } cases[] = {
      {"q9 ", "--login\n--open\nforget\nhelp\nopen\npause\nreport\nresume\nstatus\n"},
      {"q9 --login st", "status\n"},
      {"q9 status --", "--follow\n--json\n--waybar\n"},
      {"q9 pause ", "15m\n1h\n90s\nforever\ntomorrow\n"},
      {"q9 forget ", "15m\n1h\n5m\n"},
      {"q9 report --by ", "app\ncategory\ntag\nwebsite\n"},
      {"q9 report --format c", "csv\n"},
      {"q9 report w", "week\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // bash: the completion function over the words typed so far.
    Output bash = RunCommand(
        {"bash", "-c",
         "source \"$0\"; read -ra COMP_WORDS <<< \"$1\"; [[ $1 == *' ' ]] && COMP_WORDS+=(''); "
         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _q9; printf '%s\\n' \"${COMPREPLY[@]}\" | sort",
         share + "/bash-completion/completions/q9", c.line});
    EXPECT_EQ(bash.status, 0) << bash.text;
    EXPECT_EQ(bash.text, c.want);
    // fish: what `complete -C` offers, without the descriptions.
    const std::string fish_dir = share + "/fish/vendor_completions.d";
    Output fish = RunCommand(
        {"fish", "--no-config", "-c",
         "source $argv[1]; complete -C $argv[2] | string replace -r '\\t.*' '' | sort",
         fish_dir + "/q9.fish", c.line});
    EXPECT_EQ(fish.status, 0) << fish.text;
    if (c.line == "q9 ") {
      // fish offers the long start flags only once a dash is typed.
      EXPECT_EQ(fish.text, "forget\nhelp\nopen\npause\nreport\nresume\nstatus\n");
    } else {
      EXPECT_EQ(fish.text, c.want);
    }
  }
  // zsh: the function parses.
  Output zsh = RunCommand({"zsh", "-n", share + "/zsh/vendor-completions/_q9"});
  EXPECT_EQ(zsh.status, 0) << zsh.text;
}

TEST(InstallTest, UninstallRefusesARelativePrefix) {
  TempDir stage;
  for (std::string prefix : {"usr", "", "/"}) {
    Output out = Uninstall(stage.path(), prefix);
    EXPECT_EQ(out.status, 2) << prefix;
    EXPECT_NE(out.text.find("PREFIX must be an absolute path"), std::string::npos) << out.text;
  }
}

TEST(InstallTest, IconIsOneDrawingAtEverySize) {
  TempDir stage;
  ASSERT_NO_FATAL_FAILURE(Install(stage.path(), "/usr"));
  std::string hicolor = stage.path() + "/usr/share/icons/hicolor";
  for (int size : kIconSizes) {
    std::string s = std::to_string(size);
    auto png = ReadPngHeader(hicolor + "/" + s + "x" + s + "/apps/q9.png");
    ASSERT_TRUE(png) << size;
    EXPECT_EQ(png->width, uint32_t(size));
    EXPECT_EQ(png->height, uint32_t(size));
    EXPECT_EQ(png->bit_depth, 8) << size;
    EXPECT_EQ(png->colour_type, 6) << size << ": RGBA, so the corners stay transparent";
  }
  std::string svg = ReadFile(hicolor + "/scalable/apps/q9.svg");
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("viewBox=\"0 0 128 128\""), std::string::npos);
  // The drawing must stand alone: no pictures or fonts fetched from elsewhere.
  EXPECT_EQ(svg.find("href"), std::string::npos);
  EXPECT_EQ(svg.find("<text"), std::string::npos);
}

TEST(InstallTest, InstalledTrackerServesAndOpens) {
  TempDir stage;
  ASSERT_NO_FATAL_FAILURE(Install(stage.path(), "/usr"));
  std::string q9 = stage.path() + "/usr/bin/q9";
  Sandbox sandbox;
  Process tracker(sandbox, {"--login"}, q9);
  ASSERT_TRUE(tracker.WaitForLog("listening", 60s)) << tracker.err();
  ASSERT_TRUE(Eventually([&] { return FileExists(sandbox.data_dir() + "/token"); }));
  std::string token = ReadFile(sandbox.data_dir() + "/token");
  token.erase(token.find_last_not_of(" \n") + 1);
  HttpResponse health =
      HttpRequest(sandbox.port(), "GET", "/api/health", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(health.status, 200) << health.body;

  Process open(sandbox, {"open", "--print"}, q9);
  auto opened = open.Wait(60s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 0) << opened->err;
  EXPECT_EQ(opened->out.rfind("http://localhost:" + std::to_string(sandbox.port()) + "/auth?code=",
                              0),
            0u)
      << opened->out;

  tracker.Signal(SIGTERM);
  auto stopped = tracker.Wait(60s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 0) << stopped->err;
}

// The package is built once, from the normal build; the sanitizer build's executable is not one
// anybody would ship, and building it twice would only cost time.
class DebianPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef Q9_SANITIZE_BUILD
    GTEST_SKIP() << "the package is built and checked in the normal build";
#endif
  }
};

TEST_F(DebianPackageTest, BuildsInstallsIntoARootAndPassesLintian) {
  TempDir out;
  Output built = RunCommand({"cpack", "--config", std::string(Q9_BUILD_DIR) + "/CPackConfig.cmake", "-G",
                      "DEB", "-B", out.path()});
  ASSERT_EQ(built.status, 0) << built.text;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_NE(deb, "") << built.text;

  auto field = [&](const std::string& name) {
    Output f = RunCommand({"dpkg-deb", "--field", deb, name});
    EXPECT_EQ(f.status, 0) << f.text;
    return f.text.substr(0, f.text.find_last_not_of('\n') + 1);
  };
  Output changelog = RunCommand({"dpkg-parsechangelog", "-l",
                          std::string(Q9_TEST_SOURCE_DIR) + "/packaging/changelog", "-S",
                          "Version"});
  EXPECT_EQ(field("Package"), "q9");
  EXPECT_EQ(field("Version") + "\n", changelog.text) << "the changelog names another version";
  EXPECT_EQ(field("Architecture") + "\n", RunCommand({"dpkg", "--print-architecture"}).text);
  EXPECT_EQ(field("Section"), "utils");
  // Computed from the libraries the executable links, not written by hand.
  std::string depends = field("Depends");
  for (const char* library : {"libc6 (", "libglib2.0-0 (", "libsqlite3-0 (", "libssl3 ("}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  }

  // The contents: the install layout under /usr, owned by root, nothing else.
  Output listing = RunCommand({"dpkg-deb", "--contents", deb});
  ASSERT_EQ(listing.status, 0) << listing.text;
  std::set<std::string> listed;
  std::istringstream lines(listing.text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] == 'd') {
      EXPECT_EQ(mode, "drwxr-xr-x") << line;
    } else {
      EXPECT_EQ(mode, path == "./usr/bin/q9" ? "-rwxr-xr-x" : "-rw-r--r--") << line;
      listed.insert(path.substr(std::string("./usr/").size()));
    }
  }
  EXPECT_EQ(listed, ExpectedFiles());

  // Unpacked into a throw-away root, the executable runs and the menu entry starts it by name.
  TempDir root;
  Output unpacked = RunCommand({"dpkg", "-x", deb, root.path()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.text;
  Output help = RunCommand({root.path() + "/usr/bin/q9", "--help"});
  EXPECT_EQ(help.status, 0) << help.text;
  EXPECT_EQ(help.text.rfind("usage: q9 ", 0), 0u) << help.text;
  std::string entry = ReadFile(root.path() + "/usr/share/applications/q9.desktop");
  EXPECT_EQ(DesktopValue(entry, "Exec"), "q9 --open");
  EXPECT_EQ(DesktopValue(entry, "X-KDE-Wayland-Interfaces"), "org_kde_plasma_window_management");
  // Shipped stripped: no debug sections.
  Output sections = RunCommand({"readelf", "-S", "-W", root.path() + "/usr/bin/q9"});
  EXPECT_EQ(sections.text.find(".debug_info"), std::string::npos);

  Output lint = RunCommand({"lintian", "--fail-on", "error", "--no-tag-display-limit", deb});
  EXPECT_EQ(lint.status, 0) << lint.text;
  EXPECT_EQ(("\n" + lint.text).find("\nE: "), std::string::npos) << lint.text;
}

}  // namespace
}  // namespace q9::testing
