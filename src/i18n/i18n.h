// Localisation of the texts the tracker shows outside the dashboard page: notifications, the
// status-bar menu and the private sign-in page. Eleven languages, each an embedded JSON table with
// the same keys; lookups fall back to English, then to the key itself. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace q9::i18n {

// The supported language codes, in the order the settings endpoint reports them.
std::span<const std::string_view> Supported();

// Whether code is one of the supported languages (exact, case-sensitive).
bool IsSupported(std::string_view code);

// The language to use given the stored preference (may be empty): the preference when supported,
// else the first of LANG, LC_ALL, LC_MESSAGES that maps to a language, else "en".
std::string Resolve(std::string_view preference);

using Vars = std::map<std::string, std::string, std::less<>>;

// The text of key in lang with every {{name}} replaced by vars' value for name, in one pass.
// A count's words follow the language's plural rules: "{{minutes, plural, one {# minute} other
// {# minutes}}}" takes the branch of the count's plural category ("=N" branches first, then
// "other"), with # standing for the count. An empty or unknown lang reads English; a key no table
// holds reads as the key itself.
std::string T(std::string_view lang, std::string_view key, const Vars& vars = {});

// The plural category ("zero", "one", "two", "few", "many", "other") of a count in a language,
// from ICU's rules; the English rule when ICU cannot be loaded.
std::string pluralCategory(std::string_view lang, std::int64_t n);

// Internal, exposed for tests: an environment value ("fr_CA.UTF-8") as a language code, or "".
std::string mapEnv(std::string_view value);

}  // namespace q9::i18n
