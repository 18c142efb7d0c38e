// Engine speed on a model of the shipped shape with random weights:
//   Forward      tokens/s at short context (the cache restarts every 64 positions)
//   Prompt       tokens/s of a 500-token prompt: all positions together (ForwardBatch, in the
//                chat's slices of 256) or one Forward per position
//   WeightStream one plain read of every weight, the memory-bandwidth ceiling of Forward
//   SampleNext   one call on 32000 logits with the default settings and without top-k
//   Gelu, Softmax  one token's GELU and one head's softmax, per instruction set
//   MulAddPeak   the processor's peak of separate multiplies and adds, against which MatMat's
//                multiply-add pairs per second are read
// Arguments: the thread cap (1 or 2).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <span>
#include <vector>

#include "engine/attention.h"
#include "engine/kernels.h"
#include "engine/sampler.h"
#include "model/config.h"
#include "model/model.h"
#include "util/thread_pool.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
#endif

namespace quelmar {
namespace {

constexpr std::int64_t kContext = 64;

double processCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Loaded {
  ModelConfig cfg;
  Model model;
};

Loaded* load(WeightFormat format) {
  auto cfg = LoadConfig();
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().message.c_str());
    std::exit(1);
  }
  auto* out = new Loaded{cfg.value(), {}};
  auto model = LoadModel(out->cfg, format);
  if (!model) {
    std::fprintf(stderr, "model: %s\n", model.error().message.c_str());
    std::exit(1);
  }
  out->model = std::move(model.value());
  return out;
}

// The model with its matrices in `format` (0: float32, 1: halves in tiles), loaded on first use;
// halves fall back to float32 on a processor without F16C.
Loaded& loaded(std::int64_t format = 1) {
  static Loaded* f32 = nullptr;
  static Loaded* f16 = nullptr;
  Loaded*& l = format == 0 ? f32 : f16;
  if (l == nullptr) {
    l = load(format == 0 ? WeightFormat::kFloat32 : defaultWeightFormat());
  }
  return *l;
}

// LoadModel of the embedded model, as start-up runs it. range(0): weights (0 float32, 1 halves in
// tiles); range(1): thread cap.
void BM_LoadModel(benchmark::State& state) {
  SetThreadCap(state.range(1));
  const WeightFormat format = state.range(0) == 0 ? WeightFormat::kFloat32 : defaultWeightFormat();
  const ModelConfig& cfg = loaded(state.range(0)).cfg;
  for (auto _ : state) {
    Result<Model> m = LoadModel(cfg, format);
    benchmark::DoNotOptimize(m->Wte.raw());
  }
  SetThreadCap(0);
}
BENCHMARK(BM_LoadModel)
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->ArgNames({"f16", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0): thread cap; range(1): instruction set of matVec (InstructionSet); range(2): weights
// (0 float32, 1 halves in tiles).
void BM_Forward(benchmark::State& state) {
  SetThreadCap(state.range(0));
  const InstructionSet isa = static_cast<InstructionSet>(state.range(1));
  if (!isaAvailable(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const InstructionSet before = activeIsa();
  setActiveIsa(isa);
  Model& m = loaded(state.range(2)).model;
  const std::int64_t vocab = loaded().cfg.VocabSize;
  std::int64_t pos = 0, token = 17;
  m.InitCache();
  const double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    if (pos == kContext) {
      state.PauseTiming();
      m.InitCache();
      pos = 0;
      state.ResumeTiming();
    }
    std::vector<float> logits = m.Forward(token, pos++);
    benchmark::DoNotOptimize(logits.data());
    token = (token * 31 + 7) % vocab;
  }
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Processor time of all threads per token, polling included: on a busy machine, where the
  // wall-clock rate mostly measures the wait for a processor, this still shows the work.
  state.counters["cpu_ms/token"] =
      (processCpuSeconds() - cpuStart) * 1e3 / static_cast<double>(state.iterations());
  setActiveIsa(before);
  SetThreadCap(0);
}
BENCHMARK(BM_Forward)
    ->ArgsProduct({{1, 2},
                   {static_cast<int>(InstructionSet::kPlain),
                    static_cast<int>(InstructionSet::kAvx2),
                    static_cast<int>(InstructionSet::kAvx512)},
                   {0, 1}})
    ->ArgNames({"threads", "isa", "f16"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A 500-token prompt from an empty cache. range(0): thread cap; range(1): instruction set;
// range(2): 1 for ForwardBatch in slices of 256 positions (as the chat runs it), 0 for one
// Forward per position; range(3): weights as for BM_Forward.
void BM_Prompt(benchmark::State& state) {
  constexpr std::int64_t kPrompt = 500;
  SetThreadCap(state.range(0));
  const InstructionSet isa = static_cast<InstructionSet>(state.range(1));
  if (!isaAvailable(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const bool batched = state.range(2) != 0;
  const InstructionSet before = activeIsa();
  setActiveIsa(isa);
  Model& m = loaded(state.range(3)).model;
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < kPrompt; ++i)
    ids.push_back((i * 7919 + 17) % loaded().cfg.VocabSize);
  for (auto _ : state) {
    m.InitCache();
    std::vector<float> logits;
    if (batched) {
      for (std::int64_t at = 0; at < kPrompt; at += kPromptSlice) {
        const std::int64_t len = kPrompt - at < kPromptSlice ? kPrompt - at : kPromptSlice;
        logits = m.ForwardBatch(std::span<const std::int64_t>(ids.data() + at, len), at);
      }
    } else {
      for (std::int64_t i = 0; i < kPrompt; ++i) logits = m.Forward(ids[i], i);
    }
    benchmark::DoNotOptimize(logits.data());
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kPrompt),
                                                  benchmark::Counter::kIsRate);
  setActiveIsa(before);
  SetThreadCap(0);
}
BENCHMARK(BM_Prompt)
    ->ArgsProduct({{1, 2},
                   {static_cast<int>(InstructionSet::kAvx2),
                    static_cast<int>(InstructionSet::kAvx512)},
                   {1},
                   {0, 1}})
    ->Args({2, static_cast<int>(InstructionSet::kAvx2), 0, 1})
    ->ArgNames({"threads", "isa", "batched", "f16"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every matrix that Forward multiplies, read once per iteration: its time is the floor of one
// token's weight streaming, split over the pool like matVec. range(1): weights as for
// BM_Forward.
void BM_WeightStream(benchmark::State& state) {
  SetThreadCap(state.range(0));
  Model& m = loaded(state.range(1)).model;
  std::vector<const Matrix*> tensors = {&m.Wte};
  for (const LayerWeights& w : m.Layers) {
    tensors.insert(tensors.end(), {&w.AttnW, &w.AttnP, &w.MlpFc, &w.MlpProj});
  }
  std::size_t bytes = 0;
  for (const Matrix* t : tensors) bytes += static_cast<std::size_t>(t->bytes());
  const std::int64_t workers = LogicalProcessors();
  std::vector<float> partial(static_cast<std::size_t>(workers) * 16);
  for (auto _ : state) {
    for (const Matrix* t : tensors) {
      const std::int64_t n = t->bytes() / 4;
      const std::int64_t chunk = (n + workers - 1) / workers;
      RunTasks(workers, [&](std::int64_t w) {
        const float* p = static_cast<const float*>(t->raw());
        std::int64_t b = w * chunk, e = b + chunk < n ? b + chunk : n;
        float acc[16] = {};
        for (std::int64_t i = b; i + 16 <= e; i += 16) {
          for (int j = 0; j < 16; ++j) acc[j] += p[i + j];
        }
        for (int j = 0; j < 16; ++j) partial[static_cast<std::size_t>(w * 16 + j)] += acc[j];
      });
    }
    benchmark::DoNotOptimize(partial.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["passes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  SetThreadCap(0);
}
BENCHMARK(BM_WeightStream)
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->ArgNames({"threads", "f16"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One thread, no pool: the logits product (32000 × 512: 65.5 MB in float32, 32.8 MB in halves)
// with each instruction set. Its CPU time stays meaningful on a busy machine, where the
// wall-clock figures above do not. range(1): weights as for BM_Forward; range(2): 1 for the
// attention projection of layer 0 instead (512 × 512: 1 MB in float32, 0.5 MB in halves), which
// stays in the core's cache, so that the kernel's own speed shows.
void BM_MatVecRows(benchmark::State& state) {
  const InstructionSet isa = static_cast<InstructionSet>(state.range(0));
  if (!isaAvailable(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const Model& m = loaded(state.range(1)).model;
  const Matrix& w = state.range(2) == 0 ? m.Wte : m.Layers[0].AttnP;
  const std::int64_t rows = w.rows(), cols = w.columns();
  std::vector<float> input(static_cast<std::size_t>(cols), 0.5f),
      out(static_cast<std::size_t>(rows));
  for (auto _ : state) {
    if (w.isHalf()) {
      halfTileRows(isa, w, input.data(), out.data(), 0, w.tiles());
    } else {
      matVecRows(isa, w.values().data(), cols, input.data(), out.data(), 0, rows);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.bytes());
}
BENCHMARK(BM_MatVecRows)
    ->ArgsProduct({{static_cast<int>(InstructionSet::kPlain),
                    static_cast<int>(InstructionSet::kAvx2),
                    static_cast<int>(InstructionSet::kAvx512)},
                   {0, 1},
                   {0, 1}})
    ->ArgNames({"isa", "f16", "cached"})
    ->Unit(benchmark::kMicrosecond);

// One batched product, one thread: the first MLP matrix (2048 × 512) times 256 inputs.
// range(0): instruction set; range(1): weights as for BM_Forward. Reports multiply-adds per
// second.
void BM_MatMat(benchmark::State& state) {
  const InstructionSet isa = static_cast<InstructionSet>(state.range(0));
  if (!isaAvailable(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  SetThreadCap(1);
  const Matrix& w = loaded(state.range(1)).model.Layers[0].MlpFc;
  const std::int64_t rows = w.rows(), cols = w.columns(), batch = 256;
  std::vector<float> input(static_cast<std::size_t>(batch * cols));
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 31) * 0.01f;
  std::vector<float> out(static_cast<std::size_t>(batch * rows));
  for (auto _ : state) {
    matMat(isa, w, input, batch, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["MAC/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * rows * cols * batch), benchmark::Counter::kIsRate);
  SetThreadCap(0);
}
BENCHMARK(BM_MatMat)
    ->ArgsProduct({{static_cast<int>(InstructionSet::kAvx2),
                    static_cast<int>(InstructionSet::kAvx512)},
                   {0, 1}})
    ->ArgNames({"isa", "f16"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef QUELMAR_X86
// Eight independent add chains, each fed by a multiply of its own, n rounds: the most multiply
// and add pairs a core retires with separate instructions. The empty asm statements make the
// multiplicands unknown to the compiler on every round, so that it cannot hoist the products.
// Named variables, not arrays: GCC 12 keeps arrays of vectors in memory here.
#define QUELMAR_MUL_ADD_ROUNDS(V, set1, mul, add)                                   \
  V a0 = set1(0.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0; \
  V x0 = set1(1e-7f), x1 = x0, x2 = x0, x3 = x0;                                    \
  const V m = set1(0.999f);                                                         \
  for (std::int64_t k = 0; k < n; ++k) {                                            \
    __asm__ volatile("" : "+v"(x0), "+v"(x1), "+v"(x2), "+v"(x3));                  \
    a0 = add(a0, mul(x0, m));                                                       \
    a1 = add(a1, mul(x1, m));                                                       \
    a2 = add(a2, mul(x2, m));                                                       \
    a3 = add(a3, mul(x3, m));                                                       \
    __asm__ volatile("" : "+v"(x0), "+v"(x1), "+v"(x2), "+v"(x3));                  \
    a4 = add(a4, mul(x0, m));                                                       \
    a5 = add(a5, mul(x1, m));                                                       \
    a6 = add(a6, mul(x2, m));                                                       \
    a7 = add(a7, mul(x3, m));                                                       \
  }                                                                                 \
  const V s = add(add(add(a0, a1), add(a2, a3)), add(add(a4, a5), add(a6, a7)));    \
  float lanes[sizeof(V) / sizeof(float)];                                           \
  std::memcpy(lanes, &s, sizeof(V));                                                \
  return lanes[0];

__attribute__((target("avx2"))) float mulAddAvx2(std::int64_t n) {
  QUELMAR_MUL_ADD_ROUNDS(__m256, _mm256_set1_ps, _mm256_mul_ps, _mm256_add_ps)
}

__attribute__((target("avx512f"))) float mulAddAvx512(std::int64_t n) {
  QUELMAR_MUL_ADD_ROUNDS(__m512, _mm512_set1_ps, _mm512_mul_ps, _mm512_add_ps)
}
#undef QUELMAR_MUL_ADD_ROUNDS

// One thread. range(0): instruction set. Reports multiply-add pairs (lanes) per second.
void BM_MulAddPeak(benchmark::State& state) {
  const InstructionSet isa = static_cast<InstructionSet>(state.range(0));
  if (!isaAvailable(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  constexpr std::int64_t kRounds = 1 << 20;
  const bool wide = isa == InstructionSet::kAvx512;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wide ? mulAddAvx512(kRounds) : mulAddAvx2(kRounds));
  }
  state.counters["MAC/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRounds * 8 * (wide ? 16 : 8)),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MulAddPeak)
    ->Arg(static_cast<int>(InstructionSet::kAvx2))
    ->Arg(static_cast<int>(InstructionSet::kAvx512))
    ->ArgName("isa")
    ->Unit(benchmark::kMillisecond);
#endif

// The attention of one layer at a long context: 8 heads of 64 over T cached positions, as
// Forward runs them on the pool. range(0): T; range(1): thread cap.
void BM_AttentionLayer(benchmark::State& state) {
  const std::int64_t t = state.range(0), c = 512, h = 8, d = 64;
  SetThreadCap(state.range(1));
  std::vector<float> keys(static_cast<std::size_t>(t * c)), values(keys.size());
  std::vector<float> qkv(static_cast<std::size_t>(3 * c)), att(static_cast<std::size_t>(c));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = static_cast<float>(i % 97) * 0.01f - 0.5f;
    values[i] = static_cast<float>(i % 89) * 0.02f - 0.9f;
  }
  for (std::size_t i = 0; i < qkv.size(); ++i) qkv[i] = static_cast<float>(i % 13) * 0.1f;
  for (auto _ : state) {
    RunTasks(h, [&](std::int64_t head) {
      // Each head's keys and values one after another, as the model's cache keeps them (the
      // keys in blocks with AVX2; T is a multiple of the block).
      attendHead(activeIsa(), head, d, t, qkv.data(),
                 HeadRows{keys.data() + head * t * d, values.data() + head * t * d, d,
                          activeIsa() == InstructionSet::kAvx2},
                 0.125f, att.data());
    });
    benchmark::DoNotOptimize(att.data());
  }
  SetThreadCap(0);
}
BENCHMARK(BM_AttentionLayer)
    ->ArgsProduct({{64, 1024}, {1, 2}})
    ->ArgNames({"T", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One thread: the GELU of one token (10 layers × 2048 values), range(0): instruction set.
void BM_Gelu(benchmark::State& state) {
  const InstructionSet isa = static_cast<InstructionSet>(state.range(0));
  if (!isaAvailable(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  std::vector<float> source(20480), v(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<float>(i % 601) * 0.02f - 6.0f;
  }
  for (auto _ : state) {
    v = source;
    gelu(isa, v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_Gelu)
    ->Arg(static_cast<int>(InstructionSet::kPlain))
    ->Arg(static_cast<int>(InstructionSet::kAvx2))
    ->Arg(static_cast<int>(InstructionSet::kAvx512))
    ->Unit(benchmark::kMicrosecond);

// One thread: the softmax of one head's scores over 1024 positions, range(0): instruction set.
void BM_Softmax(benchmark::State& state) {
  const InstructionSet isa = static_cast<InstructionSet>(state.range(0));
  if (!isaAvailable(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  std::vector<float> source(1024), v(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<float>(i % 37) * 0.3f - 4.0f;
  }
  for (auto _ : state) {
    v = source;
    softmaxInPlace(isa, v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_Softmax)
    ->Arg(static_cast<int>(InstructionSet::kPlain))
    ->Arg(static_cast<int>(InstructionSet::kAvx2))
    ->Arg(static_cast<int>(InstructionSet::kAvx512))
    ->Unit(benchmark::kMicrosecond);

std::vector<float> benchLogits() {
  std::mt19937 rng(5);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  std::vector<float> v(32000);
  for (float& x : v) x = dist(rng);
  return v;
}

// range(0): top-k (0 = off).
void BM_SampleNext(benchmark::State& state) {
  const std::vector<float> source = benchLogits();
  std::vector<std::int64_t> history;
  for (int i = 0; i < 100; ++i) history.push_back((i * 389) % 32000);
  SamplingParams p = kDefaultSampling;
  p.TopK = state.range(0);
  std::vector<float> logits(source.size());
  for (auto _ : state) {
    logits = source;
    benchmark::DoNotOptimize(SampleNext(logits, history, p));
  }
}
BENCHMARK(BM_SampleNext)->Arg(40)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelmar

BENCHMARK_MAIN();
