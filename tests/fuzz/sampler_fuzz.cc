// SampleNext on arbitrary float bit patterns, histories and parameters: NaN, infinities, huge
// or negative top-k and windows. It must draw exactly one number and return an id in range.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/sampler.h"
#include "fuzz_stop.h"

namespace {

// Copies the bits unchanged, so NaN payloads, subnormals and negative zero can all come out.
// memcpy avoids the undefined behaviour of reading an integer through a float pointer.
float floatFromBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Mostly raw bit patterns, sometimes the special values and small numbers that matter most.
float pickFloat(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return NAN;
    case 1:
      return INFINITY;
    case 2:
      return -INFINITY;
    case 3:
      return 0.0f;
    case 4:
      return in.ConsumeFloatingPointInRange<float>(-4.0f, 4.0f);
    default:
      return floatFromBits(in.ConsumeIntegral<std::uint32_t>());
  }
}

// The default range runs from just below zero to 300, past the largest logits size (260) and up to
// the longest history (300), so counts fall on both sides of the real lengths.
std::int64_t pickCount(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeIntegral<std::int64_t>();
    case 1:
      return in.PickValueInArray<std::int64_t>({INT64_MIN, INT64_MAX, -1, 0, 1});
    default:
      return in.ConsumeIntegralInRange<std::int64_t>(-3, 300);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  quelmar::SamplingParams params;
  params.Temperature = pickFloat(in);
  params.TopK = pickCount(in);
  params.TopP = pickFloat(in);
  params.RepetitionPenalty = pickFloat(in);
  params.RepetitionWindow = pickCount(in);
  float r = in.ConsumeProbability<float>();
  if (r >= 1.0f) r = std::nextafter(1.0f, 0.0f);  // randFloat yields [0, 1)

  // At least one logit, since with none no id could satisfy the range check at the end.
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 260);
  std::vector<std::int64_t> history(in.ConsumeIntegralInRange<std::size_t>(0, 300));
  for (std::int64_t& id : history) {
    // Half the ids lie in or just beside the vocabulary: with n = 5 they run from -2 to 7 while 0
    // to 4 are valid. The rest may be any int64.
    id = in.ConsumeBool()
             ? in.ConsumeIntegralInRange<std::int64_t>(-2, static_cast<std::int64_t>(n) + 2)
             : in.ConsumeIntegral<std::int64_t>();
  }
  std::vector<float> logits(n);
  const float fill = pickFloat(in);
  // Once the input is used up, pickFloat would take its case 0 and return NAN each time; fill,
  // drawn before the loop, repeats one value instead.
  for (float& l : logits) l = in.remaining_bytes() > 0 ? pickFloat(in) : fill;

  int draws = 0;
  const std::int64_t id = quelmar::SampleNextWithDraw(logits, history, params, [&draws, r] {
    ++draws;
    return r;
  });
  if (draws != 1) quelmar::fuzz::fail("draws: " + std::to_string(draws));
  if (id < 0 || id >= static_cast<std::int64_t>(n)) {
    quelmar::fuzz::fail("id out of range: " + std::to_string(id));
  }
  return 0;
}
