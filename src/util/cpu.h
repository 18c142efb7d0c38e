#pragma once

#include <cstdint>

namespace quelmar {

// The logical processors this process may run on (at least 1): its affinity mask on Linux; on
// Windows the processors of every processor group the process spans, as its affinity or its
// default CPU sets narrow them.
std::int64_t AffinityProcessorCount();

// Whether the processor converts between half and single precision in vector registers (F16C).
// Read from CPUID directly: clang's __builtin_cpu_supports does not know the feature.
bool cpuHasF16c();

}  // namespace quelmar
