#include "util/text.h"

namespace quelmar {

bool IsUnicodeSpace(char32_t c) {
  if (c <= 0xFF) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0;
  }
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* rune) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // Length and the allowed range of the second byte, which is what rules out overlong forms,
  // surrogates (ED A0..BF) and values above U+10FFFF (F4 90..BF) without decoding first.
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *rune = kReplacement;
    return 1;
  }
  if (s.size() - i < len) {
    *rune = kReplacement;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (b < lo || b > hi) {
      *rune = kReplacement;
      return 1;
    }
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  *rune = c;
  return len;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    const std::size_t n = DecodeRune(s, begin, &c);
    // An invalid byte decodes to U+FFFD, which is not space, so it stops the trim.
    if (!IsUnicodeSpace(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character: at most 3 continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t c;
    const std::size_t n = DecodeRune(s, start, &c);
    if (start + n != end) {
      // The last byte is not the end of a valid sequence that starts here: an invalid byte.
      break;
    }
    if (!IsUnicodeSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace quelmar
