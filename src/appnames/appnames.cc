#include "appnames/appnames.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>

#include "core/files.h"

namespace q9::appnames {
namespace {

namespace fs = std::filesystem;
namespace xdg = q9::platform::linux;
using namespace std::chrono_literals;

constexpr auto kReloadAfter = 300s;
constexpr int kIconSize = 64;
// Room for tens of thousands of names; the file is the tracker's own, rewritten whole.
constexpr size_t kMaxSourcesBytes = 16 << 20;

}  // namespace

std::unique_ptr<Sources> Sources::LoadSources(const std::string& path) {
  std::unique_ptr<Sources> s(new Sources(path));
  // A regular file of sane size only: whatever stands at the name, start-up goes on.
  auto file = ReadRegularFile(path, kMaxSourcesBytes);
  if (!file) return s;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(file->bytes, ec);
  if (ec || !v.is_object()) return s;
  std::map<std::string, std::string> parsed;
  for (const auto& [key, value] : v.as_object()) {
    // A member that is not a string makes the whole file malformed.
    if (!value.is_string()) return s;
    parsed.emplace(std::string(key), std::string(value.as_string()));
  }
  s->by_id_ = std::move(parsed);
  return s;
}

void Sources::Remember(const std::string& name, const std::string& bundle_id) {
  if (name.empty() || bundle_id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = by_id_.find(name);
  if (it != by_id_.end() && it->second == bundle_id) return;
  by_id_[name] = bundle_id;
  save();
}

std::string Sources::Lookup(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(name);
  return it == by_id_.end() ? "" : it->second;
}

void Sources::save() const {
  boost::json::object obj;
  for (const auto& [name, id] : by_id_) obj[name] = id;
  std::string text = boost::json::serialize(obj);
  std::error_code ec;
  fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  // Written beside and renamed over, so a crash leaves the old file or the new one, never half.
  std::string tmp = path_ + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return;
  ::fchmod(fileno(f), 0600);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) std::remove(tmp.c_str());
}

std::unique_ptr<Resolver> Resolver::NewResolver(const std::string& data_dir, Loader load, Now now,
                                                IconFinder find_icon) {
  std::unique_ptr<Resolver> r(new Resolver());
  r->load_ = load ? std::move(load) : Loader(xdg::LoadAppIndex);
  r->now_ = now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); });
  r->find_icon_ = find_icon ? std::move(find_icon) : IconFinder([](const std::string& icon) {
    return xdg::FindIcon(xdg::DataDirs(), icon, kIconSize);
  });
  r->sources_ = Sources::LoadSources(data_dir + "/app-sources.json");
  return r;
}

void Resolver::reload() {
  index_ = load_();
  loaded_ = true;
  loaded_at_ = now_();
  icons_.clear();
}

std::string Resolver::Title(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!loaded_) reload();
  if (const xdg::DesktopEntry* e = index_.Find(name); e && !e->name.empty()) return e->name;
  if (now_() - loaded_at_ < kReloadAfter) return "";
  reload();
  if (const xdg::DesktopEntry* e = index_.Find(name); e && !e->name.empty()) return e->name;
  return "";
}

std::string Resolver::Icon(const std::string& name) {
  std::lock_guard lock(mu_);
  std::string bundle = sources_->Lookup(name);
  if (bundle.empty()) return "";
  std::string key = name + '\0' + bundle;
  if (auto it = icons_.find(key); it != icons_.end()) return it->second;
  if (!loaded_) reload();
  const xdg::DesktopEntry* e = index_.ById(bundle);
  if (!e) e = index_.Find(bundle);
  // Without an entry the identifier (a window class) may itself be an icon name.
  std::string path = find_icon_(e && !e->icon.empty() ? e->icon : bundle);
  icons_[key] = path;
  return path;
}

}  // namespace q9::appnames
