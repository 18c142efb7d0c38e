#include "util/numparse.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "util/format.h"

namespace quelmar {
namespace {

// Messages name the text as typed and say whether its form or its size is wrong.
Error notNumber(std::string_view text) {
  return Error{Quote(text) + ": не число", nullptr};
}
Error notInteger(std::string_view text) {
  return Error{Quote(text) + ": не целое число", nullptr};
}
Error outOfRange(std::string_view text) {
  return Error{Quote(text) + ": число вне диапазона", nullptr};
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != word[i]) return false;
  }
  return true;
}

// Digits with at most one point and at least one digit; returns the length matched.
std::size_t scanMantissa(std::string_view s, bool hex) {
  std::size_t i = 0, digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !point) {
      point = true;
    } else if (hex ? isHexDigit(s[i]) : isDigit(s[i])) {
      ++digits;
    } else {
      break;
    }
  }
  return digits == 0 ? 0 : i;
}

// An exponent marker, an optional sign and at least one digit, or nothing when the marker is
// absent; returns the length matched, or npos when the marker is there but the rest is not.
std::size_t scanExponent(std::string_view s, char marker) {
  if (s.empty() || lower(s[0]) != marker) return 0;
  std::size_t i = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t first = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i == first ? std::string_view::npos : i;
}

// Whether a mantissa and exponent that from_chars found out of float32 range lie above 1 (an
// overflow) rather than below (an underflow). Out-of-range values are at least 1e38 away from 1
// in either direction, so the position of the first significant digit and the exponent decide.
bool beyondOne(std::string_view body, bool hex) {
  // Digits before the point from the first nonzero one on, or, for a value below 1, minus the
  // zeros between the point and the first nonzero digit.
  std::int64_t before = 0, zeros_after = 0;
  bool point = false, found = false;
  std::size_t i = 0;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '.') {
      point = true;
      continue;
    }
    if (!(hex ? isHexDigit(c) : isDigit(c))) break;
    found = found || c != '0';
    if (!point && found) ++before;
    if (point && !found) ++zeros_after;
  }
  const std::int64_t position = before > 0 ? before : -zeros_after;
  // The exponent, saturated: anything beyond a million is decided already.
  std::int64_t exponent = 0;
  bool exp_negative = false;
  if (i < body.size()) {
    ++i;  // the marker
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    for (; i < body.size(); ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (body[i] - '0'), 1'000'000);
    }
  }
  if (exp_negative) exponent = -exponent;
  // A hexadecimal digit is four binary places, and there the exponent counts binary places.
  return (hex ? position * 4 : position) + exponent > 0;
}

}  // namespace

Result<float> ParseFloat32(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) {
    const float inf = std::numeric_limits<float>::infinity();
    return negative ? -inf : inf;
  }
  // A sign in front of nan is not accepted, as with the usual parsers of this syntax.
  if (s.size() == text.size() && equalsIgnoreCase(s, "nan")) {
    return std::numeric_limits<float>::quiet_NaN();
  }

  const bool hex = s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x';
  std::string_view body = hex ? s.substr(2) : s;
  const std::size_t mantissa = scanMantissa(body, hex);
  if (mantissa == 0) return notNumber(text);
  const std::size_t exponent = scanExponent(body.substr(mantissa), hex ? 'p' : 'e');
  // A hexadecimal float needs its binary exponent, so that "0x1e5" cannot be misread.
  if (exponent == std::string_view::npos || (hex && exponent == 0) ||
      mantissa + exponent != body.size()) {
    return notNumber(text);
  }

  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  const char* first = body.data();
  const char* last = first + body.size();
  float value = 0;
  // from_chars rounds the decimal text straight to float32; going through double first would
  // round twice and could miss the nearest float32.
  const auto [end, ec] = std::from_chars(first, last, value, format);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero, which is not an error; too large is.
    if (beyondOne(body, hex)) return outOfRange(text);
    return negative ? -0.0f : 0.0f;
  }
  if (ec != std::errc() || end != last) return notNumber(text);
  return negative ? -value : value;
}

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return notInteger(text);
  // Accumulate the magnitude as unsigned so that -9223372036854775808 fits.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    if (!isDigit(c)) return notInteger(text);
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) return outOfRange(text);
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace quelmar
