// The loaded model: its weights, and the key/value cache with the forward pass's buffers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/config.h"
#include "model/kv_cache.h"
#include "model/matrix.h"
#include "model/tensor.h"
#include "util/error.h"

namespace quelmar {

// How the weight matrices stay in memory: float32 widened from the blob (the reference, and
// the form for processors without F16C), or the blob's halves repacked in tiles (Matrix).
enum class WeightFormat { kFloat32, kHalfTiles };
// kHalfTiles where the processor widens halves in hardware (F16C), else kFloat32.
WeightFormat defaultWeightFormat();

// How many prompt positions the chat runs together through ForwardBatch: long enough that each
// weight, once fetched, serves many positions; short enough that Ctrl+C is seen within a fraction
// of a second.
constexpr std::int64_t kPromptSlice = 256;

// An absent (not loaded) tensor is an empty Tensor. The vectors are float32 in either format.
struct LayerWeights {
  Tensor Ln1, Ln2;    // [C]
  Matrix AttnW;       // [3C, C]: query rows, then key rows, then value rows
  Matrix AttnP;       // [C, C]
  Matrix MlpFc;       // [4C, C]
  Matrix MlpProj;     // [C, 4C]
  Tensor Ln1B, Ln2B;  // [C]
  Tensor AttnWB;      // [3C]
  Tensor AttnPB;      // [C]
  Tensor MlpFcB;      // [4C]
  Tensor MlpProjB;    // [C]
};

struct Model {
  const ModelConfig* Cfg = nullptr;
  Matrix Wte;   // [V, C], also the output projection
  Tensor Wpe;   // [BlockSize, C]
  Tensor LnF;   // [C]
  Tensor LnFB;  // [C], optional
  std::vector<LayerWeights> Layers;

  // Per layer, the keys (values) of the Cached() positions since InitCache, room for BlockSize.
  std::vector<CacheArray> KCache, VCache;
  // What the cache holds, one entry per cached position: the id that ran there, or -1 where a
  // call ran its id at another position than its place in the cache (as a test may), which no
  // prompt can reuse.
  std::vector<std::int64_t> CachedIds;
  // Where the next call continues: the position after the last one run.
  std::int64_t Pos = 0;

  std::int64_t Cached() const { return static_cast<std::int64_t>(CachedIds.size()); }
  // How many leading ids of `prompt` need not run again: the cached positions that ran the same
  // ids at the same positions, less one when they cover the whole prompt, since its last
  // position must run for its logits.
  std::int64_t ReusablePrefix(std::span<const std::int64_t> prompt) const;

  // The forward pass's activations, rows of `batch` positions: grown to the largest batch seen
  // and kept from call to call.
  struct Buffers {
    std::int64_t batch = 0;
    std::vector<float> x, xn, qkv, att, proj, hidden, mlpOut, xf;
  } Work;

  // Empties the cache; the arrays, BlockSize × C floats per layer, are allocated the first time.
  void InitCache();
  // Keeps the first n cached positions and drops the later ones (all are kept when fewer than
  // n are cached), their record with them; Pos becomes the count kept, where the next call
  // continues.
  void TruncateCache(std::int64_t n);
  // Runs one token at one position; appends its keys and values and records its id; returns V
  // fresh logits.
  std::vector<float> Forward(std::int64_t token, std::int64_t position);
  // Runs tokens[i] at position + i for every i, all positions together, and returns the logits
  // of the last one: the same cache contents and the same bits as calling Forward for each
  // token in turn. An empty batch changes nothing and returns no logits.
  std::vector<float> ForwardBatch(std::span<const std::int64_t> tokens, std::int64_t position);
};

// Loads the built-in weights.bin in `format`. Returns an error only for an empty blob; a missing
// required tensor, a tensor outside the blob, or one shorter than the forward pass reads (the
// matrices [V, C], [3C, C], [C, C], [4C, C] and [C, 4C], Wpe [BlockSize, C], the vectors C and
// the biases their outputs) stops the program with status 2. The forward pass checks no weight
// again.
Result<Model> LoadModel(const ModelConfig& cfg, WeightFormat format = defaultWeightFormat());
Result<Model> LoadModelFrom(const ModelConfig& cfg, std::span<const std::uint8_t> blob,
                            WeightFormat format = defaultWeightFormat());
// The same on a blob that tools/tile_weights.py wrote from weights.bin: the same checks and
// messages on the directory, which refers to the plain weights.bin inside it; the half-form
// matrices that it holds in tiles are read there in place (the blob must outlive the model),
// the others packed as LoadModelFrom does. A header that does not hold stops the program with
// status 2.
Result<Model> LoadModelFromTiled(const ModelConfig& cfg, std::span<const std::uint8_t> blob,
                                 WeightFormat format = defaultWeightFormat());

}  // namespace quelmar
