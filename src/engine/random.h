// The program-wide random generator. Seeded from the wall clock before main; the seed flag
// replaces it. Only the sampler draws from it.
#pragma once

#include <cstdint>

namespace quelmar {

void SeedRandom(std::uint64_t seed);
// Uniform float32 in [0, 1).
float randFloat();

}  // namespace quelmar
