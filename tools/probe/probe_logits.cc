// quelmar-probe logits [--threads N] [--f32] ID...: the last logits after feeding the ids from
// position 0, one C hexadecimal float per line, so other implementations can be compared bit for
// bit. --f32 keeps the weights in float32 instead of the half-precision tiles.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "model/config.h"
#include "model/model.h"
#include "probe.h"
#include "util/numparse.h"
#include "util/thread_pool.h"

namespace quelmar::probe {
namespace {}  // namespace

// Returns 2 for bad arguments and 1 when the configuration or model fails to load. Flags and ids
// may be mixed in any order.
int Logits(int argc, char** argv) {
  std::vector<std::int64_t> ids;
  WeightFormat format = defaultWeightFormat();
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--f32") == 0) {
      format = WeightFormat::kFloat32;
      continue;
    }
    if (std::strcmp(arg, "--threads") == 0 || std::strcmp(arg, "-threads") == 0) {
      // A missing value becomes an empty string, which ParseInt64 rejects, so both mistakes end in
      // the same message.
      Result<std::int64_t> cap = ParseInt64(i + 1 < argc ? argv[i + 1] : "");
      if (!cap) {
        std::fprintf(stderr, "quelmar-probe logits: --threads needs an integer\n");
        return 2;
      }
      SetThreadCap(*cap);
      ++i;
      continue;
    }
    // An unknown flag also lands here and is reported as a bad id. "-1" parses, and is turned down
    // by the range check further on.
    Result<std::int64_t> id = ParseInt64(arg);
    if (!id) {
      std::fprintf(stderr, "quelmar-probe logits: not a token id: %s\n", arg);
      return 2;
    }
    ids.push_back(*id);
  }
  if (ids.empty()) {
    std::fprintf(stderr, "usage: quelmar-probe logits [--threads N] [--f32] ID...\n");
    return 2;
  }

  Result<ModelConfig> cfg = LoadConfig();
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().message.c_str());
    return 1;
  }
  Result<Model> model = LoadModel(*cfg, format);
  if (!model) {
    std::fprintf(stderr, "model: %s\n", model.error().message.c_str());
    return 1;
  }
  // The limits come from the configuration, so ids can't be checked while the arguments are read.
  for (std::int64_t id : ids) {
    if (id < 0 || id >= cfg->VocabSize) {
      std::fprintf(stderr, "quelmar-probe logits: id %lld outside [0, %lld)\n",
                   static_cast<long long>(id), static_cast<long long>(cfg->VocabSize));
      return 2;
    }
  }
  // Positions run from 0 to BlockSize - 1, so exactly BlockSize ids still fit.
  if (static_cast<std::int64_t>(ids.size()) > cfg->BlockSize) {
    std::fprintf(stderr, "quelmar-probe logits: more than %lld ids\n",
                 static_cast<long long>(cfg->BlockSize));
    return 2;
  }

  model->InitCache();
  std::vector<float> logits;
  for (std::size_t pos = 0; pos < ids.size(); ++pos) {
    // Each call overwrites the logits, leaving those of the last id.
    logits = model->Forward(ids[pos], static_cast<std::int64_t>(pos));
  }
  // Widening float to double is exact, and %a prints the value without decimal rounding.
  for (float v : logits) std::printf("%a\n", static_cast<double>(v));
  return 0;
}

}  // namespace quelmar::probe
