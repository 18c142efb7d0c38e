// Next-token sampling: repetition penalty, temperature, top-k, top-p, one random draw.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace quelmar {

struct SamplingParams {
  float Temperature = 0.0f;
  std::int64_t TopK = 0;
  float TopP = 0.0f;
  float RepetitionPenalty = 0.0f;
  std::int64_t RepetitionWindow = 0;
};

// logits is changed in place (penalised and divided by the temperature). Draws exactly one
// number from randFloat. Returns an id in [0, logits.size()).
std::int64_t SampleNext(std::span<float> logits, std::span<const std::int64_t> history,
                        const SamplingParams& params);

// SampleNext with the random draw supplied by the caller; called exactly once, after all
// filtering. SampleNext passes randFloat.
std::int64_t SampleNextWithDraw(std::span<float> logits, std::span<const std::int64_t> history,
                                const SamplingParams& params, const std::function<float()>& draw);

}  // namespace quelmar
