// The model configuration read from the built-in config.json, with its tensor directory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quelmar {

struct WeightInfo {
  std::string Name;
  std::int64_t Offset = 0;  // bytes from the start of weights.bin
  std::int64_t Size = 0;    // bytes; only the bounds test reads it
  std::int64_t Numel = 0;   // float16 values decoded
  std::vector<std::int64_t> Shape;
};

struct ModelConfig {
  std::int64_t NLayer = 0;
  std::int64_t NHead = 0;
  std::int64_t NEmbd = 0;
  std::int64_t BlockSize = 0;
  std::int64_t VocabSize = 0;
  bool Bias = false;
  std::map<std::string, std::int64_t> SpecialTokens;  // std::map: ordered by key bytes
  std::int64_t PadID = 0;
  std::vector<WeightInfo> Weights;

  std::int64_t HeadDim() const { return NEmbd / NHead; }
  // First entry whose name equals `name` byte for byte; nullptr when none does.
  const WeightInfo* FindWeight(std::string_view name) const;
};

// Reads the built-in config.json.
Result<ModelConfig> LoadConfig();
// Same checks and messages, on the given text.
Result<ModelConfig> LoadConfigFrom(std::string_view json);

// The record on one line: &{NLayer:10 NHead:8 ... Weights:[{Name:... Shape:[32000 512]} ...]}
std::string FormatConfigRecord(const ModelConfig& cfg);

}  // namespace quelmar
