#include "util/utf16.h"

#include <cstdint>

namespace quelmar {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding at bytes[i]. Well-formed sequences (Unicode table 3-7):
//   00..7F | C2..DF 80..BF | E0 A0..BF 80..BF | E1..EC,EE..EF 80..BF 80..BF | ED 80..9F 80..BF
//   F0 90..BF 80..BF 80..BF | F1..F3 80..BF 80..BF 80..BF | F4 80..8F 80..BF 80..BF
struct Step {
  char32_t code;     // the code point, or U+FFFD
  std::size_t size;  // bytes taken: the whole sequence, or its maximal ill-formed subpart
  bool truncated;    // well-formed so far, but the bytes ended before the sequence did
};

Step decodeOne(std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = at(i);
  if (lead < 0x80) return {lead, 1, false};
  std::size_t need;
  char32_t code;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte; later ones are 80..BF
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= bytes.size()) return {kReplacement, k, true};
    const std::uint8_t b = at(i + k);
    if (b < lo || b > hi) return {kReplacement, k, false};
    code = code << 6 | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {code, k, false};
}

void appendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isHigh(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLow(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::size_t CompleteUtf8Prefix(std::string_view bytes) {
  // Only the last byte that is not a continuation byte can start a sequence still open at the
  // end, and a sequence is at most four bytes long.
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::size_t i = n - back;
    if ((static_cast<std::uint8_t>(bytes[i]) & 0xC0) == 0x80) continue;
    return decodeOne(bytes, i).truncated ? i : n;
  }
  return n;
}

std::u16string Utf8ToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step s = decodeOne(bytes, i);
    i += s.size;
    if (s.code < 0x10000) {
      out.push_back(static_cast<char16_t>(s.code));
    } else {
      // U+10000..U+10FFFF as a surrogate pair around the 20 bits above 0x10000.
      const char32_t v = s.code - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | v >> 10));
      out.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view units, char16_t* pending) {
  std::string out;
  out.reserve(units.size() * 3 + 3);
  char16_t high = *pending;
  for (const char16_t u : units) {
    if (high != 0) {
      if (isLow(u)) {
        appendUtf8(&out, 0x10000 + ((char32_t{high} - 0xD800) << 10 | (char32_t{u} - 0xDC00)));
        high = 0;
        continue;
      }
      appendUtf8(&out, kReplacement);
      high = 0;
    }
    if (isHigh(u)) {
      high = u;
    } else {
      appendUtf8(&out, isLow(u) ? kReplacement : u);
    }
  }
  *pending = high;
  return out;
}

bool ConsoleInputDecoder::Feed(std::u16string_view units, std::string* out) {
  if (ended_) return false;
  std::size_t n = 0;
  for (; n < units.size(); ++n) {
    if (line_start_ && units[n] == 0x1A) {
      ended_ = true;
      break;
    }
    line_start_ = units[n] == u'\n';
  }
  out->append(Utf16ToUtf8(units.substr(0, n), &high_));
  return !ended_;
}

}  // namespace quelmar
