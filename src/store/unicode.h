// The few Unicode character operations the store needs. Case mapping comes from ICU's common
// library, loaded the first time a case is asked for rather than at start: with its data library
// and the C++ runtime it brings, it was three of the executable's libraries, mapped and relocated
// at every start (even for `q9 --help`), for text that most runs never compare.
#pragma once

#include <string>

namespace q9::store::unicode {

// Unicode's White_Space property.
bool IsWhiteSpace(char32_t c);

// The simple case folding of one code point (ICU's default folding). Without ICU only ASCII letters
// fold.
char32_t FoldCase(char32_t c);

// Lower case by Unicode's full mapping with the root locale's rules (ICU's u_strToLower with ""),
// the same in every language. Without ICU only ASCII letters change.
std::u16string ToLower(const std::u16string& text);

}  // namespace q9::store::unicode
