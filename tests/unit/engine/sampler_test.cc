/*
 * Checks the way from logits to a drawn id: repetition penalty, temperature, top-k, top-p and the
 * draw. Some tests call a single step (topPCut, drawIndex, topByLogit, orderByLogit), others run
 * the whole of SampleNextWithDraw through Draws, which replaces the random source with a fixed
 * number, and compare with hand-worked ids or with the steps written out in a simple form.
 * Sampling changes the logits in place, so tests read the penalty and temperature results from
 * them and need a fresh copy for another run. The last tests use the shared generator and reseed
 * it before they rely on its sequence.
 */
#include "engine/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "engine/exp_tanh.h"
#include "engine/kernels.h"
#include "engine/random.h"

namespace quelmar {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

SamplingParams plain() {
  SamplingParams p;
  // Temperature 1 leaves the bits of the logits as they are, so a test that reads them back sees
  // only the effect of the setting it adds.
  p.Temperature = 1.0f;
  return p;
}

// Runs SampleNextWithDraw with a fixed draw and counts how often the draw was taken.
struct Draws {
  float r;
  int calls = 0;
  std::int64_t sample(std::vector<float>& logits, const std::vector<std::int64_t>& history,
                      const SamplingParams& params) {
    // The lambda counts into this object, so calls adds up over several sample calls on one Draws;
    // the tests that expect exactly 1 use a new object for the run.
    return SampleNextWithDraw(logits, history, params, [this] {
      ++calls;
      return r;
    });
  }
};

TEST(SamplerPenalty, DividesPositiveMultipliesOthersOncePerDistinctId) {
  SamplingParams p = plain();
  p.RepetitionPenalty = 1.25f;
  std::vector<float> logits = {2.0f, -2.0f, 0.0f, 1.0f, 3.0f};
  Draws d{0.0f};
  d.sample(logits, {0, 1, 2, 0, 0, -1, 5, 99}, p);  // 0 three times; -1, 5, 99 outside [0, 5)
  // 2 / 1.25 = 1.6 and -2 * 1.25 = -2.5, so both signs move down; a second penalty on id 0 would
  // leave 1.28. Zero takes the multiplying branch and stays zero, and ids 3 and 4 are not in the
  // history.
  EXPECT_EQ(logits, (std::vector<float>{1.6f, -2.5f, 0.0f, 1.0f, 3.0f}));
}

TEST(SamplerPenalty, OffWhenNotAboveOneOrNoHistory) {
  // NaN belongs in this list because it fails the comparison "above 1", just as 1 and the smaller
  // values do.
  for (float penalty : {1.0f, 0.5f, 0.0f, -3.0f, kNaN}) {
    SamplingParams p = plain();
    p.RepetitionPenalty = penalty;
    std::vector<float> logits = {2.0f, -2.0f};
    Draws d{0.0f};
    d.sample(logits, {0, 1}, p);
    EXPECT_EQ(logits, (std::vector<float>{2.0f, -2.0f})) << penalty;
  }
  SamplingParams p = plain();
  p.RepetitionPenalty = 2.0f;
  std::vector<float> logits = {2.0f, -2.0f};
  Draws d{0.0f};
  d.sample(logits, {}, p);
  EXPECT_EQ(logits, (std::vector<float>{2.0f, -2.0f}));
}

TEST(SamplerPenalty, WindowCoversOnlyTheLastIds) {
  // 200 ids: the first 72 are id 0, the last 128 id 1.
  std::vector<std::int64_t> history(72, 0);
  history.insert(history.end(), 128, 1);
  struct Case {
    std::int64_t window;
    bool zeroPenalised;
  };
  // A window of 128 starts at history index 72 and sees only id 1; 129 starts at index 71 and
  // takes in one id 0. Zero, a negative window and one at least as long as the history all mean
  // the whole history.
  for (Case c : {Case{128, false}, Case{129, true}, Case{0, true}, Case{-5, true}, Case{200, true},
                 Case{500, true}}) {
    SamplingParams p = plain();
    p.RepetitionPenalty = 2.0f;
    p.RepetitionWindow = c.window;
    std::vector<float> logits = {4.0f, 4.0f, 1.0f};
    Draws d{0.0f};
    d.sample(logits, history, p);
    EXPECT_EQ(logits[0], c.zeroPenalised ? 2.0f : 4.0f) << "window " << c.window;
    EXPECT_EQ(logits[1], 2.0f) << "window " << c.window;
  }
}

TEST(SamplerTemperature, OneKeepsBitsOthersDivide) {
  struct Case {
    float t, divisor;
  };
  // Zero and negative temperatures are replaced by 0.000001, so the division never meets a zero
  // and keeps the order of the logits.
  for (Case c : {Case{1.0f, 1.0f}, Case{2.0f, 2.0f}, Case{0.0f, 0.000001f}, Case{-1.0f, 0.000001f},
                 Case{0.7f, 0.7f}}) {
    SamplingParams p = plain();
    p.Temperature = c.t;
    const std::vector<float> before = {0.3f, -1.7f, 2.5f};
    std::vector<float> logits = before;
    Draws d{0.5f};
    d.sample(logits, {}, p);
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(logits[i]),
                std::bit_cast<std::uint32_t>(before[i] / c.divisor))
          << "temperature " << c.t;
    }
  }
}

// NaN is not <= 0, so the small replacement divisor does not catch it and it reaches the division.
// With NaN probabilities no running sum reaches r, and the draw ends on the last candidate, which
// is still a valid id.
TEST(SamplerTemperature, NaNDividesEverythingAndStillReturnsAValidId) {
  SamplingParams p = plain();
  p.Temperature = kNaN;
  std::vector<float> logits = {1.0f, 2.0f, 3.0f};
  Draws d{0.3f};
  std::int64_t id = d.sample(logits, {}, p);
  EXPECT_GE(id, 0);
  EXPECT_LT(id, 3);
  for (float x : logits) EXPECT_TRUE(std::isnan(x));
  EXPECT_EQ(d.calls, 1);
}

// log-probabilities 0.4, 0.3, 0.2, 0.1 under shuffled ids.
std::vector<float> fourWay() {
  // From likeliest to least likely the ids are 2, 0, 3, 1. No id equals its rank, so code that
  // returned the rank in place of the id would fail.
  std::vector<float> l(4);
  l[2] = std::log(0.4f);
  l[0] = std::log(0.3f);
  l[3] = std::log(0.2f);
  l[1] = std::log(0.1f);
  return l;
}

TEST(SamplerTopK, CutsOnlyWhenBetweenZeroAndN) {
  struct Case {
    std::int64_t k;
    float r;
    std::int64_t want;
  };
  // The running sums are 0.4, 0.7, 0.9 and 1. Without a cut, r = 0.5 is reached at the second
  // candidate (id 0) and 0.8 at the third (id 3). With k = 2 the two left are rescaled to 0.571
  // and 0.429, so 0.999 gives id 0. A k of 4 or 10 cuts nothing from four candidates, and 0.999
  // gives id 1.
  const Case cases[] = {
      {1, 0.999f, 2}, {2, 0.999f, 0},  {3, 0.999f, 3}, {0, 0.999f, 1}, {-1, 0.999f, 1},
      {4, 0.999f, 1}, {10, 0.999f, 1}, {0, 0.0f, 2},   {0, 0.5f, 0},   {0, 0.8f, 3},
  };
  for (const Case& c : cases) {
    SamplingParams p = plain();
    p.TopK = c.k;
    auto logits = fourWay();
    Draws d{c.r};
    EXPECT_EQ(d.sample(logits, {}, p), c.want) << "k " << c.k << " r " << c.r;
    EXPECT_EQ(d.calls, 1);
  }
}

TEST(SamplerTopP, CutKeepsTheCandidateThatReachesTheThreshold) {
  std::vector<double> probs = {0.5, 0.25, 0.25};
  EXPECT_EQ(topPCut(probs, 0.75f), 2u);  // 0.5 + 0.25 reaches 0.75 exactly
  EXPECT_EQ(probs[0], 0.5 / 0.75);
  EXPECT_EQ(probs[1], 0.25 / 0.75);

  probs = {0.5, 0.3, 0.2};  // 0.8f widened is 0.800000011920929: 0.5 + 0.3 stays below
  EXPECT_EQ(topPCut(probs, 0.8f), 3u);

  probs = {0.5, 0.3, 0.2};
  // However small the threshold, the first candidate stays, and dividing it by its own sum makes
  // it exactly 1.
  EXPECT_EQ(topPCut(probs, 1e-9f), 1u);
  EXPECT_EQ(probs[0], 1.0);

  // Values outside the open interval (0, 1) switch the cut off and leave the entries undivided;
  // NaN does so because it fails both comparisons.
  for (float off : {1.0f, 1.5f, 0.0f, -0.5f, kNaN}) {
    probs = {0.5, 0.3, 0.2};
    EXPECT_EQ(topPCut(probs, off), 3u) << off;
    EXPECT_EQ(probs, (std::vector<double>{0.5, 0.3, 0.2})) << off;
  }
}

TEST(SamplerDraw, FirstRunningSumReachingR) {
  const std::vector<double> probs = {0.25, 0.25, 0.5};
  EXPECT_EQ(drawIndex(probs, 0.0f), 0u);
  // Reaching r includes being equal to it: the first sum is exactly 0.25. The next float values
  // above it go on to index 1.
  EXPECT_EQ(drawIndex(probs, 0.25f), 0u);
  EXPECT_EQ(drawIndex(probs, 0.2500001f), 1u);
  EXPECT_EQ(drawIndex(probs, 0.9999999f), 2u);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(drawIndex(std::vector<double>{nan, nan}, 0.1f), 1u);  // falls through to the last
}

// The hot path hands topPCut and drawIndex the unnormalised weights with their sum and lets
// them divide as they read; that must give the bits of dividing everything first.
TEST(SamplerTopPDraw, WeightsWithTheirSumGiveTheBitsOfProbabilities) {
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> weight(0.0, 1.0);
  for (std::size_t n : {1u, 2u, 7u, 40u, 1000u}) {
    std::vector<double> weights(n);
    double sum = 0.0;
    for (double& w : weights) {
      w = weight(rng) * weight(rng);
      sum += w;
    }
    std::vector<double> probs = weights;
    for (double& x : probs) x = x / sum;
    for (float topP : {0.0f, 0.3f, 0.9f, 0.999f, 1.0f}) {
      // topPCut writes into its argument, so both arrays are copied afresh for each threshold.
      std::vector<double> lazy = weights, eager = probs;
      double scale = sum;
      const std::size_t kept = topPCut(lazy, topP, scale);
      ASSERT_EQ(kept, topPCut(eager, topP)) << n << " " << topP;
      const bool cut = topP > 0.0f && topP < 1.0f;
      // The scale goes in as the sum and comes back as the divisor still owed. A cut has already
      // normalised the kept entries, so it becomes 1; without a cut the weights are untouched and
      // drawIndex has to divide by the sum.
      EXPECT_EQ(scale, cut ? 1.0 : sum);
      // Without a cut lazy still holds raw weights while eager holds probabilities, so their bits
      // can only be compared after a cut.
      for (std::size_t i = 0; i < kept && cut; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(lazy[i]), std::bit_cast<std::uint64_t>(eager[i]))
            << n << " " << topP << " at " << i;
      }
      for (float r : {0.0f, 0.25f, 0.5f, 0.75f, 0.99999994f}) {
        EXPECT_EQ(drawIndex(std::span<const double>(lazy.data(), kept), r, scale),
                  drawIndex(std::span<const double>(eager.data(), kept), r))
            << n << " " << topP << " r " << r;
      }
    }
  }
}

TEST(Sampler, TopPOnSampledDistribution) {
  SamplingParams p = plain();
  p.TopP = 0.6f;  // 0.4 + 0.3 reaches it: ids 2 and 0 stay
  for (float r : {0.0f, 0.5f, 0.57f, 0.58f, 0.9999999f}) {
    auto logits = fourWay();
    Draws d{r};
    std::int64_t id = d.sample(logits, {}, p);
    EXPECT_EQ(id, r < 0.5715f ? 2 : 0) << r;  // 0.4 / 0.7 = 0.5714...
  }
}

TEST(Sampler, SingleCandidateWhateverTheDraw) {
  for (float r : {0.0f, 0.5f, 0.99999994f}) {
    std::vector<float> logits = {-4.0f};
    Draws d{r};
    EXPECT_EQ(d.sample(logits, {}, plain()), 0);
    // The number is drawn even when there is nothing to choose, which keeps the random sequence in
    // step with the count of sampled ids.
    EXPECT_EQ(d.calls, 1);
  }
}

TEST(Sampler, NaNLogitsKeepTheSortValid) {
  std::mt19937 rng(3);
  std::vector<float> logits(5000);
  std::normal_distribution<float> dist;
  for (float& x : logits) x = dist(rng);
  for (std::size_t i = 0; i < logits.size(); i += 3) logits[i] = kNaN;
  // Index 4000 is not a multiple of 3, so the loop above left a number there, and 100 is far above
  // the rest.
  logits[4000] = 100.0f;
  SamplingParams p = plain();
  p.TopK = 1;
  auto copy = logits;
  Draws d{0.7f};
  EXPECT_EQ(d.sample(copy, {}, p), 4000);
  p.TopK = 0;
  for (float r : {0.0f, 0.5f, 0.9999f}) {
    copy = logits;
    Draws d2{r};
    std::int64_t id = d2.sample(copy, {}, p);
    // One NaN weight makes the sum, and with it all probabilities, NaN, so the last candidate is
    // returned. Which NaN comes last is not fixed, hence only the range is checked.
    EXPECT_GE(id, 0);
    EXPECT_LT(id, 5000);
  }
}

TEST(Sampler, ZeroLogitWithInfinitePenaltyDoesNotBreakTheSort) {
  SamplingParams p = plain();
  p.RepetitionPenalty = std::numeric_limits<float>::infinity();
  std::vector<float> logits = {0.0f, 1.0f, 2.0f};
  Draws d{0.0f};
  // 0 * inf is NaN: it sorts last, its exp makes every probability NaN, and no running sum
  // reaches r, so the last kept candidate is returned.
  EXPECT_EQ(d.sample(logits, {0}, p), 0);
  EXPECT_TRUE(std::isnan(logits[0]));
  p.TopK = 2;  // cutting the NaN off leaves a proper distribution
  // The first call overwrote the logits, so they are set again. The cut then leaves 2 and 1, with
  // probabilities of about 0.73 and 0.27, and r = 0 picks id 2.
  logits = {0.0f, 1.0f, 2.0f};
  EXPECT_EQ(d.sample(logits, {0}, p), 2);
}

// The steps written out plainly: a full sort, every probability divided out, then the top-p
// cut and the draw over the whole arrays. Logits must be distinct (the order of ties is free).
std::int64_t referenceSample(std::vector<float> logits, const std::vector<std::int64_t>& history,
                             const SamplingParams& p, float r) {
  std::vector<float> penalised = logits;
  std::vector<bool> seen(logits.size());
  // Index of the first history entry inside the window: 150 ids with a window of 128 start at 22.
  // Zero or a negative window starts at 0.
  std::size_t from =
      p.RepetitionWindow > 0 && history.size() > static_cast<std::size_t>(p.RepetitionWindow)
          ? history.size() - static_cast<std::size_t>(p.RepetitionWindow)
          : 0;
  for (std::size_t k = from; k < history.size(); ++k) {
    // There is no range check here, unlike in the sampler under test, so the history must hold
    // only ids below the number of logits.
    const auto id = static_cast<std::size_t>(history[k]);
    if (seen[id] || !(p.RepetitionPenalty > 1.0f)) continue;
    seen[id] = true;
    float& l = penalised[id];
    l = l > 0.0f ? l / p.RepetitionPenalty : l * p.RepetitionPenalty;
  }
  const float t = p.Temperature <= 0.0f ? 0.000001f : p.Temperature;
  if (t != 1.0f) {
    for (float& l : penalised) l = l / t;
  }
  std::vector<std::int64_t> order(logits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>(i);
  std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return penalised[static_cast<std::size_t>(a)] > penalised[static_cast<std::size_t>(b)];
  });
  std::size_t kept = order.size();
  if (p.TopK > 0 && static_cast<std::size_t>(p.TopK) < kept)
    kept = static_cast<std::size_t>(p.TopK);
  std::vector<double> probs(kept);
  // Subtracting the largest logit makes the first weight exp(0) = 1 and the others at most 1, so
  // the exponentials cannot overflow even when a temperature of 0 has scaled the logits by a
  // million.
  const float m = penalised[static_cast<std::size_t>(order[0])];
  double sum = 0.0;
  for (std::size_t i = 0; i < kept; ++i) {
    // The difference is taken in float and only then widened; subtracting in double could round
    // differently and shift a draw that lies close to a boundary.
    float d = penalised[static_cast<std::size_t>(order[i])] - m;
    probs[i] = expDouble(static_cast<double>(d));
    sum += probs[i];
  }
  for (double& x : probs) x = x / sum;
  kept = topPCut(probs, p.TopP);
  return order[drawIndex(std::span<const double>(probs.data(), kept), r)];
}

TEST(Sampler, SameIdsAsThePlainStepsForTheSameDraws) {
  std::mt19937 rng(29);
  std::normal_distribution<float> dist(0.0f, 4.0f);
  std::vector<float> logits(32000);
  for (float& x : logits) x = dist(rng);
  std::vector<std::int64_t> history;
  // 150 ids are more than the window of 128 used below, so the window really leaves some out.
  for (int i = 0; i < 150; ++i) history.push_back(static_cast<std::int64_t>(rng() % 32000));
  const SamplingParams settings[] = {
      {0.7f, 0, 0.9f, 1.15f, 128},  // no top-k: every candidate ordered and summed
      {0.7f, 40, 0.9f, 1.15f, 128}, {1.0f, 0, 0.0f, 0.0f, 0}, {1.3f, 0, 0.5f, 1.0f, 0},
      {0.2f, 0, 0.95f, 2.0f, 10},   {0.0f, 0, 0.9f, 1.0f, 0}, {1.0f, 5, 1.0f, 1.1f, 0},
  };
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  for (std::size_t s = 0; s < std::size(settings); ++s) {
    for (int k = 0; k < 40; ++k) {
      // The first two draws are the ends of the range, 0 and the largest float below 1, where an
      // error in the first or last candidate would show.
      const float r = k == 0 ? 0.0f : k == 1 ? 0.99999994f : uniform(rng);
      std::vector<float> work = logits;
      Draws d{r};
      EXPECT_EQ(d.sample(work, history, settings[s]),
                referenceSample(logits, history, settings[s], r))
          << "settings " << s << " r " << r;
      EXPECT_EQ(d.calls, 1);
    }
  }
}

// The top-k selection passes over most candidates a vector at a time; it must still keep the
// candidates std::partial_sort keeps, in its order, equal logits included, since which of two
// equal logits comes first decides the draw.
TEST(Sampler, TopKIsPartialSortsOrderWithEveryInstructionSet) {
  const float inf = std::numeric_limits<float>::infinity();
  const float special[] = {0.0f, -0.0f, inf, -inf, kNaN, -kNaN, 1e-45f, 1.0f, 1.0f, -1.0f};
  struct Cand {
    std::int64_t id;
    float logit;
  };
  // NaN ranks after all numbers and ties with other NaNs. A bare > would make NaN tie with every
  // number, which is not the consistent ordering std::partial_sort requires.
  const auto before = [](const Cand& a, const Cand& b) {
    if (std::isnan(a.logit)) return false;
    if (std::isnan(b.logit)) return true;
    return a.logit > b.logit;
  };
  std::mt19937 rng(29);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  // What the logits hold: continuous values, a few distinct values (many ties), specials mixed
  // in, NaNs first (the first heap is all NaN), rising values (every candidate gets in).
  enum Kind { kNormal, kFewValues, kSpecials, kNaNsFirst, kRising };
  for (InstructionSet isa :
       {InstructionSet::kPlain, InstructionSet::kAvx2, InstructionSet::kAvx512}) {
    if (!isaAvailable(isa)) continue;
    for (Kind kind : {kNormal, kFewValues, kSpecials, kNaNsFirst, kRising}) {
      for (std::size_t n : {2u, 9u, 100u, 32000u}) {
        std::vector<float> logits(n);
        for (std::size_t i = 0; i < n; ++i) {
          switch (kind) {
            case kNormal:
              logits[i] = dist(rng);
              break;
            case kFewValues:
              // Only 0, 1 and 2 occur, so among 32,000 logits about a third share the top value,
              // and a k of 40 is decided by tie handling alone.
              logits[i] = static_cast<float>(rng() % 3);
              break;
            case kSpecials:
              logits[i] = rng() % 3 == 0 ? special[rng() % std::size(special)] : dist(rng);
              break;
            case kNaNsFirst:
              logits[i] = i < n / 2 ? kNaN : static_cast<float>(rng() % 5);
              break;
            case kRising:
              logits[i] = static_cast<float>(i) * 0.5f;
              break;
          }
        }
        for (std::size_t k : {std::size_t{1}, std::size_t{40}, n - 1}) {
          // Small n skips the k that would not cut: for n = 9 only 1 and 8 are run.
          if (k == 0 || k >= n) continue;
          std::vector<Cand> cands(n);
          // Candidates start in id order. std::partial_sort is not stable, so the ids that survive
          // a tie depend on this starting order as well as on the logits.
          for (std::size_t i = 0; i < n; ++i) cands[i] = {static_cast<std::int64_t>(i), logits[i]};
          std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k),
                            cands.end(), before);
          std::vector<std::int64_t> want;
          for (std::size_t i = 0; i < k; ++i) want.push_back(cands[i].id);
          EXPECT_EQ(topByLogit(isa, logits, k), want)
              << "isa " << static_cast<int>(isa) << " kind " << kind << " n " << n << " k " << k;
        }
      }
    }
  }
}

TEST(Sampler, FullOrderIsAValidSortWithNaNsZerosInfinitiesAndTies) {
  const float inf = std::numeric_limits<float>::infinity();
  const float special[] = {0.0f,    -0.0f, inf,    -inf, kNaN, -kNaN, 1e-45f,
                           -1e-45f, 3e38f, -3e38f, 1.0f, 1.0f, -1.0f};
  std::mt19937 rng(17);
  std::normal_distribution<float> dist(0.0f, 5.0f);
  for (std::size_t n : {1u, 2u, 13u, 1000u, 32000u}) {
    std::vector<float> logits(n);
    for (std::size_t i = 0; i < n; ++i) {
      logits[i] = rng() % 4 == 0 ? special[rng() % std::size(special)] : dist(rng);
    }
    std::vector<std::int64_t> ids = orderByLogit(logits);
    ASSERT_EQ(ids.size(), n);
    std::vector<bool> seen(n);
    for (std::int64_t id : ids) {
      // n ids without a repeat, together with the size check above, mean that no candidate is lost
      // or listed twice.
      ASSERT_FALSE(seen[static_cast<std::size_t>(id)]);
      seen[static_cast<std::size_t>(id)] = true;
    }
    // Neighbours are enough, since an order with NaN last carries over from pair to pair. Equal
    // logits, 0 and -0 among them, may come either way round.
    for (std::size_t i = 1; i < n; ++i) {
      const float a = logits[static_cast<std::size_t>(ids[i - 1])];
      const float b = logits[static_cast<std::size_t>(ids[i])];
      // b must not belong before a: a NaN only after NaNs, a number never above its predecessor.
      if (std::isnan(a)) {
        ASSERT_TRUE(std::isnan(b)) << "n " << n << " at " << i;
      } else if (!std::isnan(b)) {
        ASSERT_FALSE(b > a) << "n " << n << " at " << i;
      }
    }
  }
}

TEST(Sampler, TopKPicksTheSameIdsAsAFullSort) {
  // The reference: every candidate sorted, the first k kept, then the same probabilities and
  // draw. Distinct logits, so the order is unique.
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  std::vector<float> source(32000);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = dist(rng) + static_cast<float>(i) * 1e-6f;
  }
  // 31999 drops just the last candidate and 32000 equals the number of logits, so there top-k cuts
  // nothing.
  for (std::int64_t k : {1, 2, 40, 1000, 31999, 32000}) {
    std::vector<std::int64_t> order(source.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>(i);
    std::sort(order.begin(), order.end(),
              [&](std::int64_t a, std::int64_t b) { return source[a] > source[b]; });
    std::vector<double> probs(static_cast<std::size_t>(k));
    double sum = 0.0;
    for (std::size_t i = 0; i < probs.size(); ++i) {
      probs[i] = expDouble(static_cast<double>(source[order[i]] - source[order[0]]));
      sum += probs[i];
    }
    for (double& p : probs) p /= sum;
    for (float r : {0.0f, 0.1f, 0.5f, 0.9f, 0.999f}) {
      SamplingParams p = plain();
      p.TopK = k;
      auto logits = source;
      Draws d{r};
      EXPECT_EQ(d.sample(logits, {}, p), order[drawIndex(probs, r)]) << "k " << k << " r " << r;
    }
  }
}

TEST(Random, FloatsLieInUnitIntervalAndFollowTheSeed) {
  SeedRandom(42);
  std::vector<float> first;
  for (int i = 0; i < 100000; ++i) {
    float r = randFloat();
    ASSERT_GE(r, 0.0f);
    ASSERT_LT(r, 1.0f);
    if (i < 16) first.push_back(r);
  }
  SeedRandom(42);
  for (float want : first) EXPECT_EQ(randFloat(), want);
  SeedRandom(43);
  int same = 0;
  for (float want : first) same += randFloat() == want;
  // Two different sequences may agree on a value by chance, so a few matches among the 16 are
  // allowed.
  EXPECT_LT(same, 4);
}

TEST(Random, SampleNextDrawsOncePerCall) {
  SeedRandom(7);
  std::vector<float> draws;
  for (int i = 0; i < 6; ++i) draws.push_back(randFloat());
  SeedRandom(7);
  SamplingParams p = plain();
  p.TopK = 1;
  std::vector<float> logits = {1.0f, 2.0f};
  SampleNext(logits, {}, p);  // draws even though top-k leaves one candidate
  logits = {5.0f};
  SampleNext(logits, {}, p);
  // The two calls used up draws[0] and draws[1], so the generator must now give the third number.
  // A call that skipped its draw would leave it at an earlier one.
  EXPECT_EQ(randFloat(), draws[2]);
}

}  // namespace
}  // namespace quelmar
