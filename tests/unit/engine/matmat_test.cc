/*
 * Checks the product of one matrix with a batch of input vectors. Inputs lie end to end, cols
 * values each, and the results follow the same way, rows values each. The plain batch version is
 * first tied to matVecPlain run once per input; the larger shapes then use it as their reference.
 * Comparisons are by bits, so the order of additions within a row matters.
 */
#include "engine/kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "kernel_checks.h"

namespace quelmar {
namespace {

TEST(MatMat, EveryInputGetsTheBitsOfMatVecWithAnySetAndThreadCap) {
  // Batches around the lane groups (8, 16, 32), rows around the four-row tiles and the 32-row
  // tasks, columns of every remainder; awkward values throughout.
  for (InstructionSet isa : availableIsas()) {
    for (std::int64_t batch : {1, 2, 15, 16, 17, 33, 70}) {
      // 33 and 70 leave 1 and 6 rows after full tasks of 32, and 70 leaves 2 after full tiles of
      // four.
      for (std::int64_t rows : {1, 3, 4, 5, 31, 33, 70}) {
        for (std::int64_t cols : {0, 1, 7, 16, 37}) {
          const unsigned seed = static_cast<unsigned>(batch * 1000 + rows * 31 + cols);
          // Huge values make the order of additions visible: 3e38 + 3e38 - 3e38 is infinity from
          // left to right, but 3e38 if the last two are added first.
          auto matrix = awkwardFloats(static_cast<std::size_t>(rows * cols), seed);
          auto input = awkwardFloats(static_cast<std::size_t>(batch * cols), seed + 7);
          // One spare element past the outputs, which must stay as it was.
          std::vector<float> want(static_cast<std::size_t>(batch * rows) + 1, 5.0f);
          for (std::int64_t b = 0; b < batch; ++b) {
            std::span<float> row(want.data() + b * rows, static_cast<std::size_t>(rows));
            matVecPlain(
                matrix, rows, cols,
                std::span<const float>(input.data() + b * cols, static_cast<std::size_t>(cols)),
                row);
          }
          std::vector<float> plain(want.size(), 5.0f);
          matMatPlain(matrix, rows, cols, input, batch, plain);
          // The plain version is checked before the sets, so a fault there is not blamed on one of
          // them.
          ASSERT_EQ(bits(plain), bits(want)) << batch << " x " << rows << "x" << cols;
          for (std::int64_t cap : {1, 2}) {
            ThreadCapGuard guard(cap);
            std::vector<float> got(want.size(), 5.0f);
            matMat(isa, matrix, rows, cols, input, batch, got);
            ASSERT_EQ(bits(got), bits(want)) << "isa " << static_cast<int>(isa) << " cap " << cap
                                             << " " << batch << " x " << rows << "x" << cols;
          }
        }
      }
    }
  }
}

TEST(MatMat, ShippedShapes) {
  const std::int64_t shapes[][2] = {{1536, 512}, {512, 2048}, {2048, 512}};
  // In lane groups, 45 is 32 + 8 + 5, which leaves a remainder after the full groups.
  const std::int64_t batch = 45;
  for (const auto& shape : shapes) {
    const std::int64_t rows = shape[0], cols = shape[1];
    auto matrix = randomFloats(static_cast<std::size_t>(rows * cols), 41);
    auto input = randomFloats(static_cast<std::size_t>(batch * cols), 42);
    std::vector<float> want(static_cast<std::size_t>(batch * rows));
    matMatPlain(matrix, rows, cols, input, batch, want);
    for (InstructionSet isa : availableIsas()) {
      std::vector<float> got(want.size());
      matMat(isa, matrix, rows, cols, input, batch, got);
      ASSERT_EQ(bits(got), bits(want))
          << "isa " << static_cast<int>(isa) << " " << rows << "x" << cols;
    }
  }
}

// The messages give the actual length, then the needed one. The first two calls also pass an
// output that is too short (6 < 8 and 6 < 9), so they fix the order of the checks: the matrix and
// the input are reported before the output. In the last call just the output is short, with 4 * 3
// = 12 needed.
TEST(MatMatDeath, ShortArraysStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<float> m(12), in(8), out(6);
  EXPECT_EXIT(matMat(InstructionSet::kPlain, m, 4, 4, in, 2, out), testing::ExitedWithCode(2),
              "matMat: массив matrix короче нужного \\(12 < 16\\)");
  EXPECT_EXIT(matMat(InstructionSet::kPlain, m, 3, 4, in, 3, out), testing::ExitedWithCode(2),
              "массив input короче нужного \\(8 < 12\\)");
  EXPECT_EXIT(matMatPlain(m, 3, 2, in, 4, out), testing::ExitedWithCode(2),
              "массив out короче нужного \\(6 < 12\\)");
}

}  // namespace
}  // namespace quelmar
