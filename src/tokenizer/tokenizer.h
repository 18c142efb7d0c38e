// Piece vocabulary from the built-in vocab.json; greedy longest-match encoding with byte
// fallback; decoding, also step by step for a streamed reply.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quelmar {

class Tokenizer {
 public:
  std::vector<std::int64_t> Encode(std::string_view text) const;
  std::string Decode(std::span<const std::int64_t> ids) const;
  // Returns {full text of ids, the part of it that is new against previous}.
  std::pair<std::string, std::string> DecodeStreaming(std::span<const std::int64_t> ids,
                                                      std::string_view previous) const;

  std::int64_t VocabSize() const { return static_cast<std::int64_t>(idToPiece.size()); }

  // The fields are read by tests and tools; nothing changes them after construction.
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>> pieceToID;
  std::vector<std::string> idToPiece;
  std::vector<float> scores;
  std::vector<std::int64_t> types;
  bool addDummyPrefix = false;
  std::int64_t maxPieceLen = 0;
  std::vector<std::string> specials;
  std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>> specialIDs;
  std::array<std::int64_t, 256> byteToID{};
  bool byteSet = false;
  std::unordered_map<std::int64_t, std::uint8_t> idToByte;

  // Byte-wise prefix tree over the keys of pieceToID, built by NewTokenizer: segmentBPE finds
  // the longest piece at a position in one walk instead of up to maxPieceLen hash look-ups.
  // A Tokenizer whose fields were filled by hand has an empty tree until indexPieces() is
  // called, and segmentBPE then searches pieceToID directly; both give the same ids.
  struct PieceTrie {
    struct Node {
      std::int64_t id = -1;  // the piece that ends here, -1 when none does
      std::uint32_t firstEdge = 0;
      std::uint32_t edgeCount = 0;  // children: edges [firstEdge, firstEdge + edgeCount)
    };
    std::vector<Node> nodes;             // nodes[0] is the root
    std::vector<std::uint8_t> edgeByte;  // ascending within each node
    std::vector<std::uint32_t> edgeTarget;
    std::array<std::uint32_t, 256> rootChild{};  // 0: no piece starts with that byte

    bool empty() const { return nodes.empty(); }
    // Child of node for byte b, 0 when there is none (the root is nobody's child).
    std::uint32_t child(std::uint32_t node, std::uint8_t b) const;
  };
  PieceTrie trie;
  // (Re)builds trie from pieceToID.
  void indexPieces();

  std::vector<std::int64_t> encodeNormal(std::string_view run) const;
  std::vector<std::int64_t> segmentBPE(std::string_view run) const;
};

// Builds the tokenizer from the built-in vocab.json and checks the configured special ids.
Result<Tokenizer> NewTokenizer(const std::map<std::string, std::int64_t>& specialTokens);
Result<Tokenizer> NewTokenizerFrom(std::string_view vocabJson,
                                   const std::map<std::string, std::int64_t>& specialTokens);

// True when text scans as a byte token "<0x" hex{1,2} ">" (rest ignored); sets *value.
bool scanByteToken(std::string_view text, std::uint8_t* value);

}  // namespace quelmar
