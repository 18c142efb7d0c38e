// The register tile of the batched products: kRows rows times a group of inputs side by side,
// lane j of an accumulator holding input j's sum, column after column in ascending order with
// separate multiply and add, so each output has the bits of the one-input product's row.
#pragma once

#include <cstdint>

#include "engine/isa.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
#endif

namespace quelmar {

// Inputs per group: two vectors of lanes per row (16 with AVX2, 32 with AVX-512).
inline constexpr std::int64_t kGroupAvx2 = 16;
inline constexpr std::int64_t kGroupAvx512 = 32;

#ifdef QUELMAR_X86

// kRows rows for the 16 inputs starting at column offset g of xt (row stride bp); entry (i, c)
// of the rows is w[i * rowStride + c * kColStride]: kColStride 1 for row-major float32 rows,
// kTileRows for a tile widened from the half form.
template <int kRows, int kColStride>
inline __attribute__((target("avx2"))) void tileAvx2(const float* w, std::int64_t rowStride,
                                                     std::int64_t columns, const float* xt,
                                                     std::int64_t bp, std::int64_t g, float* tile) {
  // One flat array of sums: with acc[kRows][2], GCC 12 kept a copy of every sum on the stack
  // and stored all eight of them on each column, which held the tile to three quarters of the
  // speed it reaches without the stores.
  __m256 acc[2 * kRows];
#pragma GCC unroll 16
  for (int i = 0; i < 2 * kRows; ++i) acc[i] = _mm256_setzero_ps();
  const float* x = xt + g;
  for (std::int64_t c = 0; c < columns; ++c, x += bp) {
    const __m256 x0 = _mm256_loadu_ps(x), x1 = _mm256_loadu_ps(x + 8);
    const float* wc = w + c * kColStride;
#pragma GCC unroll 8
    for (int i = 0; i < kRows; ++i) {
      const __m256 wi = _mm256_broadcast_ss(wc + i * rowStride);
      acc[2 * i] = _mm256_add_ps(acc[2 * i], _mm256_mul_ps(wi, x0));
      acc[2 * i + 1] = _mm256_add_ps(acc[2 * i + 1], _mm256_mul_ps(wi, x1));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) {
    _mm256_storeu_ps(tile + i * kGroupAvx2, acc[2 * i]);
    _mm256_storeu_ps(tile + i * kGroupAvx2 + 8, acc[2 * i + 1]);
  }
}

template <int kRows, int kColStride>
inline __attribute__((target("avx512f"))) void tileAvx512(const float* w, std::int64_t rowStride,
                                                          std::int64_t columns, const float* xt,
                                                          std::int64_t bp, std::int64_t g,
                                                          float* tile) {
  __m512 acc[kRows][2];
  for (int i = 0; i < kRows; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
  const float* x = xt + g;
  for (std::int64_t c = 0; c < columns; ++c, x += bp) {
    const __m512 x0 = _mm512_loadu_ps(x), x1 = _mm512_loadu_ps(x + 16);
    for (int i = 0; i < kRows; ++i) {
      const __m512 wi = _mm512_set1_ps(w[i * rowStride + c * kColStride]);
      acc[i][0] = _mm512_add_ps(acc[i][0], _mm512_mul_ps(wi, x0));
      acc[i][1] = _mm512_add_ps(acc[i][1], _mm512_mul_ps(wi, x1));
    }
  }
  for (int i = 0; i < kRows; ++i) {
    _mm512_storeu_ps(tile + i * kGroupAvx512, acc[i][0]);
    _mm512_storeu_ps(tile + i * kGroupAvx512 + 16, acc[i][1]);
  }
}

#endif

}  // namespace quelmar
