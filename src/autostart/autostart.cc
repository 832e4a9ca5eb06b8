#include "autostart/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "core/files.h"
#include "core/strings.h"

namespace q9::autostart {
namespace {

constexpr const char* kEntryName = "q9.desktop";
// Far more than any desktop entry holds (ours is a few hundred bytes).
constexpr size_t kMaxEntryBytes = 64 * 1024;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// Makes dir and its missing parents; new folders are private to the user.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + dir));
  }
  if (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto made = MakeDirs(dir.substr(0, slash)); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir " + dir));
  }
  return Ok();
}

// Writes path whole or not at all: a temporary file beside it, flushed, then renamed over it.
Status WriteAtomically(const std::string& path, const std::string& content) {
  const std::string dir = path.substr(0, path.rfind('/'));
  std::string tmpl = dir + "/.q9.desktop.XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::FromErrno(errno, "create " + dir));
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(Error::FromErrno(err, what));
  };
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmpl);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0) return fail("chmod " + tmpl);
  if (::fsync(fd) != 0) return fail("sync " + tmpl);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(Error::FromErrno(err, "close " + tmpl));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(Error::FromErrno(err, "rename " + path));
  }
  // The rename itself reaches the disk with the folder.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    IgnoreError(::fsync(dfd));
    ::close(dfd);
  }
  return Ok();
}

enum class EntryState { kAbsent, kOn, kOff };

// What the entry at path says. The keys that matter sit in the [Desktop Entry] group; a file
// without that group is not an entry a session manager would start.
Result<EntryState> ReadEntry(const std::string& path) {
  // Anyone who can write the folder decides what stands at the name: a FIFO must not hang the
  // settings request (or the shutdown behind it), a link to /dev/zero must not fill memory.
  auto file = ReadRegularFile(path, kMaxEntryBytes);
  if (!file) {
    const int err = file.error().sys_errno();
    if (err == ENOENT || err == ENOTDIR) return EntryState::kAbsent;
    // Something that is no desktop entry holds the name: it starts nothing, and switching the
    // setting on puts a real entry in its place.
    if (err == EINVAL || err == EFBIG) return EntryState::kOff;
    return Fail(file.error());
  }
  const std::string& content = file->bytes;
  std::istringstream in(content);
  bool in_group = false, seen_group = false, hidden = false, gnome_off = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = TrimSpace(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      in_group = text == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = TrimSpace(text.substr(0, eq));
    std::string value = TrimSpace(text.substr(eq + 1));
    if (key == "Hidden") hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") gnome_off = value == "false";
  }
  if (!seen_group || hidden || gnome_off) return EntryState::kOff;
  return EntryState::kOn;
}

// Whether a system folder's entry would start the tracker.
Result<bool> SystemEnabled(const Folders& folders) {
  for (const std::string& dir : folders.system) {
    auto state = ReadEntry(dir + "/" + kEntryName);
    if (!state) return Fail(state.error());
    if (*state != EntryState::kAbsent) return *state == EntryState::kOn;
  }
  return false;
}

Error Wrapped(const char* what, const Error& err) { return Errorf("autostart: {}: {}", what, err); }

}  // namespace

Folders DefaultFolders() {
  Folders folders;
  // Relative values are not allowed by the base-directory rules and are ignored.
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') {
    std::string home = HomeDir();
    config = home.empty() ? "" : home + "/.config";
  }
  if (!config.empty()) folders.user = config + "/autostart";
  std::string dirs = Env("XDG_CONFIG_DIRS");
  if (dirs.empty()) dirs = "/etc/xdg";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    if (!dir.empty() && dir.front() == '/') folders.system.push_back(dir + "/autostart");
  }
  return folders;
}

Result<std::string> EntryText(const std::string& exec_path) {
  if (exec_path.empty() || exec_path.front() != '/') {
    return Fail(fmt::format("executable path {} is not absolute", Quote(exec_path)));
  }
  // Exec takes the path as one quoted argument: inside the quotes ", `, $ and \ are escaped with
  // a backslash, % is doubled (field codes), and then the value's own escaping doubles every
  // backslash again. A control character cannot be written into a one-line value at all.
  std::string quoted = "\"";
  for (char c : exec_path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return Fail(fmt::format("executable path {} holds a control character", Quote(exec_path)));
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (char c : quoted) {
    if (c == '\\') exec += '\\';
    exec += c;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Q9\n"
         "Comment=Small Hours Ledger: keeps track of where your time goes\n"
         "Exec=" +
         exec +
         " --login\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> Enabled(const Folders& folders) {
  if (!folders.user.empty()) {
    auto state = ReadEntry(folders.user + "/" + kEntryName);
    if (!state) return Fail(Wrapped("read", state.error()));
    if (*state != EntryState::kAbsent) return *state == EntryState::kOn;
  }
  auto system = SystemEnabled(folders);
  if (!system) return Fail(Wrapped("read", system.error()));
  return *system;
}

Status Enable(const std::string& exec_path, const Folders& folders) {
  if (folders.user.empty()) {
    return Fail(Wrapped("register", Error("no home folder to keep the login entry in")));
  }
  auto text = EntryText(exec_path);
  if (!text) return Fail(Wrapped("register", text.error()));
  if (auto st = MakeDirs(folders.user); !st) return Fail(Wrapped("register", st.error()));
  if (auto st = WriteAtomically(folders.user + "/" + kEntryName, *text); !st) {
    return Fail(Wrapped("register", st.error()));
  }
  return Ok();
}

Status Disable(const Folders& folders) {
  if (folders.user.empty()) return Ok();
  const std::string path = folders.user + "/" + kEntryName;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrapped("unregister", Error::FromErrno(errno, "remove " + path)));
  }
  auto system = SystemEnabled(folders);
  if (!system) return Fail(Wrapped("unregister", system.error()));
  if (!*system) return Ok();
  if (auto st = MakeDirs(folders.user); !st) return Fail(Wrapped("unregister", st.error()));
  if (auto st = WriteAtomically(path, "[Desktop Entry]\nType=Application\nName=Q9\nHidden=true\n");
      !st) {
    return Fail(Wrapped("unregister", st.error()));
  }
  return Ok();
}

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return Fail("cannot find executable path");
  buf.resize(static_cast<size_t>(n));
  // After an upgrade replaced the file, the link names the old one as deleted; the new file at
  // the same path is the one a later login should start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) {
    std::string replaced = buf.substr(0, buf.size() - kDeleted.size());
    if (::access(replaced.c_str(), X_OK) != 0) return Fail("cannot find executable path");
    buf = replaced;
  }
  if (buf.empty() || buf.front() != '/') return Fail("cannot find executable path");
  return buf;
}

}  // namespace q9::autostart
