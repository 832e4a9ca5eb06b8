#include "store/unicode.h"

#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <type_traits>

#include "core/log.h"

namespace q9::store::unicode {
namespace {

#define Q9_ICU_STRINGIFY2(x) #x
#define Q9_ICU_STRINGIFY(x) Q9_ICU_STRINGIFY2(x)
// ICU's headers rename its functions to carry the major version ("u_foldCase" is a macro for
// "u_foldCase_72"): the name as the headers spell it is the one the library exports. The
// library's file name carries the version as well.
#define Q9_ICU_SYMBOL(name) Q9_ICU_STRINGIFY(name)
constexpr const char* kLibrary = "libicuuc.so." Q9_ICU_STRINGIFY(U_ICU_VERSION_MAJOR_NUM);

struct IcuApi {
  decltype(&::u_foldCase) fold_case = nullptr;
  decltype(&::u_strToLower) str_to_lower = nullptr;
};

// The library's entry points, or null when it cannot be loaded (logged once).
const IcuApi* Icu() {
  static const IcuApi* loaded = []() -> const IcuApi* {
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);  // kept for the life of the process
    static IcuApi api;
    if (lib) {
      api.fold_case = reinterpret_cast<decltype(api.fold_case)>(
          ::dlsym(lib, Q9_ICU_SYMBOL(u_foldCase)));
      api.str_to_lower = reinterpret_cast<decltype(api.str_to_lower)>(
          ::dlsym(lib, Q9_ICU_SYMBOL(u_strToLower)));
    }
    if (!api.fold_case || !api.str_to_lower) {
      const char* why = ::dlerror();
      log::Error("Unicode case mapping is unavailable; only ASCII letters change case",
                 {{"library", kLibrary}, {"err", why ? why : "missing entry points"}});
      return nullptr;
    }
    return &api;
  }();
  return loaded;
}

char32_t LowerASCII(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t FoldCase(char32_t c) {
  if (c < 0x80) return LowerASCII(c);  // the same answer as ICU's, without asking it
  const IcuApi* icu = Icu();
  if (!icu) return c;
  return static_cast<char32_t>(icu->fold_case(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

std::u16string ToLower(const std::u16string& text) {
  const IcuApi* icu = Icu();
  if (!icu) {
    std::u16string out = text;
    for (char16_t& c : out) c = static_cast<char16_t>(LowerASCII(c));
    return out;
  }
  std::u16string dest(text.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = icu->str_to_lower(
        reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
        reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), "",
        &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dest.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return text;  // cannot happen for well-formed input; keep the text
    dest.resize(static_cast<size_t>(n));
    return dest;
  }
  return text;
}

}  // namespace q9::store::unicode
