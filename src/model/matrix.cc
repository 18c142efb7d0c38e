/*
 * Holds a weight matrix in one of two forms, row-major float32 or float16 tiles of kTileRows rows
 * stored column by column, and converts into them from the blob's bytes. The From functions choose
 * the form, and a non-null f16_ marks tiles for the accessors at the end. Tiles are either owned,
 * packed or copied into an aligned array, or borrowed from the caller's memory. Rows that pad the
 * last tile are zero when packed here and are left out when tiles are widened to float32.
 */
#include "model/matrix.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "model/half.h"
#include "util/cpu.h"
#include "util/thread_pool.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
#endif

namespace quelmar {
namespace {

// Tiles per packing task: some 64 KB to 256 KB of halves, enough to hide the task hand-out.
constexpr std::int64_t kPackTiles = 8;

// i counts halves, not bytes. Joining two bytes, low one first, puts no alignment demand on the
// source.
std::uint16_t halfAt(const std::uint8_t* halves, std::int64_t i) {
  return static_cast<std::uint16_t>(halves[2 * i] | (halves[2 * i + 1] << 8));
}

// A subnormal half (exponent 0, mantissa not 0) becomes +0; every other pattern stays.
std::uint16_t flushSubnormal(std::uint16_t h) {
  // Agrees with float16ToFloat32, which reads subnormals as +0: 0x8001 becomes 0, while 0x8000
  // (-0) keeps its sign.
  return (h & 0x7C00u) == 0 && (h & 0x03FFu) != 0 ? 0 : h;
}

#ifdef QUELMAR_X86
// SSE2 (every x86-64 has it): per lane, a subnormal becomes 0, anything else stays.
inline __m128i flushSubnormals(__m128i h) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i expZero = _mm_cmpeq_epi16(_mm_and_si128(h, _mm_set1_epi16(0x7C00)), zero);
  const __m128i mantZero = _mm_cmpeq_epi16(_mm_and_si128(h, _mm_set1_epi16(0x03FF)), zero);
  // The inner andnot marks lanes with a zero exponent and a nonzero mantissa; the outer one clears
  // just those.
  return _mm_andnot_si128(_mm_andnot_si128(mantZero, expZero), h);
}

// a[0..7] are eight rows of eight halves; afterwards a[j] is column j of the eight rows.
inline void transpose8x8(__m128i a[8]) {
  // Three rounds of interleaving, by 16, 32 and 64 bits. t0 starts a0[0] a1[0], u0 starts with
  // column 0 of rows 0-3, and joining it with u4 (rows 4-7) completes columns 0 and 1. The results
  // go to a only after its rows have all been read.
  const __m128i t0 = _mm_unpacklo_epi16(a[0], a[1]), t1 = _mm_unpackhi_epi16(a[0], a[1]);
  const __m128i t2 = _mm_unpacklo_epi16(a[2], a[3]), t3 = _mm_unpackhi_epi16(a[2], a[3]);
  const __m128i t4 = _mm_unpacklo_epi16(a[4], a[5]), t5 = _mm_unpackhi_epi16(a[4], a[5]);
  const __m128i t6 = _mm_unpacklo_epi16(a[6], a[7]), t7 = _mm_unpackhi_epi16(a[6], a[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  a[0] = _mm_unpacklo_epi64(u0, u4);
  a[1] = _mm_unpackhi_epi64(u0, u4);
  a[2] = _mm_unpacklo_epi64(u1, u5);
  a[3] = _mm_unpackhi_epi64(u1, u5);
  a[4] = _mm_unpacklo_epi64(u2, u6);
  a[5] = _mm_unpackhi_epi64(u2, u6);
  a[6] = _mm_unpacklo_epi64(u3, u7);
  a[7] = _mm_unpackhi_epi64(u3, u7);
}

// packHalfTilesPlain for whole tiles, eight columns at a time: two 8 × 8 transposes (rows 0-7
// and 8-15 of the tile) give eight packed columns of sixteen halves.
void packHalfTilesSse2(const std::uint8_t* halves, std::int64_t rows, std::int64_t columns,
                       std::int64_t begin, std::int64_t end, std::uint16_t* out) {
  for (std::int64_t t = begin; t < end; ++t) {
    // out is the start of the whole matrix, not of this task's share, so tasks with separate tile
    // ranges write separate memory.
    std::uint16_t* dst = out + t * columns * kTileRows;
    std::int64_t c = 0;
    // The bound keeps each eight-half load inside its row; past it, the last row's load could run
    // beyond the source.
    for (; c + 8 <= columns; c += 8) {
      for (int half = 0; half < 2; ++half) {
        __m128i a[8];
        for (int i = 0; i < 8; ++i) {
          // With 20 rows, tile 1 takes rows 16-19 from the source and fills the places of rows
          // 20-31 with zeros.
          const std::int64_t r = t * kTileRows + half * 8 + i;
          a[i] = r < rows ? flushSubnormals(_mm_loadu_si128(
                                reinterpret_cast<const __m128i*>(halves + 2 * (r * columns + c))))
                          : _mm_setzero_si128();
        }
        transpose8x8(a);
        for (int j = 0; j < 8; ++j) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (c + j) * kTileRows + half * 8), a[j]);
        }
      }
    }
    // The columns left over when the count is no multiple of 8, one half at a time: with 10
    // columns, 8 and 9.
    for (; c < columns; ++c) {
      for (std::int64_t i = 0; i < kTileRows; ++i) {
        const std::int64_t r = t * kTileRows + i;
        dst[c * kTileRows + i] = r < rows ? flushSubnormal(halfAt(halves, r * columns + c)) : 0;
      }
    }
  }
}
#endif

}  // namespace

// Defines the layout that the SSE2 form must reproduce bit for bit. Row 18, column 3 of a
// 512-column matrix is tile 1, lane 2, so it lands at (512 + 3) * 16 + 2 = 8242.
void packHalfTilesPlain(const std::uint8_t* halves, std::int64_t rows, std::int64_t columns,
                        std::int64_t begin, std::int64_t end, std::uint16_t* out) {
  for (std::int64_t t = begin; t < end; ++t) {
    for (std::int64_t c = 0; c < columns; ++c) {
      for (std::int64_t i = 0; i < kTileRows; ++i) {
        const std::int64_t r = t * kTileRows + i;
        out[(t * columns + c) * kTileRows + i] =
            r < rows ? flushSubnormal(halfAt(halves, r * columns + c)) : 0;
      }
    }
  }
}

// Moving owned_ does not move the array, so f16_ stays right in the new matrix, owned or borrowed.
// The source's pointer and sizes are reset, or it would still point at tiles it no longer owns.
Matrix::Matrix(Matrix&& other) noexcept
    : f32_(std::move(other.f32_)),
      owned_(std::move(other.owned_)),
      f16_(std::exchange(other.f16_, nullptr)),
      rows_(std::exchange(other.rows_, 0)),
      columns_(std::exchange(other.columns_, 0)) {}

// Tiles this matrix owned before are freed here, so pointers taken from raw() or tile() earlier
// must not be used afterwards.
Matrix& Matrix::operator=(Matrix&& other) noexcept {
  f32_ = std::move(other.f32_);
  owned_ = std::move(other.owned_);
  f16_ = std::exchange(other.f16_, nullptr);
  rows_ = std::exchange(other.rows_, 0);
  columns_ = std::exchange(other.columns_, 0);
  return *this;
}

std::uint16_t* Matrix::allocateTiles() {
  // Needs rows_ and columns_ set beforehand. The size is rounded up to whole 64-byte lines: one
  // tile of 3 columns takes 96 bytes and gets 128.
  const auto bytes = static_cast<std::size_t>((tiles() * columns_ * kTileRows * 2 + 63) / 64 * 64);
  std::align_val_t align;
  void* p = allocateModelArray(bytes, align);
  // The deleter keeps the alignment that the allocation reported, since the release has to name
  // the same one.
  owned_ = std::unique_ptr<std::uint16_t[], HalfDelete>(static_cast<std::uint16_t*>(p),
                                                        HalfDelete{align});
  f16_ = owned_.get();
  return owned_.get();
}

// values may be longer than rows × columns, as a directory entry may be; the excess is never read.
Matrix Matrix::FromFloat32(Tensor values, std::int64_t rows, std::int64_t columns) {
  Matrix m;
  m.f32_ = std::move(values);
  m.rows_ = rows;
  m.columns_ = columns;
  return m;
}

// Copies, so the source may be released once this returns. An empty matrix allocates nothing and
// keeps f16_ null.
Matrix Matrix::FromHalves(const std::uint8_t* halves, std::int64_t rows, std::int64_t columns) {
  Matrix m;
  m.rows_ = rows;
  m.columns_ = columns;
  const std::int64_t tiles = m.tiles();
  if (tiles == 0 || columns == 0) return m;
  std::uint16_t* out = m.allocateTiles();
  // The division rounds up: 20 tiles make 3 tasks, for tiles 0-7, 8-15 and 16-19.
  RunTasks((tiles + kPackTiles - 1) / kPackTiles, [=](std::int64_t k) {
    const std::int64_t begin = k * kPackTiles, end = std::min(tiles, begin + kPackTiles);
#ifdef QUELMAR_X86
    packHalfTilesSse2(halves, rows, columns, begin, end, out);
#else
    packHalfTilesPlain(halves, rows, columns, begin, end, out);
#endif
  });
  return m;
}

Matrix Matrix::FromTiles(const std::uint8_t* tiles, std::int64_t rows, std::int64_t columns) {
  Matrix m;
  m.rows_ = rows;
  m.columns_ = columns;
  if (m.tiles() == 0 || columns == 0) return m;
  // An aligned source is borrowed without a copy and must then outlive the matrix. A tile offset
  // that is a multiple of 64 is not enough, as the blob's own address counts too.
  if (reinterpret_cast<std::uintptr_t>(tiles) % 64 == 0) {
    m.f16_ = reinterpret_cast<const std::uint16_t*>(tiles);
  } else {
    std::uint16_t* out = m.allocateTiles();
    // bytes() gives the tile size only because allocateTiles has set f16_; before that it would
    // count float32 values.
    std::memcpy(out, tiles, static_cast<std::size_t>(m.bytes()));
  }
  return m;
}

Matrix Matrix::Float32FromTiles(const std::uint8_t* tiles, std::int64_t rows,
                                std::int64_t columns) {
  Tensor values(static_cast<std::size_t>(rows * columns));
  float* out = values.data();
  const std::int64_t tileHalves = columns * kTileRows;
  std::vector<float> tile(static_cast<std::size_t>(tileHalves));
  // Tile by tile: widened as stored (loadF16Slice, vectorised), then each column's sixteen rows
  // scattered to their rows.
  for (std::int64_t t = 0; t * kTileRows < rows; ++t) {
    // The last tile may be partly padding: with 20 rows, tile 1 has height 4 and its other 12
    // lanes are not copied.
    const std::int64_t height = std::min(kTileRows, rows - t * kTileRows);
    loadF16Slice({tiles + t * tileHalves * 2, static_cast<std::size_t>(tileHalves * 2)}, 0,
                 tileHalves, tile);
    for (std::int64_t i = 0; i < height; ++i) {
      float* row = out + (t * kTileRows + i) * columns;
      for (std::int64_t c = 0; c < columns; ++c)
        row[c] = tile[static_cast<std::size_t>(c * kTileRows + i)];
    }
  }
  return FromFloat32(std::move(values), rows, columns);
}

// Takes no bounds check: r and c must lie inside the matrix.
float Matrix::at(std::int64_t r, std::int64_t c) const {
  if (f16_)
    return float16ToFloat32(f16_[((r / kTileRows) * columns_ + c) * kTileRows + r % kTileRows]);
  return f32_[static_cast<std::size_t>(r * columns_ + c)];
}

// out must have room for columns_ floats. In tiles, neighbours in a row lie kTileRows halves
// apart, hence the stride below.
void Matrix::copyRow(std::int64_t r, std::span<float> out) const {
  if (!f16_) {
    std::memcpy(out.data(), f32_.data() + r * columns_, static_cast<std::size_t>(columns_) * 4);
    return;
  }
  const std::uint16_t* p = tile(r / kTileRows) + r % kTileRows;
  for (std::int64_t c = 0; c < columns_; ++c)
    out[static_cast<std::size_t>(c)] = float16ToFloat32(p[c * kTileRows]);
}

const void* Matrix::raw() const {
  return f16_ ? static_cast<const void*>(f16_) : static_cast<const void*>(f32_.data());
}

// Tiles count their padding rows: 20 × 3 takes 2 * 3 * 16 * 2 = 192 bytes as tiles and 240 as
// float32.
std::int64_t Matrix::bytes() const {
  return f16_ ? tiles() * columns_ * kTileRows * 2 : rows_ * columns_ * 4;
}

}  // namespace quelmar
