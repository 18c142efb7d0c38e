#include "engine/isa.h"

#include <atomic>

#include "util/fatal.h"

namespace quelmar {

bool isaAvailable(InstructionSet isa) {
  switch (isa) {
    case InstructionSet::kPlain:
      return true;
#ifdef QUELMAR_X86
    case InstructionSet::kAvx2:
      return __builtin_cpu_supports("avx2");
    case InstructionSet::kAvx512:
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

InstructionSet bestIsa() {
  static const InstructionSet best = [] {
#ifdef QUELMAR_X86
    __builtin_cpu_init();  // may run from a static initialiser, before libgcc's own
#endif
    // One token's products stream the weights as fast with either set; the prompt's batched
    // products are arithmetic-bound, and there sixteen lanes beat eight.
    if (isaAvailable(InstructionSet::kAvx512)) return InstructionSet::kAvx512;
    if (isaAvailable(InstructionSet::kAvx2)) return InstructionSet::kAvx2;
    return InstructionSet::kPlain;
  }();
  return best;
}

namespace {
std::atomic<InstructionSet> gActiveIsa{bestIsa()};
}  // namespace

InstructionSet activeIsa() {
  return gActiveIsa.load(std::memory_order_relaxed);
}

void setActiveIsa(InstructionSet isa) {
  if (!isaAvailable(isa)) Fatal("matVec: набор инструкций недоступен на этом процессоре");
  gActiveIsa.store(isa, std::memory_order_relaxed);
}

InstructionSet usableIsa(InstructionSet isa) {
  if (isa == InstructionSet::kAvx512 && isaAvailable(InstructionSet::kAvx512)) return isa;
  if (isa != InstructionSet::kPlain && isaAvailable(InstructionSet::kAvx2)) {
    return InstructionSet::kAvx2;
  }
  return InstructionSet::kPlain;
}

}  // namespace quelmar
