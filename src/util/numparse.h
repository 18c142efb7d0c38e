// Numbers typed by the user: the whole text must be the number.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace quelmar {

// A decimal or hexadecimal float, or nan/inf/infinity in any case, rounded once to the nearest
// float32. A finite value too large for float32 is a range error.
Result<float> ParseFloat32(std::string_view text);

// An optionally signed decimal integer.
Result<std::int64_t> ParseInt64(std::string_view text);

}  // namespace quelmar
