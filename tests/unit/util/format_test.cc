/*
 * Checks the exact text that Quote, FormatFloat, FormatDuration and FormatFixed produce. Tables of
 * input and expected text pin the chosen cases, while two loops sweep wider ranges against the C
 * library: FormatFloat must read back through strtof, and FormatFixed must match snprintf. The
 * tests share no state and can run in any order.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace quelmar {
namespace {

// Both sides are std::string because an input may hold a NUL byte: "a\0b" is built with a length
// of 3, where a const char* would end after the a.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, EscapesLikeGoQuoting) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"/temp\t0.5", R"("/temp\t0.5")"},
      {"Привет, мир!", "\"Привет, мир!\""},
      {"ёЁ", "\"ёЁ\""},
      {"\u00a0", R"("\u00a0")"},          // no-break space: category Zs, not printable
      {"\u0085", R"("\u0085")"},          // next line: a C1 control
      {"\u2028", R"("\u2028")"},          // line separator
      {"\u200b", R"("\u200b")"},          // zero width space: Cf
      {"\ufeff", R"("\ufeff")"},          // byte order mark: Cf
      {"\U000e0001", R"("\U000e0001")"},  // language tag: Cf above the BMP
      {"\U0010ffff", R"("\U0010ffff")"},  // unassigned
      {"😀", "\"😀\""},
      {"e\u0301", "\"e\u0301\""},  // combining mark stays
      {"€ ½ ©", "\"€ ½ ©\""},
      {"\ufffd", "\"\ufffd\""},               // the replacement character itself is printable
      {"\xff", R"("\xff")"},                  // ...but an invalid byte is shown as a byte
      {"a\xd0", R"("a\xd0")"},                // truncated two-byte sequence
      {"\xd0\xd0\xbf", "\"\\xd0\xd0\xbf\""},  // invalid byte, then a valid п
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

// Scientific form starts where the decimal exponent drops below -4 or passes 5: 0.0001 and 999999
// stay plain, 1e-05 and 1e+06 do not. The exponent has a sign and at least two digits.
TEST(FormatFloatTest, ShortestDigitsPlainBetweenExponentsMinus4And5) {
  const struct {
    float in;
    const char* want;
  } cases[] = {
      {0.7f, "0.7"},
      {1.25f, "1.25"},
      {1.15f, "1.15"},
      {0.95f, "0.95"},
      {1.0f, "1"},
      {80.0f, "80"},
      {0.1f, "0.1"},
      {1e-05f, "1e-05"},
      {0.0001f, "0.0001"},
      {0.00012345f, "0.00012345"},
      {100000.0f, "100000"},
      {123456.0f, "123456"},
      {999999.0f, "999999"},
      {1e+06f, "1e+06"},
      {1.5e+06f, "1.5e+06"},
      {1234567.0f, "1.234567e+06"},
      {16777216.0f, "1.6777216e+07"},
      {-2.5f, "-2.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {1.1754944e-38f, "1.1754944e-38"},
      {1e10f, "1e+10"},
      {1e-10f, "1e-10"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
  }
}

// The patterns run from 1, the smallest subnormal, to just below 0x7f800000, which is infinity, so
// each f is finite and positive and == is a fair comparison. The step gives 28688 values.
TEST(FormatFloatTest, ReadsBackAsTheSameFloat) {
  // A spread of bit patterns, including subnormals and values with nine significant digits.
  for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0x00012345u) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    const std::string text = FormatFloat(f);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
  }
}

// Rounding comes before the choice of unit: 999'499'999 ns becomes 999ms, but 999'500'000 ns
// becomes 1000 ms and so prints as 1s. A negative value that rounds to zero loses its sign.
TEST(FormatDurationTest, RoundsToMillisecondsThenPrints) {
  using std::chrono::nanoseconds;
  const struct {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {499'999, "0s"},
      {500'000, "1ms"},  // halves away from zero
      {-500'000, "-1ms"},
      {-499'999, "0s"},
      {850'000'000, "850ms"},
      {999'499'999, "999ms"},
      {999'500'000, "1s"},
      {1'234'000'000, "1.234s"},
      {1'234'499'999, "1.234s"},
      {1'234'500'000, "1.235s"},
      {2'000'000'000, "2s"},
      {2'100'000'000, "2.1s"},
      {60'000'000'000, "1m0s"},
      {65'500'000'000, "1m5.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'600'250'000'000, "1h0m0.25s"},
      {-65'500'000'000, "-1m5.5s"},
      {90'061'001'000'000, "25h1m1.001s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
  // The extreme values must not overflow while rounding.
  EXPECT_EQ(FormatDuration(nanoseconds(INT64_MAX)), "2562047h47m16.855s");
  // The magnitude of INT64_MIN is one more than INT64_MAX, so it can't be negated in 64 bits.
  EXPECT_EQ(FormatDuration(nanoseconds(INT64_MIN)), "-2562047h47m16.855s");
}

// The float rows widen to double unchanged, so 1.15f and 1.15 are different inputs. Exact ties go
// to the even digit: 0.125 gives 0.12, 0.375 gives 0.38. The sign survives rounding to zero, and
// the largest finite double needs all 309 integer digits.
TEST(FormatFixedTest, RoundsTheExactValue) {
  const struct {
    double in;
    int decimals;
    const char* want;
  } cases[] = {
      {0.7f, 2, "0.70"},
      {0.9f, 2, "0.90"},
      {1.15f, 2, "1.15"},  // 1.14999997615814208984375 in float32
      {1.15, 2, "1.15"},   // 1.149999999999999911182158029987... in double
      {1.005, 2, "1.00"},  // 1.00499999999999989341858963598497211933135986328125
      {0.125, 2, "0.12"},  // an exact tie goes to the even digit
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {0.05, 1, "0.1"},  // 0.05000000000000000277 lies above the tie
      {0.25, 1, "0.2"},
      {0.35f, 1, "0.3"},  // 0.3499999940395355224609375
      {0.0, 2, "0.00"},
      {-0.0, 2, "-0.00"},
      {-0.001, 2, "-0.00"},
      {123.456, 1, "123.5"},
      {1e20, 2, "100000000000000000000.00"},
      {-1.7976931348623157e308, 1,
       "-17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
       "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
       "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
       "168738177180919299881250404026184124858368.0"},
      {std::numeric_limits<double>::infinity(), 2, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 1, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFixed(c.in, c.decimals), c.want) << c.want;
  }
}

TEST(FormatFixedTest, AgreesWithPrintf) {
  // glibc's printf rounds the exact binary value as well.
  for (int i = -2000; i <= 2000; ++i) {
    // Covers -2.5 to 2.5; i = 4 gives about 0.005, close to the tie between 0.00 and 0.01, where a
    // rounding slip would show.
    const float f = static_cast<float>(i) * 0.00125f;
    for (int decimals : {1, 2}) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(f));
      EXPECT_EQ(FormatFixed(f, decimals), buf) << f;
    }
  }
}

}  // namespace
}  // namespace quelmar
