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
#include "engine/thread_pool.h"
#include "util/fatal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUELMAR_X86 1
#endif

namespace quelmar {
namespace {

// Inputs per group: two vectors of lanes per row (16 with AVX2, 32 with AVX-512).
constexpr std::int64_t kGroupAvx2 = 16;
constexpr std::int64_t kGroupAvx512 = 32;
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

// Rows r .. r + kRows − 1 for the 16 inputs starting at column offset g of xt (row stride bp).
template <int kRows>
__attribute__((target("avx2"))) void tileAvx2(const float* matrix, std::int64_t columns,
                                              const float* xt, std::int64_t bp, std::int64_t r,
                                              std::int64_t g, float* tile) {
  __m256 acc[kRows][2];
  for (int i = 0; i < kRows; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
  const float* w = matrix + r * columns;
  const float* x = xt + g;
  for (std::int64_t c = 0; c < columns; ++c, x += bp) {
    const __m256 x0 = _mm256_loadu_ps(x), x1 = _mm256_loadu_ps(x + 8);
    for (int i = 0; i < kRows; ++i) {
      const __m256 wi = _mm256_broadcast_ss(w + i * columns + c);
      acc[i][0] = _mm256_add_ps(acc[i][0], _mm256_mul_ps(wi, x0));
      acc[i][1] = _mm256_add_ps(acc[i][1], _mm256_mul_ps(wi, x1));
    }
  }
  for (int i = 0; i < kRows; ++i) {
    _mm256_storeu_ps(tile + i * kGroupAvx2, acc[i][0]);
    _mm256_storeu_ps(tile + i * kGroupAvx2 + 8, acc[i][1]);
  }
}

template <int kRows>
__attribute__((target("avx512f"))) void tileAvx512(const float* matrix, std::int64_t columns,
                                                   const float* xt, std::int64_t bp, std::int64_t r,
                                                   std::int64_t g, float* tile) {
  __m512 acc[kRows][2];
  for (int i = 0; i < kRows; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
  const float* w = matrix + r * columns;
  const float* x = xt + g;
  for (std::int64_t c = 0; c < columns; ++c, x += bp) {
    const __m512 x0 = _mm512_loadu_ps(x), x1 = _mm512_loadu_ps(x + 16);
    for (int i = 0; i < kRows; ++i) {
      const __m512 wi = _mm512_set1_ps(w[i * columns + c]);
      acc[i][0] = _mm512_add_ps(acc[i][0], _mm512_mul_ps(wi, x0));
      acc[i][1] = _mm512_add_ps(acc[i][1], _mm512_mul_ps(wi, x1));
    }
  }
  for (int i = 0; i < kRows; ++i) {
    _mm512_storeu_ps(tile + i * kGroupAvx512, acc[i][0]);
    _mm512_storeu_ps(tile + i * kGroupAvx512 + 16, acc[i][1]);
  }
}

// Rows [begin, end) for every input, a tile of rows at a time, then one at a time.
template <bool kWide>
void rowsSimd(const float* matrix, std::int64_t rows, std::int64_t columns, const float* xt,
              std::int64_t bp, std::int64_t batch, float* out, std::int64_t begin,
              std::int64_t end) {
  constexpr std::int64_t group = kWide ? kGroupAvx512 : kGroupAvx2;
  constexpr int kTile = kWide ? 8 : 4;  // AVX2 has 16 registers: 8 sums
  alignas(64) float tile[kTile * group];
  for (std::int64_t g = 0; g < batch; g += group) {
    std::int64_t r = begin;
    for (; r + kTile <= end; r += kTile) {
      if constexpr (kWide) {
        tileAvx512<kTile>(matrix, columns, xt, bp, r, g, tile);
      } else {
        tileAvx2<kTile>(matrix, columns, xt, bp, r, g, tile);
      }
      scatterTile(tile, group, kTile, r, g, batch, rows, out);
    }
    for (; r < end; ++r) {
      if constexpr (kWide) {
        tileAvx512<1>(matrix, columns, xt, bp, r, g, tile);
      } else {
        tileAvx2<1>(matrix, columns, xt, bp, r, g, tile);
      }
      scatterTile(tile, group, 1, r, g, batch, rows, out);
    }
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

void matMat(MatVecIsa isa, std::span<const float> matrix, std::int64_t rows, std::int64_t columns,
            std::span<const float> input, std::int64_t batch, std::span<float> out) {
  if (!isaAvailable(isa)) Fatal("matMat: набор инструкций недоступен на этом процессоре");
  checkMatMat(matrix, rows, columns, input, batch, out);
  if (rows == 0 || batch == 0) return;
  const std::int64_t tasks = (rows + kTaskRows - 1) / kTaskRows;
  const float* m = matrix.data();
  float* o = out.data();
#ifdef QUELMAR_X86
  if (isa != MatVecIsa::kPlain && columns > 0) {
    const bool wide = isa == MatVecIsa::kAvx512;
    const std::int64_t group = wide ? kGroupAvx512 : kGroupAvx2;
    // xt: columns × bp, xt[c * bp + b] = input[b * columns + c], the lanes past the batch zero.
    const std::int64_t bp = (batch + group - 1) / group * group;
    std::vector<float> xt(static_cast<std::size_t>(columns * bp), 0.0f);
    const float* in = input.data();
    float* t = xt.data();
    // In blocks of 64 columns × 16 inputs, so that both sides stay within a few cache lines.
    constexpr std::int64_t kBlock = 64, kInputs = 16;
    RunTasks((columns + kBlock - 1) / kBlock, [=](std::int64_t k) {
      const std::int64_t c0 = k * kBlock, c1 = std::min(columns, c0 + kBlock);
      for (std::int64_t b0 = 0; b0 < batch; b0 += kInputs) {
        const std::int64_t b1 = std::min(batch, b0 + kInputs);
        for (std::int64_t c = c0; c < c1; ++c) {
          for (std::int64_t b = b0; b < b1; ++b) t[c * bp + b] = in[b * columns + c];
        }
      }
    });
    RunTasks(tasks, [=](std::int64_t k) {
      const std::int64_t begin = k * kTaskRows, end = std::min(rows, begin + kTaskRows);
      if (wide) {
        rowsSimd<true>(m, rows, columns, t, bp, batch, o, begin, end);
      } else {
        rowsSimd<false>(m, rows, columns, t, bp, batch, o, begin, end);
      }
    });
    return;
  }
#endif
  const float* in = input.data();
  RunTasks(tasks, [=](std::int64_t k) {
    const std::int64_t begin = k * kTaskRows, end = std::min(rows, begin + kTaskRows);
    for (std::int64_t b = 0; b < batch; ++b) {
      matVecRowsPlain(m, columns, in + b * columns, o + b * rows, begin, end);
    }
  });
}

}  // namespace quelmar
