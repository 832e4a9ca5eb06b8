#include "i18n/i18n.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/log.h"

namespace q9::i18n {

// Defined by the generated embedding of the locales folder.
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedLocales();

namespace {

constexpr std::array<std::string_view, 11> kSupported = {"en",    "es", "fr", "de",    "it",   "nl",
                                                         "pt-BR", "ja", "ko", "zh-CN", "zh-TW"};

// Two-letter prefixes of environment values and the language each stands for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kPrefixes = {{
    {"pt", "pt-BR"},
    {"en", "en"},
    {"es", "es"},
    {"fr", "fr"},
    {"de", "de"},
    {"it", "it"},
    {"nl", "nl"},
    {"ja", "ja"},
    {"ko", "ko"},
}};

using Table = std::unordered_map<std::string, std::string>;

const std::unordered_map<std::string, Table>& Tables() {
  static const std::unordered_map<std::string, Table> tables = [] {
    std::unordered_map<std::string, Table> out;
    auto files = EmbeddedLocales();
    for (std::string_view code : kSupported) {
      std::string name = "locales/" + std::string(code) + ".json";
      auto it =
          std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
      if (it == files.end()) {
        log::Warn("i18n: read locale",
                  {{"code", code}, {"err", "open " + name + ": file does not exist"}});
        continue;
      }
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(it->second, ec);
      if (ec || !v.is_object()) {
        log::Warn("i18n: parse locale",
                  {{"code", code}, {"err", ec ? ec.message() : std::string("not a JSON object")}});
        continue;
      }
      Table table;
      bool ok = true;
      for (const auto& member : v.as_object()) {
        if (!member.value().is_string()) {
          ok = false;
          break;
        }
        table.emplace(std::string(member.key()), std::string(member.value().as_string()));
      }
      if (!ok) {
        log::Warn("i18n: parse locale", {{"code", code}, {"err", "a value is not a string"}});
        continue;
      }
      out.emplace(std::string(code), std::move(table));
    }
    return out;
  }();
  return tables;
}

std::string lookup(std::string_view lang, std::string_view key) {
  const auto& tables = Tables();
  auto find = [&](std::string_view code) -> const std::string* {
    auto t = tables.find(std::string(code));
    if (t == tables.end()) return nullptr;
    auto k = t->second.find(std::string(key));
    return k == t->second.end() ? nullptr : &k->second;
  };
  if (const std::string* text = find(lang)) return *text;
  if (lang != "en") {
    if (const std::string* text = find("en")) return *text;
  }
  return "";
}

std::string chineseScript(std::string_view value) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = value.find('-', start);
    parts.push_back(value.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  auto has = [&](std::string_view p) {
    return std::find(parts.begin(), parts.end(), p) != parts.end();
  };
  if (has("hant")) return "zh-TW";
  if (has("hans")) return "zh-CN";
  if (has("tw") || has("hk") || has("mo")) return "zh-TW";
  return "zh-CN";
}

}  // namespace

std::span<const std::string_view> Supported() { return kSupported; }

bool IsSupported(std::string_view code) {
  return std::find(kSupported.begin(), kSupported.end(), code) != kSupported.end();
}

std::string mapEnv(std::string_view value) {
  std::string v;
  for (char c : value) {
    if (c == '.') break;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    v.push_back(c == '_' ? '-' : c);
  }
  if (v.size() >= 2 && v.starts_with("zh")) return chineseScript(v);
  for (const auto& [prefix, code] : kPrefixes) {
    if (v.starts_with(prefix)) return std::string(code);
  }
  return "";
}

std::string Resolve(std::string_view preference) {
  Tables();  // the tables load on first use of any entry point
  if (!preference.empty() && IsSupported(preference)) return std::string(preference);
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string code = mapEnv(value);
    if (!code.empty()) return code;
  }
  return "en";
}

std::string T(std::string_view lang, std::string_view key, const Vars& vars) {
  if (lang.empty()) lang = "en";
  std::string text = lookup(lang, key);
  if (text.empty()) text = std::string(key);
  if (vars.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") == 0) {
      size_t close = text.find("}}", i + 2);
      if (close != std::string::npos) {
        auto var = vars.find(std::string_view(text).substr(i + 2, close - i - 2));
        if (var != vars.end()) {
          out += var->second;
          i = close + 2;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace q9::i18n
