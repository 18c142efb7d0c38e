// Next-token sampling: repetition penalty, temperature, order or top-k, top-p, one random draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/isa.h"

namespace quelmar {

struct SamplingParams {
  float Temperature = 0.0f;
  std::int64_t TopK = 0;
  float TopP = 0.0f;
  float RepetitionPenalty = 0.0f;
  std::int64_t RepetitionWindow = 0;
};

// The chat's defaults (its "balanced" preset): temperature 0.7, top-k 40, top-p 0.9, repetition
// penalty 1.15 over the last 128 ids.
constexpr SamplingParams kDefaultSampling{0.7f, 40, 0.9f, 1.15f, 128};

// logits is changed in place (penalised and divided by the temperature). Draws exactly one
// number from randFloat. Returns an id in [0, logits.size()).
std::int64_t SampleNext(std::span<float> logits, std::span<const std::int64_t> history,
                        const SamplingParams& params);

// SampleNext with the random draw supplied by the caller; called exactly once, after all
// filtering. SampleNext passes randFloat.
std::int64_t SampleNextWithDraw(std::span<float> logits, std::span<const std::int64_t> history,
                                const SamplingParams& params, const std::function<float()>& draw);

// The stages SampleNext runs, in its order; each one is the function the tests check.
//
// Penalty: each distinct id among the last RepetitionWindow ids of history (all of them when the
// window is not positive) that lies in [0, n): a positive logit divided by RepetitionPenalty, any
// other multiplied by it. Nothing unless the penalty is above 1.
void applyPenalty(std::span<float> logits, std::span<const std::int64_t> history,
                  const SamplingParams& params);
// Temperature: every logit divided by it (0 and below count as 1e-6), nothing at exactly 1. A
// division is correctly rounded, so every instruction set gives the same bits.
void applyTemperature(InstructionSet isa, std::span<float> logits, float temperature);

// Order: the ids in the order SampleNext gives all candidates when top-k is off: greater logit
// first, NaNs last, equal logits (+0.0 and -0.0 among them) in some order.
std::vector<std::int64_t> orderByLogit(std::span<const float> logits);
// Top-k: the first k ids (0 < k < logits.size()) in the order SampleNext keeps them when top-k
// is k: the order std::partial_sort gives with the comparison of orderByLogit, equal logits
// included.
std::vector<std::int64_t> topByLogit(InstructionSet isa, std::span<const float> logits,
                                     std::size_t k);

// The last two stages, on the kept candidates' weights in their order (not empty): candidate
// i's probability is probs[i] / sum, divided as a scan reaches it (SampleNext divides only the
// prefix it reads). The forms without `sum` take probabilities.
//
// Top-p: when 0 < topP < 1, keeps the shortest prefix whose running double sum of
// probabilities reaches topP widened to double (all when none does), writes its probabilities
// renormalised to the prefix and sets sum to 1; returns how many are kept.
std::size_t topPCut(std::span<double> probs, float topP, double& sum);
std::size_t topPCut(std::span<double> probs, float topP);
// Draw: the first index whose running double sum of probabilities is >= r; the last index when
// none is.
std::size_t drawIndex(std::span<const double> probs, float r, double sum = 1.0);

}  // namespace quelmar
