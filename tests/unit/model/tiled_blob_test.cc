// The blob that tools/tile_weights.py writes at build time against the plain weights.bin: the
// same tiles as the loader's packing, the same model, the same checks.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "model/config.h"
#include "model/model.h"

namespace quelmar {
namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error, so callers have to check.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The bytes at `shift` past a 64-byte boundary, as the executable's section places them at 0.
class Bytes {
 public:
  // Up to 63 bytes are skipped to reach the boundary and shift more follow, hence the extra room.
  // With base % 64 = 16 the skip is 48, and a shift of 32 puts the data 80 bytes in. The outer %
  // 64 turns a skip of 64 into 0 when base is already aligned.
  Bytes(const std::string& bytes, std::size_t shift) : storage_(bytes.size() + 64 + shift) {
    const auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
    data_ = storage_.data() + (64 - base % 64) % 64 + shift;
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  // The span borrows storage_. A model loaded from tiles may keep pointing into it, so this object
  // has to outlive such a model.
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::span<std::uint8_t> mutableSpan() { return {data_, size_}; }
  // Tells a matrix used in place from a copied one by where its data lies; the end is exclusive.
  bool holds(const void* p) const {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return b >= data_ && b < data_ + size_;
  }

 private:
  std::vector<std::uint8_t> storage_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// plain and tiled hold the same weights in the two layouts, both described by cfg.
struct Fixture {
  ModelConfig cfg;
  std::string plain, tiled;
};

// Uses EXPECT because ASSERT needs a function returning void. A failed read is therefore reported,
// but the caller still gets a Fixture, with a default cfg if the configuration did not load.
Fixture readFixture(const std::string& name) {
  const std::string dir = std::string(QUELMAR_FIXTURES) + "/" + name + "/";
  Fixture f;
  auto cfg = LoadConfigFrom(readFile(dir + "config.json"));
  EXPECT_TRUE(cfg.ok()) << name;
  if (cfg.ok()) f.cfg = cfg.value();
  f.plain = readFile(dir + "weights.bin");
  f.tiled = readFile(dir + "weights.tiled.bin");
  EXPECT_FALSE(f.tiled.empty()) << name;
  return f;
}

// The order is fixed, Wte and then four matrices per layer, so index i means the same matrix in
// two models: AttnP of layer 1 is 1 + 4 + 1 = 6. The pointers are valid only while m lives.
std::vector<const Matrix*> matrices(const Model& m) {
  std::vector<const Matrix*> out = {&m.Wte};
  for (const LayerWeights& l : m.Layers) {
    out.insert(out.end(), {&l.AttnW, &l.AttnP, &l.MlpFc, &l.MlpProj});
  }
  return out;
}

// Integers compare exactly where floats do not: equal NaN patterns match, and -0 differs from +0.
std::vector<std::uint32_t> bits(std::span<const float> v) {
  std::vector<std::uint32_t> b;
  for (float x : v) b.push_back(std::bit_cast<std::uint32_t>(x));
  return b;
}

// Three spans for the model and eight per layer. An absent bias is an empty span, so comparing two
// models also checks that they lack the same biases.
std::vector<std::span<const float>> vectors(const Model& m) {
  std::vector<std::span<const float>> out = {m.Wpe, m.LnF, m.LnFB};
  for (const LayerWeights& l : m.Layers) {
    out.insert(out.end(), {l.Ln1, l.Ln2, l.Ln1B, l.Ln2B, l.AttnWB, l.AttnPB, l.MlpFcB, l.MlpProjB});
  }
  return out;
}

TEST(TiledBlob, MatricesHoldTheBytesOfTheLoadersPackingAndTheSameValues) {
  // "patterns" holds all 65,536 halves and every remainder of the tile height; its matrices
  // mostly follow the payload, the tiny ones' mostly take their own place in it. At a shift of
  // 32 the tiles are not aligned for the products and are copied.
  for (const char* name : {"patterns", "tiny", "tiny_bias"}) {
    const Fixture f = readFixture(name);
    const Bytes plain(f.plain, 0);
    // The plain blob stays at shift 0 and is the reference; only the tiled one moves.
    for (std::size_t shift : {0, 32}) {
      SCOPED_TRACE(std::string(name) + " at +" + std::to_string(shift));
      const Bytes tiled(f.tiled, shift);
      auto want = LoadModelFrom(f.cfg, plain.span(), WeightFormat::kHalfTiles);
      auto got = LoadModelFromTiled(f.cfg, tiled.span(), WeightFormat::kHalfTiles);
      ASSERT_TRUE(want.ok() && got.ok());
      const auto wantMatrices = matrices(*want), gotMatrices = matrices(*got);
      // Equal counts, 1 + 4 per layer, mean equal numbers of layers, so the indexing of matrices
      // and vectors below stays in range.
      ASSERT_EQ(gotMatrices.size(), wantMatrices.size());
      for (std::size_t i = 0; i < wantMatrices.size(); ++i) {
        const Matrix &w = *wantMatrices[i], &g = *gotMatrices[i];
        ASSERT_TRUE(g.isHalf());
        ASSERT_EQ(g.rows(), w.rows());
        ASSERT_EQ(g.columns(), w.columns());
        // Has to hold before memcmp, which reads w.bytes() bytes from both sides.
        ASSERT_EQ(g.bytes(), w.bytes());
        // Compares the raw tiles, so the padding rows of the last tile must match too.
        EXPECT_EQ(std::memcmp(g.raw(), w.raw(), static_cast<std::size_t>(w.bytes())), 0) << i;
        // At shift 0 the matrix must point into the blob itself, and at shift 32 into memory of
        // its own.
        EXPECT_EQ(tiled.holds(g.raw()), shift == 0) << i;
      }
      for (std::size_t i = 0; i < vectors(*want).size(); ++i) {
        // The temporary vectors hold only spans; the floats belong to the models, and bits()
        // copies them.
        EXPECT_EQ(bits(vectors(*got)[i]), bits(vectors(*want)[i])) << i;
      }
      // The float32 form read out of the tiles is the one widened from the plain blob.
      auto want32 = LoadModelFrom(f.cfg, plain.span(), WeightFormat::kFloat32);
      auto got32 = LoadModelFromTiled(f.cfg, tiled.span(), WeightFormat::kFloat32);
      ASSERT_TRUE(want32.ok() && got32.ok());
      for (std::size_t i = 0; i < matrices(*want32).size(); ++i) {
        ASSERT_FALSE(matrices(*got32)[i]->isHalf());
        EXPECT_EQ(bits(matrices(*got32)[i]->values()), bits(matrices(*want32)[i]->values())) << i;
      }
    }
  }
}

TEST(TiledBlob, LogitsAreBitIdenticalToThePlainBlobs) {
  // The ids reach 513, so a fixture used here needs a vocabulary of at least 514. Repeated ids and
  // id 0 are included.
  const std::vector<std::int64_t> ids = {2, 300, 5, 9, 100, 7, 7, 513, 0, 42};
  for (const char* name : {"tiny", "tiny_bias"}) {
    const Fixture f = readFixture(name);
    const Bytes plain(f.plain, 0), tiled(f.tiled, 0);
    for (WeightFormat format : {WeightFormat::kHalfTiles, WeightFormat::kFloat32}) {
      SCOPED_TRACE(std::string(name) + (format == WeightFormat::kFloat32 ? " float32" : " half"));
      auto want = LoadModelFrom(f.cfg, plain.span(), format);
      auto got = LoadModelFromTiled(f.cfg, tiled.span(), format);
      ASSERT_TRUE(want.ok() && got.ok());
      // Loading leaves the cache empty, so it has to be set up before the first Forward.
      want->InitCache();
      got->InitCache();
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto position = static_cast<std::int64_t>(i);
        // Stops at the first position that differs, since later steps build on the cache filled by
        // earlier ones.
        ASSERT_EQ(bits(got->Forward(ids[i], position)), bits(want->Forward(ids[i], position)));
      }
      // And the prompt's batched products.
      want->InitCache();
      got->InitCache();
      ASSERT_EQ(bits(got->ForwardBatch(ids, 0)), bits(want->ForwardBatch(ids, 0)));
    }
  }
}

TEST(TiledBlob, EmptyWeightsAreTheSameError) {
  const Fixture f = readFixture("tiny");
  // What tools/tile_weights.py writes for an empty weights.bin: the header alone.
  std::string header(64, '\0');
  // Copies the eight characters of the mark without the terminating zero.
  std::memcpy(header.data(), "QLMTILE1", 8);
  // Low byte of the 64-bit payload start at offset 8, so the payload begins right after the
  // header. Its length and the matrix count stay 0.
  header[8] = 64;
  // A blob of no bytes and one with a header but no payload must give the same returned error, not
  // an exit.
  for (const std::string& blob : {std::string(), header}) {
    const Bytes b(blob, 0);
    auto m = LoadModelFromTiled(f.cfg, b.span());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message, "weights.bin пустой -- запусти export_weights");
  }
}

using TiledBlobDeathTest = ::testing::Test;

// The directory is changed while both blobs stay intact. One pattern is matched against both
// loaders, so their messages cannot drift apart.
TEST(TiledBlobDeathTest, DirectoryErrorsAreThoseOfThePlainBlob) {
  const struct {
    const char* tensor;
    std::function<void(WeightInfo&)> change;
    const char* message;
  } cases[] = {
      {"transformer.wte.weight", [](WeightInfo& w) { w.Offset = INT64_MAX - 1; },
       "^weights.bin: out of bounds для transformer.wte.weight\n$"},
      {"transformer.h.1.mlp.c_fc.weight", [](WeightInfo& w) { w.Numel -= 1; },
       "^weights.bin: вес transformer.h.1.mlp.c_fc.weight короче нужного"},
      {"transformer.h.0.attn.c_proj.weight", [](WeightInfo& w) { w.Name = "x"; },
       "^вес transformer.h.0.attn.c_proj.weight не найден в config.json\n$"},
      {"transformer.ln_f.weight", [](WeightInfo& w) { w.Offset = -2; },
       "^weights.bin: тензор transformer.ln_f.weight выходит за пределы блоба"},
  };
  const Fixture f = readFixture("tiny");
  const Bytes plain(f.plain, 0), tiled(f.tiled, 0);
  for (const auto& c : cases) {
    for (WeightFormat format : {WeightFormat::kHalfTiles, WeightFormat::kFloat32}) {
      // A new copy for each run, so that changes do not add up.
      ModelConfig cfg = f.cfg;
      for (WeightInfo& w : cfg.Weights) {
        // A tensor name that the fixture lacks would change nothing; the model would then load and
        // EXPECT_EXIT would fail. So "tiny" must have at least two layers.
        if (w.Name == c.tensor) c.change(w);
      }
      EXPECT_EXIT(LoadModelFrom(cfg, plain.span(), format), ::testing::ExitedWithCode(2),
                  c.message);
      EXPECT_EXIT(LoadModelFromTiled(cfg, tiled.span(), format), ::testing::ExitedWithCode(2),
                  c.message);
    }
  }
}

TEST(TiledBlobDeathTest, HeaderThatDoesNotHoldStops) {
  const Fixture f = readFixture("tiny");
  // memcpy reads the word without any demand on the alignment of the address.
  const auto word = [](std::span<std::uint8_t> b, std::size_t at) -> std::uint64_t {
    std::uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  };
  const auto set = [](std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
    std::memcpy(b.data() + at, &v, 8);
  };
  // Word offsets: 8 payload start, 16 payload length, 24 count, 32 + 32 i the i-th matrix's
  // source, rows, columns and tiles.
  const struct {
    // The reason expected in parentheses after the common message. By the offsets above, 40 is the
    // rows word of matrix 0, 56 its tiles word, 88 = 32 + 32 + 24 the tiles word of matrix 1, and
    // 104 = 32 + 64 + 8 the rows word of matrix 2.
    const char* what;
    // Edits the blob in place. Rounding its size down to a multiple of 64 keeps the tile position
    // aligned, so that case fails on room alone, while adding 2 breaks the alignment. The huge row
    // count must not slip through by overflowing a size computation.
    std::function<void(std::span<std::uint8_t>)> change;
  } cases[] = {
      {"нет метки", [&](std::span<std::uint8_t> b) { b[7] = '2'; }},
      {"данные вне блоба", [&](std::span<std::uint8_t> b) { set(b, 8, word(b, 8) + 32); }},
      {"данные вне блоба", [&](std::span<std::uint8_t> b) { set(b, 8, 0); }},
      {"данные вне блоба", [&](std::span<std::uint8_t> b) { set(b, 16, b.size()); }},
      {"каталог длиннее заголовка", [&](std::span<std::uint8_t> b) { set(b, 24, 1u << 20); }},
      {"матрица 0", [&](std::span<std::uint8_t> b) { set(b, 40, 0); }},
      {"матрица 1", [&](std::span<std::uint8_t> b) { set(b, 88, b.size() / 64 * 64); }},
      {"матрица 0", [&](std::span<std::uint8_t> b) { set(b, 56, word(b, 56) + 2); }},
      {"матрица 0", [&](std::span<std::uint8_t> b) { set(b, 56, b.size()); }},
      {"матрица 2", [&](std::span<std::uint8_t> b) { set(b, 104, UINT64_MAX / 2); }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the change is written into the bytes themselves.
    Bytes tiled(f.tiled, 0);
    c.change(tiled.mutableSpan());
    // The pattern has no end anchor, since more text may follow the reason.
    EXPECT_EXIT(LoadModelFromTiled(f.cfg, tiled.span()), ::testing::ExitedWithCode(2),
                std::string("^weights.bin: заголовок плиток повреждён \\(") + c.what);
  }
}

}  // namespace
}  // namespace quelmar
