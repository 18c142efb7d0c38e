// What the kernel tests share: random and awkward inputs, bit patterns to compare, the
// instruction sets this processor runs, and a thread cap for the length of a scope.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/isa.h"
#include "util/thread_pool.h"

namespace quelmar {

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline std::vector<float> randomFloats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Bit patterns, with every NaN as one value: which NaN an operation on NaNs yields depends on
// the operand order the compiler picks, and no rule fixes it.
inline std::uint32_t bitsOf(float x) {
  return std::isnan(x) ? 0x7FC00000u : std::bit_cast<std::uint32_t>(x);
}

inline std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> b;
  for (float x : v) b.push_back(bitsOf(x));
  return b;
}

class ThreadCapGuard {
 public:
  explicit ThreadCapGuard(std::int64_t cap) { SetThreadCap(cap); }
  ~ThreadCapGuard() { SetThreadCap(0); }
};

inline std::vector<InstructionSet> availableIsas() {
  std::vector<InstructionSet> out;
  for (InstructionSet isa :
       {InstructionSet::kPlain, InstructionSet::kAvx2, InstructionSet::kAvx512}) {
    if (isaAvailable(isa)) out.push_back(isa);
  }
  return out;
}

// Normal values mixed with the awkward ones: signed zeros, subnormals, huge values whose
// products overflow, infinities and NaN.
inline std::vector<float> awkwardFloats(std::size_t n, unsigned seed) {
  std::vector<float> v = randomFloats(n, seed);
  const float special[] = {
      0.0f, -0.0f, 1e-40f, -1e-42f, 3e38f, -3e38f, std::numeric_limits<float>::infinity(),
      kNaN, 1e-20f};
  std::mt19937 rng(seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (rng() % 16 == 0) v[i] = special[rng() % std::size(special)];
  }
  return v;
}

}  // namespace quelmar
