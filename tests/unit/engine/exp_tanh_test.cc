#include "engine/exp_tanh.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "engine/kernels.h"

namespace quelmar {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinSubnormal = 0x0.0000000000001p-1022;

std::uint64_t bitsOf(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

// Doubles between a and b (same sign or zero): 0 for equal bits, 1 for neighbours.
std::uint64_t ulpsApart(double a, double b) {
  const std::uint64_t x = bitsOf(a), y = bitsOf(b);
  return x > y ? x - y : y - x;
}

struct Case {
  double input, nearest;  // nearest: the double nearest the exact value (mpmath)
};

TEST(ExpDouble, SpecialValuesExactly) {
  EXPECT_EQ(bitsOf(expDouble(0.0)), bitsOf(1.0));
  EXPECT_EQ(bitsOf(expDouble(-0.0)), bitsOf(1.0));
  EXPECT_EQ(bitsOf(expDouble(kInf)), bitsOf(kInf));
  EXPECT_EQ(bitsOf(expDouble(-kInf)), bitsOf(0.0));
  EXPECT_TRUE(std::isnan(expDouble(kNaN)));
  EXPECT_TRUE(std::isnan(expDouble(-kNaN)));
  // Past the ends of the range: overflow to +inf, underflow to +0.
  for (double x : {709.7827128933841, 710.0, 1e10, std::numeric_limits<double>::max()}) {
    EXPECT_EQ(bitsOf(expDouble(x)), bitsOf(kInf)) << x;
  }
  for (double x : {-745.1332191019412, -746.0, -1e10, -std::numeric_limits<double>::max()}) {
    EXPECT_EQ(bitsOf(expDouble(x)), bitsOf(0.0)) << x;
  }
}

TEST(ExpDouble, WithinOneUlpAtTheEdges) {
  const Case cases[] = {
      {709.782712893384, 0x1.fffffffffff2ap+1023},  // the largest finite result
      {88.72283, 0x1.fffece43ae771p+127},           // near FLT_MAX
      {0.5, 0x1.a61298e1e069cp+0},
      {0x1.62e42fefa39efp-9, 0x1.00b1afa5abcbfp+0},  // ln2/256: the edge of the reduction
      {1e-300, 1.0},
      {-1e-20, 1.0},
      {-1.0, 0x1.78b56362cef38p-2},
      {-30.0, 0x1.a56e0c2ac7f75p-44},
      {-103.97208, 0x1.ffff9e27b77c0p-151},           // near the float32 subnormals
      {-708.3964185322641, 0x1.000000000007cp-1022},  // the last normal result
      {-708.3964185322642, 0x0.ffffffffffe7cp-1022},  // the first subnormal one
      {-744.44007192138, kMinSubnormal},
      {-745.1332191019411, kMinSubnormal},  // the last non-zero result
  };
  for (const Case& c : cases) {
    EXPECT_LE(ulpsApart(expDouble(c.input), c.nearest), 1u) << std::hexfloat << c.input;
  }
}

TEST(TanhDouble, SpecialValuesExactly) {
  EXPECT_EQ(bitsOf(tanhDouble(0.0)), bitsOf(0.0));
  EXPECT_EQ(bitsOf(tanhDouble(-0.0)), bitsOf(-0.0));
  EXPECT_EQ(bitsOf(tanhDouble(kInf)), bitsOf(1.0));
  EXPECT_EQ(bitsOf(tanhDouble(-kInf)), bitsOf(-1.0));
  EXPECT_TRUE(std::isnan(tanhDouble(kNaN)));
  // Tiny inputs are their own tanh, subnormals included.
  for (double x : {kMinSubnormal, -kMinSubnormal, 1e-310, -1e-300, 0x1p-28, -0x1p-28}) {
    EXPECT_EQ(bitsOf(tanhDouble(x)), bitsOf(x)) << x;
  }
  for (double x : {19.061547465398498, 21.999999999999996, 22.0, 1e300}) {
    EXPECT_EQ(bitsOf(tanhDouble(x)), bitsOf(1.0)) << x;
    EXPECT_EQ(bitsOf(tanhDouble(-x)), bitsOf(-1.0)) << x;
  }
}

TEST(TanhDouble, WithinOneUlpAtTheEdgesAndOdd) {
  const Case cases[] = {
      {1e-5, 0x1.4f8b588e06854p-17},
      {0x1.fffffffffffffp-3, 0x1.f597ea69a1c85p-3},  // the last input of the polynomial
      {0.25, 0x1.f597ea69a1c86p-3},                  // the first of the quotient
      {0.5, 0x1.d9353d7568af3p-2},
      {1.0, 0x1.85efab514f394p-1},
      {3.0, 0x1.fd77d111a0b00p-1},
      {19.0, 0x1.fffffffffffffp-1},
  };
  for (const Case& c : cases) {
    EXPECT_LE(ulpsApart(tanhDouble(c.input), c.nearest), 1u) << std::hexfloat << c.input;
    EXPECT_EQ(bitsOf(tanhDouble(-c.input)), bitsOf(-tanhDouble(c.input))) << c.input;
  }
}

std::vector<InstructionSet> availableIsas() {
  std::vector<InstructionSet> out;
  for (InstructionSet isa :
       {InstructionSet::kPlain, InstructionSet::kAvx2, InstructionSet::kAvx512}) {
    if (isaAvailable(isa)) out.push_back(isa);
  }
  return out;
}

// Random bit patterns (every kind of double), the ranges the engine meets, the switches of
// both functions and the special values, in random order.
std::vector<double> awkwardDoubles(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  const double special[] = {0.0,   -0.0,   kInf,  -kInf,  kNaN,    -kNaN, kMinSubnormal,
                            710.0, -746.0, 0.25,  -0.25,  22.0,    -22.0, 709.782712893384,
                            1e300, -1e300, 1e-20, -1e-20, -745.14, -708.4};
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (rng() % 6) {
      case 0:
        v[i] = std::bit_cast<double>(rng());
        break;
      case 1:
        v[i] = std::uniform_real_distribution<double>(-750.0, 712.0)(rng);
        break;
      case 2:
        v[i] = std::uniform_real_distribution<double>(-25.0, 25.0)(rng);
        break;
      case 3:
        v[i] = std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng),
                          -static_cast<int>(rng() % 70));
        break;
      case 4:
        v[i] = std::nextafter(special[rng() % std::size(special)], (rng() & 1) ? kInf : -kInf);
        break;
      default:
        v[i] = special[rng() % std::size(special)];
    }
  }
  return v;
}

// NaNs as one value: their payload is not part of the result.
std::vector<std::uint64_t> bits(std::span<const double> v) {
  std::vector<std::uint64_t> b;
  for (double x : v) b.push_back(std::isnan(x) ? 0x7FF8000000000000u : bitsOf(x));
  return b;
}

TEST(ExpTanhArrays, EveryAvailableSetGivesTheScalarBits) {
  const std::vector<double> input = awkwardDoubles(200003, 17);
  std::vector<double> wantExp = input, wantTanh = input;
  for (double& x : wantExp) x = expDouble(x);
  for (double& x : wantTanh) x = tanhDouble(x);
  for (InstructionSet isa : availableIsas()) {
    // Every offset and tail length around the lane counts.
    for (std::size_t begin : {0, 1, 3, 7}) {
      std::vector<double> exps(input.begin() + begin, input.end());
      std::vector<double> tanhs = exps;
      expArray(isa, exps);
      tanhArray(isa, tanhs);
      ASSERT_EQ(bits(exps), bits(std::span(wantExp).subspan(begin)))
          << "isa " << static_cast<int>(isa) << " from " << begin;
      ASSERT_EQ(bits(tanhs), bits(std::span(wantTanh).subspan(begin)))
          << "isa " << static_cast<int>(isa) << " from " << begin;
    }
  }
}

}  // namespace
}  // namespace quelmar
