#include "engine/random.h"

#include <chrono>
#include <cstdint>

namespace quelmar {
namespace {

// xoshiro256**: 256 bits of state, period 2^256 - 1; the state is filled from the seed with
// splitmix64, which never yields four zero words.
class Xoshiro256 {
 public:
  explicit Xoshiro256(std::uint64_t seed) {
    for (auto& word : s_) word = splitmix64(seed);
  }

  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  std::uint64_t s_[4];
};

std::uint64_t wallClockNanos() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// Seeded during static initialisation, before main runs.
Xoshiro256 gGenerator(wallClockNanos());

}  // namespace

void SeedRandom(std::uint64_t seed) {
  gGenerator = Xoshiro256(seed);
}

float randFloat() {
  // The top 24 bits fill a float32 mantissa exactly: k * 2^-24 with k < 2^24 is below 1.
  return static_cast<float>(gGenerator.next() >> 40) * 0x1.0p-24f;
}

}  // namespace quelmar
