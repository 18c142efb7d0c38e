// matVec on the half form of a Matrix (tiles of 16 rows, stored column by column).
//
// Column c of a tile is sixteen consecutive halves: one load, one widening (vcvtph2ps), one
// multiply by the broadcast input[c] and one add give the next term of all sixteen row sums,
// lane i holding row i of the tile. The columns go in ascending order with separate multiply and
// add, which is exactly the sum of matVecRowsPlain over the float32 values; no transposes, and
// each tile is read front to back as one run of memory. Two tiles at a time (with AVX2 each as
// two halves of eight rows) give the independent add chains that hide the add latency.
//
// The widening gives float16ToFloat32's bits: subnormal halves were stored as +0 by the packing,
// and a signalling NaN, which the hardware quiets, comes out of the multiply exactly as the
// table's unquieted NaN does (a multiply quiets its NaN operand and keeps the payload).
#include <cstdint>

#include "engine/kernels.h"
#include "model/half.h"
#include "util/cpu.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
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

// How far ahead the kernels prefetch, in columns of a tile (32 bytes each): 4 KB per stream with
// two tiles in flight, 8 KB for the lone last tile with AVX2. Measured on Zen 5 over the shipped
// shapes, single thread, against a plain read of the same bytes (36 GB/s): four tiles in flight 19
// GB/s whatever the distance, two tiles 4 KB ahead 35-37 GB/s, 2 KB ahead 31 GB/s.
constexpr std::int64_t kAheadPair = 128;
constexpr std::int64_t kAheadSingle = 256;

// Prefetches column `a` of the kTiles streams of tiles [t, t + kTiles); past the last column it
// asks for the first columns of the next kTiles tiles instead, when they lie within [.., end),
// so that the streams never start cold. Always inlined: GCC 12 deletes calls to an out-of-line
// copy, whose prefetches it takes for no effect at all.
template <int kTiles>
__attribute__((always_inline)) inline void prefetchAhead(const std::uint16_t* p,
                                                         std::int64_t stride, std::int64_t columns,
                                                         std::int64_t a, bool next) {
  if (a < columns) {
    for (int k = 0; k < kTiles; ++k) {
      _mm_prefetch(reinterpret_cast<const char*>(p + k * stride + a * kTileRows), _MM_HINT_T0);
    }
  } else if (next && a - columns < columns) {
    for (int k = 0; k < kTiles; ++k) {
      _mm_prefetch(
          reinterpret_cast<const char*>(p + (kTiles + k) * stride + (a - columns) * kTileRows),
          _MM_HINT_T0);
    }
  }
}

// Column c of the tile at p times x[c], added to the two eight-row sums.
__attribute__((target("avx2,f16c"), always_inline)) inline void columnAvx2(
    const std::uint16_t* p, const float* x, std::int64_t c, __m256& acc0, __m256& acc1) {
  const std::uint16_t* q = p + c * kTileRows;
  const __m256 xc = _mm256_broadcast_ss(x + c);
  const __m256 w0 = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(q)));
  const __m256 w1 = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(q + 8)));
  acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(w0, xc));
  acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(w1, xc));
}

// One tile from `p` on as two vectors of eight rows, each an add chain of its own. Columns go
// two at a time (one 64-byte line), one prefetch per line.
__attribute__((target("avx2,f16c"))) void tileAvx2(const Matrix& m, const float* x, float* out,
                                                   std::int64_t t, std::int64_t end) {
  const std::int64_t columns = m.columns(), stride = columns * kTileRows;
  const std::uint16_t* p = m.tile(t);
  const bool next = t + 2 <= end;
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::int64_t c = 0;
  for (; c + 2 <= columns; c += 2) {
    prefetchAhead<1>(p, stride, columns, c + kAheadSingle, next);
    columnAvx2(p, x, c, acc0, acc1);
    columnAvx2(p, x, c + 1, acc0, acc1);
  }
  if (c < columns) columnAvx2(p, x, c, acc0, acc1);
  if ((t + 1) * kTileRows <= m.rows()) {
    _mm256_storeu_ps(out + t * kTileRows, acc0);
    _mm256_storeu_ps(out + t * kTileRows + 8, acc1);
  } else {
    alignas(32) float sums[kTileRows];
    _mm256_store_ps(sums, acc0);
    _mm256_store_ps(sums + 8, acc1);
    storeTile(sums, t, m.rows(), out);
  }
}

// Two tiles from t on, each as two vectors of eight rows: four add chains over two streams. One
// tile's two chains left the add latency exposed: alone on a core this read 27 GB/s against
// 35 GB/s for the AVX-512 pair (Zen 5); with two tiles, 30 against 33, and one position's
// generation with AVX2 forced 2-5% faster with two threads.
__attribute__((target("avx2,f16c"))) void pairAvx2(const Matrix& m, const float* x, float* out,
                                                   std::int64_t t, std::int64_t end) {
  const std::int64_t columns = m.columns(), stride = columns * kTileRows;
  const std::uint16_t* p = m.tile(t);
  const bool next = t + 4 <= end;
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  std::int64_t c = 0;
  for (; c + 2 <= columns; c += 2) {
    prefetchAhead<2>(p, stride, columns, c + kAheadPair, next);
    columnAvx2(p, x, c, acc[0], acc[1]);
    columnAvx2(p + stride, x, c, acc[2], acc[3]);
    columnAvx2(p, x, c + 1, acc[0], acc[1]);
    columnAvx2(p + stride, x, c + 1, acc[2], acc[3]);
  }
  if (c < columns) {
    columnAvx2(p, x, c, acc[0], acc[1]);
    columnAvx2(p + stride, x, c, acc[2], acc[3]);
  }
  for (int k = 0; k < 2; ++k) {
    if ((t + k + 1) * kTileRows <= m.rows()) {
      _mm256_storeu_ps(out + (t + k) * kTileRows, acc[2 * k]);
      _mm256_storeu_ps(out + (t + k) * kTileRows + 8, acc[2 * k + 1]);
    } else {
      alignas(32) float sums[kTileRows];
      _mm256_store_ps(sums, acc[2 * k]);
      _mm256_store_ps(sums + 8, acc[2 * k + 1]);
      storeTile(sums, t + k, m.rows(), out);
    }
  }
}

__attribute__((target("avx2,f16c"))) void halfTileRowsAvx2(const Matrix& m, const float* input,
                                                           float* out, std::int64_t begin,
                                                           std::int64_t end) {
  std::int64_t t = begin;
  for (; t + 2 <= end; t += 2) pairAvx2(m, input, out, t, end);
  if (t < end) tileAvx2(m, input, out, t, end);
}

// GCC 12's unmasked AVX-512 conversions pass an "undefined" vector as the masked-off source,
// which -Wmaybe-uninitialized reports; with an all-ones mask it is never read.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Column c of kTiles tiles from p on (tile k at p + k·stride) times input[c], added to their sums.
template <int kTiles>
__attribute__((target("avx512f"), always_inline)) inline void columnAvx512(const std::uint16_t* p,
                                                                           std::int64_t stride,
                                                                           const float* input,
                                                                           std::int64_t c,
                                                                           __m512 (&acc)[kTiles]) {
  const __m512 xc = _mm512_set1_ps(input[c]);
  for (int k = 0; k < kTiles; ++k) {
    const __m512 w = _mm512_cvtph_ps(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(p + k * stride + c * kTileRows)));
    acc[k] = _mm512_add_ps(acc[k], _mm512_mul_ps(w, xc));
  }
}

// kTiles (1 or 2) tiles from t on, one vector of sixteen rows each. Two tiles in flight stream
// as fast as a plain read; four, although their add chains overlap better, ran at half that
// speed on Zen 5.
template <int kTiles>
__attribute__((target("avx512f"))) void stepAvx512(const Matrix& m, const float* input, float* out,
                                                   std::int64_t t, std::int64_t end) {
  const std::int64_t columns = m.columns(), stride = columns * kTileRows;
  const std::uint16_t* p = m.tile(t);
  const bool next = t + 2 * kTiles <= end;
  __m512 acc[kTiles];
  for (int k = 0; k < kTiles; ++k) acc[k] = _mm512_setzero_ps();
  std::int64_t c = 0;
  for (; c + 2 <= columns; c += 2) {
    prefetchAhead<kTiles>(p, stride, columns, c + kAheadPair, next);
    columnAvx512<kTiles>(p, stride, input, c, acc);
    columnAvx512<kTiles>(p, stride, input, c + 1, acc);
  }
  if (c < columns) columnAvx512<kTiles>(p, stride, input, c, acc);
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
  for (; t + 2 <= end; t += 2) stepAvx512<2>(m, input, out, t, end);
  if (t < end) stepAvx512<1>(m, input, out, t, end);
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

void halfTileRows(InstructionSet isa, const Matrix& m, const float* input, float* out,
                  std::int64_t begin, std::int64_t end) {
#ifdef QUELMAR_X86
  if (isa == InstructionSet::kAvx512) {
    halfTileRowsAvx512(m, input, out, begin, end);
    return;
  }
  if (isa == InstructionSet::kAvx2 && cpuHasF16c()) {
    halfTileRowsAvx2(m, input, out, begin, end);
    return;
  }
#endif
  halfTileRowsPlain(m, input, out, begin, end);
}

}  // namespace quelmar
