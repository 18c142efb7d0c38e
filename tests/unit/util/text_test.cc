#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quelmar {
namespace {

TEST(IsUnicodeSpaceTest, WhiteSpaceProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(IsUnicodeSpace(c)) << std::hex << static_cast<std::uint32_t>(c);
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,
                             0x84,   0x86,   0x9F,   0xA1,   0x180E, 0x200B,
                             0x200C, 0x2060, 0xFEFF, 0x3001, 0xFFFD, 0x10FFFF};
  for (char32_t c : others) EXPECT_FALSE(IsUnicodeSpace(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r", ""},
      {"abc", "abc"},
      {"  /help  ", "/help"},
      {"\t0.5\r", "0.5"},
      {"a b", "a b"},
      {"\u00a0привет\u00a0", "привет"},
      {"\u0085x\u0085", "x"},
      {"\u3000\u2028\u205f x y \u202f\u1680", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\xa0x\xa0", "\xa0x\xa0"},          // a lone A0 byte is not U+00A0
      {" \xff ", "\xff"},                  // invalid bytes stop the trim and stay
      {" \xc2", "\xc2"},                   // a truncated sequence at the end
      {"\xc2 ", "\xc2"},
      {"x\x80\xa0 ", "x\x80\xa0"},  // continuation bytes without a lead byte
      {"\xe3\x80 ", "\xe3\x80"},    // truncated U+3000
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

TEST(DecodeRuneTest, ValidSequencesAndInvalidBytes) {
  const struct {
    std::string in;
    char32_t rune;
    std::size_t len;
  } cases[] = {
      {"a", U'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7f, 1},
      {"\u0080", 0x80, 2},
      {"п", 0x43f, 2},
      {"\u0800", 0x800, 3},
      {"\ufffd", 0xfffd, 3},
      {"\U00010000", 0x10000, 4},
      {"\U0010ffff", 0x10ffff, 4},
      {"\x80", 0xfffd, 1},              // lone continuation byte
      {"\xc0\x80", 0xfffd, 1},          // overlong NUL
      {"\xc1\xbf", 0xfffd, 1},          // overlong
      {"\xe0\x9f\xbf", 0xfffd, 1},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0xfffd, 1},  // overlong four-byte form
      {"\xed\xa0\x80", 0xfffd, 1},      // U+D800
      {"\xed\xbf\xbf", 0xfffd, 1},      // U+DFFF
      {"\xed\x9f\xbf", 0xd7ff, 3},
      {"\xee\x80\x80", 0xe000, 3},
      {"\xf4\x90\x80\x80", 0xfffd, 1},  // U+110000
      {"\xf5\x80\x80\x80", 0xfffd, 1},
      {"\xff", 0xfffd, 1},
      {"\xd0", 0xfffd, 1},  // cut short by the end
      {"\xe2\x82", 0xfffd, 1},
      {"\xe2\x82x", 0xfffd, 1},  // cut short by an ASCII byte
  };
  for (const auto& c : cases) {
    char32_t rune = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &rune), c.len) << c.in;
    EXPECT_EQ(rune, c.rune) << c.in;
  }
}

TEST(DecodeRuneTest, DecodesFromTheGivenOffset) {
  const std::string s = "xя";
  char32_t rune = 0;
  EXPECT_EQ(DecodeRune(s, 1, &rune), 2u);
  EXPECT_EQ(rune, U'я');
}

}  // namespace
}  // namespace quelmar
