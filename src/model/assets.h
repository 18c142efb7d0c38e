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

Asset ConfigAsset();
Asset VocabAsset();
Asset WeightsAsset();

}  // namespace quelmar
