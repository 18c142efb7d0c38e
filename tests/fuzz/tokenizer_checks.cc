#include "tokenizer_checks.h"

#include <algorithm>
#include <span>
#include <vector>

#include "fuzz_stop.h"

namespace quelmar::fuzz {
namespace {

constexpr std::string_view kMeta = "\xE2\x96\x81";

std::string showIDs(std::span<const std::int64_t> ids) {
  std::string s;
  for (std::int64_t id : ids) s += std::to_string(id) + " ";
  return s;
}

}  // namespace

std::string roundTripText(const Tokenizer& tok, std::string_view text) {
  std::string out;
  if (tok.addDummyPrefix && (text.empty() || text[0] != ' ')) out.push_back(' ');
  for (std::size_t at; (at = text.find(kMeta)) != std::string_view::npos;) {
    out.append(text.substr(0, at));
    out.push_back(' ');
    text.remove_prefix(at + kMeta.size());
  }
  out.append(text);
  return out;
}

Tokenizer withoutTrie(const Tokenizer& tok) {
  Tokenizer plain = tok;
  plain.trie = Tokenizer::PieceTrie{};
  return plain;
}

void checkCodec(const Tokenizer& tok, std::string_view text, bool exactRoundTrip) {
  checkCodec(tok, withoutTrie(tok), text, exactRoundTrip);
}

void checkCodec(const Tokenizer& tok, const Tokenizer& plain, std::string_view text,
                bool exactRoundTrip) {
  const std::vector<std::int64_t> ids = tok.Encode(text);
  for (std::int64_t id : ids) {
    // A byte with no byte token encodes as id 0, which a vocabulary of one piece still holds.
    if (id < 0 || id >= tok.VocabSize()) fail("id out of range: " + std::to_string(id));
  }

  // The prefix tree is a faster way to the same segmentation.
  if (plain.Encode(text) != ids) {
    fail("prefix tree and piece map disagree: " + showIDs(ids) + "vs " +
         showIDs(plain.Encode(text)));
  }

  const std::string decoded = tok.Decode(ids);
  if (exactRoundTrip && decoded != roundTripText(tok, text)) {
    fail("round trip: ids " + showIDs(ids));
  }

  // Streaming one id at a time gives Decode piece by piece; long inputs check their first ids.
  std::string previous;
  const std::size_t steps = std::min<std::size_t>(ids.size(), 64);
  for (std::size_t k = 1; k <= steps; ++k) {
    auto [full, added] = tok.DecodeStreaming(std::span(ids).first(k), previous);
    if (previous + added != full) fail("streamed piece does not extend the previous text");
    previous = std::move(full);
  }
  if (steps == ids.size() && previous != decoded) fail("streamed text differs from Decode");

  auto [full, added] = tok.DecodeStreaming(ids, text);
  if (full != decoded) fail("DecodeStreaming full text differs from Decode");
  const bool prefix = std::string_view(full).starts_with(text);
  if (added != (prefix ? full.substr(text.size()) : std::string())) {
    fail("new part against an arbitrary previous text");
  }
}

}  // namespace quelmar::fuzz
