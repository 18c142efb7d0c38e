#include "model/assets.h"

#include <cstdint>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

extern "C" {
extern const std::uint8_t quelmar_asset_config[], quelmar_asset_config_end[];
extern const std::uint8_t quelmar_asset_vocab[], quelmar_asset_vocab_end[];
extern const std::uint8_t quelmar_asset_weights[], quelmar_asset_weights_end[];
extern const std::uint8_t quelmar_asset_weights_tiled;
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

namespace {

// Whether the system mapped every page of the asset in one call.
bool populate(Asset asset) {
#if defined(__linux__) && defined(MADV_POPULATE_READ)
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(asset.data);
  const std::uintptr_t first = begin / page * page;
  const std::uintptr_t last = (begin + asset.size + page - 1) / page * page;
  // Kernels before 5.14 refuse the advice.
  return last <= first ||
         madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_READ) == 0;
#else
  (void)asset;
  return false;
#endif
}

}  // namespace

void PrepareAssetPages(Asset asset) {
  // Without the call the pages come in on first touch, as before.
  populate(asset);
}

void WarmAssetPagesInBackground(Asset asset) {
  if (asset.size == 0) return;
  try {
    // Detached: the process may end before the thread does, which only stops the reading.
    std::thread([asset] {
      if (populate(asset)) return;
      // One read per 4 KB reaches every page whatever the page size.
      std::uint8_t sum = 0;
      for (std::size_t i = 0; i < asset.size; i += 4096) {
        sum ^= static_cast<const volatile std::uint8_t*>(asset.data)[i];
      }
      (void)sum;
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the pages come in on first touch.
  }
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
bool WeightsAssetTiled() {
  return quelmar_asset_weights_tiled != 0;
}

}  // namespace quelmar
