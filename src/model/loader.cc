#include <cstring>
#include <string>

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
  for (std::int64_t i = 0; i < count; ++i) {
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
