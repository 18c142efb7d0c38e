// quelmar-probe exp-tanh: little-endian doubles on standard input; for each, expDouble and
// tanhDouble as two little-endian doubles on standard output. Every available vector set is
// run on the same inputs as well; a lane whose bits differ from the scalar ones is reported on
// the error stream and makes the status 1. tools/math/exp_tanh_accuracy.py feeds it.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/exp_tanh.h"
#include "engine/kernels.h"
#include "probe.h"

namespace quelmar::probe {

int ExpTanh(int argc, char** argv) {
  (void)argv;
  if (argc != 0) {
    std::fprintf(stderr, "usage: quelmar-probe exp-tanh < doubles > exp,tanh pairs\n");
    return 2;
  }
  constexpr std::size_t kBlock = 1 << 16;
  std::vector<double> in(kBlock), exps(kBlock), tanhs(kBlock), out(2 * kBlock);
  std::size_t differing = 0;
  for (;;) {
    const std::size_t n = std::fread(in.data(), sizeof(double), kBlock, stdin);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      out[2 * i] = expDouble(in[i]);
      out[2 * i + 1] = tanhDouble(in[i]);
    }
    for (InstructionSet isa : {InstructionSet::kAvx2, InstructionSet::kAvx512}) {
      if (!isaAvailable(isa)) continue;
      std::memcpy(exps.data(), in.data(), n * sizeof(double));
      std::memcpy(tanhs.data(), in.data(), n * sizeof(double));
      expArray(isa, std::span<double>(exps.data(), n));
      tanhArray(isa, std::span<double>(tanhs.data(), n));
      for (std::size_t i = 0; i < n; ++i) {
        const bool same =
            std::bit_cast<std::uint64_t>(exps[i]) == std::bit_cast<std::uint64_t>(out[2 * i]) &&
            std::bit_cast<std::uint64_t>(tanhs[i]) == std::bit_cast<std::uint64_t>(out[2 * i + 1]);
        if (!same && differing++ < 10) {
          std::fprintf(stderr, "set %d, input %a: exp %a tanh %a, scalar %a %a\n",
                       static_cast<int>(isa), in[i], exps[i], tanhs[i], out[2 * i], out[2 * i + 1]);
        }
      }
    }
    if (std::fwrite(out.data(), sizeof(double), 2 * n, stdout) != 2 * n) return 1;
    if (n < kBlock) break;
  }
  if (differing != 0) {
    std::fprintf(stderr, "quelmar-probe exp-tanh: %zu lanes differ from the scalar code\n",
                 differing);
    return 1;
  }
  return 0;
}

}  // namespace quelmar::probe
