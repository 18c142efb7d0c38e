// The time of single turns in one seeded chat session on the shipped model, with the key/value
// cache kept across turns and with every turn's prompt run again from an empty cache.
//   Session  one session of kTurns short messages through runTurn, as the chat runs them; the
//            counters turnN_ms are the wall time of turn N (prompt, reply and printing to a
//            sink that drops the text), promptN the prompt ids that turn N kept.
// Arguments: reuse (0 or 1), thread cap, reply limit (/mt).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat.h"
#include "app/generate.h"
#include "engine/random.h"
#include "model/config.h"
#include "model/model.h"
#include "tokenizer/tokenizer.h"
#include "util/thread_pool.h"

namespace quelmar {
namespace {

constexpr int kTurns = 40;
constexpr std::array<int, 5> kReported = {1, 2, 10, 20, 40};
constexpr std::uint64_t kSeed = 19;

// Short messages as a new user types them, taken in turn.
constexpr std::array<std::string_view, 10> kMessages = {
    "Привет!",        "Как дела?",
    "Что ты умеешь?", "Расскажи про зиму.",
    "А летом?",       "Почему небо синее?",
    "Спасибо.",       "Какая погода?",
    "Назови город.",  "Пока!",
};

struct Engine {
  ModelConfig cfg;
  Tokenizer tok;
  Model model;
  std::int64_t eot = 0;
};

template <typename T>
T orExit(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

Engine& engine() {
  static Engine* e = [] {
    auto* out = new Engine{orExit(LoadConfig(), "config"), {}, {}, 0};
    out->tok = orExit(NewTokenizer(out->cfg.SpecialTokens), "tokenizer");
    out->model = orExit(LoadModel(out->cfg), "model");
    out->eot = out->cfg.SpecialTokens.at("endoftext");
    return out;
  }();
  return *e;
}

void BM_Session(benchmark::State& state) {
  const bool reuse = state.range(0) != 0;
  SetThreadCap(state.range(1));
  Engine& e = engine();
  ChatSettings settings = defaultSettings();
  settings.MaxTokens = state.range(2);
  const TextSink drop = [](std::string_view) {};
  std::array<double, kTurns> ms{};
  std::array<std::int64_t, kTurns> promptIds{};
  for (auto _ : state) {
    SeedRandom(kSeed);
    std::vector<Turn> history;
    for (int t = 0; t < kTurns; ++t) {
      const std::string_view line = kMessages[static_cast<std::size_t>(t) % kMessages.size()];
      const auto start = std::chrono::steady_clock::now();
      runTurn(line, history, settings, e.tok, e.model, e.eot, drop, reuse);
      ms[static_cast<std::size_t>(t)] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      // The prompt of this turn: the history less its reply, as runTurn kept it.
      const std::vector<Turn> asked(history.begin(), history.end() - 1);
      const auto ids = e.tok.Encode(buildPrompt(asked, settings.System));
      promptIds[static_cast<std::size_t>(t)] =
          std::ssize(promptWindow(ids, e.cfg.BlockSize, settings.MaxTokens));
    }
  }
  for (int n : kReported) {
    const auto i = static_cast<std::size_t>(n - 1);
    state.counters["turn" + std::to_string(n) + "_ms"] = ms[i];
    state.counters["prompt" + std::to_string(n)] = static_cast<double>(promptIds[i]);
  }
  SetThreadCap(0);
}
BENCHMARK(BM_Session)
    ->ArgsProduct({{0, 1}, {2}, {4}})
    ->ArgNames({"reuse", "threads", "mt"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quelmar

BENCHMARK_MAIN();
