// A weight matrix of rows × columns in the form the products read it.
//
// Float32 form: the row-major array, entry (r, c) at r * columns + c.
//
// Half form: the float16 values in tiles of kTileRows rows, each tile stored column by column:
// entry (r, c) lies at [(r / kTileRows * columns + c) * kTileRows + r % kTileRows]. One 32-byte
// load thus gives column c of all sixteen rows of a tile, ready to be widened in a register and
// multiplied by input[c]; a tile is one contiguous run of columns × 32 bytes. Rows of the last
// tile past `rows` are zero. Subnormal halves are stored as +0 (0x0000), the value that
// float16ToFloat32 gives them, so that a hardware widening of the stored half yields the bits of
// the table for every pattern except signalling NaNs, which it quiets (as the first multiply of
// the table's value does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "model/tensor.h"

namespace quelmar {

constexpr std::int64_t kTileRows = 16;

// 64-byte aligned storage for the halves of a Matrix; 2 MB aligned and made present at once
// when large, as Tensor does.
struct HalfDelete {
  std::align_val_t align{64};
  void operator()(std::uint16_t* p) const { ::operator delete(p, align); }
};

class Matrix {
 public:
  Matrix() = default;
  // A moved-from Matrix is empty rather than left pointing at tiles it no longer owns.
  Matrix(Matrix&& other) noexcept;
  Matrix& operator=(Matrix&& other) noexcept;
  // The float32 form of a row-major tensor, which must hold rows × columns values.
  static Matrix FromFloat32(Tensor values, std::int64_t rows, std::int64_t columns);
  // The half form of rows × columns halves at `halves` (row-major, two bytes each, low byte
  // first, any alignment).
  static Matrix FromHalves(const std::uint8_t* halves, std::int64_t rows, std::int64_t columns);
  // The half form over tiles already laid out as above (tiles() × columns × kTileRows halves,
  // native byte order, subnormals already +0, padding rows zero), as tools/tile_weights.py
  // writes them. Read in place when `tiles` is 64-byte aligned, so they must outlive the
  // Matrix; copied otherwise, since the products load whole columns of a tile aligned.
  static Matrix FromTiles(const std::uint8_t* tiles, std::int64_t rows, std::int64_t columns);
  // The float32 form of the same tiles: the values float16ToFloat32 gives, row-major.
  static Matrix Float32FromTiles(const std::uint8_t* tiles, std::int64_t rows,
                                 std::int64_t columns);

  std::int64_t rows() const { return rows_; }
  std::int64_t columns() const { return columns_; }
  bool empty() const { return rows_ == 0 && columns_ == 0 && f32_.empty() && !f16_; }
  bool isHalf() const { return f16_ != nullptr; }
  std::int64_t tiles() const { return (rows_ + kTileRows - 1) / kTileRows; }

  // Float32 form only: the row-major values.
  std::span<const float> values() const { return f32_.span(); }
  // Half form only: tile t, columns × kTileRows halves.
  const std::uint16_t* tile(std::int64_t t) const { return f16_ + t * columns_ * kTileRows; }

  // Entry (r, c) as float32, with the bits float16ToFloat32 gives in the half form.
  float at(std::int64_t r, std::int64_t c) const;
  // Row r into out[0 .. columns).
  void copyRow(std::int64_t r, std::span<float> out) const;
  // The weights a product with this matrix reads, as bytes() bytes from raw().
  const void* raw() const;
  std::int64_t bytes() const;

 private:
  // Allocates owned_ for the tiles of this shape and points f16_ at it.
  std::uint16_t* allocateTiles();

  Tensor f32_;
  // The tiles: owned_ when packed or copied at load, else the caller's (the executable's).
  std::unique_ptr<std::uint16_t[], HalfDelete> owned_;
  const std::uint16_t* f16_ = nullptr;
  std::int64_t rows_ = 0, columns_ = 0;
};

// The packing of Matrix::FromHalves on the tiles [begin, end), written into `out` (the whole
// packed array): the plain loop, kept as the reference of the vector form it uses.
void packHalfTilesPlain(const std::uint8_t* halves, std::int64_t rows, std::int64_t columns,
                        std::int64_t begin, std::int64_t end, std::uint16_t* out);

}  // namespace quelmar
