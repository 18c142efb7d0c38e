#include "model/matrix.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "model/half.h"
#include "model/model.h"

namespace quelmar {
namespace {

// rows × columns halves, row-major, low byte first, at an odd offset of the returned blob;
// entry i is the pattern (i * 40503 + seed) mod 65536, so any 65,536 consecutive entries hold
// every pattern once.
std::vector<std::uint8_t> halfBlob(std::int64_t rows, std::int64_t columns, std::uint32_t seed) {
  std::vector<std::uint8_t> blob(1 + 2 * static_cast<std::size_t>(rows * columns));
  for (std::int64_t i = 0; i < rows * columns; ++i) {
    const auto h = static_cast<std::uint16_t>(static_cast<std::uint32_t>(i) * 40503u + seed);
    blob[1 + 2 * i] = static_cast<std::uint8_t>(h & 0xFF);
    blob[2 + 2 * i] = static_cast<std::uint8_t>(h >> 8);
  }
  return blob;
}

TEST(Matrix, HalfTilesHoldTheTableValueOfEveryPatternAndMatchThePlainPacking) {
  // 263 × 250 covers all 65,536 patterns; the other shapes leave every remainder of the tile
  // height and of the eight columns the packing moves at a time.
  const std::int64_t shapes[][2] = {{263, 250}, {1, 1}, {15, 7}, {16, 8}, {17, 9}, {40, 33}};
  for (const auto& shape : shapes) {
    const std::int64_t rows = shape[0], columns = shape[1];
    const auto blob = halfBlob(rows, columns, 7);
    const Matrix m = Matrix::FromHalves(blob.data() + 1, rows, columns);
    ASSERT_TRUE(m.isHalf());
    ASSERT_EQ(m.tiles(), (rows + 15) / 16);
    std::vector<float> row(static_cast<std::size_t>(columns));
    for (std::int64_t r = 0; r < rows; ++r) {
      m.copyRow(r, row);
      for (std::int64_t c = 0; c < columns; ++c) {
        const std::size_t i = 1 + 2 * static_cast<std::size_t>(r * columns + c);
        const auto h = static_cast<std::uint16_t>(blob[i] | (blob[i + 1] << 8));
        const std::uint32_t want = std::bit_cast<std::uint32_t>(float16ToFloat32(h));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(m.at(r, c)), want) << r << "," << c;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(row[static_cast<std::size_t>(c)]), want);
      }
    }
    // The stored halves, padding rows included, are those of the plain packing.
    std::vector<std::uint16_t> plain(static_cast<std::size_t>(m.tiles() * columns * kTileRows));
    packHalfTilesPlain(blob.data() + 1, rows, columns, 0, m.tiles(), plain.data());
    const std::vector<std::uint16_t> got(m.tile(0), m.tile(0) + plain.size());
    ASSERT_EQ(got, plain) << rows << "x" << columns;
    EXPECT_EQ(m.bytes(), static_cast<std::int64_t>(plain.size() * 2));
  }
}

TEST(Matrix, SubnormalsAreStoredAsPositiveZeroAndSignedZerosKept) {
  const std::uint16_t halves[] = {0x0001, 0x8001, 0x03FF, 0x83FF, 0x0000, 0x8000, 0x0400, 0x7C01};
  const std::uint16_t want[] = {0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x8000, 0x0400, 0x7C01};
  std::vector<std::uint8_t> blob;
  for (std::uint16_t h : halves) {
    blob.push_back(static_cast<std::uint8_t>(h & 0xFF));
    blob.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  const Matrix m = Matrix::FromHalves(blob.data(), 1, 8);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(m.tile(0)[c * kTileRows], want[c]) << c;
  for (int c = 0; c < 8; ++c) {
    for (int i = 1; i < kTileRows; ++i) EXPECT_EQ(m.tile(0)[c * kTileRows + i], 0) << c;
  }
}

}  // namespace
}  // namespace quelmar
