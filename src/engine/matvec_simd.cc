// Row ranges of matVec with vector instructions, chosen at run time, and the attention's kernels
// over one head's cache (weighted sums and block scores, cache_lanes.inc).
//
// Each row's sum must stay the sequential float32 sum of matVecRowsPlain, so the vectors run
// across rows, not along them: lane i of an accumulator holds the sum of row r + i. A tile of
// rows × columns is loaded from the row-major matrix and transposed in registers, so that
// vector j holds column c + j of every row in the tile; then, column by column in ascending
// order, acc = acc + column_j * input[c + j], multiply and add as separate rounded steps. The
// functions are compiled for AVX2 or AVX-512F alone (no FMA enabled), and -ffp-contract=off
// keeps the compiler from fusing anything. Several tiles are worked on together so that their
// independent add chains hide the add latency.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "engine/float_lanes.h"
#include "engine/kernels.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
#endif

namespace quelmar {

#ifdef QUELMAR_X86
namespace {

// Finishes rows [r, r + lanes) from column `from` on, after the vector part left their partial
// sums in `partial`.
inline void finishRows(const float* matrix, std::int64_t stride, std::int64_t columns,
                       const float* input, float* out, std::int64_t r, int lanes,
                       const float* partial, std::int64_t from) {
  for (int i = 0; i < lanes; ++i) {
    const float* row = matrix + (r + i) * stride;
    float sum = partial[i];
    for (std::int64_t c = from; c < columns; ++c) {
      float product = row[c] * input[c];
      sum = sum + product;
    }
    out[r + i] = sum;
  }
}

// Rows [begin, end) of the attention's products over one head's cached keys or values, asked
// for ahead of use: a token's weights have pushed them out of the caches, and a head's rows are
// too short a run for the hardware to fetch ahead at full speed.
constexpr std::int64_t kRowsAhead = 16;
inline void prefetchRows(const float* matrix, std::int64_t stride, std::int64_t columns,
                         std::int64_t begin, std::int64_t end) {
  for (std::int64_t r = begin; r < end; ++r) {
    for (std::int64_t c = 0; c < columns; c += 16) {
      _mm_prefetch(reinterpret_cast<const char*>(matrix + r * stride + c), _MM_HINT_T0);
    }
  }
}

// Rows [begin, end) as both widths run them: groups of kGroups tiles of kTile rows (the cached
// rows, `ahead`, asked for a group ahead), then single tiles, then the last rows through the
// tail. Inlined into each width's function, which the row kernels are then inlined into.
template <int kTile, int kGroups, auto kGroup, auto kSingle, auto kTail>
__attribute__((always_inline)) inline void rowRanges(bool ahead, const float* matrix,
                                                     std::int64_t stride, std::int64_t columns,
                                                     const float* input, float* out,
                                                     std::int64_t begin, std::int64_t end) {
  constexpr std::int64_t kStep = kTile * kGroups;
  std::int64_t r = begin;
  if (ahead) prefetchRows(matrix, stride, columns, r, std::min(r + kStep, end));
  for (; r + kStep <= end; r += kStep) {
    if (ahead) prefetchRows(matrix, stride, columns, r + kStep, std::min(r + 2 * kStep, end));
    kGroup(matrix, stride, columns, input, out, r);
  }
  for (; r + kTile <= end; r += kTile) kSingle(matrix, stride, columns, input, out, r);
  if (r < end) kTail(matrix, stride, columns, input, out, r, end);
}

// ---- AVX2: tiles of 8 rows × 4 columns ----

// Loads columns c .. c+3 of rows k and k + 4 (k = 0 .. 3) of a tile as four registers, each
// with row k in its low half and row k + 4 in its high half; a 4 × 4 transpose inside each
// half then gives the four columns with lane i = row i.
#define QUELMAR_HALF_ROWS(q, stride, k)                                            \
  _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps((q) + (k) * (stride))), \
                       _mm_loadu_ps((q) + ((k) + 4) * (stride)), 1)

// a[k] holds four columns of rows k (low half) and k + 4 (high half); a 4 × 4 transpose inside
// each half gives the columns with lane i = row i, and acc += column j × x[j] for j = 0 .. 3, in
// order.
__attribute__((target("avx2"), always_inline)) inline void transposedTermsAvx2(const __m256 (&a)[4],
                                                                               const float* x,
                                                                               __m256& acc) {
  __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]);  // r0c0 r1c0 r0c1 r1c1 | rows 4, 5
  __m256 t1 = _mm256_unpackhi_ps(a[0], a[1]);  // r0c2 r1c2 r0c3 r1c3 | rows 4, 5
  __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]);
  __m256 t3 = _mm256_unpackhi_ps(a[2], a[3]);
  __m256 c0 = _mm256_shuffle_ps(t0, t2, 0x44);
  __m256 c1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 c2 = _mm256_shuffle_ps(t1, t3, 0x44);
  __m256 c3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  acc = _mm256_add_ps(acc, _mm256_mul_ps(c0, _mm256_broadcast_ss(x + 0)));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(c1, _mm256_broadcast_ss(x + 1)));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(c2, _mm256_broadcast_ss(x + 2)));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(c3, _mm256_broadcast_ss(x + 3)));
}

// acc (lane i = row i of the tile at p) += column j × input[j] for j = 0 .. 3, in order.
__attribute__((target("avx2"), always_inline)) inline void quad8(const float* q,
                                                                 std::int64_t stride,
                                                                 const float* x, __m256& acc) {
  __m256 a[4] = {QUELMAR_HALF_ROWS(q, stride, 0), QUELMAR_HALF_ROWS(q, stride, 1),
                 QUELMAR_HALF_ROWS(q, stride, 2), QUELMAR_HALF_ROWS(q, stride, 3)};
  transposedTermsAvx2(a, x, acc);
}

// Rows r .. r + 8·kGroups − 1: kGroups independent accumulators advance together, four
// columns at a time.
template <int kGroups>
__attribute__((target("avx2"))) inline void rowsAvx2(const float* matrix, std::int64_t stride,
                                                     std::int64_t columns, const float* input,
                                                     float* out, std::int64_t r) {
  static_assert(kGroups == 1 || kGroups == 4);
  const float* p0 = matrix + r * stride;
  const float* p1 = p0 + 8 * stride;
  const float* p2 = p0 + 16 * stride;
  const float* p3 = p0 + 24 * stride;
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  std::int64_t c = 0;
  // Sixteen columns (one 64-byte line per row) of one group before the next: every line is used
  // up at once, since rows 2 KB apart share few cache sets and would evict each other.
  for (; c + 16 <= columns; c += 16) {
    for (int k = 0; k < 16; k += 4) quad8(p0 + c + k, stride, input + c + k, acc0);
    if constexpr (kGroups == 4) {
      for (int k = 0; k < 16; k += 4) quad8(p1 + c + k, stride, input + c + k, acc1);
      for (int k = 0; k < 16; k += 4) quad8(p2 + c + k, stride, input + c + k, acc2);
      for (int k = 0; k < 16; k += 4) quad8(p3 + c + k, stride, input + c + k, acc3);
    }
  }
  for (; c + 4 <= columns; c += 4) {
    quad8(p0 + c, stride, input + c, acc0);
    if constexpr (kGroups == 4) {
      quad8(p1 + c, stride, input + c, acc1);
      quad8(p2 + c, stride, input + c, acc2);
      quad8(p3 + c, stride, input + c, acc3);
    }
  }
  const __m256 accs[4] = {acc0, acc1, acc2, acc3};
  for (int g = 0; g < kGroups; ++g) {
    if (c == columns) {
      _mm256_storeu_ps(out + r + 8 * g, accs[g]);
    } else {
      alignas(32) float partial[8];
      _mm256_store_ps(partial, accs[g]);
      finishRows(matrix, stride, columns, input, out, r + 8 * g, 8, partial, c);
    }
  }
}

// Rows [r, end), fewer than eight: a tile whose missing rows repeat the last one, of which only
// the rows that exist are stored. A lane's sum depends on its own row alone, so each row gets the
// bits of the full tile, and short products such as the attention scores over a few cached
// positions stay in vector code.
__attribute__((target("avx2"))) void tailAvx2(const float* matrix, std::int64_t stride,
                                              std::int64_t columns, const float* input, float* out,
                                              std::int64_t r, std::int64_t end) {
  const float* row[8];
  for (std::int64_t i = 0; i < 8; ++i) row[i] = matrix + std::min(r + i, end - 1) * stride;
  __m256 acc = _mm256_setzero_ps();
  std::int64_t c = 0;
  for (; c + 4 <= columns; c += 4) {
    __m256 a[4];
    for (int k = 0; k < 4; ++k) {
      a[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row[k] + c)),
                                  _mm_loadu_ps(row[k + 4] + c), 1);
    }
    transposedTermsAvx2(a, input + c, acc);
  }
  alignas(32) float partial[8];
  _mm256_store_ps(partial, acc);
  finishRows(matrix, stride, columns, input, out, r, static_cast<int>(end - r), partial, c);
}

__attribute__((target("avx2"))) void matVecRowsAvx2(bool ahead, const float* matrix,
                                                    std::int64_t stride, std::int64_t columns,
                                                    const float* input, float* out,
                                                    std::int64_t begin, std::int64_t end) {
  rowRanges<8, 4, rowsAvx2<4>, rowsAvx2<1>, tailAvx2>(ahead, matrix, stride, columns, input, out,
                                                      begin, end);
}

// ---- AVX-512F: tiles of 16 rows × 4 columns ----

// GCC 12's unmasked AVX-512 shuffles pass an "undefined" vector as the masked-off source, which
// -Wmaybe-uninitialized reports; with an all-ones mask it is never read.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// a[k] holds four columns of rows k, k+4, k+8 and k+12 in its four 128-bit lanes: a 4 × 4
// transpose inside each lane gives lane l = rows 4l .. 4l+3, so lane i of column vector j is row
// i; acc += column j × x[j] for j = 0 .. 3, in order.
__attribute__((target("avx512f"), always_inline)) inline void transposedTermsAvx512(
    const __m512 (&a)[4], const float* x, __m512& acc) {
  __m512 t0 = _mm512_unpacklo_ps(a[0], a[1]);
  __m512 t1 = _mm512_unpackhi_ps(a[0], a[1]);
  __m512 t2 = _mm512_unpacklo_ps(a[2], a[3]);
  __m512 t3 = _mm512_unpackhi_ps(a[2], a[3]);
  __m512 c0 = _mm512_shuffle_ps(t0, t2, 0x44);
  __m512 c1 = _mm512_shuffle_ps(t0, t2, 0xEE);
  __m512 c2 = _mm512_shuffle_ps(t1, t3, 0x44);
  __m512 c3 = _mm512_shuffle_ps(t1, t3, 0xEE);
  acc = _mm512_add_ps(acc, _mm512_mul_ps(c0, _mm512_set1_ps(x[0])));
  acc = _mm512_add_ps(acc, _mm512_mul_ps(c1, _mm512_set1_ps(x[1])));
  acc = _mm512_add_ps(acc, _mm512_mul_ps(c2, _mm512_set1_ps(x[2])));
  acc = _mm512_add_ps(acc, _mm512_mul_ps(c3, _mm512_set1_ps(x[3])));
}

// Columns c .. c+3 of the sixteen rows from q on (stride apart), loaded as transposedTermsAvx512
// wants them, and their terms added to acc.
__attribute__((target("avx512f"), always_inline)) inline void quad16(const float* q,
                                                                     std::int64_t stride,
                                                                     const float* x, __m512& acc) {
  __m512 a[4];
  for (int k = 0; k < 4; ++k) {
    __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(q + k * stride));
    v = _mm512_insertf32x4(v, _mm_loadu_ps(q + (k + 4) * stride), 1);
    v = _mm512_insertf32x4(v, _mm_loadu_ps(q + (k + 8) * stride), 2);
    a[k] = _mm512_insertf32x4(v, _mm_loadu_ps(q + (k + 12) * stride), 3);
  }
  transposedTermsAvx512(a, x, acc);
}

// Rows [r, end), fewer than sixteen, as tailAvx2.
__attribute__((target("avx512f"))) void tailAvx512(const float* matrix, std::int64_t stride,
                                                   std::int64_t columns, const float* input,
                                                   float* out, std::int64_t r, std::int64_t end) {
  const float* row[16];
  for (std::int64_t i = 0; i < 16; ++i) row[i] = matrix + std::min(r + i, end - 1) * stride;
  __m512 acc = _mm512_setzero_ps();
  std::int64_t c = 0;
  for (; c + 4 <= columns; c += 4) {
    __m512 a[4];
    for (int k = 0; k < 4; ++k) {
      __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(row[k] + c));
      v = _mm512_insertf32x4(v, _mm_loadu_ps(row[k + 4] + c), 1);
      v = _mm512_insertf32x4(v, _mm_loadu_ps(row[k + 8] + c), 2);
      a[k] = _mm512_insertf32x4(v, _mm_loadu_ps(row[k + 12] + c), 3);
    }
    transposedTermsAvx512(a, input + c, acc);
  }
  alignas(64) float partial[16];
  _mm512_store_ps(partial, acc);
  finishRows(matrix, stride, columns, input, out, r, static_cast<int>(end - r), partial, c);
}

// Rows r .. r + 16·kGroups − 1, as rowsAvx2.
template <int kGroups>
__attribute__((target("avx512f"))) inline void rowsAvx512(const float* matrix, std::int64_t stride,
                                                          std::int64_t columns, const float* input,
                                                          float* out, std::int64_t r) {
  static_assert(kGroups == 1 || kGroups == 2);
  const float* p0 = matrix + r * stride;
  const float* p1 = p0 + 16 * stride;
  __m512 acc0 = _mm512_setzero_ps(), acc1 = acc0;
  std::int64_t c = 0;
  for (; c + 16 <= columns; c += 16) {
    for (int k = 0; k < 16; k += 4) quad16(p0 + c + k, stride, input + c + k, acc0);
    if constexpr (kGroups == 2) {
      for (int k = 0; k < 16; k += 4) quad16(p1 + c + k, stride, input + c + k, acc1);
    }
  }
  for (; c + 4 <= columns; c += 4) {
    quad16(p0 + c, stride, input + c, acc0);
    if constexpr (kGroups == 2) quad16(p1 + c, stride, input + c, acc1);
  }
  const __m512 accs[2] = {acc0, acc1};
  for (int g = 0; g < kGroups; ++g) {
    if (c == columns) {
      _mm512_storeu_ps(out + r + 16 * g, accs[g]);
    } else {
      alignas(64) float partial[16];
      _mm512_store_ps(partial, accs[g]);
      finishRows(matrix, stride, columns, input, out, r + 16 * g, 16, partial, c);
    }
  }
}

__attribute__((target("avx512f"))) void matVecRowsAvx512(bool ahead, const float* matrix,
                                                         std::int64_t stride, std::int64_t columns,
                                                         const float* input, float* out,
                                                         std::int64_t begin, std::int64_t end) {
  rowRanges<16, 2, rowsAvx512<2>, rowsAvx512<1>, tailAvx512>(ahead, matrix, stride, columns, input,
                                                             out, begin, end);
}

// ---- The attention's weighted sums and its scores over keys kept in blocks, both widths ----

// kernel.template operator()<v>() for the v = vectors in 1 .. kMax; nothing for 0.
template <int kMax, typename Kernel>
void withVectors(std::int64_t vectors, const Kernel& kernel) {
  [&]<int... kV>(std::integer_sequence<int, kV...>) {
    ((vectors == kV + 1 ? kernel.template operator()<kV + 1>() : void()), ...);
  }
  (std::make_integer_sequence<int, kMax>());
}

// How far ahead blockScores asks for the keys: 48 columns of a block, 12 KB.
constexpr std::int64_t kColumnsAhead = 48;

namespace avx2 {

using namespace lanes8;
#define QUELMAR_KERNEL __attribute__((target("avx2")))

inline void weightedSumNarrower(const float* rows, std::int64_t stride, std::int64_t columns,
                                const float* weights, std::int64_t count, float* out) {
  weightedSumPlain(rows, stride, columns, weights, count, out);
}

#include "engine/cache_lanes.inc"

#undef QUELMAR_KERNEL

}  // namespace avx2

namespace avx512 {

using namespace lanes16;
#define QUELMAR_KERNEL __attribute__((target("avx512f")))

inline void weightedSumNarrower(const float* rows, std::int64_t stride, std::int64_t columns,
                                const float* weights, std::int64_t count, float* out) {
  avx2::weightedSumLanes(rows, stride, columns, weights, count, out);
}

#include "engine/cache_lanes.inc"

#undef QUELMAR_KERNEL

}  // namespace avx512

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
#endif  // QUELMAR_X86

void weightedSum(InstructionSet isa, const float* rows, std::int64_t stride, std::int64_t columns,
                 const float* weights, std::int64_t count, float* out) {
#ifdef QUELMAR_X86
  if (auto* kernel = widthKernel(isa, avx512::weightedSumLanes, avx2::weightedSumLanes)) {
    return kernel(rows, stride, columns, weights, count, out);
  }
#endif
  weightedSumPlain(rows, stride, columns, weights, count, out);
}

void blockScores(InstructionSet isa, const float* keys, std::int64_t d, const float* q,
                 float* scores, std::int64_t count) {
#ifdef QUELMAR_X86
  if (auto* kernel = widthKernel(isa, avx512::blockScoresLanes, avx2::blockScoresLanes)) {
    return kernel(keys, d, q, scores, count);
  }
#endif
  blockScoresPlain(keys, d, q, scores, count);
}

namespace {

// `ahead`: the rows are the attention's cached ones, asked for ahead of use (prefetchRows).
void rowsWith(InstructionSet isa, bool ahead, const float* matrix, std::int64_t stride,
              std::int64_t columns, const float* input, float* out, std::int64_t begin,
              std::int64_t end) {
  switch (isa) {
#ifdef QUELMAR_X86
    case InstructionSet::kAvx2:
      matVecRowsAvx2(ahead, matrix, stride, columns, input, out, begin, end);
      return;
    case InstructionSet::kAvx512:
      matVecRowsAvx512(ahead, matrix, stride, columns, input, out, begin, end);
      return;
#endif
    default:
      matVecRowsStridedPlain(matrix, stride, columns, input, out, begin, end);
      return;
  }
}

}  // namespace

void matVecRows(InstructionSet isa, const float* matrix, std::int64_t columns, const float* input,
                float* out, std::int64_t begin, std::int64_t end) {
  rowsWith(isa, false, matrix, columns, columns, input, out, begin, end);
}

void matVecRowsStrided(InstructionSet isa, const float* matrix, std::int64_t stride,
                       std::int64_t columns, const float* input, float* out, std::int64_t begin,
                       std::int64_t end) {
  rowsWith(isa, true, matrix, stride, columns, input, out, begin, end);
}

}  // namespace quelmar
