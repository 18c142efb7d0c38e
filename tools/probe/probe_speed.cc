// quelmar-probe speed [--threads N] [--prompt N] [--tokens N] [--rounds N]: speed of the built-in
// model. Each round runs a prompt of N fixed ids from an empty cache the way the chat does (all
// positions together, in slices of 256); then, from a fresh cache and a prompt of 16 ids,
// generates --tokens tokens one Forward at a time with the default sampling (short context);
// then reads every weight matrix three times as fast as the memory bus allows (one read is the
// ceiling of one-token generation, which must stream all of them per token). One line per
// round, then the medians:
//   median prompt_tok_s=X gen_tok_s=Y ceiling_tok_s=Z
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/random.h"
#include "engine/sampler.h"
#include "engine/thread_pool.h"
#include "model/config.h"
#include "model/model.h"
#include "probe.h"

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

// One read of every matrix a token's Forward multiplies, split over the pool as matVec splits
// rows; returns the seconds it took.
double streamWeights(const Model& m, std::vector<float>& sink) {
  std::vector<const Matrix*> tensors = {&m.Wte};
  for (const LayerWeights& w : m.Layers) {
    tensors.insert(tensors.end(), {&w.AttnW, &w.AttnP, &w.MlpFc, &w.MlpProj});
  }
  const std::int64_t workers = LogicalProcessors();
  sink.assign(static_cast<std::size_t>(workers) * 16, 0.0f);
  const Clock::time_point start = Clock::now();
  for (const Matrix* t : tensors) {
    const std::int64_t n = t->bytes() / 4;
    const std::int64_t chunk = (n + workers - 1) / workers;
    RunTasks(workers, [&](std::int64_t w) {
      const float* p = static_cast<const float*>(t->raw());
      const std::int64_t b = w * chunk, e = std::min(n, b + chunk);
      float acc[16] = {};
      for (std::int64_t i = b; i + 16 <= e; i += 16) {
        for (int j = 0; j < 16; ++j) acc[j] += p[i + j];
      }
      for (int j = 0; j < 16; ++j) sink[static_cast<std::size_t>(w * 16 + j)] += acc[j];
    });
  }
  return secondsSince(start);
}

bool parseCount(const char* s, std::int64_t& out) {
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, 10);
  if (end == s || *end != '\0' || v <= 0) return false;
  out = v;
  return true;
}

}  // namespace

int Speed(int argc, char** argv) {
  std::int64_t prompt = 500, tokens = 200, rounds = 5;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    std::int64_t v = 0;
    if (i + 1 < argc && parseCount(argv[i + 1], v)) {
      if (std::strcmp(a, "--threads") == 0) {
        SetThreadCap(v);
        ++i;
        continue;
      }
      std::int64_t* target = std::strcmp(a, "--prompt") == 0   ? &prompt
                             : std::strcmp(a, "--tokens") == 0 ? &tokens
                             : std::strcmp(a, "--rounds") == 0 ? &rounds
                                                               : nullptr;
      if (target != nullptr) {
        *target = v;
        ++i;
        continue;
      }
    }
    std::fprintf(stderr,
                 "usage: quelmar-probe speed [--threads N] [--prompt N] [--tokens N] "
                 "[--rounds N]\n");
    return 2;
  }
  Result<ModelConfig> cfg = LoadConfig();
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().message.c_str());
    return 1;
  }
  Result<Model> model = LoadModel(*cfg);
  if (!model) {
    std::fprintf(stderr, "model: %s\n", model.error().message.c_str());
    return 1;
  }
  Model& m = *model;
  if (prompt > cfg->BlockSize || 16 + tokens > cfg->BlockSize || prompt < 16) {
    std::fprintf(stderr,
                 "quelmar-probe speed: the prompt needs 16 to %lld ids, 16 + tokens at most %lld\n",
                 static_cast<long long>(cfg->BlockSize), static_cast<long long>(cfg->BlockSize));
    return 2;
  }
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < prompt; ++i) ids.push_back((i * 7919 + 17) % cfg->VocabSize);
  // The chat's defaults: temperature 0.7, top-k 40, top-p 0.9, penalty 1.15 over 128 ids.
  const SamplingParams params{0.7f, 40, 0.9f, 1.15f, 128};
  SeedRandom(1);

  std::vector<double> promptRate, genRate, ceiling;
  std::vector<float> sink;
  for (std::int64_t round = 0; round < rounds; ++round) {
    m.InitCache();
    Clock::time_point start = Clock::now();
    std::vector<float> logits;
    constexpr std::int64_t kSlice = 256;
    for (std::int64_t at = 0; at < prompt; at += kSlice) {
      const std::int64_t len = std::min(kSlice, prompt - at);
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
    const double genSeconds = secondsSince(start);
    double streamSeconds = 0.0;
    for (int pass = 0; pass < 3; ++pass) streamSeconds += streamWeights(m, sink) / 3.0;

    promptRate.push_back(static_cast<double>(prompt) / promptSeconds);
    genRate.push_back(static_cast<double>(tokens) / genSeconds);
    ceiling.push_back(1.0 / streamSeconds);
    std::printf("round %lld prompt_tok_s=%.1f gen_tok_s=%.1f ceiling_tok_s=%.1f\n",
                static_cast<long long>(round + 1), promptRate.back(), genRate.back(),
                ceiling.back());
  }
  std::printf("median prompt_tok_s=%.1f gen_tok_s=%.1f ceiling_tok_s=%.1f\n", median(promptRate),
              median(genRate), median(ceiling));
  return sink.empty() ? 1 : 0;
}

}  // namespace quelmar::probe
