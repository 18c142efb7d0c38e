#include "util/cpu.h"

#include <bit>
#include <thread>

#ifdef QUELMAR_X86
#include <cpuid.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace quelmar {
namespace {

#ifdef _WIN32
// A process may span several processor groups of up to 64 processors each (by default on
// Windows 11 and Server 2022). GetProcessAffinityMask describes one group only and fails for a
// process that spans more; std::thread::hardware_concurrency counts the group, not the process.
std::int64_t windowsProcessors() {
  const HANDLE process = GetCurrentProcess();
  USHORT groups[64];
  USHORT groupCount = 64;
  if (!GetProcessGroupAffinity(process, &groupCount, groups) || groupCount == 0) return 0;
  if (groupCount == 1) {
    DWORD_PTR mask = 0, system = 0;
    if (GetProcessAffinityMask(process, &mask, &system) && mask != 0) {
      return std::popcount(static_cast<std::uint64_t>(mask));
    }
  }
  // Default CPU sets narrow a process across groups (Windows 11 and later; looked up by name
  // so that the program still starts on older systems).
  using CpuSetMasks = BOOL(WINAPI*)(HANDLE, PGROUP_AFFINITY, USHORT, PUSHORT);
  if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    const auto getMasks = reinterpret_cast<CpuSetMasks>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetProcessDefaultCpuSetMasks")));
    GROUP_AFFINITY masks[64] = {};
    USHORT required = 0;
    if (getMasks != nullptr && getMasks(process, masks, 64, &required) && required > 0) {
      std::int64_t n = 0;
      for (USHORT i = 0; i < required && i < 64; ++i) {
        n += std::popcount(static_cast<std::uint64_t>(masks[i].Mask));
      }
      if (n > 0) return n;
    }
  }
  std::int64_t n = 0;
  for (USHORT i = 0; i < groupCount; ++i) n += GetActiveProcessorCount(groups[i]);
  return n;
}
#endif

}  // namespace

std::int64_t AffinityProcessorCount() {
#ifdef __linux__
  // A CPU mask (taskset, a container's cpuset) can make these fewer than the machine's.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#elif defined(_WIN32)
  if (const std::int64_t n = windowsProcessors(); n > 0) return n;
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<std::int64_t>(n);
}

bool cpuHasF16c() {
#ifdef QUELMAR_X86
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
