// LoadModelFrom on arbitrary tensor directories over a small blob: it loads, returns the
// empty-blob error, or stops (a Fatal stop, status 2 in the program); it never reads outside
// the blob, which lives in a heap block of exactly its size so that ASan sees any overrun.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_stop.h"
#include "model/config.h"
#include "model/model.h"

namespace {

const char* const kSuffixes[] = {"ln_1.weight",        "ln_2.weight",     "attn.c_attn.weight",
                                 "attn.c_proj.weight", "mlp.c_fc.weight", "mlp.c_proj.weight",
                                 "ln_1.bias",          "ln_2.bias",       "attn.c_attn.bias",
                                 "attn.c_proj.bias",   "mlp.c_fc.bias",   "mlp.c_proj.bias"};

std::string pickName(FuzzedDataProvider& in, std::int64_t nLayer) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return "transformer.wte.weight";
    case 1:
      return "transformer.wpe.weight";
    case 2:
      return "transformer.ln_f.weight";
    case 3:
      return "transformer.ln_f.bias";
    case 4:
      return in.ConsumeRandomLengthString(40);
    default: {
      const std::int64_t layer = in.ConsumeIntegralInRange<std::int64_t>(0, nLayer);
      return "transformer.h." + std::to_string(layer) + "." +
             kSuffixes[in.ConsumeIntegralInRange<int>(0, 11)];
    }
  }
}

// Small values near the blob most of the time, the extremes of int64 now and then.
std::int64_t pickExtent(FuzzedDataProvider& in, std::int64_t blobSize) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return in.ConsumeIntegral<std::int64_t>();
    case 1:
      return in.PickValueInArray<std::int64_t>(
          {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, INT64_MAX / 2, -1});
    default:
      return in.ConsumeIntegralInRange<std::int64_t>(-4, blobSize + 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quelmar::fuzz::installFatalStop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  quelmar::ModelConfig cfg;
  cfg.NLayer = in.ConsumeIntegralInRange<std::int64_t>(0, 3);
  cfg.NHead = 1;
  cfg.NEmbd = 1;
  cfg.VocabSize = 1;
  cfg.Bias = in.ConsumeBool();
  const std::int64_t blobSize = in.ConsumeIntegralInRange<std::int64_t>(0, 96);
  const std::size_t entries = in.ConsumeIntegralInRange<std::size_t>(0, 32);
  for (std::size_t i = 0; i < entries && in.remaining_bytes() > 0; ++i) {
    quelmar::WeightInfo w;
    w.Name = pickName(in, cfg.NLayer);
    w.Offset = pickExtent(in, blobSize);
    w.Numel = pickExtent(in, blobSize);
    // Mostly consistent sizes, so that the loads reach the value decoding.
    w.Size = in.ConsumeBool() ? pickExtent(in, blobSize) : 2 * (w.Numel & 0xFFFF);
    cfg.Weights.push_back(std::move(w));
  }
  const std::vector<std::uint8_t> tail = in.ConsumeRemainingBytes<std::uint8_t>();
  std::vector<std::uint8_t> blob(static_cast<std::size_t>(blobSize));
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = tail.empty() ? 0 : tail[i % tail.size()];
  blob.shrink_to_fit();

  try {
    quelmar::Result<quelmar::Model> m = quelmar::LoadModelFrom(cfg, blob);
    if (!m.ok()) {
      if (!blob.empty()) quelmar::fuzz::fail("error for a non-empty blob: " + m.error().message);
      return 0;
    }
    // Every loaded tensor came from inside the blob.
    auto check = [&](const quelmar::Tensor& t) {
      if (t.size() * 2 > blob.size()) quelmar::fuzz::fail("tensor larger than the blob");
    };
    auto checkMatrix = [&](const quelmar::Matrix& w) {
      if (static_cast<std::uint64_t>(w.rows() * w.columns()) * 2 > blob.size()) {
        quelmar::fuzz::fail("matrix larger than the blob");
      }
    };
    checkMatrix(m->Wte);
    check(m->Wpe);
    check(m->LnF);
    check(m->LnFB);
    for (const quelmar::LayerWeights& w : m->Layers) {
      checkMatrix(w.AttnW);
      checkMatrix(w.AttnP);
      checkMatrix(w.MlpFc);
      checkMatrix(w.MlpProj);
    }
    if (static_cast<std::int64_t>(m->Layers.size()) != cfg.NLayer) quelmar::fuzz::fail("layers");
  } catch (const quelmar::fuzz::FatalStop& stop) {
    if (stop.message.empty()) quelmar::fuzz::fail("stop without a message");
  }
  return 0;
}
