// The one-token forward pass of the decoder-only transformer, with its key/value cache.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/attention.h"
#include "engine/kernels.h"
#include "engine/thread_pool.h"
#include "model/model.h"
#include "util/fatal.h"

namespace quelmar {
namespace {

std::string layerName(std::int64_t layer, const char* suffix) {
  return "transformer.h." + std::to_string(layer) + "." + suffix;
}

// A configuration other than the built-in one can bring tensors shorter than their use; they
// stop the program here instead of being read past their end.
// `layer` < 0 names a tensor outside the layers.
void needWeight(const Tensor& t, std::int64_t need, std::int64_t layer, const char* name) {
  if (need >= 0 && t.size() >= static_cast<std::uint64_t>(need)) return;
  std::string full = layer < 0 ? std::string(name) : layerName(layer, name);
  Fatal("Forward: вес " + full + " короче нужного (" + std::to_string(t.size()) + " < " +
        std::to_string(need) + ")");
}

void needBias(const Tensor& t, std::int64_t need, std::int64_t layer, const char* name) {
  if (!t.empty()) needWeight(t, need, layer, name);
}

// out[i] += bias[i] in float32; an absent bias does nothing.
void addBias(std::span<float> out, const Tensor& bias) {
  if (bias.empty()) return;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = out[i] + bias[i];
}

void addInPlace(std::span<float> a, std::span<const float> b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = a[i] + b[i];
}

void checkWeights(const Model& m, std::int64_t c) {
  const ModelConfig& cfg = *m.Cfg;
  needWeight(m.Wte, cfg.VocabSize * c, -1, "transformer.wte.weight");
  needWeight(m.Wpe, cfg.BlockSize * c, -1, "transformer.wpe.weight");
  needWeight(m.LnF, c, -1, "transformer.ln_f.weight");
  needBias(m.LnFB, c, -1, "transformer.ln_f.bias");
  if (static_cast<std::int64_t>(m.Layers.size()) < cfg.NLayer) {
    Fatal("Forward: слоёв в модели " + std::to_string(m.Layers.size()) + ", а в конфиге " +
          std::to_string(cfg.NLayer));
  }
  for (std::int64_t l = 0; l < cfg.NLayer; ++l) {
    const LayerWeights& w = m.Layers[static_cast<std::size_t>(l)];
    needWeight(w.Ln1, c, l, "ln_1.weight");
    needWeight(w.Ln2, c, l, "ln_2.weight");
    needWeight(w.AttnW, 3 * c * c, l, "attn.c_attn.weight");
    needWeight(w.AttnP, c * c, l, "attn.c_proj.weight");
    needWeight(w.MlpFc, 4 * c * c, l, "mlp.c_fc.weight");
    needWeight(w.MlpProj, 4 * c * c, l, "mlp.c_proj.weight");
    needBias(w.Ln1B, c, l, "ln_1.bias");
    needBias(w.Ln2B, c, l, "ln_2.bias");
    needBias(w.AttnWB, 3 * c, l, "attn.c_attn.bias");
    needBias(w.AttnPB, c, l, "attn.c_proj.bias");
    needBias(w.MlpFcB, 4 * c, l, "mlp.c_fc.bias");
    needBias(w.MlpProjB, c, l, "mlp.c_proj.bias");
  }
}

}  // namespace

void attendHead(std::int64_t h, std::int64_t c, std::int64_t d, std::int64_t t, const float* qkv,
                const float* keys, const float* values, float scale, float* att) {
  // scores[pos] = (q · key_pos) * scale: a product whose rows are the head's keys, C apart.
  const float* q = qkv + h * d;
  std::vector<float> scores(static_cast<std::size_t>(t));
  matVecRowsStrided(activeIsa(), keys + h * d, c, d, q, scores.data(), 0, t);
  for (float& s : scores) s = s * scale;
  softmaxInPlace(scores);
  float* out = att + h * d;
  for (std::int64_t j = 0; j < d; ++j) out[j] = 0.0f;
  weightedSum(activeIsa(), values + h * d, c, d, scores.data(), t, out);
}

void Model::InitCache() {
  if (Cfg == nullptr) Fatal("InitCache: модель без конфигурации");
  const std::int64_t layers = Cfg->NLayer;
  const std::int64_t reserve = Cfg->BlockSize * Cfg->NEmbd;
  if (layers < 0 || reserve < 0) Fatal("InitCache: неверные размеры конфигурации");
  KCache.assign(static_cast<std::size_t>(layers), {});
  VCache.assign(static_cast<std::size_t>(layers), {});
  for (auto& k : KCache) k.reserve(static_cast<std::size_t>(reserve));
  for (auto& v : VCache) v.reserve(static_cast<std::size_t>(reserve));
  Pos = 0;
}

std::vector<float> Model::Forward(std::int64_t token, std::int64_t position) {
  if (Cfg == nullptr) Fatal("Forward: модель без конфигурации");
  const ModelConfig& cfg = *Cfg;
  const std::int64_t c = cfg.NEmbd;
  const std::int64_t h = cfg.NHead;
  const std::int64_t layers = cfg.NLayer;
  const std::int64_t vocab = cfg.VocabSize;
  if (c <= 0 || h <= 0 || c % h != 0) {
    Fatal("Forward: n_embd=" + std::to_string(c) + " не делится на n_head=" + std::to_string(h));
  }
  const std::int64_t d = cfg.HeadDim();
  if (static_cast<std::int64_t>(KCache.size()) != layers ||
      static_cast<std::int64_t>(VCache.size()) != layers) {
    Fatal("Forward: кэш не подготовлен, InitCache не вызван");
  }
  if (token < 0 || token >= vocab) {
    Fatal("Forward: токен " + std::to_string(token) + " вне словаря [0, " + std::to_string(vocab) +
          ")");
  }
  if (position < 0 || position >= cfg.BlockSize) {
    Fatal("Forward: позиция " + std::to_string(position) + " вне контекста [0, " +
          std::to_string(cfg.BlockSize) + ")");
  }
  checkWeights(*this, c);

  const std::size_t cs = static_cast<std::size_t>(c);
  std::vector<float> x(cs);
  const float* te = Wte.data() + token * c;
  const float* pe = Wpe.data() + position * c;
  for (std::size_t i = 0; i < cs; ++i) x[i] = te[i] + pe[i];

  std::vector<float> xn(cs), qkv(3 * cs), att(cs), hidden(4 * cs), mlpOut(cs);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));

  for (std::int64_t l = 0; l < layers; ++l) {
    const LayerWeights& w = Layers[static_cast<std::size_t>(l)];
    std::vector<float>& kc = KCache[static_cast<std::size_t>(l)];
    std::vector<float>& vc = VCache[static_cast<std::size_t>(l)];

    layerNorm(x, w.Ln1, w.Ln1B, xn);
    matVec(w.AttnW, 3 * c, c, xn, qkv);
    addBias(qkv, w.AttnWB);
    kc.insert(kc.end(), qkv.begin() + c, qkv.begin() + 2 * c);
    vc.insert(vc.end(), qkv.begin() + 2 * c, qkv.end());
    const std::int64_t t = static_cast<std::int64_t>(kc.size()) / c;

    const float* q = qkv.data();
    const float* keys = kc.data();
    const float* values = vc.data();
    float* a = att.data();
    RunTasks(h, [=](std::int64_t head) { attendHead(head, c, d, t, q, keys, values, scale, a); });

    std::vector<float> proj(cs);
    matVec(w.AttnP, c, c, att, proj);
    addBias(proj, w.AttnPB);
    addInPlace(x, proj);

    layerNorm(x, w.Ln2, w.Ln2B, xn);
    // Bias, then GELU, on each chunk of rows by the worker that computed it.
    float* hid = hidden.data();
    const float* fcBias = w.MlpFcB.empty() ? nullptr : w.MlpFcB.data();
    matVecThen(activeIsa(), w.MlpFc, 4 * c, c, xn, hidden, [=](std::int64_t b, std::int64_t e) {
      if (fcBias != nullptr) {
        for (std::int64_t i = b; i < e; ++i) hid[i] = hid[i] + fcBias[i];
      }
      gelu(std::span<float>(hid + b, static_cast<std::size_t>(e - b)));
    });
    matVec(w.MlpProj, c, 4 * c, hidden, mlpOut);
    addBias(mlpOut, w.MlpProjB);
    addInPlace(x, mlpOut);
  }

  std::vector<float> xf(cs);
  layerNorm(x, LnF, LnFB, xf);
  std::vector<float> logits(static_cast<std::size_t>(vocab));
  matVec(Wte, vocab, c, xf, logits);
  Pos = position + 1;
  return logits;
}

}  // namespace quelmar
