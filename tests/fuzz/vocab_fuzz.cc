// NewTokenizerFrom on arbitrary vocabularies, then Encode/Decode/DecodeStreaming with them.
//
// The first byte chooses the form of the rest of the input: raw text taken as vocab.json, or a
// vocabulary built from the input's choices (pieces of whole characters, types 0 to 7, byte
// tokens in the spellings the scanner accepts and rejects, special tokens and their configured
// ids). A built vocabulary that has a byte token for every value and the lone meta symbol as a
// piece must also give the exact round trip.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_stop.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer_checks.h"

namespace {

using quelmar::fuzz::fail;

// Whole characters only, so that no piece ends or starts inside a meta symbol.
constexpr std::string_view kAlphabet[] = {
    "a", "b", "c", "\xE2\x96\x81",    "я", "ё", "<", ">", "|", "\t", "\n", "—",
    "0", "x", "€", "\xF0\x9F\x98\x80"};
constexpr std::string_view kSpecialNames[] = {"system", "user", "assistant", "endoftext"};
constexpr std::string_view kSpecialTexts[] = {"<|system|>", "<|user|>", "<|assistant|>",
                                              "<|endoftext|>"};

std::string pickText(FuzzedDataProvider& in) {
  std::string s;
  const int n = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < n; ++i) s += kAlphabet[in.ConsumeIntegralInRange<int>(0, 15)];
  return s;
}

std::string byteTokenText(FuzzedDataProvider& in, unsigned b) {
  char buf[16];
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      std::snprintf(buf, sizeof buf, "<0x%02x>", b);  // lower-case digits: accepted
      break;
    case 1:
      std::snprintf(buf, sizeof buf, "<0x%X>tail", b);  // text after ">": accepted
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "<0X%02X>", b);  // upper-case X: not a byte token
      break;
    case 3:
      std::snprintf(buf, sizeof buf, "<0x %02X>", b);  // blank before the digits: accepted
      break;
    case 4:
      std::snprintf(buf, sizeof buf, "<0x%03X>", b);  // three digits: not a byte token
      break;
    default:
      std::snprintf(buf, sizeof buf, "<0x%02X>", b);
      break;
  }
  return buf;
}

struct Built {
  std::string json;
  std::map<std::string, std::int64_t> specials;
  bool exact = false;
};

Built buildVocab(FuzzedDataProvider& in) {
  nlohmann::json pieces = nlohmann::json::array();
  auto add = [&pieces](std::string text, std::int64_t type) {
    pieces.push_back({{"piece", std::move(text)}, {"score", -1.5}, {"type", type}});
  };
  const bool allBytes = in.ConsumeBool();
  bool meta = false;
  const int count = in.ConsumeIntegralInRange<int>(0, 48);
  for (int i = 0; i < count; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        const int k = in.ConsumeIntegralInRange<int>(0, 3);
        add(std::string(kSpecialTexts[k]), in.PickValueInArray<std::int64_t>({1, 3, 4, 5}));
        break;
      }
      case 1:
        add(byteTokenText(in, in.ConsumeIntegral<std::uint8_t>()), 6);
        break;
      case 2:
        add("\xE2\x96\x81", 1);
        meta = true;
        break;
      default: {
        std::string text = pickText(in);
        const std::int64_t type = in.ConsumeIntegralInRange<std::int64_t>(0, 7);
        meta = meta || ((type == 1 || type == 4 || type == 5) && text == "\xE2\x96\x81");
        add(std::move(text), type);
        break;
      }
    }
  }
  if (allBytes) {
    for (unsigned b = 0; b < 256; ++b) add(byteTokenText(in, b), 6);
  }
  Built built;
  built.json = nlohmann::json{
      {"add_dummy_prefix", in.ConsumeBool()},
      {"remove_extra_whitespaces", in.ConsumeBool()},
      {"pieces",
       pieces}}.dump();
  // Configured ids: mostly those the vocabulary gives, sometimes another.
  for (int k = 0; k < 4; ++k) {
    if (!in.ConsumeBool()) continue;
    std::int64_t id = -1;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::int64_t type = pieces[i]["type"];
      if (pieces[i]["piece"] == kSpecialTexts[k] && (type == 1 || type == 4 || type == 5)) {
        id = static_cast<std::int64_t>(i);
      }
    }
    if (id < 0) id = 0;
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) id = in.ConsumeIntegral<std::int64_t>();
    built.specials[std::string(kSpecialNames[k])] = id;
  }
  // Every byte token of the last run must have parsed for the exact round trip; the spellings
  // 2 and 4 above do not, so the property is checked on what the tokenizer actually holds.
  built.exact = allBytes && meta;
  return built;
}

bool everyByteHasToken(const quelmar::Tokenizer& tok) {
  for (unsigned b = 0; b < 256; ++b) {
    auto it = tok.idToByte.find(tok.byteToID[b]);
    if (it == tok.idToByte.end() || it->second != b) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  std::string json;
  std::map<std::string, std::int64_t> specials;
  bool exact = false;
  if (data[0] & 1) {
    Built b = buildVocab(in);
    json = std::move(b.json);
    specials = std::move(b.specials);
    exact = b.exact;
  } else {
    json = in.ConsumeRandomLengthString(size);
    if (in.ConsumeBool()) specials["endoftext"] = in.ConsumeIntegral<std::int64_t>();
  }
  const std::string text = in.ConsumeRemainingBytesAsString();

  quelmar::Result<quelmar::Tokenizer> tok = quelmar::NewTokenizerFrom(json, specials);
  if (!tok.ok()) {
    if (tok.error().message.empty()) fail("error without a message");
    return 0;
  }
  const quelmar::Tokenizer& t = *tok;
  if (!t.byteSet) fail("accepted without a byte token");
  if (t.idToPiece.size() != t.types.size() || t.types.size() != t.scores.size()) {
    fail("per-id arrays differ in length");
  }
  for (const auto& [name, id] : specials) {
    for (int k = 0; k < 4; ++k) {
      if (name != kSpecialNames[k]) continue;
      auto it = t.specialIDs.find(kSpecialTexts[k]);
      if ((it == t.specialIDs.end() ? 0 : it->second) != id) fail("special id mismatch passed");
    }
  }
  quelmar::fuzz::checkCodec(t, text, exact && everyByteHasToken(t));
  return 0;
}
