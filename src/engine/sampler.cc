#include "engine/sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/exp_tanh.h"
#include "engine/float_lanes.h"
#include "engine/random.h"
#include "util/fatal.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
#endif

namespace quelmar {
namespace {

struct Cand {
  std::int64_t id;
  float logit;
};

// Greater logit first; NaNs form one class after every number, so the order stays a strict
// weak order and std::sort stays within bounds whatever the logits hold.
bool before(const Cand& a, const Cand& b) {
  if (std::isnan(a.logit)) return false;
  if (std::isnan(b.logit)) return true;
  return a.logit > b.logit;
}

// A 32-bit key whose ascending order is the order of `before`: greater logits first, NaNs
// last. Positive floats compare like their bit patterns, negative ones in reverse; the
// transform makes that one unsigned order (ascending by value) and the complement reverses it.
// +0.0 and -0.0 get neighbouring keys; `before` treats them as equal, so either order is right.
std::uint32_t descendingKey(float logit) {
  if (std::isnan(logit)) return 0xFFFFFFFFu;
  const std::uint32_t u = std::bit_cast<std::uint32_t>(logit);
  const std::uint32_t ascending = (u & 0x80000000u) != 0 ? ~u : u | 0x80000000u;
  return ~ascending;
}

// The logit a key was made from: descendingKey is one to one on the numbers, and the key of a
// NaN gives back a NaN.
float logitOfKey(std::uint32_t key) {
  const std::uint32_t ascending = ~key;
  const std::uint32_t u = (ascending & 0x80000000u) != 0 ? ascending & 0x7FFFFFFFu : ~ascending;
  return std::bit_cast<float>(u);
}

// The working arrays are kept per thread between calls: arrays of this size come straight from
// the kernel, and faulting their pages in again on every token cost more than the sort.
struct Scratch {
  std::vector<Cand> cands;
  std::vector<std::uint64_t> a, b;
  std::vector<double> probs;
  std::vector<std::uint32_t> counts;
  std::vector<std::int64_t> ids;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Every index of logits (fewer than 2^32) in the order of `before`, as items key << 32 | index,
// by a least-significant-digit radix sort of the keys: several times faster than a comparison
// sort of 32000. Items with equal keys keep their index order, one of the orders the sort may
// give. The items are read straight from the logits, and the logits from the sorted keys.
const std::vector<std::uint64_t>& sortKeys(std::span<const float> logits) {
  const std::size_t n = logits.size();
  // Three passes of 11, 11 and 10 bits over the 32-bit key, which rides in the high half of
  // each 64-bit item with the index below it. The histograms of all three digits come from
  // one read, and a digit that is the same for every item (the sign and the top of the
  // exponent often are) needs no pass.
  constexpr int kShift[3] = {32, 43, 54};
  constexpr std::uint64_t kMask[3] = {0x7FF, 0x7FF, 0x3FF};
  std::vector<std::uint64_t>& a = scratch().a;
  std::vector<std::uint64_t>& b = scratch().b;
  a.resize(n);
  b.resize(n);
  std::vector<std::uint32_t>& counts = scratch().counts;
  counts.assign(3 * 2048, 0);
  std::uint32_t* c0 = counts.data();
  std::uint32_t* c1 = c0 + 2048;
  std::uint32_t* c2 = c1 + 2048;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = static_cast<std::uint64_t>(descendingKey(logits[i])) << 32 | i;
    a[i] = v;
    ++c0[(v >> 32) & 0x7FF];
    ++c1[(v >> 43) & 0x7FF];
    ++c2[(v >> 54) & 0x3FF];
  }
  for (int pass = 0; pass < 3; ++pass) {
    std::uint32_t* c = counts.data() + 2048 * pass;
    const std::size_t digits = kMask[pass] + 1;
    if (c[(a[0] >> kShift[pass]) & kMask[pass]] == n) continue;
    std::uint32_t offset = 0;
    for (std::size_t d = 0; d < digits; ++d) {
      const std::uint32_t k = c[d];
      c[d] = offset;
      offset += k;
    }
    for (std::uint64_t v : a) b[c[(v >> kShift[pass]) & kMask[pass]]++] = v;
    a.swap(b);
  }
  return a;
}

constexpr std::size_t kRadixLimit = std::size_t{1} << 32;

#ifdef QUELMAR_X86
namespace avx2 {
using namespace lanes8;
#define QUELMAR_KERNEL __attribute__((target("avx2")))
#include "engine/sampler_lanes.inc"
#undef QUELMAR_KERNEL
}  // namespace avx2

namespace avx512 {
using namespace lanes16;
#define QUELMAR_KERNEL __attribute__((target("avx512f")))
#include "engine/sampler_lanes.inc"
#undef QUELMAR_KERNEL
}  // namespace avx512
#endif

// v[i] = v[i] / t for every i: correctly rounded whatever the vector width, so `isa` divides
// sixteen or eight at a time.
void divideAll(InstructionSet isa, std::span<float> v, float t) {
#ifdef QUELMAR_X86
  if (auto* kernel = widthKernel(isa, avx512::divideLanes, avx2::divideLanes)) {
    return kernel(v.data(), v.size(), t);
  }
#endif
  for (float& x : v) x = x / t;
}

#ifdef QUELMAR_X86
__attribute__((target("avx2"))) std::size_t nextBeforeAvx2(const float* logits, std::size_t from,
                                                           std::size_t n, float worst) {
  const bool any = std::isnan(worst);
  const __m256 w = _mm256_set1_ps(worst);
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(logits + i);
    // Ordered comparisons: a NaN logit is never before anything.
    const __m256 hit = any ? _mm256_cmp_ps(v, v, _CMP_ORD_Q) : _mm256_cmp_ps(v, w, _CMP_GT_OQ);
    const int mask = _mm256_movemask_ps(hit);
    if (mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
  for (; i < n; ++i) {
    if (!std::isnan(logits[i]) && (any || logits[i] > worst)) return i;
  }
  return n;
}
#endif

// The first index i >= from whose logit comes before `worst` in the order of `before` (a
// number greater than worst, or any number when worst is NaN), or n when there is none. Eight
// logits that hold no such one cost one vector comparison.
std::size_t nextBefore(InstructionSet isa, const float* logits, std::size_t from, std::size_t n,
                       float worst) {
#ifdef QUELMAR_X86
  if (usableIsa(isa) != InstructionSet::kPlain) return nextBeforeAvx2(logits, from, n, worst);
#endif
  for (std::size_t i = from; i < n; ++i) {
    if (!std::isnan(logits[i]) && (std::isnan(worst) || logits[i] > worst)) return i;
  }
  return n;
}

// The first k candidates (0 < k < n) of the order of `before`, in that order, into `heap`:
// what std::partial_sort over the candidates {i, logits[i]} leaves in front, equal logits in
// the same order. Its selection keeps a heap of the k best candidates seen so far, worst on
// top, and lets in only a candidate before that worst one, which it puts in the top's place and
// sifts down; then it sorts the heap. The same steps run here on the k + 1 slots of `heap`
// (pop_heap over them with the newcomer in the last slot is that put-and-sift), but the
// candidates that would not get in are passed over a vector at a time instead of being built
// and compared one by one: with 32000 logits and k = 40 nearly all of them.
void selectTop(InstructionSet isa, std::span<const float> logits, std::size_t k,
               std::vector<Cand>& heap) {
  const std::size_t n = logits.size();
  heap.resize(k + 1);
  for (std::size_t i = 0; i < k; ++i) heap[i] = {static_cast<std::int64_t>(i), logits[i]};
  std::make_heap(heap.begin(), heap.begin() + static_cast<std::ptrdiff_t>(k), before);
  const auto end = heap.begin() + static_cast<std::ptrdiff_t>(k + 1);
  for (std::size_t i = nextBefore(isa, logits.data(), k, n, heap[0].logit); i < n;
       i = nextBefore(isa, logits.data(), i + 1, n, heap[0].logit)) {
    heap[k] = {static_cast<std::int64_t>(i), logits[i]};
    std::pop_heap(heap.begin(), end, before);
  }
  heap.resize(k);
  std::sort_heap(heap.begin(), heap.end(), before);
}

// The kept candidates in their order: the radix sort's items (key << 32 | id) or the
// selection's candidates.
struct Ranked {
  const std::uint64_t* items = nullptr;
  const Cand* cands = nullptr;
  std::size_t size = 0;

  std::int64_t id(std::size_t i) const {
    return items != nullptr ? static_cast<std::int64_t>(items[i] & 0xFFFFFFFFu) : cands[i].id;
  }
};

// Order, or top-k when 0 < topK < n: only the first topK candidates are used, so ordering just
// those yields the same candidates in the same order as sorting all n (up to the order of equal
// logits, which is free). Otherwise every candidate is ordered, by the radix sort where the
// indices fit. The arrays are the thread's scratch, valid until the next call.
Ranked rank(InstructionSet isa, std::span<const float> logits, std::int64_t topK) {
  const std::size_t n = logits.size();
  std::vector<Cand>& cands = scratch().cands;
  if (topK > 0 && static_cast<std::size_t>(topK) < n) {
    selectTop(isa, logits, static_cast<std::size_t>(topK), cands);
    return {nullptr, cands.data(), cands.size()};
  }
  if (n < kRadixLimit) return {sortKeys(logits).data(), nullptr, n};
  cands.resize(n);
  for (std::size_t i = 0; i < n; ++i) cands[i] = {static_cast<std::int64_t>(i), logits[i]};
  std::sort(cands.begin(), cands.end(), before);
  return {nullptr, cands.data(), n};
}

// probs[i] = expDouble(double(logit_i - logit_0)) over the ranked candidates; returns their sum
// in double, in order. The probabilities are probs[i] / sum, divided by the later stages only
// as far as they read.
double weigh(InstructionSet isa, const Ranked& ranked, std::vector<double>& probs) {
  probs.resize(ranked.size);
  if (ranked.items != nullptr) {
    const std::uint64_t* a = ranked.items;
    const float m = logitOfKey(static_cast<std::uint32_t>(a[0] >> 32));
    for (std::size_t i = 0; i < ranked.size; ++i) {
      float d = logitOfKey(static_cast<std::uint32_t>(a[i] >> 32)) - m;
      probs[i] = static_cast<double>(d);
    }
  } else {
    const float m = ranked.cands[0].logit;
    for (std::size_t i = 0; i < ranked.size; ++i) {
      float d = ranked.cands[i].logit - m;
      probs[i] = static_cast<double>(d);
    }
  }
  expArray(isa, probs);
  double sum = 0.0;
  for (double p : probs) sum += p;
  return sum;
}

}  // namespace

void applyPenalty(std::span<float> logits, std::span<const std::int64_t> history,
                  const SamplingParams& params) {
  if (!(params.RepetitionPenalty > 1.0f) || history.empty()) return;
  const std::int64_t length = static_cast<std::int64_t>(history.size());
  std::span<const std::int64_t> window = history;
  if (params.RepetitionWindow > 0 && params.RepetitionWindow < length) {
    window = history.subspan(static_cast<std::size_t>(length - params.RepetitionWindow));
  }
  // Each distinct id once: a sorted copy of the window (128 ids by default) needs no node per
  // id, as a hash set would.
  std::vector<std::int64_t>& distinct = scratch().ids;
  distinct.assign(window.begin(), window.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const std::int64_t n = static_cast<std::int64_t>(logits.size());
  for (std::int64_t id : distinct) {
    if (id < 0 || id >= n) continue;
    float& logit = logits[static_cast<std::size_t>(id)];
    if (logit > 0.0f) {
      logit = logit / params.RepetitionPenalty;
    } else {
      logit = logit * params.RepetitionPenalty;
    }
  }
}

void applyTemperature(InstructionSet isa, std::span<float> logits, float temperature) {
  const float t = temperature <= 0.0f ? 0.000001f : temperature;
  if (t != 1.0f) divideAll(isa, logits, t);
}

std::vector<std::int64_t> orderByLogit(std::span<const float> logits) {
  const Ranked ranked = rank(InstructionSet::kPlain, logits, 0);
  std::vector<std::int64_t> ids(ranked.size);
  for (std::size_t i = 0; i < ranked.size; ++i) ids[i] = ranked.id(i);
  return ids;
}

std::vector<std::int64_t> topByLogit(InstructionSet isa, std::span<const float> logits,
                                     std::size_t k) {
  if (k == 0 || k >= logits.size()) Fatal("topByLogit: k вне (0, n)");
  const Ranked ranked = rank(isa, logits, static_cast<std::int64_t>(k));
  std::vector<std::int64_t> ids(ranked.size);
  for (std::size_t i = 0; i < ranked.size; ++i) ids[i] = ranked.id(i);
  return ids;
}

std::size_t topPCut(std::span<double> probs, float topP, double& sum) {
  if (!(topP > 0.0f && topP < 1.0f)) return probs.size();
  const double threshold = static_cast<double>(topP);
  std::size_t kept = probs.size();
  double running = 0.0;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    probs[i] = probs[i] / sum;
    running += probs[i];
    if (running >= threshold) {
      kept = i + 1;
      break;
    }
  }
  double total = 0.0;
  for (std::size_t i = 0; i < kept; ++i) total += probs[i];
  for (std::size_t i = 0; i < kept; ++i) probs[i] = probs[i] / total;
  sum = 1.0;
  return kept;
}

std::size_t topPCut(std::span<double> probs, float topP) {
  double one = 1.0;
  return topPCut(probs, topP, one);
}

std::size_t drawIndex(std::span<const double> probs, float r, double sum) {
  const double threshold = static_cast<double>(r);
  double running = 0.0;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    running += probs[i] / sum;
    if (running >= threshold) return i;
  }
  return probs.size() - 1;
}

std::int64_t SampleNextWithDraw(std::span<float> logits, std::span<const std::int64_t> history,
                                const SamplingParams& params, const std::function<float()>& draw) {
  if (logits.empty()) Fatal("SampleNext: пустой массив логитов");
  const InstructionSet isa = activeIsa();
  applyPenalty(logits, history, params);
  applyTemperature(isa, logits, params.Temperature);
  const Ranked ranked = rank(isa, logits, params.TopK);
  std::vector<double>& probs = scratch().probs;
  double sum = weigh(isa, ranked, probs);
  const std::size_t kept = topPCut(probs, params.TopP, sum);
  return ranked.id(drawIndex(std::span<const double>(probs.data(), kept), draw(), sum));
}

std::int64_t SampleNext(std::span<float> logits, std::span<const std::int64_t> history,
                        const SamplingParams& params) {
  return SampleNextWithDraw(logits, history, params, randFloat);
}

}  // namespace quelmar
