// Small vocab.json texts for tokenizer tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelmar::testing {

struct PieceSpec {
  std::string piece;
  std::int64_t type;
};

// vocab.json text with exactly the given pieces (score -id), in order.
inline std::string VocabJson(const std::vector<PieceSpec>& pieces, bool addDummyPrefix = true) {
  nlohmann::ordered_json doc;
  doc["add_dummy_prefix"] = addDummyPrefix;
  doc["remove_extra_whitespaces"] = false;
  doc["pieces"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    doc["pieces"].push_back(
        {{"piece", pieces[i].piece}, {"score", -static_cast<double>(i)}, {"type", pieces[i].type}});
  }
  return doc.dump();
}

// The shipped layout: 0 <pad>, 1 <unk>, 2-5 the chat tokens, 6 + b the byte token of b
// ("<0xAB>"), then `normal` as type-1 pieces from id 262 on.
inline std::vector<PieceSpec> ShippedLayout(const std::vector<std::string>& normal) {
  std::vector<PieceSpec> p = {{"<pad>", 3},    {"<unk>", 2},         {"<|system|>", 4},
                              {"<|user|>", 4}, {"<|assistant|>", 4}, {"<|endoftext|>", 4}};
  static const char* kHex = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    p.push_back({std::string("<0x") + kHex[b >> 4] + kHex[b & 15] + ">", 6});
  }
  for (const std::string& s : normal) p.push_back({s, 1});
  return p;
}

constexpr std::int64_t kFirstNormal = 262;
constexpr std::int64_t ByteID(unsigned char b) {
  return 6 + b;
}

}  // namespace quelmar::testing
