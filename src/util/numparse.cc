#include "util/numparse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "util/format.h"

namespace quelmar {
namespace {

Error syntaxError(std::string_view text) {
  return Error{Quote(text) + ": не число", nullptr};
}
Error rangeError(std::string_view text) {
  return Error{Quote(text) + ": вне диапазона", nullptr};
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
  if (mantissa == 0) return syntaxError(text);
  const std::size_t exponent = scanExponent(body.substr(mantissa), hex ? 'p' : 'e');
  // A hexadecimal float needs its binary exponent, so that "0x1e5" cannot be misread.
  if (exponent == std::string_view::npos || (hex && exponent == 0) ||
      mantissa + exponent != body.size()) {
    return syntaxError(text);
  }

  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  const char* first = body.data();
  const char* last = first + body.size();
  float value = 0;
  // from_chars rounds the decimal text straight to float32; going through double first would
  // round twice and could miss the nearest float32.
  const auto [end, ec] = std::from_chars(first, last, value, format);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero, which is not an error; too large is. Any value of magnitude
    // at least 1 that float32 cannot hold is an overflow.
    double wide = 0;
    const auto wide_result = std::from_chars(first, last, wide, format);
    if (wide_result.ec == std::errc() && std::fabs(wide) < 1) {
      return negative ? -0.0f : 0.0f;
    }
    if (wide_result.ec == std::errc::result_out_of_range) {
      // Out of range for double too: decide by the sign of the decimal exponent.
      const std::size_t at = body.find_first_of(hex ? "pP" : "eE");
      if (at != std::string_view::npos && body[at + 1] == '-') {
        return negative ? -0.0f : 0.0f;
      }
    }
    return rangeError(text);
  }
  if (ec != std::errc() || end != last) return syntaxError(text);
  return negative ? -value : value;
}

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntaxError(text);
  // Accumulate the magnitude as unsigned so that -9223372036854775808 fits.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    if (!isDigit(c)) return syntaxError(text);
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) return rangeError(text);
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace quelmar
