#include "engine/kernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/attention.h"
#include "engine/thread_pool.h"
#include "model/matrix.h"
#include "model/model.h"

namespace quelmar {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> randomFloats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Bit patterns, with every NaN as one value: which NaN an operation on NaNs yields depends on
// the operand order the compiler picks, and no rule fixes it.
std::uint32_t bitsOf(float x) {
  return std::isnan(x) ? 0x7FC00000u : std::bit_cast<std::uint32_t>(x);
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> b;
  for (float x : v) b.push_back(bitsOf(x));
  return b;
}

class ThreadCapGuard {
 public:
  explicit ThreadCapGuard(std::int64_t cap) { SetThreadCap(cap); }
  ~ThreadCapGuard() { SetThreadCap(0); }
};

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
  matVec(matrix, 2, 3, input, out);
  EXPECT_EQ(out[0], 0.0f);
  input = {third, 1.0f, 1.0f};
  matVec(matrix, 2, 3, input, out);
  EXPECT_EQ(out[1], 3.0f * third);
}

TEST(MatVec, RowsZeroWritesNothingColumnsZeroWritesZeros) {
  std::vector<float> out(4, 5.0f);
  matVec({}, 0, 3, std::vector<float>(3, 1.0f), out);
  EXPECT_EQ(out, std::vector<float>(4, 5.0f));
  matVec({}, 3, 0, {}, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.0f, 5.0f}));
}

TEST(MatVec, LeavesOutputBeyondRowsUntouched) {
  auto matrix = randomFloats(6, 1);
  std::vector<float> out(5, 9.0f);
  matVec(matrix, 3, 2, std::vector<float>{1.0f, 2.0f}, out);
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
    for (std::int64_t cap : {1, 2, 0}) {
      ThreadCapGuard guard(cap);
      std::vector<float> got(static_cast<std::size_t>(rows));
      matVec(matrix, rows, cols, input, got);
      EXPECT_EQ(bits(got), bits(want)) << rows << "x" << cols << " cap " << cap;
    }
  }
}

std::vector<MatVecIsa> availableIsas() {
  std::vector<MatVecIsa> out;
  for (MatVecIsa isa : {MatVecIsa::kPlain, MatVecIsa::kAvx2, MatVecIsa::kAvx512}) {
    if (isaAvailable(isa)) out.push_back(isa);
  }
  return out;
}

// Normal values mixed with the awkward ones: signed zeros, subnormals, huge values whose
// products overflow, infinities and NaN.
std::vector<float> awkwardFloats(std::size_t n, unsigned seed) {
  std::vector<float> v = randomFloats(n, seed);
  const float special[] = {
      0.0f, -0.0f, 1e-40f, -1e-42f, 3e38f, -3e38f, std::numeric_limits<float>::infinity(),
      kNaN, 1e-20f};
  std::mt19937 rng(seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (rng() % 16 == 0) v[i] = special[rng() % std::size(special)];
  }
  return v;
}

TEST(MatVecIsa, EveryAvailableSetMatchesPlainBitForBit) {
  ASSERT_TRUE(isaAvailable(bestIsa()));
  for (MatVecIsa isa : availableIsas()) {
    for (std::int64_t rows : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 100, 129}) {
      for (std::int64_t cols : {0, 1, 3, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47, 64, 100}) {
        const unsigned seed = static_cast<unsigned>(rows * 131 + cols);
        auto matrix = awkwardFloats(static_cast<std::size_t>(rows * cols), seed);
        auto input = awkwardFloats(static_cast<std::size_t>(cols), seed + 99);
        std::vector<float> want(static_cast<std::size_t>(rows) + 1, 5.0f);
        std::vector<float> got = want;
        matVecPlain(matrix, rows, cols, input, want);
        matVecWith(isa, matrix, rows, cols, input, got);
        ASSERT_EQ(bits(got), bits(want))
            << "isa " << static_cast<int>(isa) << " " << rows << "x" << cols;
      }
    }
  }
}

TEST(MatVecIsa, RowRangesAtAnyOffsetAndShippedShapes) {
  const std::int64_t shapes[][2] = {{1536, 512}, {512, 2048}, {2048, 512}, {515, 512}};
  for (MatVecIsa isa : availableIsas()) {
    for (const auto& shape : shapes) {
      const std::int64_t rows = shape[0], cols = shape[1];
      auto matrix = randomFloats(static_cast<std::size_t>(rows * cols), 11);
      auto input = randomFloats(static_cast<std::size_t>(cols), 12);
      std::vector<float> want(static_cast<std::size_t>(rows));
      matVecPlain(matrix, rows, cols, input, want);
      for (std::int64_t begin : {0, 1, 5, 13, 100}) {
        std::vector<float> got(static_cast<std::size_t>(rows), 9.0f);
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
  for (MatVecIsa isa : availableIsas()) {
    for (std::int64_t rows : {1, 9, 40, 100}) {
      for (std::int64_t cols : {5, 16, 64}) {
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
  for (MatVecIsa isa : availableIsas()) {
    for (std::int64_t count : {0, 1, 2, 9, 130}) {
      for (std::int64_t cols : {1, 7, 8, 20, 32, 64, 77}) {
        const std::int64_t stride = cols + 5;
        auto rows = awkwardFloats(static_cast<std::size_t>(count * stride), 31);
        auto weights = awkwardFloats(static_cast<std::size_t>(count), 32);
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
  for (MatVecIsa isa : availableIsas()) {
    for (std::int64_t d : {8, 24, 64, 96}) {
      for (std::int64_t count : {1, 5, 16, 17, 33, 64, 65, 100}) {
        for (bool awkward : {false, true}) {
          const unsigned seed = static_cast<unsigned>(d * 131 + count * 2 + awkward);
          const auto rows = awkward ? awkwardFloats(static_cast<std::size_t>(count * d), seed)
                                    : randomFloats(static_cast<std::size_t>(count * d), seed);
          const auto q = awkward ? awkwardFloats(static_cast<std::size_t>(d), seed + 1)
                                 : randomFloats(static_cast<std::size_t>(d), seed + 1);
          CacheArray keys(1, count, d, CacheArray::Layout::kBlocks);
          for (std::int64_t t = 0; t < count; ++t) keys.store(t, rows.data() + t * d);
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

TEST(AttendBlock, EveryPositionGetsTheBitsOfAttendHead) {
  // Blocks of the prompt against one position at a time: head sizes with and without a
  // remainder past the vector passes, caches already holding 0 .. 40 positions, blocks of 2
  // up to past a lane group (which go one by one), plain normal values and awkward ones.
  const std::int64_t heads = 2;
  const MatVecIsa best = bestIsa();
  for (MatVecIsa isa : availableIsas()) {
    for (std::int64_t d : {8, 24, 64, 96}) {
      for (std::int64_t before : {0, 3, 40}) {
        for (std::int64_t count : {1, 2, 7, 16, 17, 32, 33}) {
          for (bool awkward : {false, true}) {
            const std::int64_t c = heads * d, seen = before + count;
            const unsigned seed =
                static_cast<unsigned>(d * 7919 + before * 131 + count * 2 + awkward);
            auto make = [&](std::size_t n, unsigned k) {
              return awkward ? awkwardFloats(n, seed + k) : randomFloats(n, seed + k);
            };
            const auto keys = make(static_cast<std::size_t>(seen * c), 1);
            const auto values = make(static_cast<std::size_t>(seen * c), 2);
            const auto qkv = make(static_cast<std::size_t>(count * 3 * c), 3);
            // The reference reads rows of all heads (C apart), one position at a time; the
            // blocks read each head's rows as the model's cache keeps them, the keys in either
            // layout.
            std::vector<float> want(static_cast<std::size_t>(count * c), 9.0f);
            setActiveIsa(MatVecIsa::kPlain);
            for (std::int64_t h = 0; h < heads; ++h) {
              for (std::int64_t i = 0; i < count; ++i) {
                attendHead(h, d, before + i + 1, qkv.data() + i * 3 * c,
                           HeadRows{keys.data() + h * d, values.data() + h * d, c, false}, 0.125f,
                           want.data() + i * c);
              }
            }
            setActiveIsa(best);
            for (auto layout : {CacheArray::Layout::kRows, CacheArray::Layout::kBlocks}) {
              CacheArray headKeys(heads, seen, d, layout);
              CacheArray headValues(heads, seen, d, CacheArray::Layout::kRows);
              for (std::int64_t t = 0; t < seen; ++t) {
                headKeys.store(t, keys.data() + t * c);
                headValues.store(t, values.data() + t * c);
              }
              std::vector<float> got(want.size(), 9.0f);
              for (std::int64_t h = 0; h < heads; ++h) {
                attendBlock(isa, h, c, d, before, count, qkv.data(),
                            HeadRows{headKeys.head(h), headValues.head(h), d,
                                     layout == CacheArray::Layout::kBlocks},
                            0.125f, got.data());
              }
              ASSERT_EQ(bits(got), bits(want))
                  << "isa " << static_cast<int>(isa) << " d " << d << " before " << before
                  << " count " << count << " awkward " << awkward << " blocks "
                  << (layout == CacheArray::Layout::kBlocks);
            }
          }
        }
      }
    }
  }
}

TEST(MatMat, EveryInputGetsTheBitsOfMatVecWithAnySetAndThreadCap) {
  // Batches around the lane groups (8, 16, 32), rows around the four-row tiles and the 32-row
  // tasks, columns of every remainder; awkward values throughout.
  for (MatVecIsa isa : availableIsas()) {
    for (std::int64_t batch : {1, 2, 15, 16, 17, 33, 70}) {
      for (std::int64_t rows : {1, 3, 4, 5, 31, 33, 70}) {
        for (std::int64_t cols : {0, 1, 7, 16, 37}) {
          const unsigned seed = static_cast<unsigned>(batch * 1000 + rows * 31 + cols);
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
  const std::int64_t batch = 45;
  for (const auto& shape : shapes) {
    const std::int64_t rows = shape[0], cols = shape[1];
    auto matrix = randomFloats(static_cast<std::size_t>(rows * cols), 41);
    auto input = randomFloats(static_cast<std::size_t>(batch * cols), 42);
    std::vector<float> want(static_cast<std::size_t>(batch * rows));
    matMatPlain(matrix, rows, cols, input, batch, want);
    for (MatVecIsa isa : availableIsas()) {
      std::vector<float> got(want.size());
      matMat(isa, matrix, rows, cols, input, batch, got);
      ASSERT_EQ(bits(got), bits(want))
          << "isa " << static_cast<int>(isa) << " " << rows << "x" << cols;
    }
  }
}

// rows × columns halves, row-major; entry i is the pattern (i * 40503 + seed) mod 65536, so any
// 65,536 consecutive entries hold every pattern once (NaNs, infinities, subnormals, zeros).
std::vector<std::uint8_t> halfBlob(std::int64_t rows, std::int64_t columns, std::uint32_t seed) {
  std::vector<std::uint8_t> blob(2 * static_cast<std::size_t>(rows * columns));
  for (std::int64_t i = 0; i < rows * columns; ++i) {
    const auto h = static_cast<std::uint16_t>(static_cast<std::uint32_t>(i) * 40503u + seed);
    blob[2 * i] = static_cast<std::uint8_t>(h & 0xFF);
    blob[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  return blob;
}

// Exact bits, NaN payloads included.
std::vector<std::uint32_t> exactBits(const std::vector<float>& v) {
  std::vector<std::uint32_t> b;
  for (float x : v) b.push_back(std::bit_cast<std::uint32_t>(x));
  return b;
}

TEST(HalfTiles, ProductsGiveTheBitsOfTheFloat32PathForEveryHalfPattern) {
  // 263 × 250 holds all 65,536 patterns; the others leave every remainder of the 16-row tiles
  // and the four tiles the kernels run together. The float32 side is the plain product of
  // loadF16Slice's values. Rows holding several NaN weights compare as NaN (which of two NaNs a
  // sum keeps depends on the operand order the compiler picks, in the float32 paths as well);
  // the payloads are compared in the next test.
  const std::int64_t shapes[][2] = {{263, 250}, {1, 1}, {16, 5}, {17, 64}, {64, 3}, {100, 40}};
  for (const auto& shape : shapes) {
    const std::int64_t rows = shape[0], cols = shape[1];
    const auto blob = halfBlob(rows, cols, static_cast<std::uint32_t>(rows));
    std::vector<float> f32(static_cast<std::size_t>(rows * cols));
    loadF16Slice(blob, 0, rows * cols, f32);
    const Matrix half = Matrix::FromHalves(blob.data(), rows, cols);
    // Small inputs keep most products finite, so that sums of finite terms are compared too.
    std::vector<float> input = randomFloats(static_cast<std::size_t>(cols), 3);
    for (float& x : input) x *= 1e-3f;
    std::vector<float> want(static_cast<std::size_t>(rows) + 1, 5.0f);
    matVecPlain(f32, rows, cols, input, want);
    for (MatVecIsa isa : availableIsas()) {
      for (std::int64_t cap : {1, 2}) {
        ThreadCapGuard guard(cap);
        std::vector<float> got(want.size(), 5.0f);
        matVecThen(isa, half, input, got, nullptr);
        ASSERT_EQ(bits(got), bits(want))
            << "isa " << static_cast<int>(isa) << " cap " << cap << " " << rows << "x" << cols;
      }
      for (std::int64_t batch : {1, 17, 40}) {
        const auto inputs = randomFloats(static_cast<std::size_t>(batch * cols), 4);
        std::vector<float> wantBatch(static_cast<std::size_t>(batch * rows) + 1, 5.0f);
        matMatPlain(f32, rows, cols, inputs, batch, wantBatch);
        for (std::int64_t cap : {1, 2}) {
          ThreadCapGuard guard(cap);
          std::vector<float> got(wantBatch.size(), 5.0f);
          matMat(isa, half, inputs, batch, got);
          ASSERT_EQ(bits(got), bits(wantBatch)) << "isa " << static_cast<int>(isa) << " cap " << cap
                                                << " batch " << batch << " " << rows << "x" << cols;
        }
      }
    }
  }
}

TEST(HalfTiles, EveryNaNHalfKeepsItsPayloadAsTheFloat32PathDoes) {
  // Row r holds one NaN pattern (all 2,046 of them: both signs, signalling and quiet) between
  // finite weights, and the input is finite: the output is that NaN, quieted, payload and sign
  // kept, exactly as the float32 path gives it, although the hardware widening quiets a
  // signalling NaN before the multiply and the table does not.
  constexpr std::int64_t cols = 3;
  std::vector<std::uint16_t> nans;
  for (std::uint16_t sign : {0x0000, 0x8000}) {
    for (std::uint16_t mant = 1; mant < 0x400; ++mant) {
      nans.push_back(static_cast<std::uint16_t>(sign | 0x7C00 | mant));
    }
  }
  const auto rows = static_cast<std::int64_t>(nans.size());
  std::vector<std::uint8_t> blob;
  for (std::uint16_t h : nans) {
    for (std::uint16_t v : {std::uint16_t{0x3C00}, h, std::uint16_t{0xC100}}) {
      blob.push_back(static_cast<std::uint8_t>(v & 0xFF));
      blob.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  std::vector<float> f32(static_cast<std::size_t>(rows * cols));
  loadF16Slice(blob, 0, rows * cols, f32);
  const Matrix half = Matrix::FromHalves(blob.data(), rows, cols);
  const std::vector<float> input = {0.5f, -1.25f, 3.0f};
  std::vector<float> want(static_cast<std::size_t>(rows));
  matVecPlain(f32, rows, cols, input, want);
  for (std::size_t r = 0; r < nans.size(); ++r) {
    const std::uint32_t quiet = std::bit_cast<std::uint32_t>(float16ToFloat32(nans[r])) | 0x400000u;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(want[r]), quiet) << r;
  }
  for (MatVecIsa isa : availableIsas()) {
    std::vector<float> got(want.size());
    matVecThen(isa, half, input, got, nullptr);
    ASSERT_EQ(exactBits(got), exactBits(want)) << "isa " << static_cast<int>(isa);
    std::vector<float> batch(want.size() * 2);
    std::vector<float> inputs = input;
    inputs.insert(inputs.end(), input.begin(), input.end());
    matMat(isa, half, inputs, 2, batch);
    ASSERT_EQ(exactBits(std::vector<float>(batch.begin(), batch.begin() + rows)), exactBits(want))
        << "isa " << static_cast<int>(isa);
  }
}

TEST(HalfTiles, AwkwardInputsAndWeightsMatchTheFloat32Path) {
  // Inputs with infinities, NaN, subnormals and huge values: every NaN counts as one value,
  // since with two NaN operands no rule fixes which one a sum keeps.
  for (const auto& shape : {std::pair<std::int64_t, std::int64_t>{263, 250}, {33, 17}}) {
    const auto [rows, cols] = shape;
    const auto blob = halfBlob(rows, cols, 11);
    std::vector<float> f32(static_cast<std::size_t>(rows * cols));
    loadF16Slice(blob, 0, rows * cols, f32);
    const Matrix half = Matrix::FromHalves(blob.data(), rows, cols);
    const auto input = awkwardFloats(static_cast<std::size_t>(cols), 12);
    std::vector<float> want(static_cast<std::size_t>(rows));
    matVecPlain(f32, rows, cols, input, want);
    for (MatVecIsa isa : availableIsas()) {
      std::vector<float> got(want.size());
      matVecThen(isa, half, input, got, nullptr);
      ASSERT_EQ(bits(got), bits(want)) << "isa " << static_cast<int>(isa);
    }
  }
}

TEST(HalfTiles, TileRangesMatchPlainAtAnyOffset) {
  // Every range [begin, end) of tiles, so that the kernels' pairs of tiles start at odd and even
  // offsets, a lone tile ends a range, and the prefetches that run on into the next tiles meet
  // the end of the range; columns below, at and above the prefetch distances (128 and 256), odd
  // and even, and a last tile with missing rows. Outputs of other tiles stay untouched.
  const std::int64_t shapes[][2] = {{16, 1}, {33, 2}, {80, 5}, {96, 127}, {72, 130}, {50, 257}};
  for (const auto& shape : shapes) {
    const std::int64_t rows = shape[0], cols = shape[1];
    const auto blob = halfBlob(rows, cols, static_cast<std::uint32_t>(rows + cols));
    const Matrix half = Matrix::FromHalves(blob.data(), rows, cols);
    const auto input = randomFloats(static_cast<std::size_t>(cols), 21);
    const std::int64_t tiles = half.tiles();
    for (std::int64_t begin = 0; begin <= tiles; ++begin) {
      for (std::int64_t end = begin; end <= tiles; ++end) {
        std::vector<float> want(static_cast<std::size_t>(rows), 5.0f);
        halfTileRowsPlain(half, input.data(), want.data(), begin, end);
        for (MatVecIsa isa : availableIsas()) {
          std::vector<float> got(want.size(), 5.0f);
          halfTileRows(isa, half, input.data(), got.data(), begin, end);
          ASSERT_EQ(bits(got), bits(want)) << "isa " << static_cast<int>(isa) << " " << rows << "x"
                                           << cols << " tiles [" << begin << ", " << end << ")";
        }
      }
    }
  }
}

TEST(HalfTiles, RowsDoneCoversEveryRowOnce) {
  const auto blob = halfBlob(70, 9, 1);
  const Matrix half = Matrix::FromHalves(blob.data(), 70, 9);
  std::vector<std::atomic<int>> seen(70);
  std::vector<float> out(70);
  matVecThen(activeIsa(), half, std::vector<float>(9, 1.0f), out,
             [&](std::int64_t b, std::int64_t e) {
               for (std::int64_t r = b; r < e; ++r) seen[static_cast<std::size_t>(r)]++;
             });
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

TEST(MatMatDeath, ShortArraysStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<float> m(12), in(8), out(6);
  EXPECT_EXIT(matMat(MatVecIsa::kPlain, m, 4, 4, in, 2, out), testing::ExitedWithCode(2),
              "matMat: массив matrix короче нужного \\(12 < 16\\)");
  EXPECT_EXIT(matMat(MatVecIsa::kPlain, m, 3, 4, in, 3, out), testing::ExitedWithCode(2),
              "массив input короче нужного \\(8 < 12\\)");
  EXPECT_EXIT(matMatPlain(m, 3, 2, in, 4, out), testing::ExitedWithCode(2),
              "массив out короче нужного \\(6 < 12\\)");
}

TEST(MatVecDeath, ShortArraysStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<float> m(6), in(3), out(2);
  EXPECT_EXIT(matVec(std::span<const float>(m).first(5), 2, 3, in, out), testing::ExitedWithCode(2),
              "matVec");
  EXPECT_EXIT(matVec(m, 2, 3, std::span<const float>(in).first(2), out), testing::ExitedWithCode(2),
              "matVec");
  EXPECT_EXIT(matVec(m, 2, 3, in, std::span<float>(out).first(1)), testing::ExitedWithCode(2),
              "matVec");
  EXPECT_EXIT(matVec(m, -1, 3, in, out), testing::ExitedWithCode(2), "matVec");
  EXPECT_EXIT(matVec(m, INT64_MAX / 2, 4, in, out), testing::ExitedWithCode(2), "matVec");
  EXPECT_EXIT(matVecPlain(m, 3, 3, in, out), testing::ExitedWithCode(2), "matVec");
}

TEST(SqrtDouble, CorrectlyRoundedAndSpecialValues) {
  struct Case {
    double x, root;
  };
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
    EXPECT_EQ(std::bit_cast<std::uint64_t>(sqrtDouble(c.x)), std::bit_cast<std::uint64_t>(c.root))
        << std::hexfloat << c.x;
  }
  EXPECT_TRUE(std::isnan(sqrtDouble(-1.0)));
  EXPECT_TRUE(std::isnan(sqrtDouble(-HUGE_VAL)));
}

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
      std::copy(odd.begin(), odd.end(),
                input.begin() + static_cast<std::ptrdiff_t>(n) * (rows / 2));
      const std::vector<float> weight = randomFloats(n, seed + 2), bias = randomFloats(n, seed + 3);
      for (bool withBias : {false, true}) {
        const std::span<const float> b =
            withBias ? std::span<const float>(bias) : std::span<const float>();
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
  EXPECT_EXIT(layerNorm(in, w, std::span<const float>(w).first(2), out), testing::ExitedWithCode(2),
              "layerNorm");
  EXPECT_EXIT(layerNorm(in, w, {}, std::span<float>(out).first(3)), testing::ExitedWithCode(2),
              "layerNorm");
}

TEST(Gelu, KnownValuesAndLimitsWithEverySet) {
  static_assert(std::bit_cast<std::uint32_t>(kGeluCubic) == 0x3D372713u);
  const std::vector<float> values = {0.0f,  1.0f,  6.0f,   7.5f,  1e30f, kInf,
                                     -8.0f, -9.0f, -1e30f, -kInf, kNaN};
  for (MatVecIsa isa : availableIsas()) {
    // Three rounds, so that every value meets the vector lanes and the scalar tail.
    std::vector<float> v;
    for (int round = 0; round < 3; ++round) v.insert(v.end(), values.begin(), values.end());
    geluWith(isa, v);
    for (std::size_t at = 0; at < v.size(); at += values.size()) {
      const std::string where =
          "isa " + std::to_string(static_cast<int>(isa)) + " at " + std::to_string(at);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(v[at]), 0u) << where;
      EXPECT_NEAR(v[at + 1], 0.841192f, 5e-7f) << where;
      EXPECT_EQ(v[at + 2], 6.0f) << where;  // float32(1 + tanh) is exactly 2 from 6 on
      EXPECT_EQ(v[at + 3], 7.5f) << where;
      EXPECT_EQ(v[at + 4], 1e30f) << where;
      EXPECT_EQ(v[at + 5], kInf) << where;
      for (std::size_t i : {6, 7, 8}) {  // 1 + tanh is exactly 0: -0.0 with the sign of 0.5 * v
        EXPECT_EQ(v[at + i], 0.0f) << where << " " << i;
        EXPECT_TRUE(std::signbit(v[at + i])) << where << " " << i;
      }
      EXPECT_TRUE(std::isnan(v[at + 9])) << where;
      EXPECT_TRUE(std::isnan(v[at + 10])) << where;
    }
  }
}

TEST(Softmax, SmallCasesWithEverySet) {
  for (MatVecIsa isa : availableIsas()) {
    std::vector<float> one = {-3.5f};
    softmaxInPlaceWith(isa, one);
    EXPECT_EQ(one[0], 1.0f);
    std::vector<float> two = {0.25f, 0.25f};
    softmaxInPlaceWith(isa, two);
    EXPECT_EQ(two, (std::vector<float>{0.5f, 0.5f}));
    // The maximum is subtracted first: no overflow; exp(-inf) is 0. Nine of them reach the
    // vector lanes.
    std::vector<float> wide(9, 0.0f);
    wide[4] = 1000.0f;
    wide[7] = -kInf;
    softmaxInPlaceWith(isa, wide);
    std::vector<float> want(9, 0.0f);
    want[4] = 1.0f;
    EXPECT_EQ(wide, want) << "isa " << static_cast<int>(isa);
  }
}

TEST(Softmax, NaNAnywhereMakesEveryOutputNaN) {
  // Lengths past one vector of either set, with a last vector that overlaps the one before, so
  // that a NaN in any of the vector maximum's loads is seen: the outputs keep the plain bits.
  for (MatVecIsa isa : availableIsas()) {
    for (std::size_t n : {10, 21}) {
      for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{3}, n - 1}) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7) % 11) * 0.5f - 1.0f;
        v[at] = kNaN;
        std::vector<float> want = v;
        softmaxInPlacePlain(want);
        softmaxInPlaceWith(isa, v);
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
        for (float& x : input) x = std::isfinite(x) ? x * 100.0f : x;
      }
      std::vector<float> wantGelu = input, wantSoftmax = input;
      geluPlain(wantGelu);
      softmaxInPlacePlain(wantSoftmax);
      std::vector<float> finite = randomFloats(n, static_cast<unsigned>(n));
      for (float& x : finite) x = x * 40.0f;
      std::vector<float> wantFinite = finite;
      softmaxInPlacePlain(wantFinite);
      for (MatVecIsa isa : availableIsas()) {
        std::vector<float> g = input, s = input, f = finite;
        geluWith(isa, g);
        softmaxInPlaceWith(isa, s);
        softmaxInPlaceWith(isa, f);
        ASSERT_EQ(bits(g), bits(wantGelu)) << "gelu isa " << static_cast<int>(isa) << " n " << n;
        ASSERT_EQ(bits(s), bits(wantSoftmax))
            << "softmax isa " << static_cast<int>(isa) << " n " << n;
        ASSERT_EQ(bits(f), bits(wantFinite))
            << "softmax isa " << static_cast<int>(isa) << " n " << n;
      }
    }
  }
}

TEST(SoftmaxDeath, EmptyStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(softmaxInPlace({}), testing::ExitedWithCode(2), "softmaxInPlace");
}

TEST(ThreadPool, RunsEveryTaskOnceAndRespectsTheCap) {
  EXPECT_GE(LogicalProcessors(), 1);
  for (std::int64_t cap : {1, 2, 0}) {
    ThreadCapGuard guard(cap);
    std::vector<std::atomic<int>> seen(1000);
    std::atomic<int> running{0}, peak{0};
    RunTasks(1000, [&](std::int64_t i) {
      int now = running.fetch_add(1) + 1;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      seen[static_cast<std::size_t>(i)].fetch_add(1);
      running.fetch_sub(1);
    });
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
    if (cap == 1) {
      EXPECT_EQ(peak.load(), 1);
    }
    EXPECT_LE(peak.load(), LogicalProcessors());
  }
  RunTasks(0, [](std::int64_t) { ADD_FAILURE() << "no task expected"; });
}

TEST(ThreadPool, ManyShortJobsInARowEachRunOnce) {
  // Back-to-back jobs of different sizes and caps: a thread late for one job must never run a
  // task of it with the parameters of the next.
  std::vector<int> hits(16);
  std::int64_t total = 0;
  for (int round = 0; round < 5000; ++round) {
    const std::int64_t count = 1 + round % 9;
    SetThreadCap(round % 3);
    std::fill(hits.begin(), hits.end(), 0);
    RunTasks(count, [&](std::int64_t i) { hits[static_cast<std::size_t>(i)] += round + 1; });
    for (std::int64_t i = 0; i < 16; ++i) {
      ASSERT_EQ(hits[static_cast<std::size_t>(i)], i < count ? round + 1 : 0)
          << "round " << round << " task " << i;
    }
    total += count;
  }
  SetThreadCap(0);
  EXPECT_EQ(total, 24990);
}

TEST(ThreadPoolDeath, NestedRunStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunTasks(1, [](std::int64_t) { RunTasks(1, [](std::int64_t) {}); }),
              testing::ExitedWithCode(2), "RunTasks");
}

}  // namespace
}  // namespace quelmar
