/*
 * Prints the loaded model configuration as plain text: one line of sizes, then a line for each
 * special token and each weight. If loading fails, the message goes to the error stream, standard
 * output stays empty and the status is 1.
 */
#include <cstdio>
#include <string>

#include "model/config.h"
#include "probe.h"

namespace quelmar::probe {

int Config(int, char**) {
  auto cfg = LoadConfig();
  if (!cfg) {
    std::fprintf(stderr, "Ошибка конфига: %s\n", cfg.error().message.c_str());
    return 1;
  }
  const ModelConfig& c = cfg.value();
  std::printf(
      "n_layer=%lld n_head=%lld n_embd=%lld block_size=%lld vocab_size=%lld bias=%s "
      "pad_id=%lld head_dim=%lld\n",
      static_cast<long long>(c.NLayer), static_cast<long long>(c.NHead),
      static_cast<long long>(c.NEmbd), static_cast<long long>(c.BlockSize),
      static_cast<long long>(c.VocabSize), c.Bias ? "true" : "false",
      static_cast<long long>(c.PadID), static_cast<long long>(c.HeadDim()));
  for (const auto& [name, id] : c.SpecialTokens) {
    std::printf("special %s=%lld\n", name.c_str(), static_cast<long long>(id));
  }
  for (const WeightInfo& w : c.Weights) {
    // Joins the dimensions with x, so {2, 3} prints as 2x3; an empty shape prints nothing after
    // the equals sign.
    std::string shape;
    for (std::size_t i = 0; i < w.Shape.size(); ++i) {
      if (i) shape += 'x';
      shape += std::to_string(w.Shape[i]);
    }
    std::printf("%s offset=%lld size=%lld numel=%lld shape=%s\n", w.Name.c_str(),
                static_cast<long long>(w.Offset), static_cast<long long>(w.Size),
                static_cast<long long>(w.Numel), shape.c_str());
  }
  return 0;
}

}  // namespace quelmar::probe
