/*
 * Checks the model's forward pass, mostly by comparing float bits between two ways of computing
 * the same thing: plain code against vector code, one thread against several, float32 weights
 * against half tiles, single tokens against batches, a truncated cache against a fresh one. A
 * typical test loads a fixture, makes a reference run from an empty cache, changes one condition
 * and runs again. The instruction set and the thread cap are shared by the whole process, so tests
 * that change them put them back. The last tests check attention on small hand-made inputs,
 * rebuild one forward step from the kernels and provoke the limit checks.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/attention.h"
#include "engine/kernels.h"
#include "model/config.h"
#include "model/model.h"
#include "util/thread_pool.h"

namespace quelmar {
namespace {

// Compares as integers because float equality takes +0 and -0 for the same value and a NaN for
// different from itself; here a differing sign of zero must fail.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> b;
  b.reserve(v.size());
  for (float x : v) b.push_back(std::bit_cast<std::uint32_t>(x));
  return b;
}

// Binary mode keeps the weight bytes unchanged. A file that cannot be opened gives an empty
// string, so the failure shows up later, in the EXPECT on the load result.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A fixture model read from the fixture directory; the configuration must outlive the model.
struct Loaded {
  // On the heap so that its address stays the same when Loaded is moved; the model is loaded from
  // a reference to this object.
  std::unique_ptr<ModelConfig> cfg;
  // The bytes LoadModelFrom got a view of. Members are destroyed in reverse order, so the model
  // goes before the blob and the configuration; keep it declared last.
  std::string blob;
  Model model;
};

// Reads config.json and weights.bin from the fixture's directory. It uses EXPECT because the
// ASSERT macros work only in functions that return void.
Loaded loadFixture(const std::string& name, WeightFormat format = defaultWeightFormat()) {
  const std::string dir = std::string(QUELMAR_FIXTURES) + "/" + name + "/";
  Loaded l;
  auto cfg = LoadConfigFrom(readFile(dir + "config.json"));
  EXPECT_TRUE(cfg.ok());
  l.cfg = std::make_unique<ModelConfig>(cfg.value());
  l.blob = readFile(dir + "weights.bin");
  auto model = LoadModelFrom(
      *l.cfg, {reinterpret_cast<const std::uint8_t*>(l.blob.data()), l.blob.size()}, format);
  EXPECT_TRUE(model.ok());
  l.model = std::move(model.value());
  return l;
}

// Ids shared by most tests. The largest is 513, and Forward stops the program on an id outside the
// vocabulary, so a fixture needs a VocabSize of at least 514. The three 7s in a row differ only by
// position.
const std::vector<std::int64_t> kIds = {2, 300, 5, 9, 100, 7, 7, 7, 513, 0, 42, 250};

// Runs ids from position 0 on an emptied cache and returns the logits of each step. The cache is
// left filled with ids.size() positions, which callers then read through cacheBits.
std::vector<std::vector<float>> runAll(Model& m, const std::vector<std::int64_t>& ids) {
  m.InitCache();
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out.push_back(m.Forward(ids[i], static_cast<std::int64_t>(i)));
  }
  return out;
}

// The first `positions` positions of each layer's cache, one row of C floats per position.
std::vector<std::vector<float>> cacheRows(const std::vector<CacheArray>& cache,
                                          std::int64_t positions) {
  std::vector<std::vector<float>> out;
  for (const CacheArray& layer : cache) {
    const std::int64_t c = layer.heads() * layer.headDim();
    std::vector<float> rows(static_cast<std::size_t>(positions * c));
    // Position t fills floats t * c up to t * c + c - 1: with c = 8, position 3 goes to 24 .. 31.
    // Going through load makes the result independent of the layout the layer uses for its rows.
    for (std::int64_t t = 0; t < positions; ++t) layer.load(t, rows.data() + t * c);
    out.push_back(std::move(rows));
  }
  return out;
}

// Joins the layers in order into one vector, so a single comparison covers the whole cache. Pass
// Cached() as the count, to leave out rows that the current sequence has not written.
std::vector<std::uint32_t> cacheBits(const std::vector<CacheArray>& cache, std::int64_t positions) {
  std::vector<std::uint32_t> out;
  for (const auto& layer : cacheRows(cache, positions)) {
    auto b = bits(layer);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

class ForwardTest : public testing::TestWithParam<const char*> {
 protected:
  // Runs even when an ASSERT left the test early, so a cap set in one test cannot reach the next.
  void TearDown() override { SetThreadCap(0); }
};

TEST_P(ForwardTest, CacheGrowsByOnePositionPerCall) {
  Loaded l = loadFixture(GetParam());
  const std::int64_t c = l.cfg->NEmbd;
  l.model.InitCache();
  ASSERT_EQ(static_cast<std::int64_t>(l.model.KCache.size()), l.cfg->NLayer);
  EXPECT_EQ(l.model.Cached(), 0);
  for (const auto* cache : {&l.model.KCache, &l.model.VCache}) {
    for (const CacheArray& a : *cache) {
      EXPECT_EQ(a.capacity(), l.cfg->BlockSize);
      EXPECT_EQ(a.heads() * a.headDim(), c);
    }
  }
  // Call k runs at position k - 1, so afterwards both the next position and the number of cached
  // rows are k.
  for (std::int64_t k = 1; k <= 5; ++k) {
    auto logits = l.model.Forward(kIds[static_cast<std::size_t>(k)], k - 1);
    EXPECT_EQ(static_cast<std::int64_t>(logits.size()), l.cfg->VocabSize);
    EXPECT_EQ(l.model.Pos, k);
    EXPECT_EQ(l.model.Cached(), k);
  }
}

TEST_P(ForwardTest, SameLogitsForAnyThreadCapAndAfterRestart) {
  Loaded l = loadFixture(GetParam());
  SetThreadCap(0);
  // The reference is taken with cap 0. Later runs reuse the same model, so they also show that
  // nothing left in the cache by an earlier run reaches the logits.
  auto want = runAll(l.model, kIds);
  for (std::int64_t cap : {1, 2, 3}) {
    SetThreadCap(cap);
    auto got = runAll(l.model, kIds);
    for (std::size_t i = 0; i < kIds.size(); ++i) {
      EXPECT_EQ(bits(got[i]), bits(want[i])) << "cap " << cap << " step " << i;
    }
  }
}

TEST_P(ForwardTest, SameLogitsWithEveryInstructionSet) {
  Loaded l = loadFixture(GetParam());
  // Remembered because the active set is a process-wide choice; it is put back at the end so that
  // later tests run with the set this one found.
  const InstructionSet best = activeIsa();
  setActiveIsa(InstructionSet::kPlain);
  auto want = runAll(l.model, kIds);
  for (InstructionSet isa : {InstructionSet::kAvx2, InstructionSet::kAvx512}) {
    // Sets this processor does not have are skipped, since their instructions could not run on it.
    if (!isaAvailable(isa)) continue;
    setActiveIsa(isa);
    auto got = runAll(l.model, kIds);
    for (std::size_t i = 0; i < kIds.size(); ++i) {
      EXPECT_EQ(bits(got[i]), bits(want[i])) << "isa " << static_cast<int>(isa) << " step " << i;
    }
  }
  setActiveIsa(best);
}

TEST_P(ForwardTest, HalfTilesGiveTheBitsOfFloat32WeightsWithEverySetAndThreadCap) {
  Loaded f32 = loadFixture(GetParam(), WeightFormat::kFloat32);
  Loaded f16 = loadFixture(GetParam(), WeightFormat::kHalfTiles);
  // Without these two checks the test could compare one weight format with itself and still pass.
  ASSERT_FALSE(f32.model.Wte.isHalf());
  ASSERT_TRUE(f16.model.Wte.isHalf());
  const InstructionSet best = activeIsa();
  setActiveIsa(InstructionSet::kPlain);
  auto want = runAll(f32.model, kIds);
  for (InstructionSet isa :
       {InstructionSet::kPlain, InstructionSet::kAvx2, InstructionSet::kAvx512}) {
    if (!isaAvailable(isa)) continue;
    setActiveIsa(isa);
    for (std::int64_t cap : {1, 2}) {
      SetThreadCap(cap);
      auto got = runAll(f16.model, kIds);
      for (std::size_t i = 0; i < kIds.size(); ++i) {
        ASSERT_EQ(bits(got[i]), bits(want[i]))
            << "isa " << static_cast<int>(isa) << " cap " << cap << " step " << i;
      }
      // Both models have just run kIds, so the position counts agree. Comparing keys as well
      // catches a difference that happens not to show in the logits.
      EXPECT_EQ(cacheBits(f16.model.KCache, f16.model.Cached()),
                cacheBits(f32.model.KCache, f32.model.Cached()));
    }
  }
  setActiveIsa(best);
}

TEST_P(ForwardTest, InitCacheMidSequenceStartsAfresh) {
  Loaded l = loadFixture(GetParam());
  // Two steps are enough as a reference, since only the second step after the restart is compared.
  auto fresh = runAll(l.model, {kIds[0], kIds[1]});
  l.model.InitCache();
  for (int i = 0; i < 6; ++i) l.model.Forward(kIds[static_cast<std::size_t>(i)], i);
  l.model.InitCache();
  EXPECT_EQ(l.model.Pos, 0);
  auto first = l.model.Forward(kIds[0], 0);
  // The returned array belongs to the caller: scribbling on it changes nothing that follows.
  for (float& x : first) x = 123.0f;
  auto second = l.model.Forward(kIds[1], 1);
  // The second step reads position 0 back from the cache, so a row left over from the six dropped
  // positions would show here, as would a returned array that shares memory with the model.
  EXPECT_EQ(bits(second), bits(fresh[1]));
}

TEST_P(ForwardTest, AttentionSeesEveryCachedPositionWhateverThePositionArgument) {
  // The position picks only the row of Wpe: token b at position 0 after token a attends to
  // both cached positions, unlike token b at position 0 after InitCache.
  Loaded l = loadFixture(GetParam());
  l.model.InitCache();
  auto alone = l.model.Forward(kIds[1], 0);
  l.model.InitCache();
  l.model.Forward(kIds[0], 0);
  auto after = l.model.Forward(kIds[1], 0);
  EXPECT_NE(bits(alone), bits(after));
  // The two counters part here: Pos follows the argument, 0 + 1 = 1, while Cached counts the rows
  // stored, one per call, so 2.
  EXPECT_EQ(l.model.Pos, 1);
  EXPECT_EQ(l.model.Cached(), 2);
  // Position 1 of the cache ran at position 0: no prompt may take it for its second id.
  EXPECT_EQ(l.model.CachedIds, (std::vector<std::int64_t>{kIds[0], -1}));
  const std::vector<std::int64_t> prompt = {kIds[0], kIds[1], 4};
  // The first id matches and the recorded -1 does not match the prompt's second id, 300, so the
  // prefix ends at 1.
  EXPECT_EQ(l.model.ReusablePrefix(prompt), 1);
}

TEST_P(ForwardTest, CacheRecordsTheIdsItHolds) {
  Loaded l = loadFixture(GetParam());
  l.model.InitCache();
  const std::vector<std::int64_t> first(kIds.begin(), kIds.begin() + 5);
  l.model.ForwardBatch(first, 0);
  l.model.Forward(kIds[5], 5);
  EXPECT_EQ(l.model.CachedIds, std::vector<std::int64_t>(kIds.begin(), kIds.begin() + 6));
  // All six cached ids match and the prompt has twelve, so the whole cache can be kept.
  EXPECT_EQ(l.model.ReusablePrefix(kIds), 6);
  l.model.TruncateCache(3);
  EXPECT_EQ(l.model.CachedIds, std::vector<std::int64_t>(kIds.begin(), kIds.begin() + 3));
  EXPECT_EQ(l.model.ReusablePrefix(kIds), 3);
  // A batch that starts past the cached positions is recorded as unusable.
  l.model.ForwardBatch(first, 4);
  // Three positions were kept and five ids added, so 8 rows are stored even though the batch named
  // positions 4 .. 8.
  EXPECT_EQ(l.model.Cached(), 8);
  EXPECT_EQ(l.model.ReusablePrefix(kIds), 3);
  l.model.InitCache();
  EXPECT_TRUE(l.model.CachedIds.empty());
  EXPECT_EQ(l.model.ReusablePrefix(kIds), 0);
}

TEST(ReusablePrefix, CommonPrefixLeavingTheLastPromptIdToRun) {
  using Ids = std::vector<std::int64_t>;
  struct Case {
    Ids cached, prompt;
    std::int64_t want;
  };
  // The result is the length of the common prefix, capped at the prompt length minus one. The
  // cache holds keys and values but no logits, so the last prompt id has to run again to get them:
  // {1, 2, 3} against itself shares 3 and gives 2. An empty prompt gives 0.
  const Case cases[] = {
      {{}, {1, 2, 3}, 0},
      {{}, {}, 0},
      {{1, 2, 3}, {}, 0},
      {{9, 2, 3}, {1, 2, 3}, 0},        // nothing shared: a fresh cache
      {{1, 2, 3}, {1, 2, 3, 4, 5}, 3},  // the last turn's prompt and reply, then new ids
      {{1, 2, 7, 8}, {1, 2, 3, 4}, 2},  // the reply re-encoded into other ids
      {{1, 2, 3}, {1, 2, 3}, 2},        // the same prompt again: its last id runs again
      {{1, 2, 3, 4, 5}, {1, 2, 3}, 2},  // cache longer than the prompt
      {{1}, {1}, 0},
      {{1, -1, 3}, {1, 2, 3}, 1},  // a position that ran elsewhere
  };
  for (const Case& c : cases) {
    // A model without weights will do, because the answer depends only on CachedIds and the
    // prompt.
    Model m;
    m.CachedIds = c.cached;
    EXPECT_EQ(m.ReusablePrefix(c.prompt), c.want)
        << testing::PrintToString(c.cached) << " " << testing::PrintToString(c.prompt);
  }
}

TEST_P(ForwardTest, BatchEqualsOneTokenAtATimeBitForBit) {
  Loaded l = loadFixture(GetParam());
  // 77 ids: several lane groups of every instruction set and a ragged last one.
  std::vector<std::int64_t> ids;
  // Spreads the ids over the vocabulary, starting 11, 204, 397; the remainder keeps them in range
  // for either fixture.
  for (std::int64_t i = 0; i < 77; ++i) ids.push_back((i * 193 + 11) % l.cfg->VocabSize);
  const InstructionSet best = activeIsa();
  setActiveIsa(InstructionSet::kPlain);
  l.model.InitCache();
  std::vector<float> want;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Only the last step's logits are kept, because ForwardBatch returns those of its last id.
    want = l.model.Forward(ids[i], static_cast<std::int64_t>(i));
  }
  const auto wantK = cacheBits(l.model.KCache, l.model.Cached()),
             wantV = cacheBits(l.model.VCache, l.model.Cached());
  // How the prompt is cut into batches: one batch, uneven slices, a single Forward first.
  const std::vector<std::vector<std::size_t>> cuts = {{77}, {5, 40, 1, 31}, {1, 76}};
  for (InstructionSet isa :
       {InstructionSet::kPlain, InstructionSet::kAvx2, InstructionSet::kAvx512}) {
    if (!isaAvailable(isa)) continue;
    setActiveIsa(isa);
    for (std::int64_t cap : {1, 2}) {
      SetThreadCap(cap);
      for (std::size_t k = 0; k < cuts.size(); ++k) {
        l.model.InitCache();
        std::vector<float> got;
        std::size_t at = 0;
        for (std::size_t len : cuts[k]) {
          std::span<const std::int64_t> slice(ids.data() + at, len);
          // Only the third cut uses Forward for its single id. In the second cut the slice of
          // length 1, at position 45, goes through ForwardBatch, which covers a batch of one in
          // mid-sequence.
          got = len == 1 && k == 2 ? l.model.Forward(slice[0], static_cast<std::int64_t>(at))
                                   : l.model.ForwardBatch(slice, static_cast<std::int64_t>(at));
          at += len;
        }
        const std::string where = "isa " + std::to_string(static_cast<int>(isa)) + " cap " +
                                  std::to_string(cap) + " cut " + std::to_string(k);
        EXPECT_EQ(bits(got), bits(want)) << where;
        EXPECT_EQ(cacheBits(l.model.KCache, l.model.Cached()), wantK) << where;
        EXPECT_EQ(cacheBits(l.model.VCache, l.model.Cached()), wantV) << where;
        EXPECT_EQ(l.model.Pos, 77) << where;
      }
    }
  }
  setActiveIsa(best);
  // An empty batch changes nothing.
  EXPECT_TRUE(l.model.ForwardBatch({}, 77).empty());
  EXPECT_EQ(l.model.Pos, 77);
  EXPECT_EQ(cacheBits(l.model.KCache, l.model.Cached()), wantK);
}

TEST_P(ForwardTest, TruncatedCacheContinuesAsAFreshRun) {
  // What the chat does across turns: keep the first n positions of one sequence and run a
  // different rest after them. Keys, values and logits must be those of the new sequence run
  // from an empty cache, however the rest is grouped and however many threads run.
  Loaded l = loadFixture(GetParam());
  const std::vector<std::int64_t> rest = {11, 12, 400, 5, 3, 3, 77, 2, 250, 9};
  // 0 keeps nothing and kIds.size() cuts nothing; the values between them leave old rows behind
  // the cut.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, kIds.size()}) {
    std::vector<std::int64_t> joined(kIds.begin(), kIds.begin() + static_cast<std::ptrdiff_t>(n));
    joined.insert(joined.end(), rest.begin(), rest.end());
    // This run leaves the joined sequence in the cache, so the reference keys and values must be
    // copied before the loop below runs the model again.
    const auto want = runAll(l.model, joined).back();
    const auto wantK = cacheBits(l.model.KCache, l.model.Cached()),
               wantV = cacheBits(l.model.VCache, l.model.Cached());
    for (std::int64_t cap : {1, 2}) {
      SetThreadCap(cap);
      for (bool batch : {true, false}) {
        // Fills the cache with the old sequence first, so that rows past n hold stale data the
        // rest has to overwrite.
        runAll(l.model, kIds);
        l.model.TruncateCache(static_cast<std::int64_t>(n));
        EXPECT_EQ(l.model.Pos, static_cast<std::int64_t>(n));
        std::vector<float> got;
        if (batch) {
          got = l.model.ForwardBatch(rest, static_cast<std::int64_t>(n));
        } else {
          for (std::size_t i = 0; i < rest.size(); ++i) {
            got = l.model.Forward(rest[i], static_cast<std::int64_t>(n + i));
          }
        }
        const std::string where = "n " + std::to_string(n) + " cap " + std::to_string(cap) +
                                  " batch " + std::to_string(batch);
        EXPECT_EQ(bits(got), bits(want)) << where;
        EXPECT_EQ(cacheBits(l.model.KCache, l.model.Cached()), wantK) << where;
        EXPECT_EQ(cacheBits(l.model.VCache, l.model.Cached()), wantV) << where;
      }
    }
  }
  // Cutting beyond what is cached keeps everything.
  runAll(l.model, kIds);
  const auto k = cacheBits(l.model.KCache, l.model.Cached());
  l.model.TruncateCache(1000);
  EXPECT_EQ(l.model.Pos, static_cast<std::int64_t>(kIds.size()));
  EXPECT_EQ(cacheBits(l.model.KCache, l.model.Cached()), k);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ForwardTest, testing::Values("tiny", "tiny_bias"));

TEST(Attention, SinglePositionCopiesTheValueBlock) {
  // T = 1: the single score is exactly 1 after softmax, so att equals the value exactly.
  const std::int64_t c = 8, d = 4;
  std::vector<float> qkv(3 * c), att(c, -1.0f);
  // Floats 0 .. 7 are the query, 8 .. 15 the key and 16 .. 23 the value. They all differ, so
  // reading the wrong part or the wrong head gives a visible mismatch.
  for (std::int64_t i = 0; i < 3 * c; ++i) qkv[i] = 0.37f * static_cast<float>(i) - 2.1f;
  CacheArray keys(2, 1, d, CacheArray::Layout::kBlocks), values(2, 1, d, CacheArray::Layout::kRows);
  keys.store(0, qkv.data() + c);
  values.store(0, qkv.data() + 2 * c);
  for (std::int64_t h = 0; h < 2; ++h) {
    // Inside a CacheArray one head's rows lie d floats apart, hence the stride d; the final true
    // says that the keys are in the block layout.
    attendHead(activeIsa(), h, d, 1, qkv.data(), HeadRows{keys.head(h), values.head(h), d, true},
               0.5f, att.data());
  }
  EXPECT_EQ(att, std::vector<float>(qkv.begin() + 2 * c, qkv.end()));
}

TEST(Attention, WeighsValuesBySoftmaxOfScaledScores) {
  // One head, d = 2, two positions whose keys give equal scores: weights 1/2 each.
  const std::int64_t c = 2, d = 2;
  const std::vector<float> q = {1.0f, 2.0f};
  const std::vector<float> keyRows = {3.0f, 1.0f, 1.0f, 2.0f};  // both give q·k = 5
  const std::vector<float> values = {2.0f, -4.0f, 6.0f, 8.0f};
  CacheArray keys(1, 2, d, CacheArray::Layout::kBlocks);
  keys.store(0, keyRows.data());
  keys.store(1, keyRows.data() + d);
  std::vector<float> att(2);
  // The values are a plain array with rows c apart. The scale does not affect the result here,
  // since equal scores stay equal under any factor.
  attendHead(activeIsa(), 0, d, 2, q.data(), HeadRows{keys.head(0), values.data(), c, true}, 0.5f,
             att.data());
  // Half of each value row: 0.5 * 2 + 0.5 * 6 = 4 and 0.5 * -4 + 0.5 * 8 = 2.
  EXPECT_EQ(att, (std::vector<float>{4.0f, 2.0f}));
}

TEST(ForwardFirstCall, AttentionOutputIsTheValueBlock) {
  // The built-in tiny model (no biases), recomputed with the kernels and att = the value block.
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok());
  auto model = LoadModel(cfg.value());
  ASSERT_TRUE(model.ok());
  Model& m = model.value();
  const std::int64_t c = cfg->NEmbd, token = 5;
  const std::size_t cs = static_cast<std::size_t>(c);
  std::vector<float> x(cs), xn(cs), qkv(3 * cs), proj(cs), hidden(4 * cs), out(cs);
  // The index into Wpe stays below c, so this adds the row of position 0, matching the
  // Forward(token, 0) below.
  for (std::size_t i = 0; i < cs; ++i) x[i] = m.Wte.at(token, i) + m.Wpe[i];
  std::vector<std::vector<float>> keys, values;
  for (const LayerWeights& w : m.Layers) {
    layerNorm(x, w.Ln1, {}, xn);
    matVec(activeIsa(), w.AttnW, xn, qkv);
    // The middle third of qkv is the key and the last third the value. Both are kept to compare
    // with the cache, which must hold them exactly as they came out of AttnW.
    keys.emplace_back(qkv.begin() + c, qkv.begin() + 2 * c);
    values.emplace_back(qkv.begin() + 2 * c, qkv.end());
    matVec(activeIsa(), w.AttnP, values.back(), proj);
    for (std::size_t i = 0; i < cs; ++i) x[i] = x[i] + proj[i];
    // The second normalization reads x with the attention output already added. As the comparison
    // is by bits, the order of these additions and kernel calls has to follow the model's own.
    layerNorm(x, w.Ln2, {}, xn);
    matVec(activeIsa(), w.MlpFc, xn, hidden);
    gelu(activeIsa(), hidden);
    matVec(activeIsa(), w.MlpProj, hidden, out);
    for (std::size_t i = 0; i < cs; ++i) x[i] = x[i] + out[i];
  }
  layerNorm(x, m.LnF, {}, xn);
  std::vector<float> want(static_cast<std::size_t>(cfg->VocabSize));
  // The token embedding matrix also serves as the output layer, giving one logit per vocabulary
  // entry.
  matVec(activeIsa(), m.Wte, xn, want);

  m.InitCache();
  EXPECT_EQ(bits(m.Forward(token, 0)), bits(want));
  EXPECT_EQ(cacheRows(m.KCache, m.Cached()), keys);
  EXPECT_EQ(cacheRows(m.VCache, m.Cached()), values);
}

class ForwardDeathTest : public testing::Test {
 protected:
  // The threadsafe style starts the test program anew for each death check. A plain fork would
  // carry over only the calling thread, and the model may have pool threads running.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ForwardDeathTest, CallsOutsideTheLimitsStop) {
  Loaded l = loadFixture("tiny");
  const std::int64_t v = l.cfg->VocabSize, block = l.cfg->BlockSize;
  // The model has no cache yet, so even a valid token and position stop. The statement runs in a
  // child process, which leaves the model here unchanged for the checks below.
  EXPECT_EXIT(l.model.Forward(1, 0), testing::ExitedWithCode(2), "InitCache");
  l.model.InitCache();
  EXPECT_EXIT(l.model.Forward(-1, 0), testing::ExitedWithCode(2), "токен -1");
  EXPECT_EXIT(l.model.Forward(v, 0), testing::ExitedWithCode(2), "токен");
  EXPECT_EXIT(l.model.Forward(1, -1), testing::ExitedWithCode(2), "позиция -1");
  EXPECT_EXIT(l.model.Forward(1, block), testing::ExitedWithCode(2), "позиция");
  // A batch is checked as its tokens would be, one by one.
  const std::vector<std::int64_t> ids = {1, 2, v, 3};
  EXPECT_EXIT(l.model.ForwardBatch(ids, 0), testing::ExitedWithCode(2),
              "токен " + std::to_string(v));
  const std::vector<std::int64_t> three = {1, 2, 3};
  // The ids fall on positions block - 2, block - 1 and block; the third is the first one out of
  // range, and the message names it.
  EXPECT_EXIT(l.model.ForwardBatch(three, block - 2), testing::ExitedWithCode(2),
              "позиция " + std::to_string(block));
  // The cache holds BlockSize positions, whatever positions the calls name.
  std::vector<std::int64_t> full(static_cast<std::size_t>(block), 1);
  // Fills block - 1 rows; the next Forward takes the last one. The call after it names position 0,
  // which is valid in itself, so what stops it is the number of stored rows.
  l.model.ForwardBatch(std::span<const std::int64_t>(full.data(), full.size() - 1), 0);
  l.model.Forward(1, 0);
  EXPECT_EQ(l.model.Cached(), block);
  EXPECT_EXIT(l.model.Forward(1, 0), testing::ExitedWithCode(2), "в кэше нет места");
}

}  // namespace
}  // namespace quelmar
