#include "store/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>

namespace q9::store::unicode {
namespace {

// The answers match ICU's own for every code point (the test links ICU directly; the store loads it
// when first needed).
TEST(UnicodeTest, WhiteSpaceAndFoldingAgreeWithICUEverywhere) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(IsWhiteSpace(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c))) << c;
    ASSERT_EQ(FoldCase(static_cast<char32_t>(c)),
              static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)))
        << c;
  }
}

TEST(UnicodeTest, LowerCaseIsTheRootLocales) {
  for (const std::u16string& text :
       {std::u16string(u""), std::u16string(u"ÄBC.Example"), std::u16string(u"İSTANBUL"),
        std::u16string(u"ΟΔΟΣ"), std::u16string(u"\U0001D400x")}) {
    std::u16string want(text.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(reinterpret_cast<UChar*>(want.data()),
                                   static_cast<int32_t>(want.size()),
                                   reinterpret_cast<const UChar*>(text.data()),
                                   static_cast<int32_t>(text.size()), "", &status);
    ASSERT_FALSE(U_FAILURE(status));
    want.resize(static_cast<size_t>(n));
    EXPECT_EQ(ToLower(text), want);
  }
  // A result longer than the text: the dotted capital I becomes i and a combining dot.
  EXPECT_EQ(ToLower(u"İ"), u"i\u0307");
}

}  // namespace
}  // namespace q9::store::unicode
