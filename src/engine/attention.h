// One attention head of one layer for one position; used by the forward pass.
#pragma once

#include <cstdint>

namespace quelmar {

// Head h: scores[t] = (q · key_t) * scale for the t cached positions, softmax, then
// att[h*d + j] = sum over t ascending of value_t[j] * scores[t]. q is qkv[h*d .. h*d+d-1];
// key_t and value_t are the head's d entries of cached position t (row stride c). Every dot
// product and weighted sum runs in ascending order with separate float32 multiply and add.
// `scores` has room for t values; the form without it allocates its own.
void attendHead(std::int64_t h, std::int64_t c, std::int64_t d, std::int64_t t, const float* qkv,
                const float* keys, const float* values, float scale, float* att, float* scores);
void attendHead(std::int64_t h, std::int64_t c, std::int64_t d, std::int64_t t, const float* qkv,
                const float* keys, const float* values, float scale, float* att);

}  // namespace quelmar
