// The three model files that the build placed into the executable (see cmake/quelmar.cmake).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quelmar {

struct Asset {
  const std::uint8_t* data;
  std::size_t size;

  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
  std::span<const std::uint8_t> bytes() const { return {data, size}; }
};

// Lets the system drop the asset's pages from memory once they have been read; they are read
// again from the executable if touched later. Does nothing where the platform has no such call.
void ReleaseAssetPages(Asset asset);
// Maps all of the asset's pages in one call before it is read through, instead of one fault
// per few pages. Does nothing where the platform has no such call.
void PrepareAssetPages(Asset asset);

// Brings the asset's pages into memory on a thread of its own and returns at once; they are
// read as they would be on first touch, only earlier.
void WarmAssetPagesInBackground(Asset asset);

Asset ConfigAsset();
Asset VocabAsset();
Asset WeightsAsset();
// Whether the build wrote WeightsAsset() with tools/tile_weights.py (LoadModelFromTiled reads
// it) rather than placing weights.bin itself.
bool WeightsAssetTiled();

}  // namespace quelmar
