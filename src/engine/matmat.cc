// The product of one matrix with a batch of input vectors, for the prompt's positions.
//
// Output (b, r) must carry the bits matVec gives for input b: the sequential float32 sum over
// ascending columns of matrix[r][c] * input_b[c], multiply and add rounded separately. So the
// vectors run across the batch: lane j of an accumulator holds the sum for input g + j of row r.
// The inputs are first transposed (column c of every input side by side), then, column by
// column, acc = acc + broadcast(matrix[r][c]) * inputs[c][g .. g + lanes). Eight rows (four
// with AVX2) share each loaded column, and each matrix element serves a whole group of inputs, so
// the product runs at the speed of the arithmetic instead of the memory bus.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/kernels.h"
#include "engine/tile_kernels.h"
#include "model/half.h"
#include "util/fatal.h"
#include "util/thread_pool.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
#endif

namespace quelmar {
namespace {

// Rows per task: a block of 32 rows of 2,048 columns (256 KB) stays in the core's cache while
// every input group passes over it.
constexpr std::int64_t kTaskRows = 32;

// Outputs of `rows` rows (at most 8) for the inputs of one group, lane j of row i at
// tile[i * group + j], copied to out[(g + j) * outRows + r + i] for the inputs that exist.
void scatterTile(const float* tile, std::int64_t group, int rows, std::int64_t r, std::int64_t g,
                 std::int64_t batch, std::int64_t outRows, float* out) {
  const std::int64_t lanes = std::min(group, batch - g);
  for (std::int64_t j = 0; j < lanes; ++j) {
    float* o = out + (g + j) * outRows + r;
    for (int i = 0; i < rows; ++i) o[i] = tile[i * group + j];
  }
}

#ifdef QUELMAR_X86

// Rows [begin, end) for every input, a tile of rows at a time, then one at a time. The rows
// start at `first`: row-major float32 rows (kTiled false), or tiles of kTileRows rows widened
// from the half form, column by column (kTiled true; begin is a multiple of kTileRows).
template <bool kWide, bool kTiled>
void rowsSimd(const float* first, std::int64_t rows, std::int64_t columns, const float* xt,
              std::int64_t batch, float* out, std::int64_t begin, std::int64_t end) {
  constexpr std::int64_t group = kWide ? kGroupAvx512 : kGroupAvx2;
  constexpr int kTile = kWide ? 8 : 4;  // AVX2 has 16 registers: 8 sums
  constexpr int kColStride = kTiled ? static_cast<int>(kTileRows) : 1;
  static_assert(kTileRows % kTile == 0);
  const std::int64_t rowStride = kTiled ? 1 : columns;
  auto row = [&](std::int64_t r) {
    const std::int64_t k = r - begin;
    return kTiled ? first + k / kTileRows * kTileRows * columns + k % kTileRows
                  : first + k * columns;
  };
  alignas(64) float tile[kTile * group];
  for (std::int64_t g = 0; g < batch; g += group) {
    // The group's inputs, column by column, `group` lanes each.
    const float* xg = xt + g * columns;
    std::int64_t r = begin;
    for (; r + kTile <= end; r += kTile) {
      registerTile<kWide, kTile, kColStride>(row(r), rowStride, columns, xg, group, 0, tile);
      scatterTile(tile, group, kTile, r, g, batch, rows, out);
    }
    for (; r < end; ++r) {
      registerTile<kWide, 1, kColStride>(row(r), rowStride, columns, xg, group, 0, tile);
      scatterTile(tile, group, 1, r, g, batch, rows, out);
    }
  }
}

// n halves from p into out with F16C: the value of float16ToFloat32 for every pattern the
// packing stores, signalling NaNs apart, which come out quieted; the product quiets them anyway.
__attribute__((target("avx2,f16c"))) void widenF16c(const std::uint16_t* p, std::int64_t n,
                                                    float* out) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(out + i,
                     _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
  }
  for (; i < n; ++i) out[i] = float16ToFloat32(p[i]);
}

// Inputs b .. b + 7 (rows of `columns` floats from in) at columns c .. c + 7 into dst, column
// c + j's eight values at dst + j * group: an 8 × 8 transpose in registers.
__attribute__((target("avx2"))) void transpose8(const float* in, std::int64_t columns, float* dst,
                                                std::int64_t group) {
  __m256 r[8], t[8], u[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(in + i * columns);
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int j = 0; j < 4; ++j) {
    _mm256_storeu_ps(dst + j * group, _mm256_permute2f128_ps(u[j], u[j + 4], 0x20));
    _mm256_storeu_ps(dst + (j + 4) * group, _mm256_permute2f128_ps(u[j], u[j + 4], 0x31));
  }
}

#endif  // QUELMAR_X86

void checkMatMat(std::span<const float> matrix, std::int64_t rows, std::int64_t columns,
                 std::span<const float> input, std::int64_t batch, std::span<float> out) {
  if (rows < 0 || columns < 0 || batch < 0) {
    Fatal("matMat: отрицательный размер (" + std::to_string(rows) + " x " +
          std::to_string(columns) + ", " + std::to_string(batch) + " векторов)");
  }
  auto fits = [](std::int64_t a, std::int64_t b, std::size_t have) {
    return b == 0 || (a <= INT64_MAX / b && static_cast<std::uint64_t>(a * b) <= have);
  };
  auto need = [](std::int64_t a, std::int64_t b) {
    return b != 0 && a > INT64_MAX / b ? std::string("2^63") : std::to_string(a * b);
  };
  if (!fits(rows, columns, matrix.size())) {
    Fatal("matMat: массив matrix короче нужного (" + std::to_string(matrix.size()) + " < " +
          need(rows, columns) + ")");
  }
  if (!fits(batch, columns, input.size())) {
    Fatal("matMat: массив input короче нужного (" + std::to_string(input.size()) + " < " +
          need(batch, columns) + ")");
  }
  if (!fits(batch, rows, out.size())) {
    Fatal("matMat: массив out короче нужного (" + std::to_string(out.size()) + " < " +
          need(batch, rows) + ")");
  }
}

}  // namespace

void matMatPlain(std::span<const float> matrix, std::int64_t rows, std::int64_t columns,
                 std::span<const float> input, std::int64_t batch, std::span<float> out) {
  checkMatMat(matrix, rows, columns, input, batch, out);
  for (std::int64_t b = 0; b < batch; ++b) {
    matVecRowsPlain(matrix.data(), columns, input.data() + b * columns, out.data() + b * rows, 0,
                    rows);
  }
}

namespace {

// The product over rows reached through rowsAt(begin, end), which returns a pointer to row
// `begin` and the rows up to `end` after it: row-major (kTiled false) or, for the vector sets,
// as widened tiles (kTiled true, see rowsSimd). Tasks of kTaskRows rows.
template <bool kTiled, typename RowsAt>
void matMatRows(InstructionSet isa, std::int64_t rows, std::int64_t columns, const float* in,
                std::int64_t batch, float* o, const RowsAt& rowsAt) {
  if (rows == 0 || batch == 0) return;
  const std::int64_t tasks = (rows + kTaskRows - 1) / kTaskRows;
#ifdef QUELMAR_X86
  if (isa != InstructionSet::kPlain && columns > 0) {
    const bool wide = isa == InstructionSet::kAvx512;
    const std::int64_t group = wide ? kGroupAvx512 : kGroupAvx2;
    // xt: the inputs transposed group by group, so that the columns of one group lie together
    // (a group's pass over the columns then streams through one contiguous block instead of
    // lines a whole batch apart, which crowd into a few cache sets): input b, column c at
    // xt[(b / group * columns + c) * group + b % group]; the lanes past the batch zero.
    const std::int64_t bp = (batch + group - 1) / group * group;
    // Kept by the calling thread from product to product: a fresh one, up to 2 MB, came from
    // the system each time and was faulted in and zeroed page by page.
    thread_local std::vector<float> xt;
    if (xt.size() < static_cast<std::size_t>(columns * bp)) {
      xt.resize(static_cast<std::size_t>(columns * bp));
    }
    float* t = xt.data();
    // In blocks of 64 columns × 16 inputs, so that both sides stay within a few cache lines.
    constexpr std::int64_t kBlock = 64, kInputs = 16;
    static_assert(kGroupAvx2 % kInputs == 0 && kGroupAvx512 % kInputs == 0);
    RunTasks((columns + kBlock - 1) / kBlock, [=](std::int64_t k) {
      const std::int64_t c0 = k * kBlock, c1 = std::min(columns, c0 + kBlock);
      for (std::int64_t b0 = 0; b0 < batch; b0 += kInputs) {
        const std::int64_t b1 = std::min(batch, b0 + kInputs);
        // kInputs divides the group: inputs b0 .. b1 - 1 share one.
        float* dst = t + b0 / group * group * columns + b0 % group;
        // Inputs [from, to) at columns [c, c1), one value at a time.
        auto edge = [&](std::int64_t from, std::int64_t to, std::int64_t c) {
          for (; c < c1; ++c) {
            for (std::int64_t i = from; i < to; ++i) dst[c * group + i - b0] = in[i * columns + c];
          }
        };
        std::int64_t b = b0;
        // Whole 8 × 8 blocks in registers (the scalar loop took some 6% of a prompt's time
        // with AVX-512), the edges one value at a time.
        for (; b + 8 <= b1; b += 8) {
          std::int64_t c = c0;
          for (; c + 8 <= c1; c += 8) {
            transpose8(in + b * columns + c, columns, dst + c * group + b - b0, group);
          }
          edge(b, b + 8, c);
        }
        edge(b, b1, c0);
      }
      // The last group's lanes past the batch: zeros, as the products there are thrown away
      // but should not meet whatever an earlier product left.
      if (bp > batch) {
        float* last = t + (bp - group) * columns;
        for (std::int64_t c = c0; c < c1; ++c) {
          for (std::int64_t b = batch % group; b < group; ++b) last[c * group + b] = 0.0f;
        }
      }
    });
    RunTasks(tasks, [&](std::int64_t k) {
      const std::int64_t begin = k * kTaskRows, end = std::min(rows, begin + kTaskRows);
      const float* first = rowsAt(begin, end, isa);
      if (wide) {
        rowsSimd<true, kTiled>(first, rows, columns, t, batch, o, begin, end);
      } else {
        rowsSimd<false, kTiled>(first, rows, columns, t, batch, o, begin, end);
      }
    });
    return;
  }
#endif
  RunTasks(tasks, [&](std::int64_t k) {
    const std::int64_t begin = k * kTaskRows, end = std::min(rows, begin + kTaskRows);
    const float* first = rowsAt(begin, end, InstructionSet::kPlain);
    for (std::int64_t b = 0; b < batch; ++b) {
      matVecRowsPlain(first, columns, in + b * columns, o + b * rows + begin, 0, end - begin);
    }
  });
}

}  // namespace

void matMat(InstructionSet isa, std::span<const float> matrix, std::int64_t rows,
            std::int64_t columns, std::span<const float> input, std::int64_t batch,
            std::span<float> out) {
  if (!isaAvailable(isa)) Fatal("matMat: набор инструкций недоступен на этом процессоре");
  checkMatMat(matrix, rows, columns, input, batch, out);
  const float* m = matrix.data();
  matMatRows<false>(
      isa, rows, columns, input.data(), batch, out.data(),
      [=](std::int64_t begin, std::int64_t, InstructionSet) { return m + begin * columns; });
}

void matMat(InstructionSet isa, const Matrix& matrix, std::span<const float> input,
            std::int64_t batch, std::span<float> out) {
  const std::int64_t rows = matrix.rows(), columns = matrix.columns();
  if (!matrix.isHalf()) {
    matMat(isa, matrix.values(), rows, columns, input, batch, out);
    return;
  }
  if (!isaAvailable(isa)) Fatal("matMat: набор инструкций недоступен на этом процессоре");
  // The matrix's own size is right by construction; the spans are checked against it.
  checkMatMat(std::span<const float>(), 0, columns, input, batch, out.first(0));
  if (batch > 0 && (rows > static_cast<std::int64_t>(out.size()) / batch)) {
    Fatal("matMat: массив out короче нужного (" + std::to_string(out.size()) + " < " +
          std::to_string(rows * batch) + ")");
  }
  static_assert(kTaskRows % kTileRows == 0);
  // Each task widens its rows (whole tiles) into a buffer of its thread: for the vector sets as
  // they are stored, column by column, with F16C; for the plain reference row-major, through
  // float16ToFloat32.
  matMatRows<true>(isa, rows, columns, input.data(), batch, out.data(),
                   [&](std::int64_t begin, std::int64_t end, InstructionSet used) -> const float* {
                     thread_local std::vector<float> rowsBuffer;
                     rowsBuffer.resize(static_cast<std::size_t>(kTaskRows * columns));
                     float* buf = rowsBuffer.data();
                     for (std::int64_t t = begin / kTileRows; t * kTileRows < end; ++t) {
                       const std::uint16_t* p = matrix.tile(t);
                       float* dst = buf + (t * kTileRows - begin) * columns;
#ifdef QUELMAR_X86
                       if (used != InstructionSet::kPlain) {
                         widenF16c(p, columns * kTileRows, dst);
                         continue;
                       }
#endif
                       const std::int64_t n = std::min(kTileRows, end - t * kTileRows);
                       for (std::int64_t c = 0; c < columns; ++c) {
                         for (std::int64_t i = 0; i < n; ++i) {
                           dst[i * columns + c] = float16ToFloat32(p[c * kTileRows + i]);
                         }
                       }
                     }
                     return buf;
                   });
}

}  // namespace quelmar
