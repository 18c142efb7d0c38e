// The key/value cache of one layer's keys or values, laid out for one position's attention.
#pragma once

#include <cstdint>
#include <memory>

namespace quelmar {

// Positions per block of the keys' layout: the lanes of four AVX-512 vectors, eight of AVX2
// (so many add chains, one column at a time), and one column of a block is four cache lines.
inline constexpr std::int64_t kKeyBlock = 64;

// Up to `capacity` positions of `heads` heads of `headDim` floats, head by head, so that one
// position's attention reads a head's cached entries as one run of memory (as rows of C floats,
// a head's 256 bytes per position lay 2 KB apart, and its scores and value sums over 1024 cached
// positions took 2.3 and 2.8 times as long even with the rows in the core's cache, on Zen 5).
// Within a head:
//   rows (the values, and the keys but where the scores run with AVX2): position t's entries at
//     head(h) + t * headDim;
//   blocks (the keys where the scores run with AVX2): kKeyBlock positions column by column,
//     position t's entry j at
//     head(h) + (t / kKeyBlock) * kKeyBlock * headDim + j * kKeyBlock + t % kKeyBlock,
//     so that one load gives entry j of a whole block's positions: the scores need no
//     transposes. A block is zeroed when its first position is stored.
// The array is allocated once and not initialised, so that only the pages of positions written
// become resident; what lies past the positions the model holds is never used.
class CacheArray {
 public:
  enum class Layout { kRows, kBlocks };

  CacheArray() = default;
  CacheArray(std::int64_t heads, std::int64_t capacity, std::int64_t headDim, Layout layout)
      : heads_(heads),
        capacity_((capacity + kKeyBlock - 1) / kKeyBlock * kKeyBlock),
        headDim_(headDim),
        layout_(layout),
        data_(new float[static_cast<std::size_t>(heads * capacity_ * headDim)]) {}

  std::int64_t heads() const { return heads_; }
  std::int64_t capacity() const { return capacity_; }
  std::int64_t headDim() const { return headDim_; }
  Layout layout() const { return layout_; }
  const float* head(std::int64_t h) const { return data_.get() + h * capacity_ * headDim_; }
  float* head(std::int64_t h) { return data_.get() + h * capacity_ * headDim_; }

  // Where head h's entry j of position t lies.
  std::int64_t offset(std::int64_t t, std::int64_t j) const {
    return layout_ == Layout::kRows ? t * headDim_ + j
                                    : (t / kKeyBlock * headDim_ + j) * kKeyBlock + t % kKeyBlock;
  }

  // Position t from (into) a row of heads × headDim floats, head after head.
  void store(std::int64_t t, const float* row) {
    for (std::int64_t h = 0; h < heads_; ++h) {
      float* to = head(h);
      if (layout_ == Layout::kBlocks && t % kKeyBlock == 0) {
        for (std::int64_t i = 0; i < kKeyBlock * headDim_; ++i) to[offset(t, 0) + i] = 0.0f;
      }
      for (std::int64_t j = 0; j < headDim_; ++j) to[offset(t, j)] = row[h * headDim_ + j];
    }
  }
  void load(std::int64_t t, float* row) const {
    for (std::int64_t h = 0; h < heads_; ++h) {
      for (std::int64_t j = 0; j < headDim_; ++j) row[h * headDim_ + j] = head(h)[offset(t, j)];
    }
  }

 private:
  std::int64_t heads_ = 0, capacity_ = 0, headDim_ = 0;
  Layout layout_ = Layout::kRows;
  std::unique_ptr<float[]> data_;
};

}  // namespace quelmar
