/*
 * Turns the text of config.json into a ModelConfig and rejects one whose dimensions are unusable.
 * LoadConfig hands the built-in text to LoadConfigFrom, which parses it, has readConfig fill the
 * record field by field and then tests the numbers. The read helpers here share one convention:
 * nullopt means success, a JSON null leaves the target as it was, and an Error ends the reading
 * and travels up until LoadConfigFrom puts its prefix on it.
 */
#include "model/config.h"

#include <string>

#include "model/assets.h"
#include "util/json_fields.h"

namespace quelmar {
namespace {

using json::Json;

// Clears out only once v has proved to be an array. An error midway leaves the entries read so
// far, so the caller has to drop the record on failure.
std::optional<Error> readShape(const Json& v, std::vector<std::int64_t>* out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return json::KindError(v, "shape", "массив");
  out->clear();
  out->reserve(v.size());
  for (const Json& e : v) {
    std::int64_t n = 0;
    if (auto err = json::ReadInt64(e, "shape", &n)) return err;
    out->push_back(n);
  }
  return std::nullopt;
}

std::optional<Error> readWeightInfo(const Json& v, WeightInfo* w) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return json::KindError(v, "weights", "объект");
  return json::VisitFields(v, {"name", "offset", "size", "numel", "shape"},
                           [w](std::size_t field, const Json& value) -> std::optional<Error> {
                             // The case numbers are positions in the name list above, so names and
                             // cases must be reordered together; the default takes the last name,
                             // shape.
                             switch (field) {
                               case 0:
                                 return json::ReadString(value, "name", &w->Name);
                               case 1:
                                 return json::ReadInt64(value, "offset", &w->Offset);
                               case 2:
                                 return json::ReadInt64(value, "size", &w->Size);
                               case 3:
                                 return json::ReadInt64(value, "numel", &w->Numel);
                               default:
                                 return readShape(value, &w->Shape);
                             }
                           });
}

// Adds to the map without clearing it: a token already there stays unless the object has the same
// key, whose id then replaces the old one.
std::optional<Error> readSpecialTokens(const Json& v, std::map<std::string, std::int64_t>* out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return json::KindError(v, "special_tokens", "объект");
  for (const auto& [key, value] : v.items()) {
    std::int64_t id = 0;
    if (auto err = json::ReadInt64(value, "special_tokens", &id)) return err;
    (*out)[key] = id;
  }
  return std::nullopt;
}

std::optional<Error> readWeights(const Json& v, std::vector<WeightInfo>* out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return json::KindError(v, "weights", "массив");
  // Cleared before the resize so that the elements are all built anew; resize alone would keep old
  // ones, with values from an earlier reading.
  out->clear();
  out->resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto err = readWeightInfo(v[i], &(*out)[i])) return err;
  }
  return std::nullopt;
}

// A null document counts as success here and leaves the defaults; LoadConfigFrom then rejects it,
// because NLayer is still 0.
std::optional<Error> readConfig(const Json& doc, ModelConfig* cfg) {
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return json::KindError(doc, "config", "объект");
  return json::VisitFields(doc,
                           {"n_layer", "n_head", "n_embd", "block_size", "vocab_size", "bias",
                            "special_tokens", "pad_id", "weights"},
                           [cfg](std::size_t field, const Json& v) -> std::optional<Error> {
                             // The index follows the name list here too: 6 is special_tokens, and
                             // 8 falls to the default, weights.
                             switch (field) {
                               case 0:
                                 return json::ReadInt64(v, "n_layer", &cfg->NLayer);
                               case 1:
                                 return json::ReadInt64(v, "n_head", &cfg->NHead);
                               case 2:
                                 return json::ReadInt64(v, "n_embd", &cfg->NEmbd);
                               case 3:
                                 return json::ReadInt64(v, "block_size", &cfg->BlockSize);
                               case 4:
                                 return json::ReadInt64(v, "vocab_size", &cfg->VocabSize);
                               case 5:
                                 return json::ReadBool(v, "bias", &cfg->Bias);
                               case 6:
                                 return readSpecialTokens(v, &cfg->SpecialTokens);
                               case 7:
                                 return json::ReadInt64(v, "pad_id", &cfg->PadID);
                               default:
                                 return readWeights(v, &cfg->Weights);
                             }
                           });
}

}  // namespace

// A linear scan. The pointer leads into Weights, so it holds only while that vector is neither
// changed nor destroyed.
const WeightInfo* ModelConfig::FindWeight(std::string_view name) const {
  for (const WeightInfo& w : Weights) {
    if (w.Name == name) return &w;
  }
  return nullptr;
}

// Names go in unquoted and unescaped, so the line is for reading in messages, not for parsing
// back. Tokens a=1 and b=2 give SpecialTokens:map[a:1 b:2].
std::string FormatConfigRecord(const ModelConfig& c) {
  std::string s = "&{NLayer:" + std::to_string(c.NLayer) + " NHead:" + std::to_string(c.NHead) +
                  " NEmbd:" + std::to_string(c.NEmbd) +
                  " BlockSize:" + std::to_string(c.BlockSize) +
                  " VocabSize:" + std::to_string(c.VocabSize) +
                  " Bias:" + (c.Bias ? "true" : "false") + " SpecialTokens:map[";
  bool first = true;
  for (const auto& [k, v] : c.SpecialTokens) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + std::to_string(v);
  }
  s += "] PadID:" + std::to_string(c.PadID) + " Weights:[";
  first = true;
  for (const WeightInfo& w : c.Weights) {
    if (!first) s += ' ';
    first = false;
    s += "{Name:" + w.Name + " Offset:" + std::to_string(w.Offset) +
         " Size:" + std::to_string(w.Size) + " Numel:" + std::to_string(w.Numel) + " Shape:[";
    for (std::size_t i = 0; i < w.Shape.size(); ++i) {
      if (i) s += ' ';
      s += std::to_string(w.Shape[i]);
    }
    s += "]}";
  }
  s += "]}";
  return s;
}

Result<ModelConfig> LoadConfigFrom(std::string_view text) {
  if (text.empty()) return Error{"config.json пустой -- запусти export_weights", nullptr};
  ModelConfig cfg;
  auto doc = json::Parse(text);
  if (!doc) return Error::Wrap("парсинг config.json: ", doc.error());
  if (auto err = readConfig(doc.value(), &cfg)) return Error::Wrap("парсинг config.json: ", *err);
  // Must come before the remainder below, which would divide by zero with NHead 0. The message
  // carries the whole record, so the field at fault can be seen in it.
  if (cfg.NLayer <= 0 || cfg.NEmbd <= 0 || cfg.NHead <= 0 || cfg.VocabSize <= 0) {
    return Error{"некорректный конфиг: " + FormatConfigRecord(cfg), nullptr};
  }
  // HeadDim() is exact only under this condition: 512 with 8 heads gives 64, while 512 with 6
  // would give 85 and leave 2 floats per position outside the heads.
  if (cfg.NEmbd % cfg.NHead != 0) {
    return Error{"n_embd=" + std::to_string(cfg.NEmbd) +
                     " не делится на n_head=" + std::to_string(cfg.NHead),
                 nullptr};
  }
  return cfg;
}

Result<ModelConfig> LoadConfig() {
  return LoadConfigFrom(ConfigAsset().text());
}

}  // namespace quelmar
