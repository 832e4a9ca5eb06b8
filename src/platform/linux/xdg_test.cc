#include "platform/linux/xdg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace q9::platform::linux {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/q9-xdg-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

 private:
  std::string path_;
};

TEST(DesktopEntryTest, ParsesTheFieldsAnApplicationNeeds) {
  auto e = ParseDesktopEntry(
      "# comment\n"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Web Thing\n"
      "Name[de]=Webding\n"
      "Exec=env GDK_BACKEND=x11 /opt/web/web-thing --new %U\n"
      "StartupWMClass=WebThing\n"
      "Icon=web-thing\n"
      "Categories=Network;WebBrowser;\n"
      "MimeType=text/html;x-scheme-handler/https;\n"
      "Terminal=false\n"
      "\n"
      "[Desktop Action new-window]\n"
      "Name=Other\n"
      "Exec=other\n");
  ASSERT_TRUE(e && *e) << (e ? "" : e.error().message());
  const DesktopEntry& d = **e;
  EXPECT_EQ(d.name, "Web Thing");
  EXPECT_EQ(d.exec_binary, "web-thing");
  EXPECT_EQ(d.startup_wm_class, "WebThing");
  EXPECT_EQ(d.icon, "web-thing");
  EXPECT_EQ(d.categories, (std::vector<std::string>{"Network", "WebBrowser"}));
  EXPECT_EQ(d.mime_types, (std::vector<std::string>{"text/html", "x-scheme-handler/https"}));
  EXPECT_FALSE(d.terminal);
}

TEST(DesktopEntryTest, SkipsWhatIsNoApplicationAndRefusesWhatIsNoEntry) {
  struct Case {
    const char* text;
    bool error;
    bool entry;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nName=A\nExec=a\n", false, true},
      {"[Desktop Entry]\nType=Link\nName=A\nURL=http://x\n", false, false},
      {"[Desktop Entry]\nType=Application\nName=A\nHidden=true\n", false, false},
      {"[Something Else]\nType=Application\n", true, false},
      {"", true, false},
  };
  for (const Case& c : cases) {
    auto e = ParseDesktopEntry(c.text);
    EXPECT_EQ(!e, c.error) << c.text;
    if (e) {
      EXPECT_EQ(e->has_value(), c.entry) << c.text;
    }
  }
}

TEST(DesktopEntryTest, EarlierDirectoriesShadowLaterOnesAndHiddenShadowsToo) {
  TempDir home, system;
  home.Write("applications/browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n");
  home.Write("applications/gone.desktop", "[Desktop Entry]\nType=Application\nHidden=true\n");
  system.Write("applications/browser.desktop",
               "[Desktop Entry]\nType=Application\nName=System\nExec=sys\n");
  system.Write("applications/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\n");
  system.Write("applications/kde/editor.desktop",
               "[Desktop Entry]\nType=Application\nName=Editor\nExec=ed\n");
  auto loaded = LoadDesktopEntries(
      {home.path() + "/applications", "/nonexistent/q9", system.path() + "/applications"});
  EXPECT_FALSE(loaded.err);
  ASSERT_EQ(loaded.entries.size(), 2u);
  EXPECT_EQ(loaded.entries[0].name, "Mine");
  EXPECT_EQ(loaded.entries[0].id, "browser");
  EXPECT_EQ(loaded.entries[0].path, home.path() + "/applications/browser.desktop");
  EXPECT_EQ(loaded.entries[1].id, "kde-editor");
}

TEST(ExecTest, UrlIsAlwaysOneArgumentAndNeverReachesAShell) {
  const std::string url = "https://example.org/a b;$(rm -rf ~)&x=\"1\"";
  struct Case {
    std::string exec;
    std::vector<std::string> want;
  } cases[] = {
      {"firefox %u", {"firefox", url}},
      {"/usr/bin/chromium --flag %U", {"/usr/bin/chromium", "--flag", url}},
      {"browser", {"browser", url}},
      {"browser %i %c %k --x=%%y", {"browser", "--x=%y", url}},
      {R"("/opt/My Browser/run" "--profile=a \"b\"" %f)",
       {"/opt/My Browser/run", "--profile=a \"b\"", url}},
      {"b %u %U", {"b", url}},
  };
  for (const Case& c : cases) {
    auto argv = ExecArgv(c.exec, url);
    ASSERT_TRUE(argv) << c.exec;
    EXPECT_EQ(*argv, c.want) << c.exec;
  }
  EXPECT_FALSE(ExecArgv("\"unterminated %u", url));
  EXPECT_FALSE(ExecArgv("", url));
}

TEST(ExecTest, BinaryNameSkipsAnEnvPrefix) {
  EXPECT_EQ(ExecBinary("/usr/lib/firefox-esr/firefox-esr %u"), "firefox-esr");
  EXPECT_EQ(ExecBinary("env A=1 B=2 /usr/bin/chromium %U"), "chromium");
  EXPECT_EQ(ExecBinary(""), "");
}

TEST(AppIndexTest, FindsByWindowClassThenIdThenPackageThenExecutable) {
  std::vector<DesktopEntry> entries(4);
  entries[0] = {.id = "org.gnome.Nautilus", .name = "Files", .exec_binary = "nautilus"};
  entries[1] = {.id = "firefox-esr",
                .name = "Firefox ESR",
                .exec_binary = "firefox-esr",
                .startup_wm_class = "Firefox-esr"};
  entries[2] = {
      .id = "code", .name = "Code", .exec_binary = "code-bin", .startup_wm_class = "Code"};
  entries[3] = {.id = "other", .name = "Other", .exec_binary = "code"};
  AppIndex index(entries);
  struct Case {
    const char* key;
    const char* want;  // Name, or nullptr
  } cases[] = {
      {"firefox-esr", "Firefox ESR"},
      {" FIREFOX-ESR ", "Firefox ESR"},
      {"nautilus", "Files"},
      {"org.gnome.nautilus", "Files"},
      {"code", "Code"},
      {"code-bin", "Code"},
      {"missing", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const DesktopEntry* e = index.Find(c.key);
    if (!c.want) {
      EXPECT_EQ(e, nullptr) << c.key;
    } else {
      ASSERT_NE(e, nullptr) << c.key;
      EXPECT_EQ(e->name, c.want) << c.key;
    }
  }
}

TEST(IconTest, PrefersTheNearestSizeAndFallsBackToPixmaps) {
  TempDir a, b;
  a.Write("icons/hicolor/16x16/apps/thing.png", "png");
  b.Write("icons/hicolor/48x48/apps/thing.png", "png");
  b.Write("icons/hicolor/scalable/apps/vector.svg", "svg");
  b.Write("pixmaps/old.png", "png");
  b.Write("pixmaps/old.xpm", "xpm");
  b.Write("pixmaps/only.xpm", "xpm");
  std::vector<std::string> dirs = {a.path(), b.path()};
  EXPECT_EQ(FindIcon(dirs, "thing", 64), b.path() + "/icons/hicolor/48x48/apps/thing.png");
  EXPECT_EQ(FindIcon(dirs, "vector", 64), b.path() + "/icons/hicolor/scalable/apps/vector.svg");
  EXPECT_EQ(FindIcon(dirs, "old", 64), b.path() + "/pixmaps/old.png");
  EXPECT_EQ(FindIcon(dirs, "only", 64), "");
  EXPECT_EQ(FindIcon(dirs, b.path() + "/pixmaps/old.png", 64), b.path() + "/pixmaps/old.png");
  EXPECT_EQ(FindIcon(dirs, "../pixmaps/old", 64), "");
  EXPECT_EQ(FindIcon(dirs, "", 64), "");
}

TEST(DataDirsTest, HomeComesFirstAndRelativeEntriesAreIgnored) {
  const char* old_home = std::getenv("XDG_DATA_HOME");
  const char* old_dirs = std::getenv("XDG_DATA_DIRS");
  std::string saved_home = old_home ? old_home : "", saved_dirs = old_dirs ? old_dirs : "";
  ::setenv("XDG_DATA_HOME", "/h/data", 1);
  ::setenv("XDG_DATA_DIRS", "/a:relative:/b/:/h/data", 1);
  EXPECT_EQ(DataDirs(), (std::vector<std::string>{"/h/data", "/a", "/b"}));
  if (old_home)
    ::setenv("XDG_DATA_HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  if (old_dirs)
    ::setenv("XDG_DATA_DIRS", saved_dirs.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace q9::platform::linux
