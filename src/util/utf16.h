// UTF-8 and UTF-16. The Windows console reads and writes UTF-16, while the program's text is
// UTF-8 everywhere; console.cc converts at that border.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelmar {

// Length of the longest prefix of `bytes` that does not end inside a UTF-8 sequence the next
// bytes could still complete. A reply streams in pieces that may cut a character in two; the
// rest (at most three bytes) waits for the next piece.
std::size_t CompleteUtf8Prefix(std::string_view bytes);

// Ill-formed input becomes U+FFFD, one for each maximal subpart of a sequence (the replacement
// that Unicode recommends and that Windows' own conversion makes).
std::u16string Utf8ToUtf16(std::string_view bytes);

// A high surrogate at the end of `units` waits in *pending (0: none) for the low one that the
// next call brings. An unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units, char16_t* pending);

// Console input as ReadConsoleW hands it out, in pieces of UTF-16, turned into UTF-8 bytes.
// Ctrl+Z (U+001A) first on a line ends the input, as in every Windows console program; elsewhere
// in a line it is an ordinary character.
class ConsoleInputDecoder {
 public:
  // Appends the UTF-8 form of `units` to *out, up to a Ctrl+Z that ends the input. False once
  // the input has ended; later pieces are ignored.
  bool Feed(std::u16string_view units, std::string* out);

 private:
  char16_t high_ = 0;       // a high surrogate whose low half the next piece brings
  bool line_start_ = true;  // the last unit was a line end, or nothing has come yet
  bool ended_ = false;
};

}  // namespace quelmar
