/*
 * Checks the widening of half floats and the loading of a weight blob into a model. The scalar
 * conversion is pinned to a table first and then serves as the reference for the slice conversion
 * over every 16-bit pattern. The loading tests build a tiny directory and blob in memory, change
 * one entry or flag, and load the result. An empty blob comes back as an error value, while a
 * directory that does not fit the blob or the model ends the process with exit code 2, which the
 * death tests observe in a child process.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "model/half.h"
#include "model/model.h"

namespace quelmar {
namespace {

// For normal numbers the exponent is rebiased by 112 and the mantissa shifted left by 13 bits:
// 0x0400 has exponent 1, which becomes 113, giving 0x38800000. Subnormals are flushed to +0
// whatever their sign.
TEST(Float16, ConversionTable) {
  const struct {
    std::uint16_t half;
    std::uint32_t bits;
  } cases[] = {
      {0x3C00, 0x3F800000},                        // 1
      {0xC000, 0xC0000000},                        // -2
      {0x7BFF, 0x477FE000},                        // 65504
      {0x0400, 0x38800000},                        // 2^-14
      {0x8000, 0x80000000},                        // -0
      {0x0001, 0x00000000},                        // subnormal -> +0
      {0x8001, 0x00000000},                        // negative subnormal -> +0, not -0
      {0x03FF, 0x00000000}, {0x7C00, 0x7F800000},  // +inf
      {0xFC00, 0xFF800000},                        // -inf
      {0x7E00, 0x7FC00000},                        // NaN keeps its mantissa
      {0xFE01, 0xFFC02000}, {0x3555, std::bit_cast<std::uint32_t>(0.333251953125f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.half);
    // Bits are compared because a NaN is unequal to itself as a float, and -0 would pass for +0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(float16ToFloat32(c.half)), c.bits);
  }
}

TEST(Float16, SliceWideningGivesTheTableBitsForEveryHalf) {
  // All 65,536 patterns, read from an odd offset and in lengths that leave remainders after the
  // vector path's groups of eight.
  std::vector<std::uint8_t> blob(1 + 2 * 65536);
  // The counter is 32 bits wide because a 16-bit one could not reach 65536. Pattern h lies at
  // bytes 1 + 2h (low) and 2 + 2h (high); byte 0 is there only to make the offsets odd.
  for (std::uint32_t h = 0; h < 65536; ++h) {
    blob[1 + 2 * h] = static_cast<std::uint8_t>(h & 0xFF);
    blob[2 + 2 * h] = static_cast<std::uint8_t>(h >> 8);
  }
  std::vector<float> all(65536);
  loadF16Slice(blob, 1, 65536, all);
  for (std::uint32_t h = 0; h < 65536; ++h) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(all[h]),
              std::bit_cast<std::uint32_t>(float16ToFloat32(static_cast<std::uint16_t>(h))))
        << std::hex << h;
  }
  // The lengths cover nothing, less than a group of eight, one group plus 1, and two groups plus
  // 7. The slice starts at pattern 0x7BF8, so its first eight values are the largest finite
  // halves, the ninth is infinity and the others are NaNs.
  for (std::int64_t count : {0, 1, 7, 9, 23}) {
    // One element more than requested, preset to 7.0, shows a write past count.
    std::vector<float> part(static_cast<std::size_t>(count) + 1, 7.0f);
    loadF16Slice(blob, 1 + 2 * 0x7BF8, count, part);
    for (std::int64_t i = 0; i < count; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(part[static_cast<std::size_t>(i)]),
                std::bit_cast<std::uint32_t>(all[static_cast<std::size_t>(0x7BF8 + i)]));
    }
    EXPECT_EQ(part.back(), 7.0f);
  }
}

// A one-layer model with C = 2, built as a directory over a blob of halves all equal to 1.0.
struct TinyModel {
  ModelConfig cfg;
  std::vector<std::uint8_t> blob;

  // bias sets the flag in the configuration and withBiases adds the bias tensors to the directory.
  // They are separate so that tests can make the two disagree.
  explicit TinyModel(bool bias = false, bool withBiases = false) {
    cfg.NLayer = 1;
    cfg.NHead = 1;
    cfg.NEmbd = 2;
    cfg.BlockSize = 2;
    cfg.VocabSize = 3;
    cfg.Bias = bias;
    add("transformer.wte.weight", 6);
    add("transformer.wpe.weight", 4);
    const std::string p = "transformer.h.0.";
    add(p + "ln_1.weight", 2);
    // With C = 2 the element counts are 3C * C = 12 here, C * C = 4 for the attention projection
    // and 4C * C = 16 for each mlp matrix.
    add(p + "attn.c_attn.weight", 12);
    add(p + "attn.c_proj.weight", 4);
    add(p + "ln_2.weight", 2);
    add(p + "mlp.c_fc.weight", 16);
    add(p + "mlp.c_proj.weight", 16);
    if (withBiases) {
      for (auto [s, n] : {std::pair{"ln_1.bias", 2},
                          {"ln_2.bias", 2},
                          {"attn.c_attn.bias", 6},
                          {"attn.c_proj.bias", 2},
                          {"mlp.c_fc.bias", 8},
                          {"mlp.c_proj.bias", 2}}) {
        add(p + s, n);
      }
      add("transformer.ln_f.bias", 2);
    }
    // Stays last: the bounds tests rely on this tensor ending exactly at the end of the blob.
    // Without biases it covers bytes 124 to 128.
    add("transformer.ln_f.weight", 2);
  }
  void add(const std::string& name, std::int64_t numel) {
    // The offset is the blob's size before the data is appended, so this has to come before the
    // loop.
    cfg.Weights.push_back(
        {name, static_cast<std::int64_t>(blob.size()), 2 * numel, numel, {numel}});
    for (std::int64_t i = 0; i < numel; ++i) {
      // 1.0 is the half 0x3C00, stored low byte first.
      blob.push_back(0x00);
      blob.push_back(0x3C);
    }
  }
  // The reference points into cfg.Weights and is valid until entries are added or erased. An
  // unknown name throws, so a misspelt one cannot leave the model unchanged unnoticed.
  WeightInfo& entry(const std::string& name) {
    for (auto& w : cfg.Weights)
      if (w.Name == name) return w;
    throw std::logic_error(name);
  }
};

// The directory does list biases here, but the flag is false, so they must be ignored.
TEST(LoadModel, LoadsEveryTensorAndLeavesBiasesAbsent) {
  TinyModel t(/*bias=*/false, /*withBiases=*/true);
  auto m = LoadModelFrom(t.cfg, t.blob);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Wte.rows(), 3);
  EXPECT_EQ(m->Wte.columns(), 2);
  EXPECT_EQ(m->Wte.at(2, 1), 1.0f);
  ASSERT_EQ(m->Layers.size(), 1u);
  EXPECT_EQ(m->Layers[0].MlpProj.rows(), 2);
  EXPECT_EQ(m->Layers[0].MlpProj.columns(), 8);
  EXPECT_TRUE(m->LnFB.empty());
  EXPECT_TRUE(m->Layers[0].AttnWB.empty());
  EXPECT_TRUE(m->KCache.empty());
  EXPECT_EQ(m->Pos, 0);
  // The model keeps the address of the caller's configuration, so the configuration has to outlive
  // the model.
  EXPECT_EQ(m->Cfg, &t.cfg);
}

TEST(LoadModel, BiasTrueLoadsPresentBiasesAndToleratesMissingOnes) {
  TinyModel with(true, true);
  auto m = LoadModelFrom(with.cfg, with.blob);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->LnFB.size(), 2u);
  EXPECT_EQ(m->Layers[0].MlpFcB.size(), 8u);
  TinyModel without(true, false);
  auto n = LoadModelFrom(without.cfg, without.blob);
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->LnFB.empty());
  EXPECT_TRUE(n->Layers[0].Ln1B.empty());
}

TEST(LoadModel, EmptyBlobIsAnError) {
  TinyModel t;
  auto m = LoadModelFrom(t.cfg, {});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "weights.bin пустой -- запусти export_weights");
}

// The upper bound is inclusive: offset 124 plus size 4 equals the blob's 128 bytes.
TEST(LoadModel, TensorEndingAtTheEndOfTheBlobLoads) {
  TinyModel t;
  ASSERT_EQ(t.cfg.Weights.back().Offset + t.cfg.Weights.back().Size,
            static_cast<std::int64_t>(t.blob.size()));
  EXPECT_TRUE(LoadModelFrom(t.cfg, t.blob).ok());
}

using LoadModelDeathTest = ::testing::Test;

// EXPECT_EXIT runs its statement in a child process and matches the child's stderr against the
// pattern, so one test can hold many stops. Each block builds a new TinyModel, because the change
// stays in it.
TEST(LoadModelDeathTest, Stops) {
  {
    TinyModel t;
    // 124 + 5 = 129, one byte beyond the blob.
    t.entry("transformer.ln_f.weight").Size += 1;
    EXPECT_EXIT(LoadModelFrom(t.cfg, t.blob), ::testing::ExitedWithCode(2),
                "^weights.bin: out of bounds для transformer.ln_f.weight\n$");
  }
  {
    TinyModel t;  // wte is reported although later tensors are missing too
    t.cfg.Weights.erase(t.cfg.Weights.begin());
    t.cfg.Weights.pop_back();
    EXPECT_EXIT(LoadModelFrom(t.cfg, t.blob), ::testing::ExitedWithCode(2),
                "^вес transformer.wte.weight не найден в config.json\n$");
  }
  {
    TinyModel t;
    t.entry("transformer.h.0.mlp.c_fc.weight").Name = "x";
    EXPECT_EXIT(LoadModelFrom(t.cfg, t.blob), ::testing::ExitedWithCode(2),
                "^вес transformer.h.0.mlp.c_fc.weight не найден в config.json\n$");
  }
  {
    TinyModel t;  // the right size, but numel runs past the end of the blob
    // Size still fits, but three halves need 6 bytes and only 4 are left, so checking Offset +
    // Size alone would miss this.
    t.entry("transformer.ln_f.weight").Numel = 3;
    EXPECT_EXIT(LoadModelFrom(t.cfg, t.blob), ::testing::ExitedWithCode(2),
                "transformer.ln_f.weight");
  }
  {
    TinyModel t;
    t.entry("transformer.wpe.weight").Offset = -2;
    EXPECT_EXIT(LoadModelFrom(t.cfg, t.blob), ::testing::ExitedWithCode(2),
                "transformer.wpe.weight");
  }
  {
    TinyModel t;
    t.entry("transformer.wpe.weight").Numel = -1;
    EXPECT_EXIT(LoadModelFrom(t.cfg, t.blob), ::testing::ExitedWithCode(2),
                "transformer.wpe.weight");
  }
  {
    TinyModel t;  // offsets near the int64 limit must not overflow the bounds test
    // A plain Offset + Size would be INT64_MAX - 1 + 12, which does not fit in the type.
    t.entry("transformer.wte.weight").Offset = INT64_MAX - 1;
    EXPECT_EXIT(LoadModelFrom(t.cfg, t.blob), ::testing::ExitedWithCode(2),
                "out of bounds для transformer.wte.weight");
  }
  {
    TinyModel t;  // Offset + Size below the int64 range: not beyond the blob, still stopped
    t.entry("transformer.wte.weight").Offset = INT64_MIN;
    EXPECT_EXIT(LoadModelFrom(t.cfg, t.blob), ::testing::ExitedWithCode(2),
                "^weights.bin: тензор transformer.wte.weight выходит за пределы блоба");
  }
  // Each count is one less than the model needs, for example 4C * C - 1 = 15, which is why the
  // message is built with numel + 1. Size is left alone, so the range checks pass and the length
  // check is the one that reports.
  for (const auto& [name, numel] : {std::pair{"transformer.h.0.mlp.c_fc.weight", 15},
                                    {"transformer.wte.weight", 5},
                                    {"transformer.wpe.weight", 3},
                                    {"transformer.h.0.ln_2.weight", 1}}) {
    for (WeightFormat format : {WeightFormat::kFloat32, WeightFormat::kHalfTiles}) {
      TinyModel t;  // shorter than the forward pass reads: stopped once, at load
      t.entry(name).Numel = numel;
      EXPECT_EXIT(LoadModelFrom(t.cfg, t.blob, format), ::testing::ExitedWithCode(2),
                  std::string("^weights.bin: вес ") + name + " короче нужного \\(" +
                      std::to_string(numel) + " < " + std::to_string(numel + 1) + "\\)\n$");
    }
  }
  {
    TinyModel b(true, true);  // a bias shorter than its output
    // This bias needs 3C = 6 values. It is looked at only because the model was built with the
    // flag set.
    b.entry("transformer.h.0.attn.c_attn.bias").Numel = 5;
    EXPECT_EXIT(LoadModelFrom(b.cfg, b.blob), ::testing::ExitedWithCode(2),
                "вес transformer.h.0.attn.c_attn.bias короче нужного \\(5 < 6\\)");
  }
  {
    TinyModel t;  // layers beyond the directory stop at the first missing tensor
    // Layer 0 loads and layer 1 is the first one missing. Reserving room for all the layers up
    // front would fail before this message.
    t.cfg.NLayer = INT64_MAX;
    EXPECT_EXIT(LoadModelFrom(t.cfg, t.blob), ::testing::ExitedWithCode(2),
                "вес transformer.h.1.ln_1.weight не найден");
  }
}

TEST(LoadModel, BuiltInFixtureLoads) {
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok());
  auto m = LoadModel(cfg.value());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Layers.size(), static_cast<std::size_t>(cfg->NLayer));
  EXPECT_EQ(m->Wte.rows(), cfg->VocabSize);
  EXPECT_EQ(m->Wte.columns(), cfg->NEmbd);
  // Without a format argument, LoadModel uses the default one, so the expectation follows
  // defaultWeightFormat().
  EXPECT_EQ(m->Wte.isHalf(), defaultWeightFormat() == WeightFormat::kHalfTiles);
}

}  // namespace
}  // namespace quelmar
