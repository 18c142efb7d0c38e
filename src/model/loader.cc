#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUELMAR_X86 1
#endif

#include "model/assets.h"
#include "model/model.h"
#include "util/fatal.h"

namespace quelmar {
namespace {

using Blob = std::span<const std::uint8_t>;

// The directory's own test is Offset + Size; the second test guards the bytes that Numel
// actually decodes, which Size does not bound.
Tensor loadTensor(Blob blob, const WeightInfo& w) {
  const auto len = static_cast<std::int64_t>(blob.size());
  // Offset + Size may leave the int64 range: above it (both positive) it lies beyond the blob,
  // below it (both negative) it does not, and the second test stops such an entry.
  std::int64_t end = 0;
  const bool beyond = __builtin_add_overflow(w.Offset, w.Size, &end) ? w.Offset > 0 : end > len;
  if (beyond) Fatal("weights.bin: out of bounds для " + w.Name);
  if (w.Offset < 0 || w.Numel < 0 || w.Numel > (len - w.Offset) / 2) {
    Fatal("weights.bin: тензор " + w.Name +
          " выходит за пределы блоба (offset=" + std::to_string(w.Offset) +
          ", numel=" + std::to_string(w.Numel) + ", длина блоба=" + std::to_string(len) + ")");
  }
  Tensor t(static_cast<std::size_t>(w.Numel));
  loadF16Slice(blob, w.Offset, w.Numel, t.span());
  return t;
}

Tensor required(const ModelConfig& cfg, Blob blob, const std::string& name) {
  const WeightInfo* w = cfg.FindWeight(name);
  if (w == nullptr) Fatal("вес " + name + " не найден в config.json");
  return loadTensor(blob, *w);
}

Tensor optional(const ModelConfig& cfg, Blob blob, const std::string& name) {
  const WeightInfo* w = cfg.FindWeight(name);
  if (w == nullptr) return Tensor();
  return loadTensor(blob, *w);
}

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

Result<Model> LoadModelFrom(const ModelConfig& cfg, std::span<const std::uint8_t> blob) {
  if (blob.empty()) return Error{"weights.bin пустой -- запусти export_weights", nullptr};
  Model m;
  m.Cfg = &cfg;
  m.Wte = required(cfg, blob, "transformer.wte.weight");
  m.Wpe = required(cfg, blob, "transformer.wpe.weight");
  m.LnF = required(cfg, blob, "transformer.ln_f.weight");
  if (cfg.Bias) m.LnFB = optional(cfg, blob, "transformer.ln_f.bias");
  for (std::int64_t i = 0; i < cfg.NLayer; ++i) {
    const std::string p = "transformer.h." + std::to_string(i) + ".";
    // Grown one layer at a time: a huge n_layer then stops at the first missing tensor instead
    // of allocating for layers that cannot exist.
    LayerWeights& l = m.Layers.emplace_back();
    l.Ln1 = required(cfg, blob, p + "ln_1.weight");
    l.Ln2 = required(cfg, blob, p + "ln_2.weight");
    l.AttnW = required(cfg, blob, p + "attn.c_attn.weight");
    l.AttnP = required(cfg, blob, p + "attn.c_proj.weight");
    l.MlpFc = required(cfg, blob, p + "mlp.c_fc.weight");
    l.MlpProj = required(cfg, blob, p + "mlp.c_proj.weight");
    if (cfg.Bias) {
      l.Ln1B = optional(cfg, blob, p + "ln_1.bias");
      l.Ln2B = optional(cfg, blob, p + "ln_2.bias");
      l.AttnWB = optional(cfg, blob, p + "attn.c_attn.bias");
      l.AttnPB = optional(cfg, blob, p + "attn.c_proj.bias");
      l.MlpFcB = optional(cfg, blob, p + "mlp.c_fc.bias");
      l.MlpProjB = optional(cfg, blob, p + "mlp.c_proj.bias");
    }
  }
  return m;
}

Result<Model> LoadModel(const ModelConfig& cfg) {
  const Asset blob = WeightsAsset();
  Result<Model> model = LoadModelFrom(cfg, blob.bytes());
  // The float32 copies are all the model needs from here on; the 97 MB of halves need not stay
  // resident beside them.
  ReleaseAssetPages(blob);
  return model;
}

}  // namespace quelmar
