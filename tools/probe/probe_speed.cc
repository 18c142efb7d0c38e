// quelmar-probe speed [--threads N] [--prompt N] [--tokens N] [--rounds N] [--isa SET]: speed of
// the built-in model, for this engine (weights kept as half-precision tiles) and, side by side,
// the float32-resident engine. With 1 and then 2 threads (or only --threads N), each round runs
// for each engine a prompt of N fixed ids from an empty cache the way the chat does (all
// positions together, in slices of 256), then, from a fresh cache and a prompt of 16 ids,
// generates --tokens tokens one Forward at a time with the default sampling (short context);
// then it reads all the weights a token multiplies, in float32 and in halves, as fast as the
// memory allows (the ceilings of one-token generation, which must stream all of them per
// token). --isa plain|avx2|avx512 forces an instruction set. One line per round, then medians:
//   median threads=T prompt_tok_s=.. gen_tok_s=.. f32_prompt_tok_s=.. f32_gen_tok_s=..
//          ceiling_f32_tok_s=.. ceiling_f16_tok_s=..
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/kernels.h"
#include "engine/random.h"
#include "engine/sampler.h"
#include "model/config.h"
#include "model/model.h"
#include "probe.h"
#include "util/numparse.h"
#include "util/thread_pool.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
#endif

namespace quelmar::probe {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Sum of the bytes [begin, end) read as floats, 64-byte lines at a time: the loads are all
// that matters, the sum only keeps them alive.
#ifdef QUELMAR_X86
__attribute__((target("avx2"))) float readAvx2(const float* p, std::int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float sum = 0.0f;
  for (float x : lanes) sum += x;
  for (; i < n; ++i) sum += p[i];
  return sum;
}

// The same with 64-byte loads, one whole line each, which reads faster than the 32-byte loads
// above on Zen 5 (2 threads: some 76 against 62 GB/s): the ceiling is the machine's, whatever
// set the products use.
__attribute__((target("avx512f"))) float readAvx512(const float* p, std::int64_t n) {
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::int64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    a0 = _mm512_add_ps(a0, _mm512_loadu_ps(p + i));
    a1 = _mm512_add_ps(a1, _mm512_loadu_ps(p + i + 16));
    a2 = _mm512_add_ps(a2, _mm512_loadu_ps(p + i + 32));
    a3 = _mm512_add_ps(a3, _mm512_loadu_ps(p + i + 48));
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
  float sum = 0.0f;
  for (float x : lanes) sum += x;
  for (; i < n; ++i) sum += p[i];
  return sum;
}
#endif

float readPlain(const float* p, std::int64_t n) {
  float acc[16] = {};
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int j = 0; j < 16; ++j) acc[j] += p[i + j];
  }
  for (; i < n; ++i) acc[0] += p[i];
  float sum = 0.0f;
  for (float x : acc) sum += x;
  return sum;
}

// One read of every matrix a token's Forward multiplies, in the form `m` keeps them; returns
// the seconds it took. One job for all of them: each thread takes its share of every matrix in
// turn without waiting for the others, so only the memory sets the pace.
double streamWeights(const Model& m, std::vector<float>& sink) {
  std::vector<const Matrix*> matrices = {&m.Wte};
  for (const LayerWeights& w : m.Layers) {
    matrices.insert(matrices.end(), {&w.AttnW, &w.AttnP, &w.MlpFc, &w.MlpProj});
  }
  const std::int64_t workers = LogicalProcessors();
  sink.assign(static_cast<std::size_t>(workers), 0.0f);
#ifdef QUELMAR_X86
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static const bool avx512 = __builtin_cpu_supports("avx512f");
#else
  constexpr bool avx2 = false;
#endif
  const Clock::time_point start = Clock::now();
  RunTasks(workers, [&](std::int64_t w) {
    float sum = 0.0f;
    for (const Matrix* t : matrices) {
      const std::int64_t n = t->bytes() / 4;
      // Shares on 64-byte boundaries, so that no line is read by both threads.
      const std::int64_t chunk = ((n + workers - 1) / workers + 15) / 16 * 16;
      const std::int64_t b = std::min(n, w * chunk), e = std::min(n, b + chunk);
      const float* p = static_cast<const float*>(t->raw()) + b;
#ifdef QUELMAR_X86
      sum += avx512 ? readAvx512(p, e - b) : avx2 ? readAvx2(p, e - b) : readPlain(p, e - b);
#else
      sum += readPlain(p, e - b);
#endif
    }
    sink[static_cast<std::size_t>(w)] += sum;
  });
  return secondsSince(start);
}

bool parseCount(const char* s, std::int64_t& out) {
  Result<std::int64_t> v = ParseInt64(s);
  if (!v || *v <= 0) return false;
  out = *v;
  return true;
}

struct Rates {
  double prompt = 0.0, gen = 0.0;
};

// One round of one engine: the prompt in the chat's slices, then generation after 16 ids.
Rates runEngine(Model& m, const std::vector<std::int64_t>& ids, std::int64_t tokens) {
  const SamplingParams params = kDefaultSampling;
  const auto prompt = static_cast<std::int64_t>(ids.size());
  m.InitCache();
  Clock::time_point start = Clock::now();
  std::vector<float> logits;
  for (std::int64_t at = 0; at < prompt; at += kPromptSlice) {
    const std::int64_t len = std::min(kPromptSlice, prompt - at);
    logits = m.ForwardBatch(std::span<const std::int64_t>(ids.data() + at, len), at);
  }
  const double promptSeconds = secondsSince(start);

  constexpr std::int64_t kShortPrompt = 16;
  m.InitCache();
  logits = m.ForwardBatch(std::span<const std::int64_t>(ids.data(), kShortPrompt), 0);
  std::vector<std::int64_t> reply;
  start = Clock::now();
  for (std::int64_t k = 0; k < tokens; ++k) {
    const std::int64_t id = SampleNext(logits, reply, params);
    reply.push_back(id);
    logits = m.Forward(id, kShortPrompt + k);
  }
  return {static_cast<double>(prompt) / promptSeconds,
          static_cast<double>(tokens) / secondsSince(start)};
}

// The fastest of three reads: tokens/s of the ceiling.
double ceiling(const Model& m, std::vector<float>& sink) {
  double best = 1e30;
  for (int pass = 0; pass < 3; ++pass) best = std::min(best, streamWeights(m, sink));
  return 1.0 / best;
}

}  // namespace

int Speed(int argc, char** argv) {
  std::int64_t prompt = 500, tokens = 200, rounds = 5, onlyThreads = 0;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    std::int64_t v = 0;
    if (i + 1 < argc && std::strcmp(a, "--isa") == 0) {
      const std::string name = argv[i + 1];
      const InstructionSet isa = name == "plain"    ? InstructionSet::kPlain
                                 : name == "avx2"   ? InstructionSet::kAvx2
                                 : name == "avx512" ? InstructionSet::kAvx512
                                                    : bestIsa();
      if ((name == "plain" || name == "avx2" || name == "avx512") && isaAvailable(isa)) {
        setActiveIsa(isa);
        ++i;
        continue;
      }
    }
    if (i + 1 < argc && parseCount(argv[i + 1], v)) {
      std::int64_t* target = std::strcmp(a, "--prompt") == 0    ? &prompt
                             : std::strcmp(a, "--tokens") == 0  ? &tokens
                             : std::strcmp(a, "--rounds") == 0  ? &rounds
                             : std::strcmp(a, "--threads") == 0 ? &onlyThreads
                                                                : nullptr;
      if (target != nullptr) {
        *target = v;
        ++i;
        continue;
      }
    }
    std::fprintf(stderr,
                 "usage: quelmar-probe speed [--threads N] [--prompt N] [--tokens N] "
                 "[--rounds N] [--isa plain|avx2|avx512 (available here)]\n");
    return 2;
  }
  Result<ModelConfig> cfg = LoadConfig();
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().message.c_str());
    return 1;
  }
  Result<Model> half = LoadModel(*cfg);
  Result<Model> f32 = LoadModel(*cfg, WeightFormat::kFloat32);
  if (!half || !f32) {
    std::fprintf(stderr, "model: %s\n", (half ? f32 : half).error().message.c_str());
    return 1;
  }
  if (prompt > cfg->BlockSize || 16 + tokens > cfg->BlockSize || prompt < 16) {
    std::fprintf(stderr,
                 "quelmar-probe speed: the prompt needs 16 to %lld ids, 16 + tokens at most %lld\n",
                 static_cast<long long>(cfg->BlockSize), static_cast<long long>(cfg->BlockSize));
    return 2;
  }
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < prompt; ++i) ids.push_back((i * 7919 + 17) % cfg->VocabSize);
  const char* isaName = activeIsa() == InstructionSet::kAvx512 ? "avx512"
                        : activeIsa() == InstructionSet::kAvx2 ? "avx2"
                                                               : "plain";
  std::printf("isa=%s weights=%s\n", isaName, half->Wte.isHalf() ? "f16-tiles" : "f32");

  std::vector<std::int64_t> threadCounts = {1, 2};
  if (onlyThreads > 0) threadCounts = {onlyThreads};
  std::vector<float> sink;
  for (std::int64_t threads : threadCounts) {
    SetThreadCap(threads);
    SeedRandom(1);
    std::vector<double> promptRate, genRate, f32Prompt, f32Gen, ceil32, ceil16;
    for (std::int64_t round = 0; round < rounds; ++round) {
      const Rates a = runEngine(*half, ids, tokens);
      const Rates b = runEngine(*f32, ids, tokens);
      promptRate.push_back(a.prompt);
      genRate.push_back(a.gen);
      f32Prompt.push_back(b.prompt);
      f32Gen.push_back(b.gen);
      ceil32.push_back(ceiling(*f32, sink));
      ceil16.push_back(ceiling(*half, sink));
      std::printf(
          "round %lld threads=%lld prompt_tok_s=%.1f gen_tok_s=%.1f f32_prompt_tok_s=%.1f "
          "f32_gen_tok_s=%.1f ceiling_f32_tok_s=%.1f ceiling_f16_tok_s=%.1f\n",
          static_cast<long long>(round + 1), static_cast<long long>(threads), a.prompt, a.gen,
          b.prompt, b.gen, ceil32.back(), ceil16.back());
    }
    std::printf(
        "median threads=%lld prompt_tok_s=%.1f gen_tok_s=%.1f f32_prompt_tok_s=%.1f "
        "f32_gen_tok_s=%.1f ceiling_f32_tok_s=%.1f ceiling_f16_tok_s=%.1f\n",
        static_cast<long long>(threads), median(promptRate), median(genRate), median(f32Prompt),
        median(f32Gen), median(ceil32), median(ceil16));
    std::fflush(stdout);
  }
  SetThreadCap(0);
  return sink.empty() ? 1 : 0;
}

}  // namespace quelmar::probe
