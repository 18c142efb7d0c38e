#include "util/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "util/text.h"

namespace quelmar {
namespace {

#include "unicode_tables.inc"

bool isPrintable(char32_t c) {
  // First range whose upper end is at or above c; c is printable when it starts at or below c.
  const auto* it = std::lower_bound(
      std::begin(kPrintableRanges), std::end(kPrintableRanges), c,
      [](const std::uint32_t(&range)[2], char32_t value) { return range[1] < value; });
  return it != std::end(kPrintableRanges) && (*it)[0] <= c;
}

void appendHex(std::string* out, const char* prefix, std::uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, static_cast<unsigned>(value));
  out->append(buf);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t n = DecodeRune(text, i, &c);
    if (n == 1 && c == 0xFFFD) {
      // A byte that is not valid UTF-8; a real U+FFFD takes three bytes.
      appendHex(&out, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrintable(c)) {
      out.append(text.substr(i, n));
    } else {
      switch (c) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < 0x80) {
            appendHex(&out, "\\x", c, 2);
          } else if (c < 0x10000) {
            appendHex(&out, "\\u", c, 4);
          } else {
            appendHex(&out, "\\U", c, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
  char buf[32];
  const auto res =
      std::to_chars(std::begin(buf), std::end(buf), value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa) {
    if (ch != '.') digits.push_back(ch);
  }

  // Exponent form outside [1e-4, 1e6), as %g does with six significant digits as the bound.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out.append(tail);
    return out;
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
    return out;
  }
  const std::size_t point = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= point) {
    out.append(digits);
    out.append(point - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out.push_back('.');
    out.append(digits, point);
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr std::int64_t kMilli = 1'000'000;
  const std::int64_t ns = d.count();
  // Round to whole milliseconds, halves away from zero, on the magnitude (no overflow: the
  // magnitude of any int64 fits in uint64).
  const std::uint64_t mag =
      ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::uint64_t ms = mag / kMilli;
  if (2 * (mag % kMilli) >= static_cast<std::uint64_t>(kMilli)) ++ms;

  if (ms == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  if (ms < 1000) {
    out.append(std::to_string(ms));
    out.append("ms");
    return out;
  }
  const std::uint64_t total_s = ms / 1000;
  const std::uint64_t frac = ms % 1000;
  const std::uint64_t h = total_s / 3600;
  const std::uint64_t m = total_s / 60 % 60;
  const std::uint64_t s = total_s % 60;
  if (h > 0) out.append(std::to_string(h)).append("h");
  if (h > 0 || m > 0) out.append(std::to_string(m)).append("m");
  out.append(std::to_string(s));
  if (frac > 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03u", static_cast<unsigned>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out.append(f);
  }
  out.push_back('s');
  return out;
}

std::string FormatFixed(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // to_chars with a precision prints the exact binary value rounded to nearest (ties to even),
  // the same on every C library, unlike printf.
  // Room for a sign, the 309 integer digits of the largest double, the point and the decimals.
  std::string out(312 + static_cast<std::size_t>(std::max(decimals, 0)), '\0');
  const auto res = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed,
                                 std::max(decimals, 0));
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  return out;
}

}  // namespace quelmar
