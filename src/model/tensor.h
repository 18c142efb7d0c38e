// A float32 array owned by the model: 64-byte aligned, left uninitialised on creation (the
// loader overwrites every value, and zeroing 190 MB first would double the start-up work).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>

namespace quelmar {

// Storage for a model array of `bytes` (a multiple of 64): 64-byte aligned, or 2 MB aligned and
// made present by one call when that large. `align` receives the alignment to free it with.
void* allocateModelArray(std::size_t bytes, std::align_val_t& align);

// Frees with the alignment the array was allocated with.
struct AlignedDelete {
  std::align_val_t align{64};
  void operator()(float* p) const { ::operator delete(p, align); }
};

class Tensor {
 public:
  Tensor() = default;
  explicit Tensor(std::size_t n);

  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float& operator[](std::size_t i) { return data_.get()[i]; }
  float operator[](std::size_t i) const { return data_.get()[i]; }
  std::span<float> span() { return {data_.get(), size_}; }
  std::span<const float> span() const { return {data_.get(), size_}; }
  operator std::span<const float>() const { return span(); }

 private:
  std::unique_ptr<float[], AlignedDelete> data_;
  std::size_t size_ = 0;
};

}  // namespace quelmar
