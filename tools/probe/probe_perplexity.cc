// quelmar-probe perplexity [--threads N]: scores UTF-8 text from standard input with the built-in
// model. The text is encoded as the chat encodes it; the ids are cut into windows of at most
// BlockSize inputs, each run from an empty cache, so every id after the first is predicted
// exactly once. Last line: tokens=N loss=X ppl=Y bpc=Z (loss in nats per predicted token, bits
// per character of the text).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/config.h"
#include "model/model.h"
#include "probe.h"
#include "tokenizer/tokenizer.h"
#include "util/numparse.h"
#include "util/thread_pool.h"

namespace quelmar::probe {
namespace {

std::string readAll(std::FILE* f) {
  std::string s;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::int64_t countChars(const std::string& s) {
  std::int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// -log softmax(logits)[target], in double.
double tokenLoss(const std::vector<float>& logits, std::int64_t target) {
  double m = -INFINITY;
  for (float v : logits) m = std::fmax(m, static_cast<double>(v));
  double sum = 0;
  for (float v : logits) sum += std::exp(static_cast<double>(v) - m);
  return -(static_cast<double>(logits[static_cast<std::size_t>(target)]) - m - std::log(sum));
}

}  // namespace

int Perplexity(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if ((std::strcmp(argv[i], "--threads") == 0 || std::strcmp(argv[i], "-threads") == 0) &&
        i + 1 < argc) {
      if (Result<std::int64_t> cap = ParseInt64(argv[i + 1])) {
        SetThreadCap(*cap);
        ++i;
        continue;
      }
    }
    std::fprintf(stderr, "usage: quelmar-probe perplexity [--threads N] < text\n");
    return 2;
  }
  Result<ModelConfig> cfg = LoadConfig();
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().message.c_str());
    return 1;
  }
  Result<Tokenizer> tok = NewTokenizer(cfg->SpecialTokens);
  if (!tok) {
    std::fprintf(stderr, "tokenizer: %s\n", tok.error().message.c_str());
    return 1;
  }
  Result<Model> model = LoadModel(*cfg);
  if (!model) {
    std::fprintf(stderr, "model: %s\n", model.error().message.c_str());
    return 1;
  }
  if (cfg->BlockSize <= 0) {
    std::fprintf(stderr, "quelmar-probe perplexity: block_size %lld\n",
                 static_cast<long long>(cfg->BlockSize));
    return 1;
  }
  const std::string text = readAll(stdin);
  const std::vector<std::int64_t> ids = tok->Encode(text);
  for (std::int64_t id : ids) {
    if (id < 0 || id >= cfg->VocabSize) {
      std::fprintf(stderr, "quelmar-probe perplexity: id %lld outside the model's vocabulary\n",
                   static_cast<long long>(id));
      return 1;
    }
  }
  const auto n = static_cast<std::int64_t>(ids.size());
  double total = 0;
  std::int64_t predicted = 0;
  for (std::int64_t start = 0; start + 1 < n; start += cfg->BlockSize) {
    model->InitCache();
    const std::int64_t end = std::min(n - 1, start + cfg->BlockSize);  // inputs [start, end)
    for (std::int64_t i = start; i < end; ++i) {
      std::vector<float> logits = model->Forward(ids[static_cast<std::size_t>(i)], i - start);
      total += tokenLoss(logits, ids[static_cast<std::size_t>(i + 1)]);
      ++predicted;
    }
  }
  const double loss = predicted ? total / static_cast<double>(predicted) : 0.0;
  const std::int64_t chars = countChars(text);
  const double bpc = chars ? total / std::log(2.0) / static_cast<double>(chars) : 0.0;
  std::printf("tokens=%lld loss=%.6f ppl=%.4f bpc=%.6f\n", static_cast<long long>(predicted), loss,
              std::exp(loss), bpc);
  return 0;
}

}  // namespace quelmar::probe
