#include <cstring>
#include <string>
#include <vector>

#include "model/assets.h"
#include "model/half.h"
#include "model/model.h"
#include "util/cpu.h"
#include "util/fatal.h"

namespace quelmar {
namespace {

using Blob = std::span<const std::uint8_t>;

// The entry of a required tensor; stops when the directory has none.
const WeightInfo& requiredEntry(const ModelConfig& cfg, const std::string& name) {
  const WeightInfo* w = cfg.FindWeight(name);
  if (w == nullptr) Fatal("вес " + name + " не найден в config.json");
  return *w;
}

// The directory's own test is Offset + Size; the second test guards the bytes that Numel
// actually decodes, which Size does not bound.
void checkBounds(Blob blob, const WeightInfo& w) {
  const auto len = static_cast<std::int64_t>(blob.size());
  // Offset + Size may leave the int64 range: above it (both positive) it lies beyond the blob,
  // below it (both negative) it does not, and the second test stops such an entry.
  std::int64_t end = 0;
  const bool beyond = __builtin_add_overflow(w.Offset, w.Size, &end) ? w.Offset > 0 : end > len;
  if (beyond) Fatal("weights.bin: out of bounds для " + w.Name);
  if (w.Offset < 0 || w.Numel < 0 || w.Numel > (len - w.Offset) / 2) {
    Fatal("weights.bin: тензор " + w.Name +
          " выходит за пределы блоба (offset=" + std::to_string(w.Offset) +
          ", numel=" + std::to_string(w.Numel) + ", длина блоба=" + std::to_string(len) + ")");
  }
}

// The forward pass reads `need` values of the tensor; `need` < 0 stands for a count beyond
// int64.
void checkLength(const WeightInfo& w, std::int64_t need) {
  if (need >= 0 && w.Numel >= need) return;
  Fatal("weights.bin: вес " + w.Name + " короче нужного (" + std::to_string(w.Numel) + " < " +
        (need < 0 ? std::string("2^63") : std::to_string(need)) + ")");
}

std::int64_t product(std::int64_t a, std::int64_t b) {
  std::int64_t p = 0;
  return a < 0 || b < 0 || __builtin_mul_overflow(a, b, &p) ? -1 : p;
}

Tensor loadTensor(Blob blob, const WeightInfo& w, std::int64_t need) {
  checkBounds(blob, w);
  checkLength(w, need);
  Tensor t(static_cast<std::size_t>(w.Numel));
  loadF16Slice(blob, w.Offset, w.Numel, t.span());
  return t;
}

// A vector of `need` values; a required one stops when missing.
Tensor required(const ModelConfig& cfg, Blob blob, const std::string& name, std::int64_t need) {
  return loadTensor(blob, requiredEntry(cfg, name), need);
}

Tensor optional(const ModelConfig& cfg, Blob blob, const std::string& name, std::int64_t need) {
  const WeightInfo* w = cfg.FindWeight(name);
  if (w == nullptr) return Tensor();
  return loadTensor(blob, *w, need);
}

// The header of a blob that tools/tile_weights.py wrote: which matrices it holds in tiles, and
// where; the payload is the plain weights.bin, which the directory's offsets refer to.
struct TiledBlob {
  struct Entry {
    std::int64_t source, rows, columns, at;
  };
  Blob whole, payload;
  std::vector<Entry> entries;

  // The tiles of the matrix at `source` of rows × columns, or nullptr when it was left out.
  const std::uint8_t* find(std::int64_t source, std::int64_t rows, std::int64_t columns) const {
    for (const Entry& e : entries) {
      if (e.source == source && e.rows == rows && e.columns == columns) {
        return whole.data() + e.at;
      }
    }
    return nullptr;
  }
};

constexpr char kTiledMagic[8] = {'Q', 'L', 'M', 'T', 'I', 'L', 'E', '1'};
constexpr std::uint64_t kTiledAlign = 64;

std::uint64_t word(Blob blob, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | blob[at + static_cast<std::size_t>(i)];
  return v;
}

// Checks every bound of the header, so that the loader can trust it from then on.
TiledBlob parseTiled(Blob blob) {
  const auto corrupt = [](const std::string& what) {
    Fatal("weights.bin: заголовок плиток повреждён (" + what + ")");
  };
  if (blob.size() < 32 || std::memcmp(blob.data(), kTiledMagic, sizeof kTiledMagic) != 0) {
    corrupt("нет метки QLMTILE1");
  }
  const std::uint64_t size = blob.size(), start = word(blob, 8), length = word(blob, 16),
                      count = word(blob, 24);
  if (start < 32 || start % kTiledAlign != 0 || start > size || length > size - start) {
    corrupt("данные вне блоба или не выровнены");
  }
  if (count > (start - 32) / 32) corrupt("каталог длиннее заголовка");
  TiledBlob tiled;
  tiled.whole = blob;
  tiled.payload = blob.subspan(start, length);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = 32 + 32 * i;
    const std::uint64_t source = word(blob, at), rows = word(blob, at + 8),
                        columns = word(blob, at + 16), tiles = word(blob, at + 24);
    // Rows and columns are bounded by the blob's length before their product is taken.
    const std::uint64_t height = (rows + kTileRows - 1) / kTileRows * kTileRows;
    if (rows == 0 || columns == 0 || rows > size || columns > size || tiles % kTiledAlign != 0 ||
        tiles < start || tiles > size || height > (size - tiles) / 2 / columns || source > length) {
      corrupt("матрица " + std::to_string(i));
    }
    tiled.entries.push_back({static_cast<std::int64_t>(source), static_cast<std::int64_t>(rows),
                             static_cast<std::int64_t>(columns), static_cast<std::int64_t>(tiles)});
  }
  return tiled;
}

// A required matrix of rows × columns in `format`; from its tiles when `tiled` holds them.
Matrix requiredMatrix(const ModelConfig& cfg, Blob blob, const TiledBlob* tiled,
                      const std::string& name, std::int64_t rows, std::int64_t columns,
                      WeightFormat format) {
  const WeightInfo& w = requiredEntry(cfg, name);
  const std::int64_t need = product(rows, columns);
  checkBounds(blob, w);
  checkLength(w, need);
  const std::uint8_t* tiles = tiled != nullptr ? tiled->find(w.Offset, rows, columns) : nullptr;
  if (format == WeightFormat::kFloat32) {
    if (tiles != nullptr) return Matrix::Float32FromTiles(tiles, rows, columns);
    return Matrix::FromFloat32(loadTensor(blob, w, need), rows, columns);
  }
  if (tiles != nullptr) return Matrix::FromTiles(tiles, rows, columns);
  return Matrix::FromHalves(blob.data() + w.Offset, rows, columns);
}

}  // namespace

WeightFormat defaultWeightFormat() {
#ifdef QUELMAR_X86
  if (cpuHasF16c()) return WeightFormat::kHalfTiles;
#endif
  return WeightFormat::kFloat32;
}

namespace {

// `blob` is the plain weights.bin (a tiled blob's payload), `tiled` the tiled blob or nullptr.
Result<Model> loadModel(const ModelConfig& cfg, Blob blob, const TiledBlob* tiled,
                        WeightFormat format) {
  if (blob.empty()) return Error{"weights.bin пустой -- запусти export_weights", nullptr};
  const std::int64_t c = cfg.NEmbd;
  Model m;
  m.Cfg = &cfg;
  m.Wte = requiredMatrix(cfg, blob, tiled, "transformer.wte.weight", cfg.VocabSize, c, format);
  m.Wpe = required(cfg, blob, "transformer.wpe.weight", product(cfg.BlockSize, c));
  m.LnF = required(cfg, blob, "transformer.ln_f.weight", c);
  if (cfg.Bias) m.LnFB = optional(cfg, blob, "transformer.ln_f.bias", c);
  for (std::int64_t i = 0; i < cfg.NLayer; ++i) {
    const std::string p = "transformer.h." + std::to_string(i) + ".";
    // Grown one layer at a time: a huge n_layer then stops at the first missing tensor instead
    // of allocating for layers that cannot exist.
    LayerWeights& l = m.Layers.emplace_back();
    l.Ln1 = required(cfg, blob, p + "ln_1.weight", c);
    l.Ln2 = required(cfg, blob, p + "ln_2.weight", c);
    l.AttnW = requiredMatrix(cfg, blob, tiled, p + "attn.c_attn.weight", 3 * c, c, format);
    l.AttnP = requiredMatrix(cfg, blob, tiled, p + "attn.c_proj.weight", c, c, format);
    l.MlpFc = requiredMatrix(cfg, blob, tiled, p + "mlp.c_fc.weight", 4 * c, c, format);
    l.MlpProj = requiredMatrix(cfg, blob, tiled, p + "mlp.c_proj.weight", c, 4 * c, format);
    if (cfg.Bias) {
      l.Ln1B = optional(cfg, blob, p + "ln_1.bias", c);
      l.Ln2B = optional(cfg, blob, p + "ln_2.bias", c);
      l.AttnWB = optional(cfg, blob, p + "attn.c_attn.bias", 3 * c);
      l.AttnPB = optional(cfg, blob, p + "attn.c_proj.bias", c);
      l.MlpFcB = optional(cfg, blob, p + "mlp.c_fc.bias", 4 * c);
      l.MlpProjB = optional(cfg, blob, p + "mlp.c_proj.bias", c);
    }
  }
  return m;
}

}  // namespace

Result<Model> LoadModelFrom(const ModelConfig& cfg, std::span<const std::uint8_t> blob,
                            WeightFormat format) {
  return loadModel(cfg, blob, nullptr, format);
}

Result<Model> LoadModelFromTiled(const ModelConfig& cfg, std::span<const std::uint8_t> blob,
                                 WeightFormat format) {
  if (blob.empty()) return loadModel(cfg, blob, nullptr, format);
  const TiledBlob tiled = parseTiled(blob);
  return loadModel(cfg, tiled.payload, &tiled, format);
}

Result<Model> LoadModel(const ModelConfig& cfg, WeightFormat format) {
  const Asset blob = WeightsAsset();
  if (WeightsAssetTiled() && format == WeightFormat::kHalfTiles) {
    Result<Model> model = LoadModelFromTiled(cfg, blob.bytes(), format);
    // The matrices read the executable's own pages, which come in here off the main thread
    // while the user types, instead of fault by fault during the first reply.
    WarmAssetPagesInBackground(blob);
    return model;
  }
  PrepareAssetPages(blob);
  Result<Model> model = WeightsAssetTiled() ? LoadModelFromTiled(cfg, blob.bytes(), format)
                                            : LoadModelFrom(cfg, blob.bytes(), format);
  // The float32 copies or the repacked tiles are all the model needs from here on; the 97 MB of
  // the blob need not stay resident beside them.
  ReleaseAssetPages(blob);
  return model;
}

}  // namespace quelmar
