#include "util/utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelmar {
namespace {

TEST(Utf16Test, CompleteUtf8PrefixHoldsBackOnlyAnOpenSequence) {
  const struct {
    std::string in;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"я", 2},
      {"a\xD1", 1},                 // first byte of «я»
      {"\xE2\x82", 0},              // «€» without its last byte
      {"x\xF0\x9F\x98", 1},         // an emoji without its last byte
      {"\xF0\x9F\x98\x80", 4},      // the whole emoji
      {"\xF0\x9F\x98\x80\xF0", 4},  // and the start of the next
      {"a\xFF", 2},                 // never valid: nothing to wait for
      {"a\xC0", 2},                 // overlong lead
      {"a\xE0\x80", 3},             // E0 needs A0..BF next: already ill-formed
      {"a\xED\xA0", 3},             // a surrogate: ill-formed
      {"a\xF4\x90", 3},             // above U+10FFFF
      {"a\x80\x80\x80", 4},         // stray continuation bytes
      {"a\xE2\x82\xAC\x80", 5},     // «€» and a stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompleteUtf8Prefix(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Utf16Test, Utf8ToUtf16) {
  const struct {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"", u""},
      {"Привет, мир!\n", u"Привет, мир!\n"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      // One U+FFFD for each maximal ill-formed subpart.
      {"\xFF", u"\uFFFD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xE2\x82", u"\uFFFD"},
      {"\xE2\x82x", u"\uFFFDx"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98", u"\uFFFD"},
      {"\xF0\x9F\x98я", u"\uFFFDя"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Utf16Test, Utf16ToUtf8) {
  const struct {
    std::u16string in;
    std::string want;
  } cases[] = {
      {u"", ""},
      {u"Привет, мир!\r\n", "Привет, мир!\r\n"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {u"a\xDC00"
       u"b",
       "a\xEF\xBF\xBD"
       "b"},  // a lone low surrogate
      {u"a\xD83D"
       u"b",
       "a\xEF\xBF\xBD"
       "b"},  // a high one followed by no low one
      {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    char16_t pending = 0;
    EXPECT_EQ(Utf16ToUtf8(c.in, &pending), c.want) << testing::PrintToString(c.want);
    EXPECT_EQ(pending, 0);
  }
}

// The console hands out input in reads of a fixed size and takes output in pieces: a pair of
// surrogates or the bytes of one character may be cut at any point, and the text must come out
// whole.
TEST(Utf16Test, TextCutAnywhereComesOutWhole) {
  const std::string text = "ёж 🙂 €\n";
  const std::u16string units = Utf8ToUtf16(text);
  for (std::size_t cut = 0; cut <= units.size(); ++cut) {
    char16_t pending = 0;
    std::string got = Utf16ToUtf8(units.substr(0, cut), &pending);
    got += Utf16ToUtf8(units.substr(cut), &pending);
    EXPECT_EQ(got, text) << cut;
    EXPECT_EQ(pending, 0);
  }
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // As the console writer does it: the tail of each piece waits for the next.
    std::string tail = text.substr(0, cut);
    const std::size_t done = CompleteUtf8Prefix(tail);
    std::u16string got = Utf8ToUtf16(tail.substr(0, done));
    tail = tail.substr(done) + text.substr(cut);
    got += Utf8ToUtf16(tail);
    EXPECT_EQ(got, units) << cut;
  }
}

TEST(ConsoleInputDecoderTest, CtrlZFirstOnALineEndsInput) {
  using Pieces = std::vector<std::u16string>;
  const struct {
    Pieces in;
    std::string want;  // bytes handed on
    bool open;         // input still open after the last piece
  } cases[] = {
      {{u"привет\r\n", u"/show\r\n"}, "привет\r\n/show\r\n", true},
      {{u"\x1A\r\n"}, "", false},  // Ctrl+Z, Enter on the first line
      {{u"да\r\n", u"\x1A\r\n", u"нет\r\n"}, "да\r\n", false},
      {{u"да\r\n\x1A\r\nнет\r\n"}, "да\r\n", false},  // several lines in one piece
      {{u"a\x1A"
        u"b\r\n"},
       "a\x1A"
       "b\r\n",
       true},                                    // inside a line: a character
      {{u"a", u"\x1A\r\n"}, "a\x1A\r\n", true},  // a line read in two pieces
      {{u"\x1A"
        u"abc\r\n"},
       "",
       false},  // the rest of the line is dropped
      {{u"x \xD83D", u"\xDE42\r\n"}, "x \xF0\x9F\x99\x82\r\n", true},  // split pair
  };
  for (const auto& c : cases) {
    ConsoleInputDecoder decoder;
    std::string got;
    bool open = true;
    for (const auto& piece : c.in) open = decoder.Feed(piece, &got);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.want);
    EXPECT_EQ(open, c.open) << testing::PrintToString(c.want);
    // Once ended, nothing more is taken.
    if (!open) {
      EXPECT_FALSE(decoder.Feed(u"ещё\r\n", &got));
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace quelmar
