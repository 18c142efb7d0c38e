// Encode, Decode and DecodeStreaming on arbitrary bytes with the built-in test vocabulary
// (every byte value has a byte token, the lone meta symbol is a piece, and every other piece is
// made of whole characters), where Decode(Encode(s)) must give s back exactly, with the leading
// blank and the meta symbols read as blanks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_stop.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer_checks.h"

namespace {

const quelmar::Tokenizer& builtIn() {
  static const quelmar::Tokenizer tok = [] {
    auto t =
        quelmar::NewTokenizer({{"system", 2}, {"user", 3}, {"assistant", 4}, {"endoftext", 5}});
    if (!t.ok()) quelmar::fuzz::fail("built-in vocabulary: " + t.error().message);
    return std::move(*t);
  }();
  return tok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const quelmar::Tokenizer plain = quelmar::fuzz::withoutTrie(builtIn());
  quelmar::fuzz::checkCodec(builtIn(), plain, text, true);
  return 0;
}
