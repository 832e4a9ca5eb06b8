#include "platform/linux/xdg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "core/files.h"
#include "core/strings.h"

namespace q9::platform::linux {
namespace {

namespace fs = std::filesystem;

// Far more than any desktop entry holds; the largest shipped ones are some tens of kilobytes of
// translations.
constexpr size_t kMaxDesktopFileBytes = 1 << 20;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> SplitList(std::string_view value, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : value) {
    if (c == sep) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Undoes the string escapes every desktop-entry value may hold.
std::string Unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    char n = v[++i];
    switch (n) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        // Other escapes (";" in lists, quoting inside Exec) are left for the field's own parser.
        out.push_back('\\');
        out.push_back(n);
    }
  }
  return out;
}

bool IsTrue(std::string_view v) { return v == "true" || v == "1"; }

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool HasIconExtension(const std::string& path) {
  std::string lower = LowerASCII(path);
  return lower.ends_with(".png") || lower.ends_with(".svg");
}

}  // namespace

std::vector<std::string> DataDirs() {
  std::vector<std::string> dirs;
  std::string home_data = Env("XDG_DATA_HOME");
  if (home_data.empty() || home_data[0] != '/') {
    std::string home = Env("HOME");
    home_data = home.empty() ? "" : home + "/.local/share";
  }
  if (!home_data.empty()) dirs.push_back(home_data);
  std::string system = Env("XDG_DATA_DIRS");
  if (system.empty()) system = "/usr/local/share:/usr/share";
  for (std::string& d : SplitList(system, ':')) {
    if (d[0] != '/') continue;  // relative entries are invalid by the base-directory rules
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
  return dirs;
}

std::vector<std::string> ApplicationDirs() {
  std::vector<std::string> out;
  for (const std::string& d : DataDirs()) out.push_back(d + "/applications");
  return out;
}

Result<std::optional<DesktopEntry>> ParseDesktopEntry(std::string_view text) {
  DesktopEntry e;
  bool in_group = false, seen_group = false, hidden = false;
  std::string type;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if (trimmed[0] == '[') {
      in_group = trimmed == "[Desktop Entry]";
      if (in_group) {
        // Only the first group may be the entry; a second one is a malformed file.
        if (seen_group) return Fail("duplicate [Desktop Entry] group");
        seen_group = true;
      }
      continue;
    }
    if (!in_group) continue;
    std::size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    std::string key = TrimSpace(std::string_view(trimmed).substr(0, eq));
    std::string value = Unescape(TrimSpace(std::string_view(trimmed).substr(eq + 1)));
    if (key == "Type")
      type = value;
    else if (key == "Name")
      e.name = value;
    else if (key == "Exec")
      e.exec = value;
    else if (key == "TryExec")
      e.try_exec = value;
    else if (key == "StartupWMClass")
      e.startup_wm_class = value;
    else if (key == "Icon")
      e.icon = value;
    else if (key == "Categories")
      e.categories = SplitList(value, ';');
    else if (key == "MimeType")
      e.mime_types = SplitList(value, ';');
    else if (key == "Terminal")
      e.terminal = IsTrue(value);
    else if (key == "NoDisplay")
      e.no_display = IsTrue(value);
    else if (key == "Hidden")
      hidden = IsTrue(value);
  }
  if (!seen_group) return Fail("no [Desktop Entry] group");
  if (hidden || type != "Application") return std::optional<DesktopEntry>();
  e.exec_binary = ExecBinary(e.exec);
  return std::optional<DesktopEntry>(std::move(e));
}

LoadedEntries LoadDesktopEntries(const std::vector<std::string>& application_dirs) {
  LoadedEntries out;
  std::set<std::string> seen_ids;
  for (const std::string& dir : application_dirs) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied ||
          ec == std::errc::not_a_directory) {
        continue;
      }
      out.err = Error::FromErrno(ec.value(), "list " + Quote(dir));
      return out;
    }
    std::vector<fs::path> files;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (p.extension() == ".desktop") files.push_back(p);
    }
    if (ec) {
      out.err = Error::FromErrno(ec.value(), "list " + Quote(dir));
      return out;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
      std::string rel = p.lexically_relative(dir).string();
      std::string id = rel.substr(0, rel.size() - std::string_view(".desktop").size());
      std::replace(id.begin(), id.end(), '/', '-');
      if (!seen_ids.insert(id).second) continue;
      // Unreadable files are skipped like unreadable directories; so is anything but a regular
      // file of sane size (a FIFO there would hang the scan, a link to a device never end it).
      auto file = ReadRegularFile(p.string(), kMaxDesktopFileBytes);
      if (!file) continue;
      auto parsed = ParseDesktopEntry(file->bytes);
      if (!parsed || !*parsed) continue;
      DesktopEntry e = std::move(**parsed);
      e.path = p.string();
      e.id = id;
      out.entries.push_back(std::move(e));
    }
  }
  return out;
}

Result<std::vector<std::string>> SplitExec(std::string_view exec) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        cur.push_back(exec[++i]);
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"') {
      quoted = true;
    } else {
      cur.push_back(c);
    }
  }
  if (quoted) return Fail("exec: unterminated quote");
  if (in_word) words.push_back(std::move(cur));
  return words;
}

Result<std::vector<std::string>> ExecArgv(std::string_view exec, const std::string& url) {
  auto words = SplitExec(exec);
  if (!words) return Fail(words.error());
  std::vector<std::string> argv;
  bool placed = false;
  for (const std::string& w : *words) {
    if (w == "%u" || w == "%U" || w == "%f" || w == "%F") {
      if (!placed) argv.push_back(url);
      placed = true;
      continue;
    }
    // Field codes inside a word are expanded or dropped; the url never lands inside another word,
    // so it always stays one argument of its own.
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i] == '%' && i + 1 < w.size()) {
        if (w[i + 1] == '%') out.push_back('%');
        ++i;
        continue;
      }
      out.push_back(w[i]);
    }
    if (!out.empty() || w.empty()) argv.push_back(std::move(out));
  }
  if (argv.empty()) return Fail("exec: no program");
  if (!placed) argv.push_back(url);
  return argv;
}

std::string ExecBinary(std::string_view exec) {
  auto words = SplitExec(exec);
  if (!words) return "";
  std::size_t i = 0;
  if (i < words->size() && fs::path((*words)[i]).filename() == "env") {
    ++i;
    while (i < words->size() &&
           ((*words)[i].find('=') != std::string::npos || (*words)[i].starts_with("-")))
      ++i;
  }
  if (i >= words->size()) return "";
  return fs::path((*words)[i]).filename().string();
}

std::string FindIcon(const std::vector<std::string>& data_dirs, const std::string& icon, int size) {
  if (icon.empty()) return "";
  if (icon[0] == '/') return FileExists(icon) && HasIconExtension(icon) ? icon : "";
  if (icon.find('/') != std::string::npos) return "";  // a relative path is no theme name
  // Sizes ordered by closeness to the wanted size; scalable icons count as exact.
  std::vector<std::pair<int, std::string>> sizes;
  for (int s : {16, 22, 24, 32, 48, 64, 72, 96, 128, 256, 512}) {
    int distance = std::abs(s - size) * (s < size ? 2 : 1);  // prefer scaling down to scaling up
    sizes.push_back({distance, std::to_string(s) + "x" + std::to_string(s)});
  }
  sizes.push_back({0, "scalable"});
  std::stable_sort(sizes.begin(), sizes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const char* theme : {"hicolor", "Adwaita", "gnome"}) {
    for (const auto& [distance, dir_name] : sizes) {
      for (const std::string& data : data_dirs) {
        for (const char* ext : {".png", ".svg"}) {
          std::string path = data + "/icons/" + theme + "/" + dir_name + "/apps/" + icon + ext;
          if (FileExists(path)) return path;
        }
      }
    }
  }
  for (const std::string& data : data_dirs) {
    for (const char* ext : {".png", ".svg"}) {
      std::string path = data + "/pixmaps/" + icon + ext;
      if (FileExists(path)) return path;
    }
  }
  return "";
}

AppIndex::AppIndex(std::vector<DesktopEntry> entries) : entries_(std::move(entries)) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const DesktopEntry& e = entries_[i];
    // The first entry for a key wins, so the user's own entries (earlier) shadow system ones.
    if (!e.startup_wm_class.empty()) by_wm_class_.emplace(LowerASCII(e.startup_wm_class), i);
    by_id_.emplace(LowerASCII(e.id), i);
    std::size_t dot = e.id.rfind('.');
    if (dot != std::string::npos && dot + 1 < e.id.size()) {
      by_package_.emplace(LowerASCII(e.id.substr(dot + 1)), i);
    }
    if (!e.exec_binary.empty()) by_exec_.emplace(LowerASCII(e.exec_binary), i);
  }
}

const DesktopEntry* AppIndex::Find(std::string_view key) const {
  std::string k = LowerASCII(TrimSpace(key));
  if (k.empty()) return nullptr;
  for (const auto* m : {&by_wm_class_, &by_id_, &by_package_, &by_exec_}) {
    if (auto it = m->find(k); it != m->end()) return &entries_[it->second];
  }
  return nullptr;
}

const DesktopEntry* AppIndex::ById(std::string_view id) const {
  for (const DesktopEntry& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

AppIndex LoadAppIndex() { return AppIndex(LoadDesktopEntries(ApplicationDirs()).entries); }

}  // namespace q9::platform::linux
