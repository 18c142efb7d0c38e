#include "engine/attention.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernel_checks.h"
#include "model/kv_cache.h"

namespace quelmar {
namespace {

TEST(AttendBlock, EveryPositionGetsTheBitsOfAttendHead) {
  // Blocks of the prompt against one position at a time: head sizes with and without a
  // remainder past the vector passes, caches already holding 0 .. 40 positions, blocks of 2
  // up to past a lane group (which go one by one), plain normal values and awkward ones.
  const std::int64_t heads = 2;
  for (InstructionSet isa : availableIsas()) {
    for (std::int64_t d : {8, 24, 64, 96}) {
      for (std::int64_t before : {0, 3, 40}) {
        for (std::int64_t count : {1, 2, 7, 16, 17, 32, 33}) {
          for (bool awkward : {false, true}) {
            const std::int64_t c = heads * d, seen = before + count;
            const unsigned seed =
                static_cast<unsigned>(d * 7919 + before * 131 + count * 2 + awkward);
            auto make = [&](std::size_t n, unsigned k) {
              return awkward ? awkwardFloats(n, seed + k) : randomFloats(n, seed + k);
            };
            const auto keys = make(static_cast<std::size_t>(seen * c), 1);
            const auto values = make(static_cast<std::size_t>(seen * c), 2);
            const auto qkv = make(static_cast<std::size_t>(count * 3 * c), 3);
            // The reference reads rows of all heads (C apart), one position at a time; the
            // blocks read each head's rows as the model's cache keeps them, the keys in either
            // layout.
            std::vector<float> want(static_cast<std::size_t>(count * c), 9.0f);
            for (std::int64_t h = 0; h < heads; ++h) {
              for (std::int64_t i = 0; i < count; ++i) {
                attendHead(InstructionSet::kPlain, h, d, before + i + 1, qkv.data() + i * 3 * c,
                           HeadRows{keys.data() + h * d, values.data() + h * d, c, false}, 0.125f,
                           want.data() + i * c);
              }
            }
            for (auto layout : {CacheArray::Layout::kRows, CacheArray::Layout::kBlocks}) {
              CacheArray headKeys(heads, seen, d, layout);
              CacheArray headValues(heads, seen, d, CacheArray::Layout::kRows);
              for (std::int64_t t = 0; t < seen; ++t) {
                headKeys.store(t, keys.data() + t * c);
                headValues.store(t, values.data() + t * c);
              }
              std::vector<float> got(want.size(), 9.0f);
              for (std::int64_t h = 0; h < heads; ++h) {
                attendBlock(isa, h, c, d, before, count, qkv.data(),
                            HeadRows{headKeys.head(h), headValues.head(h), d,
                                     layout == CacheArray::Layout::kBlocks},
                            0.125f, got.data());
              }
              ASSERT_EQ(bits(got), bits(want))
                  << "isa " << static_cast<int>(isa) << " d " << d << " before " << before
                  << " count " << count << " awkward " << awkward << " blocks "
                  << (layout == CacheArray::Layout::kBlocks);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quelmar
