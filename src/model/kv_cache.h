// The key/value cache of one layer's keys or values, laid out for one position's attention.
#pragma once

#include <cstdint>
#include <memory>

namespace quelmar {

// Up to `capacity` positions of `heads` heads of `headDim` floats, head by head: head h's entries
// for position t at head(h) + t * headDim. One position's attention reads a head's cached rows
// as one run of memory. Kept as rows of C floats, a head's 256 bytes per position lay 2 KB
// apart: its scores and value sums over 1024 cached positions took 2.3 and 2.8 times as long,
// even with the rows in the core's cache (Zen 5). The array is allocated once and not
// initialised, so that only the pages of positions written become resident; what lies past the
// positions the model holds is never read.
class CacheArray {
 public:
  CacheArray() = default;
  CacheArray(std::int64_t heads, std::int64_t capacity, std::int64_t headDim)
      : heads_(heads),
        capacity_(capacity),
        headDim_(headDim),
        data_(new float[static_cast<std::size_t>(heads * capacity * headDim)]) {}

  std::int64_t heads() const { return heads_; }
  std::int64_t capacity() const { return capacity_; }
  std::int64_t headDim() const { return headDim_; }
  const float* head(std::int64_t h) const { return data_.get() + h * capacity_ * headDim_; }
  float* head(std::int64_t h) { return data_.get() + h * capacity_ * headDim_; }

  // Position t from (into) a row of heads × headDim floats, head after head.
  void store(std::int64_t t, const float* row) {
    for (std::int64_t h = 0; h < heads_; ++h) {
      float* to = head(h) + t * headDim_;
      for (std::int64_t j = 0; j < headDim_; ++j) to[j] = row[h * headDim_ + j];
    }
  }
  void load(std::int64_t t, float* row) const {
    for (std::int64_t h = 0; h < heads_; ++h) {
      const float* from = head(h) + t * headDim_;
      for (std::int64_t j = 0; j < headDim_; ++j) row[h * headDim_ + j] = from[j];
    }
  }

 private:
  std::int64_t heads_ = 0, capacity_ = 0, headDim_ = 0;
  std::unique_ptr<float[]> data_;
};

}  // namespace quelmar
