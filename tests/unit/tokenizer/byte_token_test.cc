#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tokenizer/tokenizer.h"

namespace quelmar {
namespace {

struct ByteCase {
  std::string text;
  bool ok;
  int value;  // when ok
};

class ScanByteTokenTest : public ::testing::TestWithParam<ByteCase> {};

TEST_P(ScanByteTokenTest, Scans) {
  const ByteCase& c = GetParam();
  std::uint8_t v = 0xEE;
  EXPECT_EQ(scanByteToken(c.text, &v), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(v, c.value) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanByteTokenTest,
    ::testing::Values(
        // The shipped form, lower-case digits, one digit, the extremes.
        ByteCase{"<0x41>", true, 0x41}, ByteCase{"<0x0a>", true, 0x0A},
        ByteCase{"<0xfF>", true, 0xFF}, ByteCase{"<0x00>", true, 0}, ByteCase{"<0x7>", true, 7},
        // Anything after the ">" is ignored.
        ByteCase{"<0x41>tail", true, 0x41}, ByteCase{"<0x41>>", true, 0x41},
        // White space before the digits is skipped, whatever its kind, except a line break.
        ByteCase{"<0x 41>", true, 0x41}, ByteCase{"<0x \t 4>", true, 4},
        ByteCase{"<0x\r41>", true, 0x41},
        ByteCase{"<0x\xC2\xA0"
                 "41>",
                 true, 0x41},
        ByteCase{"<0x\n41>", false, 0}, ByteCase{"<0x\r\n41>", false, 0},
        ByteCase{"<0x 4 1>", false, 0}, ByteCase{"<0x41 >", false, 0},
        // Not byte tokens: upper-case X, no digit, three digits, no closing ">", junk.
        ByteCase{"<0X41>", false, 0}, ByteCase{"<0x>", false, 0}, ByteCase{"<0x123>", false, 0},
        ByteCase{"<0x41", false, 0}, ByteCase{"<0x", false, 0}, ByteCase{"", false, 0},
        ByteCase{"0x41>", false, 0}, ByteCase{" <0x41>", false, 0}, ByteCase{"<0x4G>", false, 0},
        ByteCase{"<0xG>", false, 0}, ByteCase{"<0x+4>", false, 0}, ByteCase{"<0x-1>", false, 0},
        ByteCase{"<0x_4>", false, 0}, ByteCase{"<0x\xD0\xB0>", false, 0}));

}  // namespace
}  // namespace quelmar
