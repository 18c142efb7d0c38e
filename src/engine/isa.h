// The instruction sets the vector kernels are written for, which of them this processor runs,
// and the one the program uses. Every kernel is handed the set by its caller; only the entry
// points (the forward pass, the sampler, the cache's layout) read the active one.
#pragma once

#include "util/cpu.h"  // QUELMAR_X86

namespace quelmar {

// Every set gives the bits of the plain code, so the choice changes only the speed.
enum class InstructionSet { kPlain, kAvx2, kAvx512 };

// Whether this processor runs `isa`.
bool isaAvailable(InstructionSet isa);
// The set used by default, found once: AVX-512 where the processor has it, else AVX2, else
// plain.
InstructionSet bestIsa();
// The set the program runs: bestIsa() unless a test or benchmark chose another (which must be
// available) to compare the paths.
InstructionSet activeIsa();
void setActiveIsa(InstructionSet isa);
// The set to run for `isa`: `isa` itself where the processor has it, else the next below.
InstructionSet usableIsa(InstructionSet isa);

// Of a kernel written for both vector widths, the form usableIsa(isa) runs: `wide` with
// AVX-512, `narrow` with AVX2, nullptr where the plain code runs.
template <typename Kernel>
Kernel* widthKernel(InstructionSet isa, Kernel* wide, Kernel* narrow) {
  switch (usableIsa(isa)) {
    case InstructionSet::kAvx512:
      return wide;
    case InstructionSet::kAvx2:
      return narrow;
    case InstructionSet::kPlain:
      break;
  }
  return nullptr;
}

}  // namespace quelmar
