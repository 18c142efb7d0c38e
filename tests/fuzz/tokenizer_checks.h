// Properties of Encode, Decode and DecodeStreaming that hold for every tokenizer, and the
// round trip that holds when every byte value has a byte token and no piece can split a meta
// symbol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tokenizer/tokenizer.h"

namespace quelmar::fuzz {

// The text Decode(Encode(text)) gives back: a blank in front when Encode added one, and every
// meta symbol of the text read as a blank.
std::string roundTripText(const Tokenizer& tok, std::string_view text);

// Ids in range; segmentBPE through the prefix tree equals the search of pieceToID; the streamed
// pieces add up to Decode; a previous text that is not a prefix adds nothing. With
// exactRoundTrip, also Decode(Encode(text)) == roundTripText(text).
void checkCodec(const Tokenizer& tok, std::string_view text, bool exactRoundTrip);
// The same with a copy of tok without the prefix tree, made once by the caller.
void checkCodec(const Tokenizer& tok, const Tokenizer& withoutTrie, std::string_view text,
                bool exactRoundTrip);
// tok without its prefix tree: segmentBPE then searches pieceToID directly.
Tokenizer withoutTrie(const Tokenizer& tok);

}  // namespace quelmar::fuzz
