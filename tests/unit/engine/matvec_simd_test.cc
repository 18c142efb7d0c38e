/*
 * Compares the matrix and weighted-sum kernels of the available instruction sets with their plain
 * counterparts, bit for bit. A test builds its data from fixed seeds, lets the plain function fill
 * want and the function under test fill got, and compares the two. Full products, row ranges, rows
 * with gaps between them and keys stored in blocks are covered this way. Many shapes sit on and
 * around multiples of 8 and 16, where a vector loop would hand over to its remainder code.
 */
#include "engine/kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_checks.h"

namespace quelmar {
namespace {

TEST(MatVecIsa, EveryAvailableSetMatchesPlainBitForBit) {
  ASSERT_TRUE(isaAvailable(bestIsa()));
  for (InstructionSet isa : availableIsas()) {
    for (std::int64_t rows : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 100, 129}) {
      for (std::int64_t cols : {0, 1, 3, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47, 64, 100}) {
        // 131 exceeds the largest column count, so no two shapes share a matrix seed: 7 x 3 gives
        // 920 and 7 x 7 gives 924.
        const unsigned seed = static_cast<unsigned>(rows * 131 + cols);
        auto matrix = awkwardFloats(static_cast<std::size_t>(rows * cols), seed);
        auto input = awkwardFloats(static_cast<std::size_t>(cols), seed + 99);
        // One element more than there are rows, holding 5: a kernel that stores a whole vector
        // past the last row changes it. With 0 rows this guard is all there is to compare.
        std::vector<float> want(static_cast<std::size_t>(rows) + 1, 5.0f);
        // Copied before want is filled, or got would start out holding the right answer.
        std::vector<float> got = want;
        matVecPlain(matrix, rows, cols, input, want);
        matVec(isa, matrix, rows, cols, input, got);
        ASSERT_EQ(bits(got), bits(want))
            << "isa " << static_cast<int>(isa) << " " << rows << "x" << cols;
      }
    }
  }
}

TEST(MatVecIsa, RowRangesAtAnyOffsetAndShippedShapes) {
  const std::int64_t shapes[][2] = {{1536, 512}, {512, 2048}, {2048, 512}, {515, 512}};
  for (InstructionSet isa : availableIsas()) {
    for (const auto& shape : shapes) {
      const std::int64_t rows = shape[0], cols = shape[1];
      auto matrix = randomFloats(static_cast<std::size_t>(rows * cols), 11);
      auto input = randomFloats(static_cast<std::size_t>(cols), 12);
      std::vector<float> want(static_cast<std::size_t>(rows));
      matVecPlain(matrix, rows, cols, input, want);
      for (std::int64_t begin : {0, 1, 5, 13, 100}) {
        std::vector<float> got(static_cast<std::size_t>(rows), 9.0f);
        // The output is indexed by the row's number in the whole matrix, not from begin: with 515
        // rows and begin 5, only got[5] to got[511] may change.
        matVecRows(isa, matrix.data(), cols, input.data(), got.data(), begin, rows - 3);
        for (std::int64_t r = 0; r < rows; ++r) {
          const float expect = r >= begin && r < rows - 3 ? want[r] : 9.0f;
          ASSERT_EQ(bitsOf(got[r]), bitsOf(expect))
              << "isa " << static_cast<int>(isa) << " " << rows << "x" << cols << " begin " << begin
              << " row " << r;
        }
      }
    }
  }
}

TEST(MatVecIsa, StridedRowsMatchPlain) {
  // Rows `stride` apart, as the keys of one head in the cache (stride C, D columns).
  for (InstructionSet isa : availableIsas()) {
    for (std::int64_t rows : {1, 9, 40, 100}) {
      for (std::int64_t cols : {5, 16, 64}) {
        // The gap makes rows start at shifting offsets: 5 columns give a stride of 43, so from the
        // start at 3 the rows begin at 3, 46, 89 and so on. The last one still ends inside the
        // array, since cols + 3 is below the stride.
        const std::int64_t stride = cols * 8 + 3;
        auto matrix = awkwardFloats(static_cast<std::size_t>(rows * stride), 21);
        auto input = awkwardFloats(static_cast<std::size_t>(cols), 22);
        std::vector<float> want(static_cast<std::size_t>(rows)), got(want.size());
        matVecRowsStridedPlain(matrix.data() + 3, stride, cols, input.data(), want.data(), 0, rows);
        matVecRowsStrided(isa, matrix.data() + 3, stride, cols, input.data(), got.data(), 0, rows);
        ASSERT_EQ(bits(got), bits(want))
            << "isa " << static_cast<int>(isa) << " " << rows << "x" << cols;
      }
    }
  }
}

TEST(MatVecIsa, WeightedSumMatchesPlain) {
  for (InstructionSet isa : availableIsas()) {
    for (std::int64_t count : {0, 1, 2, 9, 130}) {
      for (std::int64_t cols : {1, 7, 8, 20, 32, 64, 77}) {
        const std::int64_t stride = cols + 5;
        auto rows = awkwardFloats(static_cast<std::size_t>(count * stride), 31);
        auto weights = awkwardFloats(static_cast<std::size_t>(count), 32);
        // Both outputs start from the same awkward values instead of zeros, so what a kernel does
        // with the earlier contents is compared too, also when count is 0.
        std::vector<float> want = awkwardFloats(static_cast<std::size_t>(cols), 33);
        std::vector<float> got = want;
        weightedSumPlain(rows.data(), stride, cols, weights.data(), count, want.data());
        weightedSum(isa, rows.data(), stride, cols, weights.data(), count, got.data());
        ASSERT_EQ(bits(got), bits(want))
            << "isa " << static_cast<int>(isa) << " " << count << "x" << cols;
      }
    }
  }
}

TEST(BlockScores, EverySetGivesTheRowProductsBits) {
  // Keys in blocks against the same keys as rows through the plain strided product: counts
  // within one block, at and past its end and past a group of blocks; head sizes as for the
  // attention; awkward values (NaN, infinities, zeros of both signs, subnormals) and plain ones.
  for (InstructionSet isa : availableIsas()) {
    for (std::int64_t d : {8, 24, 64, 96}) {
      for (std::int64_t count : {1, 5, 16, 17, 33, 64, 65, 100}) {
        for (bool awkward : {false, true}) {
          // Doubling count frees the lowest bit for the awkward flag, so the two variants of a
          // shape get different seeds.
          const unsigned seed = static_cast<unsigned>(d * 131 + count * 2 + awkward);
          const auto rows = awkward ? awkwardFloats(static_cast<std::size_t>(count * d), seed)
                                    : randomFloats(static_cast<std::size_t>(count * d), seed);
          const auto q = awkward ? awkwardFloats(static_cast<std::size_t>(d), seed + 1)
                                 : randomFloats(static_cast<std::size_t>(d), seed + 1);
          CacheArray keys(1, count, d, CacheArray::Layout::kBlocks);
          for (std::int64_t t = 0; t < count; ++t) keys.store(t, rows.data() + t * d);
          // got starts at 7 and want at 0, so a score that a kernel leaves unwritten does not
          // match by default.
          std::vector<float> want(static_cast<std::size_t>(count)), got(want.size(), 7.0f);
          matVecRowsStridedPlain(rows.data(), d, d, q.data(), want.data(), 0, count);
          blockScores(isa, keys.head(0), d, q.data(), got.data(), count);
          ASSERT_EQ(bits(got), bits(want)) << "isa " << static_cast<int>(isa) << " d " << d
                                           << " count " << count << " awkward " << awkward;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quelmar
