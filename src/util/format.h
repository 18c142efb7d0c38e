// The program's placeholders: %q, %v of a float32 and of a duration, %.Nf.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelmar {

// %q: double-quoted, escaped; printable characters of any script stay as they are.
std::string Quote(std::string_view text);
// %v of a float32: shortest text that reads back as the same float32.
std::string FormatFloat(float value);
// %v of a duration, after rounding to whole milliseconds (halves away from zero).
std::string FormatDuration(std::chrono::nanoseconds d);
// %.Nf from the exact value of x.
std::string FormatFixed(double x, int decimals);

}  // namespace quelmar
