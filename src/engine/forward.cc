// The forward pass of the decoder-only transformer, with its key/value cache: one layer body
// for one position (Forward) and for several together (ForwardBatch), which differ only in the
// product their matrices go through.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/attention.h"
#include "engine/kernels.h"
#include "model/model.h"
#include "util/fatal.h"
#include "util/thread_pool.h"

namespace quelmar {
namespace {

void addInPlace(std::span<float> a, std::span<const float> b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = a[i] + b[i];
}

// The checks of the model itself, once per call; returns the head size D. The weights were
// checked when they were loaded.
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

// The matrix products of a layer for n positions, input and output n rows each: matVec for one
// position (it streams the weights once), matMat for several (each weight serves them all).
// Bias and GELU follow on the outputs, for one position on the worker that computed the rows.
// Either way every output gets the same operations in the same order, so the bits are equal.
class Products {
 public:
  Products(InstructionSet isa, std::int64_t n) : isa_(isa), n_(n) {}

  // out = matrix × in for every position, then + bias when present, then GELU when asked.
  void apply(const Matrix& matrix, const float* in, float* out, const Tensor& bias,
             bool withGelu) const {
    const std::int64_t rows = matrix.rows(), columns = matrix.columns();
    const float* b = bias.empty() ? nullptr : bias.data();
    // Rows [begin, end) of one output row.
    auto finish = [this, b, withGelu](float* o, std::int64_t begin, std::int64_t end) {
      if (b != nullptr) {
        for (std::int64_t i = begin; i < end; ++i) o[i] = o[i] + b[i];
      }
      if (withGelu) gelu(isa_, std::span<float>(o + begin, static_cast<std::size_t>(end - begin)));
    };
    const bool after = b != nullptr || withGelu;
    if (n_ == 1) {
      matVecThen(isa_, matrix, std::span<const float>(in, static_cast<std::size_t>(columns)),
                 std::span<float>(out, static_cast<std::size_t>(rows)),
                 after ? std::function<void(std::int64_t, std::int64_t)>(
                             [&](std::int64_t begin, std::int64_t end) { finish(out, begin, end); })
                       : nullptr);
      return;
    }
    matMat(isa_, matrix, std::span<const float>(in, static_cast<std::size_t>(n_ * columns)), n_,
           std::span<float>(out, static_cast<std::size_t>(n_ * rows)));
    if (after) RunTasks(n_, [&](std::int64_t i) { finish(out + i * rows, 0, rows); });
  }

  // Layer normalisation of each of the n rows of `in` (c wide) into `out`, a group of
  // kNormGroup rows per task.
  void norm(const float* in, std::int64_t c, const Tensor& weight, const Tensor& bias,
            float* out) const {
    auto group = [&](std::int64_t g) {
      const std::int64_t first = g * kNormGroup, rows = std::min(kNormGroup, n_ - first);
      const std::size_t size = static_cast<std::size_t>(rows * c);
      layerNormRows(std::span<const float>(in + first * c, size), rows, weight, bias,
                    std::span<float>(out + first * c, size));
    };
    if (n_ <= kNormGroup) {
      group(0);
    } else {
      RunTasks((n_ + kNormGroup - 1) / kNormGroup, group);
    }
  }

 private:
  InstructionSet isa_;
  std::int64_t n_;
};

// Grows the buffers to n positions; smaller batches reuse them.
void prepareBuffers(Model::Buffers& b, std::int64_t n, std::int64_t c) {
  if (b.batch >= n && b.xf.size() == static_cast<std::size_t>(c)) return;
  const std::size_t rows = static_cast<std::size_t>(n), cs = static_cast<std::size_t>(c);
  b.batch = n;
  b.x.resize(rows * cs);
  b.xn.resize(rows * cs);
  b.qkv.resize(rows * 3 * cs);
  b.att.resize(rows * cs);
  b.proj.resize(rows * cs);
  b.hidden.resize(rows * 4 * cs);
  b.mlpOut.resize(rows * cs);
  b.xf.resize(cs);
}

// Runs tokens[i] at position + i, all positions together, and returns the last one's logits.
std::vector<float> forwardTokens(Model& m, std::span<const std::int64_t> tokens,
                                 std::int64_t position) {
  const std::int64_t n = static_cast<std::int64_t>(tokens.size());
  const std::int64_t d = checkModel(m);
  const ModelConfig& cfg = *m.Cfg;
  for (std::int64_t i = 0; i < n; ++i) {
    // A position past the context is reported as Forward would report it at that token.
    checkInput(cfg, tokens[static_cast<std::size_t>(i)],
               position > INT64_MAX - i ? INT64_MAX : position + i);
  }
  // The cache has room for BlockSize positions; the chat starts afresh before it is full.
  if (m.Cached() > cfg.BlockSize - n) {
    Fatal("Forward: в кэше нет места для " + std::to_string(n) + " позиций: занято " +
          std::to_string(m.Cached()) + " из " + std::to_string(cfg.BlockSize));
  }
  const std::int64_t c = cfg.NEmbd;
  const std::int64_t h = cfg.NHead;
  const std::size_t cs = static_cast<std::size_t>(c);
  const InstructionSet isa = activeIsa();
  const Products products(isa, n);
  const std::int64_t block = attentionBlock(isa);
  const std::int64_t blocks = (n + block - 1) / block;

  // Row i of every buffer belongs to tokens[i].
  Model::Buffers& b = m.Work;
  prepareBuffers(b, n, c);
  float* x = b.x.data();
  float* xn = b.xn.data();
  float* qkv = b.qkv.data();
  float* att = b.att.data();
  float* proj = b.proj.data();
  float* hidden = b.hidden.data();
  float* mlpOut = b.mlpOut.data();
  for (std::int64_t i = 0; i < n; ++i) {
    float* xi = x + i * c;
    m.Wte.copyRow(tokens[static_cast<std::size_t>(i)], std::span<float>(xi, cs));
    const float* pe = m.Wpe.data() + (position + i) * c;
    for (std::int64_t j = 0; j < c; ++j) xi[j] = xi[j] + pe[j];
  }
  const float scale = static_cast<float>(1.0 / sqrtDouble(static_cast<double>(d)));
  const std::span<float> xAll(x, static_cast<std::size_t>(n) * cs);

  // Cached positions before this call; the batch's go in after them.
  const std::int64_t before = m.Cached();
  for (std::size_t l = 0; l < m.Layers.size(); ++l) {
    const LayerWeights& w = m.Layers[l];
    CacheArray& kc = m.KCache[l];
    CacheArray& vc = m.VCache[l];

    products.norm(x, c, w.Ln1, w.Ln1B, xn);
    products.apply(w.AttnW, xn, qkv, w.AttnWB, false);
    for (std::int64_t i = 0; i < n; ++i) {
      const float* row = qkv + i * 3 * c;
      kc.store(before + i, row + c);
      vc.store(before + i, row + 2 * c);
    }

    // Position i attends to the cache as it stood after its own key went in: before + i + 1
    // positions, the T of a one-position call there. The prompt's positions go in blocks.
    RunTasks(blocks * h, [=, &kc, &vc](std::int64_t k) {
      const std::int64_t i0 = k / h * block, head = k % h;
      attendBlock(
          isa, head, c, d, before + i0, std::min(block, n - i0), qkv + i0 * 3 * c,
          HeadRows{kc.head(head), vc.head(head), d, kc.layout() == CacheArray::Layout::kBlocks},
          scale, att + i0 * c);
    });

    products.apply(w.AttnP, att, proj, w.AttnPB, false);
    addInPlace(xAll, std::span<const float>(proj, xAll.size()));
    products.norm(x, c, w.Ln2, w.Ln2B, xn);
    products.apply(w.MlpFc, xn, hidden, w.MlpFcB, true);
    products.apply(w.MlpProj, hidden, mlpOut, w.MlpProjB, false);
    addInPlace(xAll, std::span<const float>(mlpOut, xAll.size()));
  }

  // The final norm of the last position and the output projection through the token table.
  std::span<const float> last(x + (n - 1) * c, cs);
  layerNorm(last, m.LnF, m.LnFB, b.xf);
  std::vector<float> logits(static_cast<std::size_t>(cfg.VocabSize));
  matVec(isa, m.Wte, b.xf, logits);
  for (const std::int64_t id : tokens) m.CachedIds.push_back(position == before ? id : -1);
  m.Pos = position + n;
  return logits;
}

}  // namespace

void Model::InitCache() {
  if (Cfg == nullptr) Fatal("InitCache: модель без конфигурации");
  const std::int64_t layers = Cfg->NLayer, heads = Cfg->NHead, capacity = Cfg->BlockSize;
  if (layers < 0 || capacity < 0 || Cfg->NEmbd < 0) {
    Fatal("InitCache: неверные размеры конфигурации");
  }
  // A shape the forward pass refuses (C not a multiple of the heads) gets empty arrays: Forward
  // then says why.
  const bool shaped = heads > 0 && Cfg->NEmbd % heads == 0;
  const std::int64_t d = shaped ? Cfg->HeadDim() : 0;
  // Allocated once per model; starting afresh only forgets the positions. The values in rows;
  // the keys in blocks where the scores run with AVX2, whose row kernel spends most of its time
  // on transposes (a token's attention 15-20% faster with blocks, Zen 5 with AVX2 forced), and
  // in rows otherwise (with AVX-512, blocks were about 20% slower there).
  using Layout = CacheArray::Layout;
  const Layout keys = activeIsa() == InstructionSet::kAvx2 ? Layout::kBlocks : Layout::kRows;
  for (auto [arrays, layout] : {std::pair{&KCache, keys}, {&VCache, Layout::kRows}}) {
    bool fits = static_cast<std::int64_t>(arrays->size()) == layers;
    for (const CacheArray& a : *arrays) {
      fits = fits && shaped && a.heads() == heads && a.capacity() >= capacity &&
             a.capacity() < capacity + kKeyBlock && a.headDim() == d && a.layout() == layout;
    }
    if (fits) continue;
    arrays->clear();
    for (std::int64_t l = 0; l < layers; ++l) {
      arrays->push_back(shaped ? CacheArray(heads, capacity, d, layout) : CacheArray());
    }
  }
  CachedIds.clear();
  CachedIds.reserve(static_cast<std::size_t>(capacity));
  Pos = 0;
}

void Model::TruncateCache(std::int64_t n) {
  CachedIds.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, Cached())));
  Pos = Cached();
}

std::int64_t Model::ReusablePrefix(std::span<const std::int64_t> prompt) const {
  const auto differ =
      std::mismatch(CachedIds.begin(), CachedIds.end(), prompt.begin(), prompt.end());
  const auto common = static_cast<std::size_t>(differ.first - CachedIds.begin());
  return static_cast<std::int64_t>(common == prompt.size() && common > 0 ? common - 1 : common);
}

std::vector<float> Model::Forward(std::int64_t token, std::int64_t position) {
  return forwardTokens(*this, std::span<const std::int64_t>(&token, 1), position);
}

std::vector<float> Model::ForwardBatch(std::span<const std::int64_t> tokens,
                                       std::int64_t position) {
  if (tokens.empty()) return {};
  return forwardTokens(*this, tokens, position);
}

}  // namespace quelmar
