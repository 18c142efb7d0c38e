// One attention head of one layer, for one position or a block of the prompt's; used by the
// forward pass.
#pragma once

#include <cstdint>

#include "engine/kernels.h"
#include "model/kv_cache.h"

namespace quelmar {

// One head's cached keys and values: value t's d entries at values + t * stride, and key t's
// at keys + t * stride too, or, with keyBlocks, in blocks of kKeyBlock positions column by column
// (entry j at keys[(t / kKeyBlock * d + j) * kKeyBlock + t % kKeyBlock]; CacheArray's layouts).
struct HeadRows {
  const float* keys;
  const float* values;
  std::int64_t stride;
  bool keyBlocks;
};

// Head h: scores[t] = (q · key_t) * scale for the t cached positions, softmax, then
// att[h*d + j] = sum over t ascending of value_t[j] * scores[t]. q is qkv[h*d .. h*d+d-1];
// key_t and value_t are the head's rows in `kv`. Every dot product and weighted sum runs in
// ascending order with separate float32 multiply and add. `scores` has room for t values; the
// form without it allocates its own.
void attendHead(InstructionSet isa, std::int64_t h, std::int64_t d, std::int64_t t,
                const float* qkv, HeadRows kv, float scale, float* att, float* scores);
void attendHead(InstructionSet isa, std::int64_t h, std::int64_t d, std::int64_t t,
                const float* qkv, HeadRows kv, float scale, float* att);

// Head h for `count` consecutive positions: row i of qkv (3c wide) attends to the first
// before + i + 1 cached positions, and row i of att (c wide) gets the bits attendHead gives it
// there. With a vector set, up to attentionBlock(isa) positions go through the products
// together; otherwise, or for a single position, one after another through attendHead.
std::int64_t attentionBlock(InstructionSet isa);
void attendBlock(InstructionSet isa, std::int64_t h, std::int64_t c, std::int64_t d,
                 std::int64_t before, std::int64_t count, const float* qkv, HeadRows kv,
                 float scale, float* att);

}  // namespace quelmar
