// The register tile of the batched products: kRows rows times a group of inputs side by side,
// lane j of an accumulator holding input j's sum, column after column in ascending order with
// separate multiply and add, so each output has the bits of the one-input product's row.
#pragma once

#include <cstdint>

#include "engine/float_lanes.h"

namespace quelmar {

// Inputs per group: two vectors of lanes per row (16 with AVX2, 32 with AVX-512).
inline constexpr std::int64_t kGroupAvx2 = 16;
inline constexpr std::int64_t kGroupAvx512 = 32;

#ifdef QUELMAR_X86

#define QUELMAR_KERNEL inline __attribute__((target("avx2")))
namespace lanes8 {
#include "engine/tile_lanes.inc"
}  // namespace lanes8
#undef QUELMAR_KERNEL

#define QUELMAR_KERNEL inline __attribute__((target("avx512f")))
namespace lanes16 {
#include "engine/tile_lanes.inc"
}  // namespace lanes16
#undef QUELMAR_KERNEL

static_assert(2 * lanes8::kFloats == kGroupAvx2 && 2 * lanes16::kFloats == kGroupAvx512);

// registerTile of AVX-512 (kWide) or AVX2.
template <bool kWide, int kRows, int kColStride>
inline void registerTile(const float* w, std::int64_t rowStride, std::int64_t columns,
                         const float* xt, std::int64_t bp, std::int64_t g, float* tile) {
  if constexpr (kWide) {
    lanes16::registerTile<kRows, kColStride>(w, rowStride, columns, xt, bp, g, tile);
  } else {
    lanes8::registerTile<kRows, kColStride>(w, rowStride, columns, xt, bp, g, tile);
  }
}

#endif

}  // namespace quelmar
