/*
 * Resolves the interface language and turns message keys into text. Locale tables are parsed once
 * from the embedded JSON files. lookup falls back from the requested language to English, and T
 * falls back to the key itself. T fills "{{name}}" placeholders from vars; for ICU-style plural
 * placeholders, PluralBranch picks a branch using ICU's plural category for the count. ICU is
 * loaded with dlopen only on the first count, and if that fails English rules ("one" for 1,
 * "other" otherwise) apply.
 */
#include "i18n/i18n.h"

#include <algorithm>
#include <array>
#include <dlfcn.h>
#include <unicode/upluralrules.h>
#include <unicode/uvernum.h>

#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/log.h"

namespace q9::i18n {

// Defined by the generated embedding of the locales folder.
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedLocales();

namespace {

// Resolve only returns codes from this list, and Tables looks for exactly one file per code.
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

// A function-local static, so the tables are built once on first call and C++ makes that
// initialisation thread-safe. A locale whose file is missing, is not a JSON object or has any
// non-string value is skipped whole and logged; lookups for it fall back to English.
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

// An empty result means neither the language nor English has the key.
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

// Input is already lowercased with '-' separators by mapEnv. A script subtag decides before a
// region: "zh-hans-hk" gives zh-CN, "zh-tw" gives zh-TW, and plain "zh" gives zh-CN.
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

// Two levels so a macro argument, such as ICU's renamed function names or its version number, is
// expanded before it is turned into a string.
#define Q9_I18N_STRINGIFY2(x) #x
#define Q9_I18N_STRINGIFY(x) Q9_I18N_STRINGIFY2(x)
// ICU's headers rename its functions to carry the major version; the library's file name does too.
constexpr const char* kIcuLibrary = "libicui18n.so." Q9_I18N_STRINGIFY(U_ICU_VERSION_MAJOR_NUM);

// ICU's plural rules, loaded the first time a text counts something (most runs never show such a
// text, and the library is large); null when it cannot be loaded (logged once).
struct PluralApi {
  decltype(&::uplrules_open) open = nullptr;
  decltype(&::uplrules_select) select = nullptr;
  decltype(&::uplrules_close) close = nullptr;
};

const PluralApi* Plurals() {
  static const PluralApi* loaded = []() -> const PluralApi* {
    void* lib = ::dlopen(kIcuLibrary, RTLD_NOW | RTLD_LOCAL);  // kept for the life of the process
    static PluralApi api;
    if (lib) {
      api.open = reinterpret_cast<decltype(api.open)>(
          ::dlsym(lib, Q9_I18N_STRINGIFY(uplrules_open)));
      api.select = reinterpret_cast<decltype(api.select)>(
          ::dlsym(lib, Q9_I18N_STRINGIFY(uplrules_select)));
      api.close = reinterpret_cast<decltype(api.close)>(
          ::dlsym(lib, Q9_I18N_STRINGIFY(uplrules_close)));
    }
    // A failed dlopen leaves every entry null, so a missing library and a missing symbol both end
    // here; the null result is cached, so the error is logged once.
    if (!api.open || !api.select || !api.close) {
      const char* why = ::dlerror();
      log::Error("i18n: plural rules are unavailable; counts use the English forms",
                 {{"library", kIcuLibrary}, {"err", why ? why : "missing entry points"}});
      return nullptr;
    }
    return &api;
  }();
  return loaded;
}

}  // namespace

std::string pluralCategory(std::string_view lang, std::int64_t n) {
  const std::string english = n == 1 ? "one" : "other";
  const PluralApi* icu = Plurals();
  if (!icu) return english;
  std::string locale(lang.empty() ? "en" : lang);
  // ICU locale ids use '_', so "pt-BR" becomes "pt_BR".
  std::replace(locale.begin(), locale.end(), '-', '_');
  UErrorCode status = U_ZERO_ERROR;
  // Rules are opened and closed on every call, so no ICU object outlives it.
  UPluralRules* rules = icu->open(locale.c_str(), &status);
  if (U_FAILURE(status) || !rules) return english;
  UChar keyword[32];
  const int32_t len = icu->select(rules, static_cast<double>(n), keyword, 32, &status);
  icu->close(rules);
  // A keyword that fills the 32-unit buffer is treated as truncated, and the English form is used.
  if (U_FAILURE(status) || len <= 0 || len >= 32) return english;
  std::string out;
  for (int32_t i = 0; i < len; ++i) out += static_cast<char>(keyword[i]);  // ASCII keywords
  return out;
}

namespace {

// The end of the brace group opening at `open` (the index just past its closing brace), or npos.
size_t GroupEnd(std::string_view text, size_t open) {
  // open must index a '{': for "{a{b}c}x" at 0 the result is 7, just past the brace that brings
  // depth back to zero.
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The branch of a plural block ("one {# minute} other {# minutes}") for the count, with # replaced
// by the count: an "=N" branch that equals it, else the language's category, else "other";
// nullopt when the block does not parse or has no such branch.
std::optional<std::string> PluralBranch(std::string_view lang, std::string_view branches,
                                        const std::string& value) {
  std::int64_t n = 0;
  // The count must be a whole decimal integer; "2.5" or "" gives nullopt, and the placeholder
  // stays as written.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> forms;
  size_t i = 0;
  while (true) {
    while (i < branches.size() && std::isspace(static_cast<unsigned char>(branches[i]))) ++i;
    if (i == branches.size()) break;
    size_t open = branches.find('{', i);
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = GroupEnd(branches, open);
    if (close == std::string_view::npos) return std::nullopt;
    // The selector is the trimmed text before the brace and the form is what lies inside the outer
    // braces; a repeated selector keeps its first form.
    forms.emplace(std::string(Trim(branches.substr(i, open - i))),
                  std::string(branches.substr(open + 1, close - open - 2)));
    i = close;
  }
  // An exact "=N" branch beats the category: with "=0 {none} one {# item} other {# items}" a count
  // of 0 gives "none", and in English 1 gives "1 item".
  auto it = forms.find("=" + value);
  if (it == forms.end()) it = forms.find(pluralCategory(lang, n));
  if (it == forms.end()) it = forms.find("other");
  if (it == forms.end()) return std::nullopt;
  std::string out;
  for (char c : it->second) {
    if (c == '#') {
      out += value;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::span<const std::string_view> Supported() { return kSupported; }

bool IsSupported(std::string_view code) {
  return std::find(kSupported.begin(), kSupported.end(), code) != kSupported.end();
}

std::string mapEnv(std::string_view value) {
  std::string v;
  for (char c : value) {
    // Everything from '.' on is dropped, so "pt_BR.UTF-8" becomes "pt-br", which maps to pt-BR.
    if (c == '.') break;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    v.push_back(c == '_' ? '-' : c);
  }
  if (v.size() >= 2 && v.starts_with("zh")) return chineseScript(v);
  // The first matching prefix wins, so any Portuguese variant, "pt-pt" included, maps to pt-BR; a
  // value like "C" maps to nothing.
  for (const auto& [prefix, code] : kPrefixes) {
    if (v.starts_with(prefix)) return std::string(code);
  }
  return "";
}

std::string Resolve(std::string_view preference) {
  // Loading here makes missing or broken locale files show in the log as soon as the language is
  // resolved.
  Tables();  // the tables load on first use of any entry point
  // A preference must match a supported code exactly, case included.
  if (!preference.empty() && IsSupported(preference)) return std::string(preference);
  // LANG is tried before LC_ALL and LC_MESSAGES; an unset, empty or unmapped variable moves on to
  // the next.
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
  // Without vars no placeholder is processed, so "{{name}}" stays in the text.
  if (vars.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") == 0) {
      // "{{name}}", or a count with its words: "{{name, plural, one {# minute} other {# minutes}}}"
      // (ICU's plural syntax inside the placeholder's braces).
      size_t inner_end = GroupEnd(text, i + 1);
      if (inner_end != std::string::npos && inner_end < text.size() && text[inner_end] == '}') {
        std::string_view inner = std::string_view(text).substr(i + 2, inner_end - i - 3);
        std::string_view name = inner;
        std::optional<std::string_view> branches;
        if (size_t comma = inner.find(','); comma != std::string_view::npos) {
          name = Trim(inner.substr(0, comma));
          std::string_view rest = inner.substr(comma + 1);
          size_t comma2 = rest.find(',');
          if (comma2 != std::string_view::npos && Trim(rest.substr(0, comma2)) == "plural") {
            branches = rest.substr(comma2 + 1);
          }
        }
        auto var = vars.find(name);
        // Plain replacement only when the placeholder is the bare name, with no comma.
        if (var != vars.end() && name.size() == inner.size()) {
          out += var->second;
          i = inner_end + 1;
          continue;
        }
        // A missing var or a count that does not parse falls through, and the placeholder is
        // copied character by character, unchanged.
        if (var != vars.end() && branches) {
          if (auto form = PluralBranch(lang, *branches, var->second)) {
            out += *form;
            i = inner_end + 1;
            continue;
          }
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace q9::i18n
