#include "model/tensor.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quelmar {
namespace {

// Arrays of at least this size start on a 2 MB boundary and, on Linux, have their pages made
// present by one call: faulting 190 MB of fresh memory in page by page was the larger part of
// the loading time. (Transparent huge pages were faster still on average, but the kernel may
// stop to compact memory for them, which sometimes cost a third of a second.)
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void* allocateModelArray(std::size_t bytes, std::align_val_t& align) {
  align = std::align_val_t{bytes >= kHugePage ? kHugePage : 64};
  void* p = ::operator new(bytes, align);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Kernels before 5.14 refuse the advice; the pages then come in on first touch as before.
  if (bytes >= kHugePage) madvise(p, bytes, MADV_POPULATE_WRITE);
#endif
  return p;
}

Tensor::Tensor(std::size_t n) : size_(n) {
  if (n == 0) return;
  std::align_val_t align;
  void* p = allocateModelArray((n * sizeof(float) + 63) / 64 * 64, align);
  data_ = std::unique_ptr<float[], AlignedDelete>(static_cast<float*>(p), AlignedDelete{align});
}

}  // namespace quelmar
