#include "model/assets.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#endif

extern "C" {
extern const std::uint8_t quelmar_asset_config[], quelmar_asset_config_end[];
extern const std::uint8_t quelmar_asset_vocab[], quelmar_asset_vocab_end[];
extern const std::uint8_t quelmar_asset_weights[], quelmar_asset_weights_end[];
}

namespace quelmar {

void ReleaseAssetPages(Asset asset) {
#if defined(__linux__)
  // Only whole pages inside the asset: neighbouring data in the same section stays resident.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(asset.data);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + asset.size) / page * page;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
  (void)asset;
#endif
}

void PrepareAssetPages(Asset asset) {
#if defined(__linux__) && defined(MADV_POPULATE_READ)
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(asset.data);
  const std::uintptr_t first = begin / page * page;
  const std::uintptr_t last = (begin + asset.size + page - 1) / page * page;
  // Kernels before 5.14 refuse the advice; the pages then come in on first touch as before.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_READ);
#else
  (void)asset;
#endif
}

Asset ConfigAsset() {
  return {quelmar_asset_config,
          static_cast<std::size_t>(quelmar_asset_config_end - quelmar_asset_config)};
}
Asset VocabAsset() {
  return {quelmar_asset_vocab,
          static_cast<std::size_t>(quelmar_asset_vocab_end - quelmar_asset_vocab)};
}
Asset WeightsAsset() {
  return {quelmar_asset_weights,
          static_cast<std::size_t>(quelmar_asset_weights_end - quelmar_asset_weights)};
}

}  // namespace quelmar
