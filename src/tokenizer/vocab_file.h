// The layout of vocab.json, read with the same rules as config.json: a key fills the field of
// its name, or failing that the field it names without regard to ASCII letter case; unknown
// keys are passed over; null leaves a field as it is; `type` takes only integers that fit in
// int64 and `score` any number that float32 can hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quelmar {

struct VocabItem {
  std::string Piece;
  float Score = 0;
  std::int64_t Type = 0;
};

struct VocabFile {
  bool AddDummyPrefix = false;
  bool RemoveExtraWhitespaces = false;  // read and ignored
  std::vector<VocabItem> Pieces;
};

// Fills *out from the JSON text; the error is the reader's own description of the fault.
std::optional<Error> ReadVocabFile(std::string_view text, VocabFile* out);

}  // namespace quelmar
