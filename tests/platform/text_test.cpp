// The one case fold and the one UTF-8/UTF-16 pair: U+FFFD for every byte that
// starts no well-formed sequence and for every lone surrogate.
#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

TEST(TextTest, CaseFoldTouchesAsciiLettersOnly) {
  EXPECT_TRUE(zel::EqualNoCase("TrackBar32", "trackbar32"));
  EXPECT_FALSE(zel::EqualNoCase("abc", "abcd"));
  EXPECT_FALSE(zel::EqualNoCase("\xC3\x89", "\xC3\xA9"));  // É and é stay apart
  EXPECT_TRUE(zel::StartsWithNoCase("Windows Bitmap", "WIN"));
  EXPECT_FALSE(zel::StartsWithNoCase("Win", "Windows"));
  EXPECT_LT(zel::CompareNoCase("apple", "Banana"), 0);
  EXPECT_GT(zel::CompareNoCase("b", "A"), 0);
  EXPECT_LT(zel::CompareNoCase("ab", "AB c"), 0);
  EXPECT_EQ(zel::Lowercase(".JPEG"), ".jpeg");
}

TEST(TextTest, Utf8ToUtf16ReplacesEachBadByte) {
  const struct {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"plain", u"plain"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\x80z", u"a\uFFFDz"},        // a continuation byte alone
      {"\xE2\x82", u"\uFFFD\uFFFD"},  // a cut sequence: each byte
      {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xC3(", u"\uFFFD("},
  };
  for (const auto& c : cases) EXPECT_EQ(zel::ToUtf16(c.utf8), c.utf16) << c.utf8;
}

TEST(TextTest, Utf16ToUtf8ReplacesLoneSurrogates) {
  EXPECT_EQ(zel::ToUtf8(u"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(zel::ToUtf8(std::u16string_view(u"a\xD800z")), "a\xEF\xBF\xBDz");
  EXPECT_EQ(zel::ToUtf8(std::u16string_view(u"\xDC00")), "\xEF\xBF\xBD");
  const char16_t bounded[] = {u'a', u'b', u'c', 0, u'd'};
  EXPECT_EQ(zel::ToUtf8(zel::Bounded(bounded, 2)), "ab");
  EXPECT_EQ(zel::ToUtf8(zel::Bounded(bounded, 10)), "abc");
  EXPECT_EQ(zel::ToUtf8(zel::Bounded(nullptr, 10)), "");
}

}  // namespace
