/*
 * Checks that ParseFloat32 and ParseInt64 turn a whole string into a value or into an error with
 * an exact message. Accepted floats are mostly compared by bit pattern through bitsOf, which also
 * tells the two zeros apart. The error tables separate text that is not a number from a
 * well-formed number that does not fit the type.
 */
#include "util/numparse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace quelmar {
namespace {

// Needed because == holds between 0.0f and -0.0f, whose patterns are 0 and 0x80000000. memcpy
// reads the bits without breaking the aliasing rules.
std::uint32_t bitsOf(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Comparing bits makes each row demand the exact float: "1e-45" and "0x1p-149" must both give the
// subnormal with pattern 1, and "1e-50" must give positive zero.
TEST(ParseFloat32Test, AcceptsWhatUsersType) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* in;
    float want;
  } cases[] = {
      {"0.5", 0.5f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"+2", 2.0f},
      {"-1", -1.0f},
      {"0", 0.0f},
      {"1e-3", 1e-3f},
      {"1E+3", 1000.0f},
      {"0.00001", 1e-05f},
      {"0.7", 0.7f},
      {"1.15", 1.15f},
      {"007", 7.0f},
      {"3.4028235e38", 3.4028235e38f},
      {"1e-45", 1e-45f},  // the smallest subnormal
      {"1e-50", 0.0f},    // underflow rounds to zero without an error
      {"0x1p-2", 0.25f},
      {"0X1.8P1", 3.0f},
      {"-0x.8p0", -0.5f},
      {"0x1p-149", 1e-45f},
      {"inf", inf},
      {"+Inf", inf},
      {"-INF", -inf},
      {"infinity", inf},
      {"-Infinity", -inf},
  };
  for (const auto& c : cases) {
    const Result<float> r = ParseFloat32(c.in);
    // ASSERT leaves the test here on a failed parse, so value() below is not read from a result
    // that holds an error.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message;
    EXPECT_EQ(bitsOf(r.value()), bitsOf(c.want)) << c.in;
  }
}

// A negative number too small for a float keeps its sign, so "-1e-60" gives -0. NaN is tested with
// isnan because it equals nothing, itself included.
TEST(ParseFloat32Test, SignOfZeroAndNaN) {
  EXPECT_EQ(bitsOf(*ParseFloat32("-0")), bitsOf(-0.0f));
  EXPECT_EQ(bitsOf(*ParseFloat32("-1e-60")), bitsOf(-0.0f));
  EXPECT_TRUE(std::isnan(*ParseFloat32("nan")));
  EXPECT_TRUE(std::isnan(*ParseFloat32("NaN")));
}

TEST(ParseFloat32Test, RoundsOnceToFloat32) {
  // 1 + 2^-24 + 2^-60: through double it becomes the tie 1 + 2^-24 and then rounds to even (1);
  // the exact value lies above the tie and must round up to 1 + 2^-23.
  const Result<float> r = ParseFloat32("1.00000005960464477539930099");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 1.0f + 0x1p-23f);
  // Just below and above the float32 overflow threshold (FLT_MAX + half an ulp = 2^128 - 2^103).
  EXPECT_TRUE(ParseFloat32("3.40282356779733661637539395458142568447e38").ok());
  // One more in the last digit makes this exactly 2^128 - 2^103, halfway between FLT_MAX and
  // 2^128. The tie goes to the even side, 2^128, which no float32 holds, so the parse must fail.
  EXPECT_FALSE(ParseFloat32("3.40282356779733661637539395458142568448e38").ok());
}

// Messages quote the input with escapes, so the tab in "0.5\t" shows as \t. Syntax and range are
// told apart: "0x1" lacks its exponent and is not a number, while "0x1p128" is well formed but too
// large. An exponent of twenty nines exceeds 64 bits and must still count as huge instead of
// wrapping round.
TEST(ParseFloat32Test, Errors) {
  const struct {
    const char* in;
    const char* message;
  } cases[] = {
      {"", R"("": не число)"},
      {"abc", R"("abc": не число)"},
      {"+", R"("+": не число)"},
      {".", R"(".": не число)"},
      {"1e", R"("1e": не число)"},
      {"1e+", R"("1e+": не число)"},
      {"1.2.3", R"("1.2.3": не число)"},
      {" 1", R"(" 1": не число)"},
      {"1 ", R"("1 ": не число)"},
      {"0,5", R"("0,5": не число)"},
      {"1_000", R"("1_000": не число)"},
      {"--1", R"("--1": не число)"},
      {"+nan", R"("+nan": не число)"},
      {"infin", R"("infin": не число)"},
      {"0x1", R"("0x1": не число)"},  // a hexadecimal float needs its p exponent
      {"0x", R"("0x": не число)"},
      {"0xp1", R"("0xp1": не число)"},
      {"1p2", R"("1p2": не число)"},
      {"0.5\t", R"("0.5\t": не число)"},
      {"1e39", R"("1e39": число вне диапазона)"},
      {"-1e39", R"("-1e39": число вне диапазона)"},
      {"1e400", R"("1e400": число вне диапазона)"},
      {"0x1p128", R"("0x1p128": число вне диапазона)"},
      {"100000000000000000000000000000000000000000000000000000000000e-10",
       R"("100000000000000000000000000000000000000000000000000000000000e-10": число вне диапазона)"},
      {"1e99999999999999999999", R"("1e99999999999999999999": число вне диапазона)"},
  };
  for (const auto& c : cases) {
    const Result<float> r = ParseFloat32(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message, c.message);
  }
  // Far below the range is zero, however the digits are written.
  EXPECT_EQ(*ParseFloat32("0.000000000000000000000000000000000000000000000000001e-10"), 0.0f);
  // The same oversized exponent with a minus sign is an underflow, which gives zero and no error.
  EXPECT_EQ(*ParseFloat32("1e-99999999999999999999"), 0.0f);
}

// Leading zeros do not mean octal: "0001024" is 1024. INT64_MIN must parse although its magnitude,
// 9223372036854775808, does not fit as a positive int64.
TEST(ParseInt64Test, Values) {
  const struct {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"40", 40},
      {"-1", -1},
      {"0001024", 1024},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    const Result<std::int64_t> r = ParseInt64(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.want) << c.in;
  }
}

// The range error is kept for well-formed integers: one past either limit fails that way, while
// "2.5" and "1e3" are not integers at all, even though 1e3 has a whole value.
TEST(ParseInt64Test, Errors) {
  const struct {
    const char* in;
    const char* message;
  } cases[] = {
      {"", R"("": не целое число)"},
      {"-", R"("-": не целое число)"},
      {"2.5", R"("2.5": не целое число)"},
      {"1e3", R"("1e3": не целое число)"},
      {"0x10", R"("0x10": не целое число)"},
      {"12a", R"("12a": не целое число)"},
      {" 1", R"(" 1": не целое число)"},
      {"1_000", R"("1_000": не целое число)"},
      {"٣", R"("٣": не целое число)"},  // only ASCII digits
      {"9223372036854775808", R"("9223372036854775808": число вне диапазона)"},
      {"-9223372036854775809", R"("-9223372036854775809": число вне диапазона)"},
      {"99999999999999999999999", R"("99999999999999999999999": число вне диапазона)"},
  };
  for (const auto& c : cases) {
    const Result<std::int64_t> r = ParseInt64(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace quelmar
