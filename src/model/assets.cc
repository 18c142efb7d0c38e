#include "model/assets.h"

extern "C" {
extern const std::uint8_t quelmar_asset_config[], quelmar_asset_config_end[];
extern const std::uint8_t quelmar_asset_vocab[], quelmar_asset_vocab_end[];
extern const std::uint8_t quelmar_asset_weights[], quelmar_asset_weights_end[];
}

namespace quelmar {

Asset ConfigAsset() {
  return {quelmar_asset_config,
          static_cast<std::size_t>(quelmar_asset_config_end - quelmar_asset_config)};
}
Asset VocabAsset() {
  return {quelmar_asset_vocab,
          static_cast<std::size_t>(quelmar_asset_vocab_end - quelmar_asset_vocab)};
}
Asset WeightsAsset() {
  return {quelmar_asset_weights,
          static_cast<std::size_t>(quelmar_asset_weights_end - quelmar_asset_weights)};
}

}  // namespace quelmar
