#pragma once

#include <cstdint>

// Defined where the vector kernels for x86 processors (AVX2, AVX-512F, F16C) are compiled in; on
// other processors only the plain forms exist.
#if defined(__x86_64__) || defined(__i386__)
#define QUELMAR_X86 1
#endif

namespace quelmar {

// The logical processors this process may run on (at least 1): its affinity mask on Linux; on
// Windows the processors of every processor group the process spans, as its affinity or its
// default CPU sets narrow them.
std::int64_t AffinityProcessorCount();

// Whether the processor converts between half and single precision in vector registers (F16C).
// Read from CPUID directly: clang's __builtin_cpu_supports does not know the feature.
bool cpuHasF16c();

}  // namespace quelmar
