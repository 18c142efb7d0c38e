/*
 * Checks the engine's numeric kernels in two ways: against answers worked out by hand, and bit for
 * bit against a simpler reference, either the plain version or the one-row version called in a
 * loop. Inputs come from fixed values or seeded generators, so a failing case repeats. Several
 * output buffers hold a marker value or are longer than needed, which exposes writes that are
 * missing or go too far. The death tests expect a bad argument to end the process with exit code 2
 * and a message holding the kernel's name.
 */
#include "engine/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kernel_checks.h"

namespace quelmar {
namespace {

// The expected size is rows / processors rounded up, and the count is rows / size rounded up. For
// 512 rows on 12 processors, 42.67 becomes 43; eleven full chunks cover 473 rows and leave 39 for
// the twelfth. The count can stay below the processor count, as with 10 rows on 8.
TEST(MatVecChunks, SplitsRowsIntoCeilingSizedChunks) {
  struct Case {
    std::int64_t rows, processors, size, count;
  };
  const Case cases[] = {
      {10, 8, 2, 5},                      // the sixth chunk would start at 10: not started
      {512, 12, 43, 12},                  // last chunk [473, 512)
      {1536, 12, 128, 12}, {0, 8, 0, 0},  // nothing to do
      {3, 8, 1, 3},        {7, 1, 7, 1}, {32000, 2, 16000, 2},
  };
  for (const Case& c : cases) {
    MatVecChunks chunks = matVecChunks(c.rows, c.processors);
    EXPECT_EQ(chunks.size, c.size) << c.rows << " rows, P " << c.processors;
    EXPECT_EQ(chunks.count, c.count) << c.rows << " rows, P " << c.processors;
  }
}

TEST(MatVec, SumsEachRowInAscendingColumnOrder) {
  // Row 0 in order: (1e8 + 1) rounds back to 1e8, then - 1e8 gives 0; any other order gives 1.
  // Row 1: the product 3 * (1/3) is rounded before the add.
  const std::vector<float> matrix = {1e8f, 1.0f, -1e8f, 3.0f, 0.0f, 0.0f};
  const float third = 1.0f / 3.0f;
  std::vector<float> input = {1.0f, 1.0f, 1.0f};
  std::vector<float> out(2, -7.0f);
  matVec(activeIsa(), matrix, 2, 3, input, out);
  EXPECT_EQ(out[0], 0.0f);
  // Row 1 is {3, 0, 0}, so its first product is the whole sum. This call rewrites out[0] as well,
  // which is why row 0 is checked before it.
  input = {third, 1.0f, 1.0f};
  matVec(activeIsa(), matrix, 2, 3, input, out);
  EXPECT_EQ(out[1], 3.0f * third);
}

// Without columns each of the 3 rows is an empty sum, so a 0 must be written over the old 5. The
// fourth element lies past the rows and keeps its value.
TEST(MatVec, RowsZeroWritesNothingColumnsZeroWritesZeros) {
  std::vector<float> out(4, 5.0f);
  matVec(activeIsa(), {}, 0, 3, std::vector<float>(3, 1.0f), out);
  EXPECT_EQ(out, std::vector<float>(4, 5.0f));
  matVec(activeIsa(), {}, 3, 0, {}, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.0f, 5.0f}));
}

TEST(MatVec, LeavesOutputBeyondRowsUntouched) {
  auto matrix = randomFloats(6, 1);
  std::vector<float> out(5, 9.0f);
  matVec(activeIsa(), matrix, 3, 2, std::vector<float>{1.0f, 2.0f}, out);
  EXPECT_EQ(out[3], 9.0f);
  EXPECT_EQ(out[4], 9.0f);
}

TEST(MatVec, BitIdenticalToPlainForAnyThreadCap) {
  const std::int64_t shapes[][2] = {{1, 1},    {10, 7},   {17, 33},    {64, 64}, {100, 512},
                                    {513, 31}, {96, 128}, {1536, 512}, {3, 2048}};
  for (const auto& shape : shapes) {
    const std::int64_t rows = shape[0], cols = shape[1];
    auto matrix = randomFloats(static_cast<std::size_t>(rows * cols), 7);
    auto input = randomFloats(static_cast<std::size_t>(cols), 8);
    std::vector<float> want(static_cast<std::size_t>(rows));
    matVecPlain(matrix, rows, cols, input, want);
    // The guard lives for one pass and its destructor sets the cap to 0, so no cap leaks into the
    // next pass or a later test.
    for (std::int64_t cap : {1, 2, 0}) {
      ThreadCapGuard guard(cap);
      std::vector<float> got(static_cast<std::size_t>(rows));
      matVec(activeIsa(), matrix, rows, cols, input, got);
      // Comparing bits also tells -0.0 from 0.0, which == on floats takes as equal.
      EXPECT_EQ(bits(got), bits(want)) << rows << "x" << cols << " cap " << cap;
    }
  }
}

TEST(MatVecDeath, ShortArraysStop) {
  // The threadsafe style starts the test binary afresh for the child process. A bare fork would
  // copy just the calling thread, and the child could hang waiting for pool threads it does not
  // have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<float> m(6), in(3), out(2);
  EXPECT_EXIT(matVec(activeIsa(), std::span<const float>(m).first(5), 2, 3, in, out),
              testing::ExitedWithCode(2), "matVec");
  EXPECT_EXIT(matVec(activeIsa(), m, 2, 3, std::span<const float>(in).first(2), out),
              testing::ExitedWithCode(2), "matVec");
  EXPECT_EXIT(matVec(activeIsa(), m, 2, 3, in, std::span<float>(out).first(1)),
              testing::ExitedWithCode(2), "matVec");
  EXPECT_EXIT(matVec(activeIsa(), m, -1, 3, in, out), testing::ExitedWithCode(2), "matVec");
  // The element count does not fit a signed 64-bit integer: (2^62 - 1) * 4 = 2^64 - 4. Wrapped
  // around, it would read as -4, and a plain length comparison would let it through.
  EXPECT_EXIT(matVec(activeIsa(), m, INT64_MAX / 2, 4, in, out), testing::ExitedWithCode(2),
              "matVec");
  EXPECT_EXIT(matVecPlain(m, 3, 3, in, out), testing::ExitedWithCode(2), "matVec");
}

TEST(SqrtDouble, CorrectlyRoundedAndSpecialValues) {
  struct Case {
    double x, root;
  };
  // The last two finite extremes test the rounding and the exponent range. The smallest subnormal
  // is 2^-1074, with the exact root 2^-537. The root of the largest double lies just below halfway
  // between 2^512 and the double before it, so it must round down to that neighbour.
  const Case cases[] = {
      {2.0, 0x1.6a09e667f3bcdp+0},
      {64.0, 8.0},
      {1e-5 + 1.25, 0x1.1e37c4c122f0bp+0},
      {0.0, 0.0},
      {-0.0, -0.0},
      {0x0.0000000000001p-1022, 0x1p-537},
      {HUGE_VAL, HUGE_VAL},
      {0x1.fffffffffffffp+1023, 0x1.fffffffffffffp+511},
  };
  for (const Case& c : cases) {
    // Bits are compared because == would accept 0.0 where the root of -0.0 must be -0.0. The
    // negative inputs are checked with isnan instead, as a NaN has no single bit pattern.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(sqrtDouble(c.x)), std::bit_cast<std::uint64_t>(c.root))
        << std::hexfloat << c.x;
  }
  EXPECT_TRUE(std::isnan(sqrtDouble(-1.0)));
  EXPECT_TRUE(std::isnan(sqrtDouble(-HUGE_VAL)));
}

// The mean is exactly 3.25, so every normalised value is 0.0 and its product with a weight keeps
// the weight's sign. Without a bias, weight -2 must give -0.0; treating a missing bias as an added
// 0.0 would turn that into +0.0.
TEST(LayerNorm, EqualValuesGiveSignedZeroTimesWeightPlusBias) {
  const std::vector<float> input(5, 3.25f);
  const std::vector<float> weight = {1.0f, -2.0f, 0.5f, -0.0f, 4.0f};
  const std::vector<float> bias = {0.0f, 1.5f, -1.0f, 2.0f, -0.0f};
  std::vector<float> out(5);
  layerNorm(input, weight, {}, out);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(0.0f * weight[i]))
        << i;
  }
  layerNorm(input, weight, bias, out);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]),
              std::bit_cast<std::uint32_t>(0.0f * weight[i] + bias[i]))
        << i;
  }
}

TEST(LayerNorm, NormalisesWithPopulationVarianceAndEpsilonInsideRoot) {
  // mean 2.5, population variance 1.25: out = (x - 2.5) / sqrt(1.25 + 1e-5).
  const std::vector<float> input = {1.0f, 2.0f, 3.0f, 4.0f};
  std::vector<float> out(4);
  layerNorm(input, std::vector<float>(4, 1.0f), {}, out);
  // The squared distances from the mean add up to 5, and 5 / 4 = 1.25; dividing by n - 1 would
  // give 1.67. The expected quotient is formed in double and narrowed to float once, then compared
  // exactly.
  const double dev = std::sqrt(1.25 + 1e-5);
  EXPECT_EQ(out[0], static_cast<float>(-1.5 / dev));
  EXPECT_EQ(out[3], static_cast<float>(1.5 / dev));
}

TEST(LayerNorm, RowsTogetherGiveEachRowsBits) {
  // Row counts around the group of rows that share the loops; widths down to one value; rows of
  // awkward values (NaN, infinities, subnormals) among ordinary ones.
  for (std::int64_t rows : {1, 2, 7, 8, 9, 17, 33}) {
    for (std::size_t n : {1, 3, 64, 512}) {
      const unsigned seed = static_cast<unsigned>(rows * 100 + static_cast<std::int64_t>(n));
      std::vector<float> input = randomFloats(static_cast<std::size_t>(rows) * n, seed);
      const std::vector<float> odd = awkwardFloats(n, seed + 1);
      // The awkward row goes in the middle, at row 4 of 9 for instance, so its NaN or infinity
      // would show if it spread to the ordinary rows on either side.
      std::copy(odd.begin(), odd.end(),
                input.begin() + static_cast<std::ptrdiff_t>(n) * (rows / 2));
      const std::vector<float> weight = randomFloats(n, seed + 2), bias = randomFloats(n, seed + 3);
      for (bool withBias : {false, true}) {
        const std::span<const float> b =
            withBias ? std::span<const float>(bias) : std::span<const float>();
        // The extra element is a marker behind the last row. It is removed before the comparison,
        // since the two vectors must have equal length.
        std::vector<float> want(input.size()), got(input.size() + 1, 5.0f);
        for (std::int64_t r = 0; r < rows; ++r) {
          layerNorm(std::span<const float>(input).subspan(static_cast<std::size_t>(r) * n, n),
                    weight, b, std::span<float>(want).subspan(static_cast<std::size_t>(r) * n, n));
        }
        layerNormRows(input, rows, weight, b, got);
        EXPECT_EQ(got.back(), 5.0f) << "wrote past the rows";
        got.pop_back();
        ASSERT_EQ(bits(got), bits(want)) << rows << " rows of " << n << " bias " << withBias;
      }
    }
  }
}

TEST(LayerNorm, EmptyInputWritesNothing) {
  std::vector<float> out(3, 7.0f);
  layerNorm({}, {}, {}, out);
  EXPECT_EQ(out, std::vector<float>(3, 7.0f));
}

TEST(LayerNormDeath, ShortArraysStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<float> in(4, 1.0f), w(4, 1.0f), out(4);
  EXPECT_EXIT(layerNorm(in, std::span<const float>(w).first(3), {}, out),
              testing::ExitedWithCode(2), "layerNorm");
  // The first two weights stand in as a bias that is too short for 4 values. An empty bias is
  // different: it means no bias and is accepted.
  EXPECT_EXIT(layerNorm(in, w, std::span<const float>(w).first(2), out), testing::ExitedWithCode(2),
              "layerNorm");
  EXPECT_EXIT(layerNorm(in, w, {}, std::span<float>(out).first(3)), testing::ExitedWithCode(2),
              "layerNorm");
}

TEST(Gelu, KnownValuesAndLimitsWithEverySet) {
  // The results have to agree to the last bit, so the constant is pinned to its exact bits when
  // compiling.
  static_assert(std::bit_cast<std::uint32_t>(kGeluCubic) == 0x3D372713u);
  const std::vector<float> values = {0.0f,  1.0f,  6.0f,   7.5f,  1e30f, kInf,
                                     -8.0f, -9.0f, -1e30f, -kInf, kNaN};
  for (InstructionSet isa : availableIsas()) {
    // Three rounds, so that every value meets the vector lanes and the scalar tail.
    std::vector<float> v;
    for (int round = 0; round < 3; ++round) v.insert(v.end(), values.begin(), values.end());
    gelu(isa, v);
    // Each round starts 11 values after the last, so with 8 lanes the first value falls in lanes
    // 0, 3 and 6.
    for (std::size_t at = 0; at < v.size(); at += values.size()) {
      const std::string where =
          "isa " + std::to_string(static_cast<int>(isa)) + " at " + std::to_string(at);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(v[at]), 0u) << where;
      EXPECT_NEAR(v[at + 1], 0.841192f, 5e-7f) << where;
      EXPECT_EQ(v[at + 2], 6.0f) << where;  // float32(1 + tanh) is exactly 2 from 6 on
      EXPECT_EQ(v[at + 3], 7.5f) << where;
      // The cube of 1e30 is beyond the float range, yet the result must still be the input itself.
      EXPECT_EQ(v[at + 4], 1e30f) << where;
      EXPECT_EQ(v[at + 5], kInf) << where;
      for (std::size_t i : {6, 7, 8}) {  // 1 + tanh is exactly 0: -0.0 with the sign of 0.5 * v
        // This comparison also accepts +0.0, so the sign is checked on its own.
        EXPECT_EQ(v[at + i], 0.0f) << where << " " << i;
        EXPECT_TRUE(std::signbit(v[at + i])) << where << " " << i;
      }
      // For -infinity the factor 1 + tanh is 0, and infinity times 0 is NaN.
      EXPECT_TRUE(std::isnan(v[at + 9])) << where;
      EXPECT_TRUE(std::isnan(v[at + 10])) << where;
    }
  }
}

TEST(Softmax, SmallCasesWithEverySet) {
  for (InstructionSet isa : availableIsas()) {
    std::vector<float> one = {-3.5f};
    softmaxInPlace(isa, one);
    EXPECT_EQ(one[0], 1.0f);
    std::vector<float> two = {0.25f, 0.25f};
    softmaxInPlace(isa, two);
    EXPECT_EQ(two, (std::vector<float>{0.5f, 0.5f}));
    // The maximum is subtracted first: no overflow; exp(-inf) is 0. Nine of them reach the
    // vector lanes.
    std::vector<float> wide(9, 0.0f);
    // After subtracting 1000 the zeros become exp(-1000), far below the smallest float, so they
    // turn into exact zeros and the maximum gets all of the sum.
    wide[4] = 1000.0f;
    wide[7] = -kInf;
    softmaxInPlace(isa, wide);
    std::vector<float> want(9, 0.0f);
    want[4] = 1.0f;
    EXPECT_EQ(wide, want) << "isa " << static_cast<int>(isa);
  }
}

TEST(Softmax, NaNAnywhereMakesEveryOutputNaN) {
  // Lengths past one vector of either set, with a last vector that overlaps the one before, so
  // that a NaN in any of the vector maximum's loads is seen: the outputs keep the plain bits.
  for (InstructionSet isa : availableIsas()) {
    for (std::size_t n : {10, 21}) {
      for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{3}, n - 1}) {
        std::vector<float> v(n);
        // The values run from -1 to 4 in a scattered order. The first 4 sits at index 3, since 21
        // % 11 = 10, so the NaN placed there replaces a maximum.
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7) % 11) * 0.5f - 1.0f;
        v[at] = kNaN;
        std::vector<float> want = v;
        softmaxInPlacePlain(want);
        softmaxInPlace(isa, v);
        // Matching the plain version is not enough, as both could drop the NaN in the same way.
        for (float x : v) {
          EXPECT_TRUE(std::isnan(x)) << "isa " << static_cast<int>(isa) << " NaN at " << at;
        }
        EXPECT_EQ(bits(v), bits(want)) << "isa " << static_cast<int>(isa) << " NaN at " << at;
      }
    }
  }
}

TEST(GeluSoftmax, EveryAvailableSetMatchesPlainBitForBit) {
  // Lengths around the lane counts and the shipped ones (a head's 1024 positions, 4C = 2048);
  // awkward values, and wide normal ones whose exponentials reach the subnormals.
  for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 100, 1024, 2048}) {
    for (unsigned seed : {1u, 2u}) {
      std::vector<float> input = awkwardFloats(n, seed * 1000 + static_cast<unsigned>(n));
      if (seed == 2) {
        // Scaling also pushes the finite 3e38 values over to infinity.
        for (float& x : input) x = std::isfinite(x) ? x * 100.0f : x;
      }
      std::vector<float> wantGelu = input, wantSoftmax = input;
      geluPlain(wantGelu);
      softmaxInPlacePlain(wantSoftmax);
      // One NaN or +infinity makes a whole softmax output NaN, and then the comparison says
      // little. This finite input keeps it meaningful: a value 90 below the maximum gives
      // exp(-90), about 8e-40, which is subnormal.
      std::vector<float> finite = randomFloats(n, static_cast<unsigned>(n));
      for (float& x : finite) x = x * 40.0f;
      std::vector<float> wantFinite = finite;
      softmaxInPlacePlain(wantFinite);
      for (InstructionSet isa : availableIsas()) {
        // The kernels overwrite their argument, so each set starts from fresh copies.
        std::vector<float> g = input, s = input, f = finite;
        gelu(isa, g);
        softmaxInPlace(isa, s);
        softmaxInPlace(isa, f);
        ASSERT_EQ(bits(g), bits(wantGelu)) << "gelu isa " << static_cast<int>(isa) << " n " << n;
        ASSERT_EQ(bits(s), bits(wantSoftmax))
            << "softmax isa " << static_cast<int>(isa) << " n " << n;
        ASSERT_EQ(bits(f), bits(wantFinite))
            << "softmax isa " << static_cast<int>(isa) << " n " << n;
      }
    }
  }
}

// An empty array has no maximum to subtract and no sum to divide by, so it is refused.
TEST(SoftmaxDeath, EmptyStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(softmaxInPlace(activeIsa(), {}), testing::ExitedWithCode(2), "softmaxInPlace");
}

}  // namespace
}  // namespace quelmar
