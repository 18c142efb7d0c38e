#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "model/assets.h"
#include "tokenizer/vocab_file.h"
#include "util/format.h"
#include "util/text.h"

namespace quelmar {
namespace {

// SentencePiece piece types.
constexpr std::int64_t kTypeNormal = 1;
constexpr std::int64_t kTypeUserDefined = 4;
constexpr std::int64_t kTypeUnused = 5;
constexpr std::int64_t kTypeByte = 6;

// The chat special tokens in their fixed order, with the configuration names they answer to.
constexpr std::pair<std::string_view, std::string_view> kSpecialTokens[] = {
    {"system", "<|system|>"},
    {"user", "<|user|>"},
    {"assistant", "<|assistant|>"},
    {"endoftext", "<|endoftext|>"},
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Lays the keys of pieceToID out as a prefix tree. The keys are sorted, so the keys below any
// node form one contiguous range, and the children of a node are given consecutive edges. An
// explicit work list instead of recursion keeps a very long piece from exhausting the stack.
void Tokenizer::indexPieces() {
  struct Key {
    std::uint64_t head;  // the first eight bytes, big-endian, zero-padded: most comparisons
                         // end here, without a call to memcmp
    std::string_view text;
    std::int64_t id;
  };
  std::vector<Key> keys;
  keys.reserve(pieceToID.size());
  std::size_t totalBytes = 0;
  for (const auto& [text, id] : pieceToID) {
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      head = (head << 8) | (i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0u);
    }
    keys.push_back({head, text, id});
    totalBytes += text.size();
  }
  // Equal heads with different texts are told apart by the full comparison; a zero byte of
  // padding never orders a key after a longer one that has a real byte there.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.head != b.head ? a.head < b.head : a.text < b.text;
  });

  trie = PieceTrie{};
  // One node per distinct prefix: at most one per key byte, plus the root.
  trie.nodes.reserve(totalBytes + 1);
  trie.edgeByte.reserve(totalBytes);
  trie.edgeTarget.reserve(totalBytes);
  trie.nodes.emplace_back();
  // (first key, end of keys, depth, node): keys[first, end) all begin with the node's prefix of
  // `depth` bytes.
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::uint32_t>> work;
  work.emplace_back(0, keys.size(), 0, 0);
  while (!work.empty()) {
    auto [lo, hi, depth, node] = work.back();
    work.pop_back();
    // A key equal to the prefix sorts first; keys are unique, so there is at most one.
    if (lo < hi && keys[lo].text.size() == depth) {
      trie.nodes[node].id = keys[lo].id;
      ++lo;
    }
    std::size_t groups = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      if (i == lo || keys[i].text[depth] != keys[i - 1].text[depth]) ++groups;
    }
    trie.nodes[node].firstEdge = static_cast<std::uint32_t>(trie.edgeByte.size());
    trie.nodes[node].edgeCount = static_cast<std::uint32_t>(groups);
    for (std::size_t i = lo; i < hi;) {
      const char b = keys[i].text[depth];
      std::size_t j = i + 1;
      while (j < hi && keys[j].text[depth] == b) ++j;
      const auto childIndex = static_cast<std::uint32_t>(trie.nodes.size());
      trie.nodes.emplace_back();
      trie.edgeByte.push_back(static_cast<std::uint8_t>(b));
      trie.edgeTarget.push_back(childIndex);
      if (node == 0) trie.rootChild[static_cast<std::uint8_t>(b)] = childIndex;
      work.emplace_back(i, j, depth + 1, childIndex);
      i = j;
    }
  }
}

std::uint32_t Tokenizer::PieceTrie::child(std::uint32_t node, std::uint8_t b) const {
  const Node& n = nodes[node];
  const std::uint8_t* first = edgeByte.data() + n.firstEdge;
  const std::uint8_t* last = first + n.edgeCount;
  // Most nodes have a handful of children; a linear scan over them beats a binary search.
  if (n.edgeCount <= 16) {
    for (const std::uint8_t* p = first; p != last; ++p) {
      if (*p == b) return edgeTarget[p - edgeByte.data()];
      if (*p > b) return 0;
    }
    return 0;
  }
  const std::uint8_t* p = std::lower_bound(first, last, b);
  return (p != last && *p == b) ? edgeTarget[p - edgeByte.data()] : 0;
}

bool scanByteToken(std::string_view text, std::uint8_t* value) {
  if (text.substr(0, 3) != "<0x") return false;
  std::size_t i = 3;
  // White space before the digits is skipped, but a line break ends the scan with no value.
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t n = DecodeRune(text, i, &c);
    if (c == U'\n') return false;
    if (!IsUnicodeSpace(c)) break;
    i += n;
  }
  int v = 0;
  std::size_t digits = 0;
  while (digits < 2 && i < text.size() && hexValue(text[i]) >= 0) {
    v = v * 16 + hexValue(text[i]);
    ++digits;
    ++i;
  }
  if (digits == 0 || i >= text.size() || text[i] != '>') return false;
  *value = static_cast<std::uint8_t>(v);
  return true;
}

Result<Tokenizer> NewTokenizerFrom(std::string_view vocabJson,
                                   const std::map<std::string, std::int64_t>& specialTokens) {
  if (vocabJson.empty()) {
    return Error{"vocab.json пустой -- запусти export_tokenizer", nullptr};
  }
  VocabFile vf;
  if (auto err = ReadVocabFile(vocabJson, &vf)) return Error::Wrap("парсинг vocab.json: ", *err);

  const std::size_t n = vf.Pieces.size();
  Tokenizer t;
  t.pieceToID.reserve(n);
  t.idToPiece.resize(n);
  t.scores.resize(n);
  t.types.resize(n);
  t.addDummyPrefix = vf.AddDummyPrefix;
  for (std::size_t i = 0; i < n; ++i) {
    VocabItem& item = vf.Pieces[i];
    const auto id = static_cast<std::int64_t>(i);
    t.scores[i] = item.Score;
    t.types[i] = item.Type;
    if (item.Type == kTypeNormal || item.Type == kTypeUserDefined || item.Type == kTypeUnused) {
      // Equal texts: the later id wins.
      t.pieceToID.insert_or_assign(item.Piece, id);
      t.maxPieceLen = std::max(t.maxPieceLen, static_cast<std::int64_t>(item.Piece.size()));
    } else if (item.Type == kTypeByte) {
      std::uint8_t b = 0;
      if (scanByteToken(item.Piece, &b)) {
        t.byteToID[b] = id;
        t.idToByte[id] = b;
        t.byteSet = true;
      }
    }
    t.idToPiece[i] = std::move(item.Piece);
  }
  if (!t.byteSet) {
    return Error{"в vocab нет byte-токенов (byte_fallback должен быть включён при тренировке)",
                 nullptr};
  }

  for (const auto& [name, text] : kSpecialTokens) {
    auto it = t.pieceToID.find(text);
    if (it == t.pieceToID.end()) continue;
    t.specials.emplace_back(text);
    t.specialIDs.emplace(std::string(text), it->second);
  }

  for (const auto& [name, configured] : specialTokens) {
    for (const auto& [specialName, text] : kSpecialTokens) {
      if (name != specialName) continue;
      auto it = t.specialIDs.find(text);
      const std::int64_t vocabID = it == t.specialIDs.end() ? 0 : it->second;
      if (vocabID != configured) {
        return Error{"спецтокен " + Quote(name) + ": vocab=" + std::to_string(vocabID) +
                         ", config=" + std::to_string(configured) + " -- не совпадают",
                     nullptr};
      }
    }
  }

  t.indexPieces();
  return t;
}

Result<Tokenizer> NewTokenizer(const std::map<std::string, std::int64_t>& specialTokens) {
  return NewTokenizerFrom(VocabAsset().text(), specialTokens);
}

}  // namespace quelmar
