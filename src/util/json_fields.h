// Reading JSON objects into records: a key fills the field of the same name, or failing that a
// field whose name matches without regard to ASCII letter case; unknown keys are passed over;
// null leaves a field at its zero value; integer fields take only integers that fit in int64.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quelmar::json {

using Json = nlohmann::ordered_json;  // keeps document order, so a later duplicate key wins

// Parses a whole document; text after the value is an error.
Result<Json> Parse(std::string_view text);

// "синтаксическая ошибка JSON в строке %d, столбце %d: " (both counted from 1, columns in
// characters) and the character found there ("неожиданный символ %q"), or "текст оборвался" at
// the end of the text. byte is the library's position of a fault: the count of bytes read, the
// offending one included.
Error SyntaxError(std::string_view text, std::size_t byte);

// Whether a and b are equal when ASCII letters are compared without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Calls visit(fieldIndex, value) for every member of obj, in document order, whose key names one
// of fields. Returns the first error a visit returns. obj must be an object.
std::optional<Error> VisitFields(
    const Json& obj, std::initializer_list<std::string_view> fields,
    const std::function<std::optional<Error>(std::size_t, const Json&)>& visit);

// Field readers: null leaves *out unchanged; a value of another kind is an error naming field.
std::optional<Error> ReadInt64(const Json& v, std::string_view field, std::int64_t* out);
std::optional<Error> ReadBool(const Json& v, std::string_view field, bool* out);
std::optional<Error> ReadString(const Json& v, std::string_view field, std::string* out);
std::optional<Error> ReadFloat32(const Json& v, std::string_view field, float* out);

// Error for a value that should have been an object or an array.
Error KindError(const Json& v, std::string_view field, std::string_view wanted);

}  // namespace quelmar::json
