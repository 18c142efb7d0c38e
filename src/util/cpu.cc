#include "util/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace quelmar {

bool cpuHasF16c() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool f16c = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
  }();
  return f16c;
#else
  return false;
#endif
}

}  // namespace quelmar
