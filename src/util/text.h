// Unicode white space and UTF-8 decoding for text the user types.
#pragma once

#include <cstddef>
#include <string_view>

namespace quelmar {

// The White_Space property.
bool IsUnicodeSpace(char32_t c);

// s without Unicode white space at either end; a byte that is not valid UTF-8 is not space.
std::string_view TrimSpace(std::string_view s);

// Decodes the character starting at byte i of s (i < s.size()) into *rune and returns the number
// of bytes it takes. A byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF included) gives U+FFFD and length 1.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* rune);

}  // namespace quelmar
