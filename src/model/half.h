// IEEE half precision (float16) to float32, as the weights are stored in weights.bin.
#pragma once

#include <cstdint>
#include <span>

namespace quelmar {

// The float32 of a half: normal values, ±0, infinities and NaNs (payload kept, a signalling NaN
// stays signalling) exactly; subnormal halves become +0.
float float16ToFloat32(std::uint16_t half);

// destination[i] = float16ToFloat32 of the half at blob[offset + 2i] (low byte first) for
// i < count; a range outside the blob or the destination stops the program (status 2).
void loadF16Slice(std::span<const std::uint8_t> blob, std::int64_t offset, std::int64_t count,
                  std::span<float> destination);

}  // namespace quelmar
