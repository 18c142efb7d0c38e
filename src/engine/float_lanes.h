// The float32 vector operations of the kernels that are written once for both widths: lanes8
// with AVX2 (eight floats per Vf), lanes16 with AVX-512F (sixteen). A kernel's body lives in a
// .inc file that a source includes once inside each of two namespaces, each using one of these
// and defining QUELMAR_KERNEL as the attributes of that set's functions, as exp_tanh_lanes.inc
// does for the doubles of exp and tanh. Each operation is one instruction, rounded as the
// scalar one; no multiply and add are fused.
#pragma once

#include <cstdint>

#include "engine/isa.h"

#ifdef QUELMAR_X86
#include <immintrin.h>

namespace quelmar {

#define QUELMAR_LANES8 __attribute__((target("avx2"), always_inline)) inline

namespace lanes8 {

constexpr int kFloats = 8;
using Vf = __m256;

QUELMAR_LANES8 Vf zerof() {
  return _mm256_setzero_ps();
}
QUELMAR_LANES8 Vf splatf(float x) {
  return _mm256_set1_ps(x);
}
QUELMAR_LANES8 Vf loadf(const float* p) {
  return _mm256_loadu_ps(p);
}
QUELMAR_LANES8 void storef(float* p, Vf v) {
  _mm256_storeu_ps(p, v);
}
QUELMAR_LANES8 Vf addf(Vf a, Vf b) {
  return _mm256_add_ps(a, b);
}
QUELMAR_LANES8 Vf mulf(Vf a, Vf b) {
  return _mm256_mul_ps(a, b);
}
QUELMAR_LANES8 Vf divf(Vf a, Vf b) {
  return _mm256_div_ps(a, b);
}
QUELMAR_LANES8 Vf maxf(Vf a, Vf b) {
  return _mm256_max_ps(a, b);
}

// Lanes that hold NaN, gathered over several vectors.
using NaNs = __m256;
QUELMAR_LANES8 NaNs nanLanes(Vf a) {
  return _mm256_cmp_ps(a, a, _CMP_UNORD_Q);
}
QUELMAR_LANES8 NaNs orNaNs(NaNs a, NaNs b) {
  return _mm256_or_ps(a, b);
}
QUELMAR_LANES8 bool anyNaN(NaNs m) {
  return _mm256_movemask_ps(m) != 0;
}
// The largest lane; with no NaN among them, any order of the compares gives the same value
// but for the sign of a zero.
QUELMAR_LANES8 float largestLane(Vf v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

}  // namespace lanes8

#undef QUELMAR_LANES8

// GCC 12's unmasked AVX-512 intrinsics pass an "undefined" vector as the masked-off source,
// which -Wmaybe-uninitialized reports; with an all-ones mask it is never read.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define QUELMAR_LANES16 __attribute__((target("avx512f"), always_inline)) inline

namespace lanes16 {

constexpr int kFloats = 16;
using Vf = __m512;

QUELMAR_LANES16 Vf zerof() {
  return _mm512_setzero_ps();
}
QUELMAR_LANES16 Vf splatf(float x) {
  return _mm512_set1_ps(x);
}
QUELMAR_LANES16 Vf loadf(const float* p) {
  return _mm512_loadu_ps(p);
}
QUELMAR_LANES16 void storef(float* p, Vf v) {
  _mm512_storeu_ps(p, v);
}
QUELMAR_LANES16 Vf addf(Vf a, Vf b) {
  return _mm512_add_ps(a, b);
}
QUELMAR_LANES16 Vf mulf(Vf a, Vf b) {
  return _mm512_mul_ps(a, b);
}
QUELMAR_LANES16 Vf divf(Vf a, Vf b) {
  return _mm512_div_ps(a, b);
}
QUELMAR_LANES16 Vf maxf(Vf a, Vf b) {
  return _mm512_max_ps(a, b);
}

using NaNs = __mmask16;
QUELMAR_LANES16 NaNs nanLanes(Vf a) {
  return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q);
}
QUELMAR_LANES16 NaNs orNaNs(NaNs a, NaNs b) {
  return static_cast<NaNs>(a | b);
}
QUELMAR_LANES16 bool anyNaN(NaNs m) {
  return m != 0;
}
QUELMAR_LANES16 float largestLane(Vf v) {
  return _mm512_reduce_max_ps(v);
}

}  // namespace lanes16

#undef QUELMAR_LANES16

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quelmar

#endif  // QUELMAR_X86
