// Attention of one head over its cached keys and values.
//
// One position (attendHead): scores[t] = (q · key_t) * scale, the softmax, then the weighted sum
// of the values, every dot product and sum in ascending order with separate float32 multiply
// and add.
//
// A block of the prompt's positions together (attendBlock). Position i of the block sees the
// cached positions 0 .. before + i0 + i, and every output keeps the bits attendHead gives it at
// that length:
//   scores: S[i][t] = sum over k ascending of key_t[k] * q_i[k], then * scale: the batched
//     product's register tile with the block's queries in the lanes and the keys as its rows;
//   softmax of each S[i][0 .. T_i) on its own, as attendHead runs it;
//   values: att_i[k] = sum over t ascending of value_t[k] * S[i][t], for several positions at
//     once over the keys that all of them see (each value row loaded once serves them all),
//     then each position goes on alone over the keys of the block's diagonal.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/attention.h"
#include "engine/kernels.h"
#include "engine/tile_kernels.h"

namespace quelmar {
namespace {

#ifdef QUELMAR_X86

// Queries per pass of the value sums: the accumulators and the four value vectors fill the
// registers (16 with AVX2, 32 with AVX-512).
constexpr int kValueQueriesAvx2 = 3;
constexpr int kValueQueriesAvx512 = 6;

template <bool kWide>
void attendBlockSimd(std::int64_t h, std::int64_t c, std::int64_t d, std::int64_t before,
                     std::int64_t count, const float* qkv, HeadRows kv, float scale, float* att) {
  constexpr std::int64_t group = kWide ? kGroupAvx512 : kGroupAvx2;
  constexpr int kTile = kWide ? 8 : 4;
  constexpr InstructionSet isa = kWide ? InstructionSet::kAvx512 : InstructionSet::kAvx2;
  // Keys seen by the block's last position; every position sees the first `common`.
  const std::int64_t seen = before + count, common = before + 1;
  // Per thread, kept for the run. qt: the block's queries column by column, `group` lanes each
  // (d × group, the lanes past `count` zero); scores: position i's at scores[i * seen ..) (group
  // × seen, the entries past T_i unused); tile: kTile keys × group lanes.
  thread_local std::vector<float> qt, scores;
  qt.assign(static_cast<std::size_t>(d * group), 0.0f);
  if (scores.size() < static_cast<std::size_t>(group * seen)) {
    scores.resize(static_cast<std::size_t>(group * seen));
  }
  alignas(64) float tile[kTile * group];
  for (std::int64_t i = 0; i < count; ++i) {
    const float* q = qkv + i * 3 * c + h * d;
    for (std::int64_t k = 0; k < d; ++k) qt[static_cast<std::size_t>(k * group + i)] = q[k];
  }
  float* s = scores.data();
  const std::int64_t stride = kv.stride;
  // Key t's entry j at keyAt(t)[j * kKeyBlock] in blocks: the tile's kTile keys from a multiple
  // of kTile on lie side by side within one block.
  static_assert(kKeyBlock % kTile == 0);
  auto keyAt = [&](std::int64_t t) {
    return kv.keys + t / kKeyBlock * kKeyBlock * d + t % kKeyBlock;
  };
  // kRows keys from t on through the register tile, into `tile`.
  auto keyTile = [&]<int kRows>(std::int64_t t) {
    if (kv.keyBlocks) {
      registerTile<kWide, kRows, kKeyBlock>(keyAt(t), 1, d, qt.data(), group, 0, tile);
    } else {
      registerTile<kWide, kRows, 1>(kv.keys + t * stride, stride, d, qt.data(), group, 0, tile);
    }
  };
  auto keep = [&](int rows, std::int64_t t) {
    for (std::int64_t i = 0; i < count; ++i) {
      for (int r = 0; r < rows; ++r) s[i * seen + t + r] = tile[r * group + i];
    }
  };
  std::int64_t t = 0;
  for (; t + kTile <= seen; t += kTile) {
    keyTile.template operator()<kTile>(t);
    keep(kTile, t);
  }
  for (; t < seen; ++t) {
    keyTile.template operator()<1>(t);
    keep(1, t);
  }

  for (std::int64_t i = 0; i < count; ++i) {
    float* si = s + i * seen;
    const std::int64_t ti = before + i + 1;
    for (std::int64_t j = 0; j < ti; ++j) si[j] = si[j] * scale;
    softmaxInPlace(isa, std::span<float>(si, static_cast<std::size_t>(ti)));
    float* out = att + i * c + h * d;
    for (std::int64_t k = 0; k < d; ++k) out[k] = 0.0f;
  }

  // Head channels per pass of the value sums: four vectors.
  constexpr std::int64_t lanes = 4 * (kWide ? lanes16::kFloats : lanes8::kFloats);
  constexpr int kQueries = kWide ? kValueQueriesAvx512 : kValueQueriesAvx2;
  const float* vhead = kv.values;
  std::int64_t k = 0;
  for (; k + lanes <= d; k += lanes) {
    std::int64_t i = 0;
    auto pass = [&]<int kN>() {
      const float* weights = s + i * seen;
      float* out = att + i * c + h * d + k;
      if constexpr (kWide) {
        lanes16::valueSums<kN>(vhead + k, stride, weights, seen, common, out, c);
      } else {
        lanes8::valueSums<kN>(vhead + k, stride, weights, seen, common, out, c);
      }
    };
    for (; i + kQueries <= count; i += kQueries) pass.template operator()<kQueries>();
    for (; i < count; ++i) pass.template operator()<1>();
  }
  for (std::int64_t i = 0; i < count; ++i) {
    float* out = att + i * c + h * d;
    // Channels past the last whole pass, over the common keys; then every channel over the
    // keys of the diagonal, which only the later positions see.
    if (k < d) weightedSum(isa, vhead + k, stride, d - k, s + i * seen, common, out + k);
    weightedSum(isa, vhead + common * stride, stride, d, s + i * seen + common, i, out);
  }
}

#endif

}  // namespace

void attendHead(InstructionSet isa, std::int64_t h, std::int64_t d, std::int64_t t,
                const float* qkv, HeadRows kv, float scale, float* att, float* scores) {
  // scores[pos] = (q · key_pos) * scale over the head's cached keys, in blocks or in rows.
  const float* q = qkv + h * d;
  if (kv.keyBlocks) {
    blockScores(isa, kv.keys, d, q, scores, t);
  } else {
    matVecRowsStrided(isa, kv.keys, kv.stride, d, q, scores, 0, t);
  }
  for (std::int64_t i = 0; i < t; ++i) scores[i] = scores[i] * scale;
  softmaxInPlace(isa, std::span<float>(scores, static_cast<std::size_t>(t)));
  float* out = att + h * d;
  for (std::int64_t j = 0; j < d; ++j) out[j] = 0.0f;
  weightedSum(isa, kv.values, kv.stride, d, scores, t, out);
}

void attendHead(InstructionSet isa, std::int64_t h, std::int64_t d, std::int64_t t,
                const float* qkv, HeadRows kv, float scale, float* att) {
  std::vector<float> scores(static_cast<std::size_t>(t));
  attendHead(isa, h, d, t, qkv, kv, scale, att, scores.data());
}

std::int64_t attentionBlock(InstructionSet isa) {
  switch (isa) {
    case InstructionSet::kAvx512:
      return kGroupAvx512;
    case InstructionSet::kAvx2:
      return kGroupAvx2;
    default:
      return 1;
  }
}

void attendBlock(InstructionSet isa, std::int64_t h, std::int64_t c, std::int64_t d,
                 std::int64_t before, std::int64_t count, const float* qkv, HeadRows kv,
                 float scale, float* att) {
#ifdef QUELMAR_X86
  if (isa == InstructionSet::kAvx512 && count > 1 && count <= kGroupAvx512) {
    attendBlockSimd<true>(h, c, d, before, count, qkv, kv, scale, att);
    return;
  }
  if (isa == InstructionSet::kAvx2 && count > 1 && count <= kGroupAvx2) {
    attendBlockSimd<false>(h, c, d, before, count, qkv, kv, scale, att);
    return;
  }
#endif
  thread_local std::vector<float> scores;
  if (scores.size() < static_cast<std::size_t>(before + count)) {
    scores.resize(static_cast<std::size_t>(before + count));
  }
  for (std::int64_t i = 0; i < count; ++i) {
    attendHead(isa, h, d, before + i + 1, qkv + i * 3 * c, kv, scale, att + i * c, scores.data());
  }
}

}  // namespace quelmar
