/*
 * Parses JSON text into a tree and copies its values into typed fields, returning faults as Error
 * values with messages in Russian. Parse builds the tree through TreeParser, which records a
 * syntax fault instead of throwing it. VisitFields then matches an object's keys against the
 * caller's list and passes the index and value to a callback, where ReadInt64, ReadBool,
 * ReadString and ReadFloat32 can check the kind and store the result. Those four leave *out alone
 * on null and on error. SyntaxError and KindError also serve the event reader of the vocabulary,
 * so both ways of reading word their faults alike.
 */
#include "util/json_fields.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/format.h"
#include "util/text.h"

namespace quelmar::json {
namespace {

// A short description of a value for error messages: its kind and, for scalars, its text.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "объект";
    case Json::value_t::array:
      return "массив";
    case Json::value_t::string:
      // dump keeps the quotes, so the string "7" is told apart from the number 7.
      return "строка " + v.dump();
    case Json::value_t::boolean:
      return "логическое " + v.dump();
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "число " + v.dump();
    default:
      return v.dump();
  }
}

// A string "7" in type gives: поле type: ожидалось целое число, получено строка "7".
Error wrongKind(const Json& v, std::string_view field, std::string_view wanted) {
  return Error{"поле " + std::string(field) + ": ожидалось " + std::string(wanted) + ", получено " +
                   describe(v),
               nullptr};
}

// The library's tree builder, but a syntax fault is kept with what was read where it happened
// instead of being thrown: the library's own description of it is in English.
class TreeParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  TreeParser(Json& result, std::string_view text)
      : nlohmann::detail::json_sax_dom_parser<Json>(result, false), text_(text) {}

  // Hides the base's function rather than overriding a virtual one; it is called because sax_parse
  // is a template on the handler's own type. Returning false stops the parse.
  bool parse_error(std::size_t byte, const std::string& /*lastToken*/,
                   const nlohmann::detail::exception& /*english*/) {
    if (!error) error = SyntaxError(text_, byte);
    return false;
  }

  std::optional<Error> error;

 private:
  std::string_view text_;
};

}  // namespace

Error SyntaxError(std::string_view text, std::size_t byte) {
  // byte counts the bytes read up to and including the offending one; the end of the text
  // counts as one more.
  const std::size_t at = std::min(byte > 0 ? byte - 1 : 0, text.size());
  const std::string_view before = text.substr(0, at);
  const std::size_t lastLf = before.rfind('\n');
  const std::string_view lineStart =
      lastLf == std::string_view::npos ? before : before.substr(lastLf + 1);
  // Columns count characters: every byte that does not continue a UTF-8 sequence.
  const auto column = 1 + std::count_if(lineStart.begin(), lineStart.end(), [](char c) {
                        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                      });
  std::string message = "синтаксическая ошибка JSON в строке " +
                        std::to_string(1 + std::count(before.begin(), before.end(), '\n')) +
                        ", столбце " + std::to_string(column) + ": ";
  if (at == text.size()) {
    message += "текст оборвался";
  } else {
    char32_t rune = 0;
    // The length covers the whole character, so a multi-byte one is quoted intact.
    const std::size_t length = DecodeRune(text, at, &rune);
    message += "неожиданный символ " + Quote(text.substr(at, length));
  }
  return Error{std::move(message), nullptr};
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Folding A-Z never changes the length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<Json> Parse(std::string_view text) {
  Json result;
  TreeParser parser(result, text);
  try {
    // The parse is strict by default: anything but whitespace after the first value is a syntax
    // fault too.
    if (Json::sax_parse(text.begin(), text.end(), &parser)) return result;
  } catch (const Json::exception& e) {
    // Faults that are not syntax (none are known to reach here) keep the library's text.
    return Error{e.what(), nullptr};
  }
  if (parser.error) return *parser.error;
  return Error{"JSON не прочитан", nullptr};
}

// Two keys that differ only in case can reach the same index, and visit then runs for both. The
// first error ends the walk, but fields already filled keep their values.
std::optional<Error> VisitFields(
    const Json& obj, std::initializer_list<std::string_view> fields,
    const std::function<std::optional<Error>(std::size_t, const Json&)>& visit) {
  for (const auto& [key, value] : obj.items()) {
    std::optional<std::size_t> match;
    std::size_t i = 0;
    for (std::string_view f : fields) {
      if (f == key) {
        match = i;
        break;
      }
      ++i;
    }
    // Folding waits until the whole list has had no exact match. With the fields "Type" and
    // "type", the key "type" must give 1; a single mixed pass would give 0.
    if (!match) {
      i = 0;
      for (std::string_view f : fields) {
        if (EqualFoldAscii(f, key)) {
          match = i;
          break;
        }
        ++i;
      }
    }
    if (!match) continue;
    if (auto err = visit(*match, value)) return err;
  }
  return std::nullopt;
}

std::optional<Error> ReadInt64(const Json& v, std::string_view field, std::int64_t* out) {
  if (v.is_null()) return std::nullopt;
  // Must come before the is_number_integer test, which is true for unsigned values as well:
  // 9223372036854775808 would pass there and turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error{"поле " + std::string(field) + ": число " + v.dump() + " не помещается в int64",
                   nullptr};
    }
    *out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    *out = v.get<std::int64_t>();
    return std::nullopt;
  }
  // A number with a fraction or exponent lands here, even a whole one such as 1.0.
  return wrongKind(v, field, "целое число");
}

std::optional<Error> ReadBool(const Json& v, std::string_view field, bool* out) {
  if (v.is_null()) return std::nullopt;
  // 0 and 1 are not taken for booleans.
  if (!v.is_boolean()) return wrongKind(v, field, "true или false");
  *out = v.get<bool>();
  return std::nullopt;
}

std::optional<Error> ReadString(const Json& v, std::string_view field, std::string* out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return wrongKind(v, field, "строка");
  *out = v.get<std::string>();
  return std::nullopt;
}

std::optional<Error> ReadFloat32(const Json& v, std::string_view field, float* out) {
  if (v.is_null()) return std::nullopt;
  // Integers pass too, so 3 is read as 3.0.
  if (!v.is_number()) return wrongKind(v, field, "число");
  double d = v.get<double>();
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    // Not representable even after rounding to float32.
    float f = static_cast<float>(d);
    // Slightly above the largest float is still accepted: 3.4028235e38 rounds down to it, while
    // 3.5e38 becomes infinite and is refused.
    if (std::isinf(f)) {
      return Error{"поле " + std::string(field) + ": число " + v.dump() + " вне диапазона float32",
                   nullptr};
    }
  }
  *out = static_cast<float>(d);
  return std::nullopt;
}

Error KindError(const Json& v, std::string_view field, std::string_view wanted) {
  return wrongKind(v, field, wanted);
}

}  // namespace quelmar::json
