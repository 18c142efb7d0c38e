#include "model/half.h"

#include <cstring>
#include <string>

#include "util/cpu.h"
#include "util/fatal.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
#endif

namespace quelmar {
namespace {

#ifdef QUELMAR_X86
// float16ToFloat32 on eight halves at a time, in integer arithmetic so that every bit pattern,
// NaN payloads included, comes out as the scalar form gives it (the F16C conversion would quiet
// signalling NaNs and keep subnormals). Returns how many values it converted: count rounded
// down to a multiple of 8.
__attribute__((target("avx2"))) std::int64_t widenAvx2(const std::uint8_t* p, std::int64_t count,
                                                       float* out) {
  const __m256i signMask = _mm256_set1_epi32(0x8000);
  const __m256i expMask = _mm256_set1_epi32(0x7C00);
  const __m256i magMask = _mm256_set1_epi32(0x7FFF);
  const __m256i rebias = _mm256_set1_epi32(112 << 23);
  const __m256i infBits = _mm256_set1_epi32(0x7F800000);
  const __m256i zero = _mm256_setzero_si256();
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
    const __m256i h = _mm256_cvtepu16_epi32(raw);
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(h, signMask), 16);
    const __m256i exp = _mm256_and_si256(h, expMask);
    const __m256i mag = _mm256_slli_epi32(_mm256_and_si256(h, magMask), 13);  // exp, mant
    // Normal: (exp + 112) << 23 | mant << 13, which is mag + (112 << 23).
    __m256i bits = _mm256_add_epi32(mag, rebias);
    // Infinity and NaN: all-ones exponent, the mantissa kept.
    const __m256i top = _mm256_cmpeq_epi32(exp, expMask);
    bits = _mm256_blendv_epi8(bits, _mm256_or_si256(mag, infBits), top);
    // Zero exponent: ±0 keeps its sign, subnormals become +0.
    const __m256i low = _mm256_cmpeq_epi32(exp, zero);
    const __m256i isZero = _mm256_cmpeq_epi32(mag, zero);
    bits = _mm256_blendv_epi8(bits, zero, low);
    bits = _mm256_or_si256(bits, _mm256_andnot_si256(_mm256_andnot_si256(isZero, low), sign));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bits);
  }
  return i;
}
#endif

}  // namespace

float float16ToFloat32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  const std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0) {
    // Subnormal halves are read as +0.0: the model never relies on values below 2^-14.
    bits = mant == 0 ? sign : 0u;
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 112u) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void loadF16Slice(std::span<const std::uint8_t> blob, std::int64_t offset, std::int64_t count,
                  std::span<float> destination) {
  const auto len = static_cast<std::int64_t>(blob.size());
  if (offset < 0 || count < 0 || count > static_cast<std::int64_t>(destination.size()) ||
      offset > len || count > (len - offset) / 2) {
    Fatal("weights.bin: чтение " + std::to_string(count) + " значений со смещения " +
          std::to_string(offset) + " выходит за пределы блоба или массива");
  }
  const std::uint8_t* p = blob.data() + offset;
  float* out = destination.data();
  std::int64_t i = 0;
#ifdef QUELMAR_X86
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) i = widenAvx2(p, count, out);
#endif
  for (; i < count; ++i) {
    out[i] = float16ToFloat32(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
  }
}

}  // namespace quelmar
