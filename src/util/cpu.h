#pragma once

namespace quelmar {

// Whether the processor converts between half and single precision in vector registers (F16C).
// Read from CPUID directly: clang's __builtin_cpu_supports does not know the feature.
bool cpuHasF16c();

}  // namespace quelmar
