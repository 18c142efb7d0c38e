// exp, tanh, GELU and the softmax's maximum and exponentials with AVX2 (four doubles, eight
// floats) or AVX-512F (eight doubles, sixteen floats), chosen at run time like the rows of matVec.
// The algorithm is written once, in exp_tanh_lanes.inc, over the operations each set defines here;
// the functions are compiled for AVX2 or AVX-512F alone (no FMA enabled), and -ffp-contract=off
// keeps every product and sum a separate rounded step, as in the scalar code.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include "engine/exp_tanh.h"
#include "engine/float_lanes.h"
#include "engine/kernels.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
#endif

namespace quelmar {

#ifdef QUELMAR_X86
namespace {

using namespace exp_tanh_detail;

constexpr float kNaNFloat = std::numeric_limits<float>::quiet_NaN();

// Entries j and k of kExp2Table as (hi_j, lo_j | hi_k, lo_k), one 16-byte load each, for the
// table lookups of both sets.
__attribute__((target("avx"), always_inline)) inline __m256d tablePair(std::uint64_t j,
                                                                       std::uint64_t k) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(&kExp2Table[j].hi)),
                              _mm_loadu_pd(&kExp2Table[k].hi), 1);
}

namespace avx2 {

#define QUELMAR_LANES __attribute__((target("avx2"), always_inline)) inline
#define QUELMAR_KERNEL __attribute__((target("avx2")))

constexpr int kLanes = 4;
using Vd = __m256d;
using Vi = __m256i;
using Mask = __m256d;
using Vh = __m128;

QUELMAR_LANES Vd splat(double x) {
  return _mm256_set1_pd(x);
}
QUELMAR_LANES Vd load(const double* p) {
  return _mm256_loadu_pd(p);
}
QUELMAR_LANES void store(double* p, Vd v) {
  _mm256_storeu_pd(p, v);
}
QUELMAR_LANES Vd add(Vd a, Vd b) {
  return _mm256_add_pd(a, b);
}
QUELMAR_LANES Vd sub(Vd a, Vd b) {
  return _mm256_sub_pd(a, b);
}
QUELMAR_LANES Vd mul(Vd a, Vd b) {
  return _mm256_mul_pd(a, b);
}
QUELMAR_LANES Vd div(Vd a, Vd b) {
  return _mm256_div_pd(a, b);
}
// As minsd and maxsd: the second operand when either is NaN.
QUELMAR_LANES Vd min(Vd a, Vd b) {
  return _mm256_min_pd(a, b);
}
QUELMAR_LANES Vd max(Vd a, Vd b) {
  return _mm256_max_pd(a, b);
}
QUELMAR_LANES Vi bits(Vd v) {
  return _mm256_castpd_si256(v);
}
QUELMAR_LANES Vd fromBits(Vi v) {
  return _mm256_castsi256_pd(v);
}
QUELMAR_LANES Vi splati(std::uint64_t x) {
  return _mm256_set1_epi64x(static_cast<long long>(x));
}
QUELMAR_LANES Vi addi(Vi a, Vi b) {
  return _mm256_add_epi64(a, b);
}
QUELMAR_LANES Vi subi(Vi a, Vi b) {
  return _mm256_sub_epi64(a, b);
}
QUELMAR_LANES Vi andi(Vi a, Vi b) {
  return _mm256_and_si256(a, b);
}
QUELMAR_LANES Vi ori(Vi a, Vi b) {
  return _mm256_or_si256(a, b);
}
QUELMAR_LANES Vi xori(Vi a, Vi b) {
  return _mm256_xor_si256(a, b);
}
QUELMAR_LANES Vi slli(Vi a, int n) {
  return _mm256_slli_epi64(a, n);
}
QUELMAR_LANES Vi srli(Vi a, int n) {
  return _mm256_srli_epi64(a, n);
}
// Entries j of kExp2Table, hi and lo, by one 16-byte load per lane: two gathers (microcoded on
// AMD processors) took a quarter of the GELU's time on Zen 5.
QUELMAR_LANES void tableEntries(Vi j, Vd& hi, Vd& lo) {
  alignas(32) std::uint64_t at[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), j);
  const __m256d a = tablePair(at[0], at[2]), b = tablePair(at[1], at[3]);
  hi = _mm256_unpacklo_pd(a, b);
  lo = _mm256_unpackhi_pd(a, b);
}
QUELMAR_LANES Mask less(Vd a, Vd b) {
  return _mm256_cmp_pd(a, b, _CMP_LT_OQ);
}
QUELMAR_LANES Mask geq(Vd a, Vd b) {
  return _mm256_cmp_pd(a, b, _CMP_GE_OQ);
}
QUELMAR_LANES Mask isNaN(Vd a) {
  return _mm256_cmp_pd(a, a, _CMP_UNORD_Q);
}
QUELMAR_LANES Vd blend(Mask m, Vd yes, Vd no) {
  return _mm256_blendv_pd(no, yes, m);
}
QUELMAR_LANES Vh loadh(const float* p) {
  return _mm_loadu_ps(p);
}
QUELMAR_LANES void storeh(float* p, Vh v) {
  _mm_storeu_ps(p, v);
}
QUELMAR_LANES Vh splath(float x) {
  return _mm_set1_ps(x);
}
QUELMAR_LANES Vh addh(Vh a, Vh b) {
  return _mm_add_ps(a, b);
}
QUELMAR_LANES Vh subh(Vh a, Vh b) {
  return _mm_sub_ps(a, b);
}
QUELMAR_LANES Vh mulh(Vh a, Vh b) {
  return _mm_mul_ps(a, b);
}
QUELMAR_LANES Vd widen(Vh v) {
  return _mm256_cvtps_pd(v);
}
QUELMAR_LANES Vh narrow(Vd v) {
  return _mm256_cvtpd_ps(v);
}  // to nearest, as static_cast

// Vectors of eight floats, for the softmax's maximum; below eight no vector settles it.
using namespace lanes8;
inline float maximumNarrower(const float*, std::int64_t) {
  return kNaNFloat;
}

#include "engine/exp_tanh_lanes.inc"

#undef QUELMAR_LANES
#undef QUELMAR_KERNEL

}  // namespace avx2

// GCC 12's unmasked AVX-512 intrinsics pass an "undefined" vector as the masked-off source,
// which -Wmaybe-uninitialized reports; with an all-ones mask it is never read.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace avx512 {

#define QUELMAR_LANES __attribute__((target("avx512f"), always_inline)) inline
#define QUELMAR_KERNEL __attribute__((target("avx512f")))

constexpr int kLanes = 8;
using Vd = __m512d;
using Vi = __m512i;
using Mask = __mmask8;
using Vh = __m256;

QUELMAR_LANES Vd splat(double x) {
  return _mm512_set1_pd(x);
}
QUELMAR_LANES Vd load(const double* p) {
  return _mm512_loadu_pd(p);
}
QUELMAR_LANES void store(double* p, Vd v) {
  _mm512_storeu_pd(p, v);
}
QUELMAR_LANES Vd add(Vd a, Vd b) {
  return _mm512_add_pd(a, b);
}
QUELMAR_LANES Vd sub(Vd a, Vd b) {
  return _mm512_sub_pd(a, b);
}
QUELMAR_LANES Vd mul(Vd a, Vd b) {
  return _mm512_mul_pd(a, b);
}
QUELMAR_LANES Vd div(Vd a, Vd b) {
  return _mm512_div_pd(a, b);
}
QUELMAR_LANES Vd min(Vd a, Vd b) {
  return _mm512_min_pd(a, b);
}
QUELMAR_LANES Vd max(Vd a, Vd b) {
  return _mm512_max_pd(a, b);
}
QUELMAR_LANES Vi bits(Vd v) {
  return _mm512_castpd_si512(v);
}
QUELMAR_LANES Vd fromBits(Vi v) {
  return _mm512_castsi512_pd(v);
}
QUELMAR_LANES Vi splati(std::uint64_t x) {
  return _mm512_set1_epi64(static_cast<long long>(x));
}
QUELMAR_LANES Vi addi(Vi a, Vi b) {
  return _mm512_add_epi64(a, b);
}
QUELMAR_LANES Vi subi(Vi a, Vi b) {
  return _mm512_sub_epi64(a, b);
}
QUELMAR_LANES Vi andi(Vi a, Vi b) {
  return _mm512_and_si512(a, b);
}
QUELMAR_LANES Vi ori(Vi a, Vi b) {
  return _mm512_or_si512(a, b);
}
QUELMAR_LANES Vi xori(Vi a, Vi b) {
  return _mm512_xor_si512(a, b);
}
QUELMAR_LANES Vi slli(Vi a, unsigned n) {
  return _mm512_slli_epi64(a, n);
}
QUELMAR_LANES Vi srli(Vi a, unsigned n) {
  return _mm512_srli_epi64(a, n);
}
// As the AVX2 form: one 16-byte load per lane.
QUELMAR_LANES void tableEntries(Vi j, Vd& hi, Vd& lo) {
  alignas(64) std::uint64_t at[8];
  _mm512_store_si512(at, j);
  // a = entries 0, 2, 4, 6; b = entries 1, 3, 5, 7.
  const __m512d a = _mm512_insertf64x4(_mm512_castpd256_pd512(tablePair(at[0], at[2])),
                                       tablePair(at[4], at[6]), 1);
  const __m512d b = _mm512_insertf64x4(_mm512_castpd256_pd512(tablePair(at[1], at[3])),
                                       tablePair(at[5], at[7]), 1);
  hi = _mm512_unpacklo_pd(a, b);
  lo = _mm512_unpackhi_pd(a, b);
}
QUELMAR_LANES Mask less(Vd a, Vd b) {
  return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ);
}
QUELMAR_LANES Mask geq(Vd a, Vd b) {
  return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ);
}
QUELMAR_LANES Mask isNaN(Vd a) {
  return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q);
}
QUELMAR_LANES Vd blend(Mask m, Vd yes, Vd no) {
  return _mm512_mask_blend_pd(m, no, yes);
}
QUELMAR_LANES Vh loadh(const float* p) {
  return _mm256_loadu_ps(p);
}
QUELMAR_LANES void storeh(float* p, Vh v) {
  _mm256_storeu_ps(p, v);
}
QUELMAR_LANES Vh splath(float x) {
  return _mm256_set1_ps(x);
}
QUELMAR_LANES Vh addh(Vh a, Vh b) {
  return _mm256_add_ps(a, b);
}
QUELMAR_LANES Vh subh(Vh a, Vh b) {
  return _mm256_sub_ps(a, b);
}
QUELMAR_LANES Vh mulh(Vh a, Vh b) {
  return _mm256_mul_ps(a, b);
}
QUELMAR_LANES Vd widen(Vh v) {
  return _mm512_cvtps_pd(v);
}
QUELMAR_LANES Vh narrow(Vd v) {
  return _mm512_cvtpd_ps(v);
}

// Vectors of sixteen floats, for the softmax's maximum; below sixteen, eight at a time.
using namespace lanes16;
inline float maximumNarrower(const float* v, std::int64_t n) {
  return avx2::softmaxMaximumLanes(v, n);
}

#include "engine/exp_tanh_lanes.inc"

#undef QUELMAR_LANES
#undef QUELMAR_KERNEL

}  // namespace avx512

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
#endif  // QUELMAR_X86

void expArray(InstructionSet isa, std::span<double> v) {
  const auto n = static_cast<std::int64_t>(v.size());
#ifdef QUELMAR_X86
  if (auto* kernel = widthKernel(isa, avx512::expArrayLanes, avx2::expArrayLanes)) {
    return kernel(v.data(), n);
  }
#endif
  for (std::int64_t i = 0; i < n; ++i) v[i] = expDouble(v[i]);
}

void tanhArray(InstructionSet isa, std::span<double> v) {
  const auto n = static_cast<std::int64_t>(v.size());
#ifdef QUELMAR_X86
  if (auto* kernel = widthKernel(isa, avx512::tanhArrayLanes, avx2::tanhArrayLanes)) {
    return kernel(v.data(), n);
  }
#endif
  for (std::int64_t i = 0; i < n; ++i) v[i] = tanhDouble(v[i]);
}

void gelu(InstructionSet isa, std::span<float> v) {
#ifdef QUELMAR_X86
  const auto n = static_cast<std::int64_t>(v.size());
  if (auto* kernel = widthKernel(isa, avx512::geluLanes, avx2::geluLanes)) {
    return kernel(v.data(), n);
  }
#endif
  geluPlain(v);
}

float softmaxMaximumLanes(InstructionSet isa, const float* v, std::int64_t n) {
#ifdef QUELMAR_X86
  if (auto* kernel = widthKernel(isa, avx512::softmaxMaximumLanes, avx2::softmaxMaximumLanes)) {
    return kernel(v, n);
  }
#endif
  return std::numeric_limits<float>::quiet_NaN();
}

double softmaxExpSum(InstructionSet isa, float* v, std::int64_t n, float m) {
#ifdef QUELMAR_X86
  if (auto* kernel = widthKernel(isa, avx512::softmaxExpSumLanes, avx2::softmaxExpSumLanes)) {
    return kernel(v, n, m);
  }
#endif
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const float d = v[i] - m;
    const double e = expDouble(static_cast<double>(d));
    v[i] = static_cast<float>(e);
    sum += e;
  }
  return sum;
}

}  // namespace quelmar
