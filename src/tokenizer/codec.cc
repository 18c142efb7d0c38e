#include <algorithm>
#include <string>

#include "tokenizer/tokenizer.h"

namespace quelmar {
namespace {

// U+2581, which stands for a blank inside piece texts.
constexpr std::string_view kMeta = "\xE2\x96\x81";

constexpr std::int64_t kTypeUnknown = 2;
constexpr std::int64_t kTypeControl = 3;

}  // namespace

std::vector<std::int64_t> Tokenizer::Encode(std::string_view text) const {
  std::string prefixed;
  std::string_view s = text;
  if (addDummyPrefix && (text.empty() || text[0] != ' ')) {
    prefixed.reserve(text.size() + 1);
    prefixed.push_back(' ');
    prefixed.append(text);
    s = prefixed;
  }

  std::vector<std::int64_t> ids;
  // The first occurrence of each special token at or after the position last searched from.
  // An occurrence that still lies ahead of `start` is still the first one in the remaining
  // text, so a token is searched again only once the text has moved past it. An empty text
  // would match everywhere without consuming anything, so it never counts.
  std::vector<std::size_t> next(specials.size());
  for (std::size_t k = 0; k < specials.size(); ++k) {
    next[k] = specials[k].empty() ? std::string_view::npos : s.find(specials[k]);
  }
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t best = std::string_view::npos;
    std::size_t chosen = 0;
    for (std::size_t k = 0; k < specials.size(); ++k) {
      if (next[k] != std::string_view::npos && next[k] < start) {
        next[k] = s.find(specials[k], start);
      }
      // Strictly earlier only: at equal positions the earlier entry of specials stays chosen.
      if (next[k] < best) {
        best = next[k];
        chosen = k;
      }
    }
    if (best == std::string_view::npos) {
      const auto rest = encodeNormal(s.substr(start));
      ids.insert(ids.end(), rest.begin(), rest.end());
      break;
    }
    if (best > start) {
      const auto before = encodeNormal(s.substr(start, best - start));
      ids.insert(ids.end(), before.begin(), before.end());
    }
    auto it = specialIDs.find(specials[chosen]);
    ids.push_back(it == specialIDs.end() ? 0 : it->second);
    start = best + specials[chosen].size();
  }
  return ids;
}

std::vector<std::int64_t> Tokenizer::encodeNormal(std::string_view run) const {
  if (run.empty()) return {};
  std::string text;
  text.reserve(run.size() + 2 * static_cast<std::size_t>(std::count(run.begin(), run.end(), ' ')));
  for (char c : run) {
    if (c == ' ') {
      text.append(kMeta);
    } else {
      text.push_back(c);
    }
  }
  return segmentBPE(text);
}

std::vector<std::int64_t> Tokenizer::segmentBPE(std::string_view run) const {
  const std::size_t n = run.size();
  std::vector<std::int64_t> ids;
  ids.reserve(n / 3);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(run.data());
  std::size_t p = 0;
  while (p < n) {
    std::int64_t id = -1;
    std::size_t end = p + 1;
    if (!trie.empty()) {
      // The deepest node with a piece on the path spelled by run[p..] is the longest match.
      std::uint32_t node = trie.rootChild[bytes[p]];
      for (std::size_t j = p + 1; node != 0; ++j) {
        if (trie.nodes[node].id >= 0) {
          id = trie.nodes[node].id;
          end = j;
        }
        if (j == n) break;
        node = trie.child(node, bytes[j]);
      }
    } else {
      const std::size_t e =
          std::min(n, p + static_cast<std::size_t>(std::max<std::int64_t>(maxPieceLen, 0)));
      for (std::size_t j = e; j > p; --j) {
        auto it = pieceToID.find(run.substr(p, j - p));
        if (it != pieceToID.end()) {
          id = it->second;
          end = j;
          break;
        }
      }
    }
    if (id < 0) {
      ids.push_back(byteToID[bytes[p]]);
      ++p;
    } else {
      ids.push_back(id);
      p = end;
    }
  }
  return ids;
}

std::string Tokenizer::Decode(std::span<const std::int64_t> ids) const {
  std::string out;
  // Pieces of the trained vocabulary average about five bytes.
  out.reserve(ids.size() * 8);
  const auto size = static_cast<std::int64_t>(idToPiece.size());
  for (std::int64_t id : ids) {
    if (id < 0 || id >= size) continue;
    if (auto it = idToByte.find(id); it != idToByte.end()) {
      out.push_back(static_cast<char>(it->second));
      continue;
    }
    const std::int64_t type = static_cast<std::size_t>(id) < types.size() ? types[id] : 0;
    if (type == kTypeUnknown || type == kTypeControl) continue;
    std::string_view piece = idToPiece[id];
    for (std::size_t at; (at = piece.find(kMeta)) != std::string_view::npos;) {
      out.append(piece.substr(0, at));
      out.push_back(' ');
      piece.remove_prefix(at + kMeta.size());
    }
    out.append(piece);
  }
  return out;
}

std::pair<std::string, std::string> Tokenizer::DecodeStreaming(std::span<const std::int64_t> ids,
                                                               std::string_view previous) const {
  std::string full = Decode(ids);
  std::string added;
  if (std::string_view(full).starts_with(previous)) added = full.substr(previous.size());
  return {std::move(full), std::move(added)};
}

}  // namespace quelmar
