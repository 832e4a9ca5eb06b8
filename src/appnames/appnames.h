// Application names and icons: which identifier (desktop-file id or window class) belongs to which
// recorded application name, remembered in "app-sources.json" so it survives restarts; display
// titles from the desktop's application index; and each application's icon file, found through
// the icon theme (a PNG or SVG the dashboard's icon route serves as it is).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/xdg.h"

namespace q9::appnames {

// The remembered application sources. Safe for concurrent use.
class Sources {
 public:
  // Reads the file; a missing, unreadable or malformed file starts empty.
  static std::unique_ptr<Sources> LoadSources(const std::string& path);

  // Remembers the pair and rewrites the file when it changed. Empty names or ids are ignored; a
  // failed save is ignored too (the map keeps the pair, and the next change rewrites the file).
  void Remember(const std::string& name, const std::string& bundle_id);
  // The remembered id, or "".
  std::string Lookup(const std::string& name) const;

 private:
  explicit Sources(std::string path) : path_(std::move(path)) {}
  void save() const;  // caller holds mu_

  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> by_id_;  // name → id; guarded by mu_
};

class Resolver {
 public:
  using Loader = std::function<platform::linux::AppIndex()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using IconFinder = std::function<std::string(const std::string& icon)>;

  // Reads "app-sources.json" in data_dir. The loader, clock and icon finder default to the
  // desktop's own (tests replace them).
  static std::unique_ptr<Resolver> NewResolver(const std::string& data_dir, Loader load = nullptr,
                                               Now now = nullptr, IconFinder find_icon = nullptr);

  // The display title of an application name from the index (by window class, desktop id,
  // package, executable), or "". A miss reloads the index when it is at least 300 s old.
  std::string Title(const std::string& name);
  // The icon file of the application recorded under `name`, or "". Answers are cached until the
  // index is reloaded.
  std::string Icon(const std::string& name);
  // Whether an identifier is remembered for the name (an icon may still be missing).
  bool HasIcon(const std::string& name) const { return sources_->Lookup(name) != ""; }

  Sources& sources() { return *sources_; }

 private:
  Resolver() = default;
  void reload();  // caller holds mu_

  Loader load_;
  Now now_;
  IconFinder find_icon_;
  std::unique_ptr<Sources> sources_;

  std::mutex mu_;  // one Title or Icon at a time; taken before the sources' own lock
  platform::linux::AppIndex index_;                  // guarded by mu_
  bool loaded_ = false;                              // guarded by mu_
  std::chrono::steady_clock::time_point loaded_at_;  // guarded by mu_
  std::map<std::string, std::string> icons_;         // name NUL id → path; guarded by mu_
};

}  // namespace q9::appnames
