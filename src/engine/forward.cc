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

namespace {

// The checks of the model itself that both forward passes share; returns the head size D.
std::int64_t checkModel(const Model& m) {
  if (m.Cfg == nullptr) Fatal("Forward: модель без конфигурации");
  const ModelConfig& cfg = *m.Cfg;
  const std::int64_t c = cfg.NEmbd;
  const std::int64_t h = cfg.NHead;
  const std::int64_t layers = cfg.NLayer;
  if (c <= 0 || h <= 0 || c % h != 0) {
    Fatal("Forward: n_embd=" + std::to_string(c) + " не делится на n_head=" + std::to_string(h));
  }
  if (static_cast<std::int64_t>(m.KCache.size()) != layers ||
      static_cast<std::int64_t>(m.VCache.size()) != layers) {
    Fatal("Forward: кэш не подготовлен, InitCache не вызван");
  }
  return cfg.HeadDim();
}

void checkInput(const ModelConfig& cfg, std::int64_t token, std::int64_t position) {
  const std::int64_t vocab = cfg.VocabSize;
  if (token < 0 || token >= vocab) {
    Fatal("Forward: токен " + std::to_string(token) + " вне словаря [0, " + std::to_string(vocab) +
          ")");
  }
  if (position < 0 || position >= cfg.BlockSize) {
    Fatal("Forward: позиция " + std::to_string(position) + " вне контекста [0, " +
          std::to_string(cfg.BlockSize) + ")");
  }
}

// The final norm and the output projection through the token table: V logits.
std::vector<float> outputLogits(const Model& m, std::span<const float> x) {
  std::vector<float> xf(x.size());
  layerNorm(x, m.LnF, m.LnFB, xf);
  std::vector<float> logits(static_cast<std::size_t>(m.Cfg->VocabSize));
  matVec(m.Wte, m.Cfg->VocabSize, m.Cfg->NEmbd, xf, logits);
  return logits;
}

}  // namespace

std::vector<float> Model::Forward(std::int64_t token, std::int64_t position) {
  const std::int64_t d = checkModel(*this);
  const ModelConfig& cfg = *Cfg;
  checkInput(cfg, token, position);
  checkWeights(*this, cfg.NEmbd);
  const std::int64_t c = cfg.NEmbd;
  const std::int64_t h = cfg.NHead;
  const std::int64_t layers = cfg.NLayer;

  const std::size_t cs = static_cast<std::size_t>(c);
  std::vector<float> x(cs);
  const float* te = Wte.data() + token * c;
  const float* pe = Wpe.data() + position * c;
  for (std::size_t i = 0; i < cs; ++i) x[i] = te[i] + pe[i];

  std::vector<float> xn(cs), qkv(3 * cs), att(cs), hidden(4 * cs), mlpOut(cs);
  const float scale = static_cast<float>(1.0 / sqrtDouble(static_cast<double>(d)));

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

  std::vector<float> logits = outputLogits(*this, x);
  Pos = position + 1;
  return logits;
}

std::vector<float> Model::ForwardBatch(std::span<const std::int64_t> tokens,
                                       std::int64_t position) {
  if (tokens.empty()) return {};
  const std::int64_t n = static_cast<std::int64_t>(tokens.size());
  const std::int64_t d = checkModel(*this);
  const ModelConfig& cfg = *Cfg;
  for (std::int64_t i = 0; i < n; ++i) {
    // A position past the context is reported as Forward would report it at that token.
    checkInput(cfg, tokens[static_cast<std::size_t>(i)],
               position > INT64_MAX - i ? INT64_MAX : position + i);
  }
  checkWeights(*this, cfg.NEmbd);
  const std::int64_t c = cfg.NEmbd;
  const std::int64_t h = cfg.NHead;
  const std::int64_t layers = cfg.NLayer;
  const MatVecIsa isa = activeIsa();

  // Row i of every buffer belongs to tokens[i].
  const std::size_t cs = static_cast<std::size_t>(c), ns = static_cast<std::size_t>(n);
  std::vector<float> x(ns * cs);                            // n × C, the residual stream
  std::vector<float> xn(ns * cs);                           // n × C, normalised
  std::vector<float> qkv(ns * 3 * cs);                      // n × 3C
  std::vector<float> att(ns * cs), proj(ns * cs);           // n × C
  std::vector<float> hidden(ns * 4 * cs), mlpOut(ns * cs);  // n × 4C, n × C
  for (std::int64_t i = 0; i < n; ++i) {
    const float* te = Wte.data() + tokens[static_cast<std::size_t>(i)] * c;
    const float* pe = Wpe.data() + (position + i) * c;
    float* xi = x.data() + i * c;
    for (std::int64_t j = 0; j < c; ++j) xi[j] = te[j] + pe[j];
  }
  const float scale = static_cast<float>(1.0 / sqrtDouble(static_cast<double>(d)));

  // Every row of `v` (n rows of `width`): + bias, as addBias does for one position.
  auto addBiasRows = [n](std::vector<float>& v, std::int64_t width, const Tensor& bias) {
    if (bias.empty()) return;
    for (std::int64_t i = 0; i < n; ++i) {
      addBias(std::span<float>(v.data() + i * width, static_cast<std::size_t>(width)), bias);
    }
  };
  auto normRows = [&](const Tensor& weight, const Tensor& bias) {
    RunTasks(n, [&](std::int64_t i) {
      const std::span<const float> in(x.data() + i * c, cs);
      layerNorm(in, weight, bias, std::span<float>(xn.data() + i * c, cs));
    });
  };

  for (std::int64_t l = 0; l < layers; ++l) {
    const LayerWeights& w = Layers[static_cast<std::size_t>(l)];
    std::vector<float>& kc = KCache[static_cast<std::size_t>(l)];
    std::vector<float>& vc = VCache[static_cast<std::size_t>(l)];

    normRows(w.Ln1, w.Ln1B);
    matMat(isa, w.AttnW, 3 * c, c, xn, n, qkv);
    addBiasRows(qkv, 3 * c, w.AttnWB);
    const std::int64_t before = static_cast<std::int64_t>(kc.size()) / c;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto row = qkv.begin() + i * 3 * c;
      kc.insert(kc.end(), row + c, row + 2 * c);
      vc.insert(vc.end(), row + 2 * c, row + 3 * c);
    }

    // Token i attends to the cache as it stood after its own keys went in: before + i + 1
    // positions, exactly what Forward would have seen.
    const float* q = qkv.data();
    const float* keys = kc.data();
    const float* values = vc.data();
    float* a = att.data();
    RunTasks(n * h, [=](std::int64_t k) {
      const std::int64_t i = k / h, head = k % h;
      attendHead(head, c, d, before + i + 1, q + i * 3 * c, keys, values, scale, a + i * c);
    });

    matMat(isa, w.AttnP, c, c, att, n, proj);
    addBiasRows(proj, c, w.AttnPB);
    addInPlace(x, proj);

    normRows(w.Ln2, w.Ln2B);
    matMat(isa, w.MlpFc, 4 * c, c, xn, n, hidden);
    const float* fcBias = w.MlpFcB.empty() ? nullptr : w.MlpFcB.data();
    float* hid = hidden.data();
    RunTasks(n, [=](std::int64_t i) {
      float* row = hid + i * 4 * c;
      if (fcBias != nullptr) {
        for (std::int64_t j = 0; j < 4 * c; ++j) row[j] = row[j] + fcBias[j];
      }
      gelu(std::span<float>(row, static_cast<std::size_t>(4 * c)));
    });
    matMat(isa, w.MlpProj, c, 4 * c, hidden, n, mlpOut);
    addBiasRows(mlpOut, c, w.MlpProjB);
    addInPlace(x, mlpOut);
  }

  std::vector<float> logits =
      outputLogits(*this, std::span<const float>(x.data() + (n - 1) * c, cs));
  Pos = position + n;
  return logits;
}

}  // namespace quelmar
