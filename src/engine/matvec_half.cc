// matVec on the half form of a Matrix (tiles of 16 rows, stored column by column).
//
// Column c of a tile is sixteen consecutive halves: one load, one widening (vcvtph2ps), one
// multiply by the broadcast input[c] and one add give the next term of all sixteen row sums,
// lane i holding row i of the tile. The columns go in ascending order with separate multiply and
// add, which is exactly the sum of matVecRowsPlain over the float32 values; no transposes, and
// each tile is read front to back as one run of memory. Several tiles advance together so that
// their independent add chains hide the add latency.
//
// The widening gives float16ToFloat32's bits: subnormal halves were stored as +0 by the packing,
// and a signalling NaN, which the hardware quiets, comes out of the multiply exactly as the
// table's unquieted NaN does (a multiply quiets its NaN operand and keeps the payload).
#include <cstdint>

#include "engine/kernels.h"
#include "model/model.h"
#include "util/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUELMAR_X86 1
#endif

namespace quelmar {
namespace {

// Row sums of tile t (lane i = row t·16 + i) into out, only for rows that exist.
void storeTile(const float* sums, std::int64_t t, std::int64_t rows, float* out) {
  for (std::int64_t i = 0; i < kTileRows && t * kTileRows + i < rows; ++i) {
    out[t * kTileRows + i] = sums[i];
  }
}

#ifdef QUELMAR_X86

// Columns ahead that the kernels prefetch: 1 KB of a tile.
constexpr std::int64_t kAhead = 32;

// kTiles tiles from `p` on (tile k at p + k·stride halves), each as two vectors of eight rows.
template <int kTiles>
__attribute__((target("avx2,f16c"))) inline void tilesAvx2(const std::uint16_t* p,
                                                           std::int64_t stride,
                                                           std::int64_t columns, const float* x,
                                                           __m256 (&acc)[kTiles][2]) {
  for (int k = 0; k < kTiles; ++k) acc[k][0] = acc[k][1] = _mm256_setzero_ps();
  for (std::int64_t c = 0; c < columns; ++c) {
    const __m256 xc = _mm256_broadcast_ss(x + c);
    if ((c & 1) == 0 && c + kAhead < columns) {  // as in stepAvx512
      for (int k = 0; k < kTiles; ++k) {
        _mm_prefetch(reinterpret_cast<const char*>(p + k * stride + (c + kAhead) * kTileRows),
                     _MM_HINT_T0);
      }
    }
    for (int k = 0; k < kTiles; ++k) {
      const std::uint16_t* q = p + k * stride + c * kTileRows;
      const __m256 w0 = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(q)));
      const __m256 w1 = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(q + 8)));
      acc[k][0] = _mm256_add_ps(acc[k][0], _mm256_mul_ps(w0, xc));
      acc[k][1] = _mm256_add_ps(acc[k][1], _mm256_mul_ps(w1, xc));
    }
  }
}

template <int kTiles>
__attribute__((target("avx2,f16c"))) void stepAvx2(const Matrix& m, const float* input, float* out,
                                                   std::int64_t t) {
  __m256 acc[kTiles][2];
  tilesAvx2<kTiles>(m.tile(t), m.columns() * kTileRows, m.columns(), input, acc);
  for (int k = 0; k < kTiles; ++k) {
    if ((t + k + 1) * kTileRows <= m.rows()) {
      _mm256_storeu_ps(out + (t + k) * kTileRows, acc[k][0]);
      _mm256_storeu_ps(out + (t + k) * kTileRows + 8, acc[k][1]);
    } else {
      alignas(32) float sums[kTileRows];
      _mm256_store_ps(sums, acc[k][0]);
      _mm256_store_ps(sums + 8, acc[k][1]);
      storeTile(sums, t + k, m.rows(), out);
    }
  }
}

__attribute__((target("avx2,f16c"))) void halfTileRowsAvx2(const Matrix& m, const float* input,
                                                           float* out, std::int64_t begin,
                                                           std::int64_t end) {
  std::int64_t t = begin;
  for (; t + 4 <= end; t += 4) stepAvx2<4>(m, input, out, t);
  for (; t < end; ++t) stepAvx2<1>(m, input, out, t);
}

// GCC 12's unmasked AVX-512 conversions pass an "undefined" vector as the masked-off source,
// which -Wmaybe-uninitialized reports; with an all-ones mask it is never read.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

template <int kTiles>
__attribute__((target("avx512f"))) void stepAvx512(const Matrix& m, const float* input, float* out,
                                                   std::int64_t t) {
  const std::int64_t columns = m.columns(), stride = columns * kTileRows;
  const std::uint16_t* p = m.tile(t);
  __m512 acc[kTiles];
  for (int k = 0; k < kTiles; ++k) acc[k] = _mm512_setzero_ps();
  for (std::int64_t c = 0; c < columns; ++c) {
    const __m512 xc = _mm512_set1_ps(input[c]);
    // Each tile is a stream of its own: ask for its line 1 KB ahead, once per line (two columns),
    // so that the streams do not wait for the hardware prefetcher to find them (single-thread
    // reads from memory 27 -> 34 GB/s).
    if ((c & 1) == 0 && c + kAhead < columns) {
      for (int k = 0; k < kTiles; ++k) {
        _mm_prefetch(reinterpret_cast<const char*>(p + k * stride + (c + kAhead) * kTileRows),
                     _MM_HINT_T0);
      }
    }
    for (int k = 0; k < kTiles; ++k) {
      const __m512 w = _mm512_cvtph_ps(
          _mm256_load_si256(reinterpret_cast<const __m256i*>(p + k * stride + c * kTileRows)));
      acc[k] = _mm512_add_ps(acc[k], _mm512_mul_ps(w, xc));
    }
  }
  for (int k = 0; k < kTiles; ++k) {
    if ((t + k + 1) * kTileRows <= m.rows()) {
      _mm512_storeu_ps(out + (t + k) * kTileRows, acc[k]);
    } else {
      alignas(64) float sums[kTileRows];
      _mm512_store_ps(sums, acc[k]);
      storeTile(sums, t + k, m.rows(), out);
    }
  }
}

__attribute__((target("avx512f"))) void halfTileRowsAvx512(const Matrix& m, const float* input,
                                                           float* out, std::int64_t begin,
                                                           std::int64_t end) {
  std::int64_t t = begin;
  for (; t + 4 <= end; t += 4) stepAvx512<4>(m, input, out, t);
  for (; t < end; ++t) stepAvx512<1>(m, input, out, t);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // QUELMAR_X86

}  // namespace

void halfTileRowsPlain(const Matrix& m, const float* input, float* out, std::int64_t begin,
                       std::int64_t end) {
  const std::int64_t columns = m.columns();
  for (std::int64_t t = begin; t < end; ++t) {
    const std::uint16_t* p = m.tile(t);
    for (std::int64_t i = 0; i < kTileRows && t * kTileRows + i < m.rows(); ++i) {
      float sum = 0.0f;
      for (std::int64_t c = 0; c < columns; ++c) {
        float product = float16ToFloat32(p[c * kTileRows + i]) * input[c];
        sum = sum + product;
      }
      out[t * kTileRows + i] = sum;
    }
  }
}

void halfTileRows(MatVecIsa isa, const Matrix& m, const float* input, float* out,
                  std::int64_t begin, std::int64_t end) {
#ifdef QUELMAR_X86
  if (isa == MatVecIsa::kAvx512) {
    halfTileRowsAvx512(m, input, out, begin, end);
    return;
  }
  if (isa == MatVecIsa::kAvx2 && cpuHasF16c()) {
    halfTileRowsAvx2(m, input, out, begin, end);
    return;
  }
#endif
  halfTileRowsPlain(m, input, out, begin, end);
}

}  // namespace quelmar
