// The loaded model: float32 weights widened from the float16 blob, and the key/value cache.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/config.h"
#include "model/tensor.h"
#include "util/error.h"

namespace quelmar {

// An absent (not loaded) tensor is an empty Tensor.
struct LayerWeights {
  Tensor Ln1, Ln2;    // [C]
  Tensor AttnW;       // [3C, C]: query rows, then key rows, then value rows
  Tensor AttnP;       // [C, C]
  Tensor MlpFc;       // [4C, C]
  Tensor MlpProj;     // [C, 4C]
  Tensor Ln1B, Ln2B;  // [C]
  Tensor AttnWB;      // [3C]
  Tensor AttnPB;      // [C]
  Tensor MlpFcB;      // [4C]
  Tensor MlpProjB;    // [C]
};

struct Model {
  const ModelConfig* Cfg = nullptr;
  Tensor Wte;   // [V, C], also the output projection
  Tensor Wpe;   // [BlockSize, C]
  Tensor LnF;   // [C]
  Tensor LnFB;  // [C], optional
  std::vector<LayerWeights> Layers;

  // Per layer, the keys (values) of every position since InitCache: T × C floats.
  std::vector<std::vector<float>> KCache, VCache;
  std::int64_t Pos = 0;

  // Empties the cache and reserves BlockSize × C floats per layer and array.
  void InitCache();
  // Runs one token at one position; appends its keys and values; returns V fresh logits.
  std::vector<float> Forward(std::int64_t token, std::int64_t position);
  // Runs tokens[i] at position + i for every i, all positions together, and returns the logits
  // of the last one: the same cache contents and the same bits as calling Forward for each
  // token in turn. An empty batch changes nothing and returns no logits.
  std::vector<float> ForwardBatch(std::span<const std::int64_t> tokens, std::int64_t position);
};

// Widens the built-in weights.bin. Returns an error only for an empty blob; a missing required
// tensor or a tensor outside the blob stops the program with status 2.
Result<Model> LoadModel(const ModelConfig& cfg);
Result<Model> LoadModelFrom(const ModelConfig& cfg, std::span<const std::uint8_t> blob);

float float16ToFloat32(std::uint16_t half);
void loadF16Slice(std::span<const std::uint8_t> blob, std::int64_t offset, std::int64_t count,
                  std::span<float> destination);

}  // namespace quelmar
