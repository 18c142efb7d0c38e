#include "engine/kernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kernel_checks.h"
#include "model/half.h"
#include "model/matrix.h"

namespace quelmar {
namespace {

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
    for (InstructionSet isa : availableIsas()) {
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
  for (InstructionSet isa : availableIsas()) {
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
    for (InstructionSet isa : availableIsas()) {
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
        for (InstructionSet isa : availableIsas()) {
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

}  // namespace
}  // namespace quelmar
