#include "tokenizer/vocab_file.h"

#include <cmath>
#include <limits>
#include <utility>

#include "util/json_fields.h"

namespace quelmar {
namespace {

using json::Json;

// An exact match first, then one without regard to letter case; -1 when the key names none.
template <std::size_t N>
int matchField(std::string_view key, const std::string_view (&fields)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (json::EqualFoldAscii(fields[i], key)) return static_cast<int>(i);
  }
  return -1;
}

constexpr std::string_view kFileFields[] = {"add_dummy_prefix", "remove_extra_whitespaces",
                                            "pieces"};
constexpr std::string_view kItemFields[] = {"piece", "score", "type"};

// Reads the document as a stream of events, without building a tree: the vocabulary of the
// shipped size is read about three times faster this way. Keys are applied in document order,
// so of two keys that fill the same field the later one wins.
class Reader {
 public:
  Reader(VocabFile* out, std::string_view text) : out_(out), text_(text) {}

  std::optional<Error> error;

  bool null() {
    if (skipDepth_ > 0) return true;
    if (slot_ == Slot::kSkip) return valueDone();
    // A null element of pieces is an item with every field at zero; a null list is an empty
    // one, also when an earlier key had filled it.
    if (slot_ == Slot::kElement) out_->Pieces.emplace_back();
    if (slot_ == Slot::kPieces) out_->Pieces.clear();
    return valueDone();
  }

  bool boolean(bool b) {
    if (skipDepth_ > 0) return true;
    if (slot_ == Slot::kSkip) return valueDone();
    switch (slot_) {
      case Slot::kAddDummyPrefix:
        out_->AddDummyPrefix = b;
        return valueDone();
      case Slot::kRemoveExtraWhitespaces:
        out_->RemoveExtraWhitespaces = b;
        return valueDone();
      default:
        return wrongKind(Json(b));
    }
  }

  bool number_integer(std::int64_t v) {
    if (skipDepth_ > 0) return true;
    if (slot_ == Slot::kSkip) return valueDone();
    if (slot_ == Slot::kType) {
      item().Type = v;
      return valueDone();
    }
    if (slot_ == Slot::kScore) return score(static_cast<double>(v), Json(v));
    return wrongKind(Json(v));
  }

  bool number_unsigned(std::uint64_t v) {
    if (skipDepth_ > 0) return true;
    if (slot_ == Slot::kSkip) return valueDone();
    if (slot_ == Slot::kType) {
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(
            Error{"поле type: число " + Json(v).dump() + " не помещается в int64", nullptr});
      }
      item().Type = static_cast<std::int64_t>(v);
      return valueDone();
    }
    if (slot_ == Slot::kScore) return score(static_cast<double>(v), Json(v));
    return wrongKind(Json(v));
  }

  bool number_float(double v, const std::string& /*lexeme*/) {
    if (skipDepth_ > 0) return true;
    if (slot_ == Slot::kSkip) return valueDone();
    if (slot_ == Slot::kScore) return score(v, Json(v));
    return wrongKind(Json(v));
  }

  bool string(std::string& s) {
    if (skipDepth_ > 0) return true;
    if (slot_ == Slot::kSkip) return valueDone();
    if (slot_ == Slot::kPiece) {
      item().Piece = std::move(s);
      return valueDone();
    }
    return wrongKind(Json(s));
  }

  bool binary(Json::binary_t& /*bytes*/) { return true; }  // JSON text has no binary values

  bool start_object(std::size_t /*elements*/) {
    if (skipDepth_ > 0 || slot_ == Slot::kSkip) {
      ++skipDepth_;
      return true;
    }
    if (slot_ == Slot::kTop) {
      stack_.push_back(Where::kFile);
      return true;
    }
    if (slot_ == Slot::kElement) {
      out_->Pieces.emplace_back();
      stack_.push_back(Where::kItem);
      return true;
    }
    return wrongKind(Json::object());
  }

  bool start_array(std::size_t /*elements*/) {
    if (skipDepth_ > 0 || slot_ == Slot::kSkip) {
      ++skipDepth_;
      return true;
    }
    if (slot_ == Slot::kPieces) {
      out_->Pieces.clear();
      stack_.push_back(Where::kPieces);
      slot_ = Slot::kElement;
      return true;
    }
    return wrongKind(Json::array());
  }

  bool key(std::string& k) {
    if (skipDepth_ > 0) return true;
    if (stack_.back() == Where::kFile) {
      static constexpr Slot kSlots[] = {Slot::kAddDummyPrefix, Slot::kRemoveExtraWhitespaces,
                                        Slot::kPieces};
      const int f = matchField(k, kFileFields);
      slot_ = f < 0 ? Slot::kSkip : kSlots[f];
    } else {
      static constexpr Slot kSlots[] = {Slot::kPiece, Slot::kScore, Slot::kType};
      const int f = matchField(k, kItemFields);
      slot_ = f < 0 ? Slot::kSkip : kSlots[f];
    }
    return true;
  }

  bool end_object() { return endContainer(); }
  bool end_array() { return endContainer(); }

  bool parse_error(std::size_t byte, const std::string& /*lastToken*/,
                   const nlohmann::detail::exception& /*english*/) {
    return fail(json::SyntaxError(text_, byte));
  }

 private:
  enum class Where { kFile, kPieces, kItem };
  // What the next value fills.
  enum class Slot {
    kTop,
    kAddDummyPrefix,
    kRemoveExtraWhitespaces,
    kPieces,
    kElement,
    kPiece,
    kScore,
    kType,
    kSkip,
    kNone,
  };

  VocabItem& item() { return out_->Pieces.back(); }

  bool fail(Error e) {
    if (!error) error = std::move(e);
    return false;
  }

  // The messages of the configuration reader, so that both files report faults alike.
  bool wrongKind(const Json& v) {
    switch (slot_) {
      case Slot::kTop:
        return fail(json::KindError(v, "vocab", "объект"));
      case Slot::kAddDummyPrefix:
        return fail(json::KindError(v, "add_dummy_prefix", "true или false"));
      case Slot::kRemoveExtraWhitespaces:
        return fail(json::KindError(v, "remove_extra_whitespaces", "true или false"));
      case Slot::kPieces:
        return fail(json::KindError(v, "pieces", "массив"));
      case Slot::kElement:
        return fail(json::KindError(v, "pieces", "объект"));
      case Slot::kPiece:
        return fail(json::KindError(v, "piece", "строка"));
      case Slot::kScore:
        return fail(json::KindError(v, "score", "число"));
      case Slot::kType:
        return fail(json::KindError(v, "type", "целое число"));
      default:
        return fail(Error{"неожиданное значение " + v.dump(), nullptr});
    }
  }

  bool score(double v, const Json& shown) {
    const auto f = static_cast<float>(v);
    if (!std::isfinite(v) || std::isinf(f)) {
      return fail(Error{"поле score: число " + shown.dump() + " вне диапазона float32", nullptr});
    }
    item().Score = f;
    return valueDone();
  }

  bool endContainer() {
    if (skipDepth_ > 0) {
      if (--skipDepth_ == 0) return valueDone();
      return true;
    }
    stack_.pop_back();
    return valueDone();
  }

  // After a value the next one is an element when inside pieces; inside an object a key
  // chooses the slot first.
  bool valueDone() {
    slot_ = (!stack_.empty() && stack_.back() == Where::kPieces) ? Slot::kElement : Slot::kNone;
    return true;
  }

  VocabFile* out_;
  std::string_view text_;
  std::vector<Where> stack_;
  Slot slot_ = Slot::kTop;
  std::size_t skipDepth_ = 0;  // > 0 while inside a value that no field takes
};

}  // namespace

std::optional<Error> ReadVocabFile(std::string_view text, VocabFile* out) {
  Reader reader(out, text);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  } catch (const Json::exception& e) {
    return Error{e.what(), nullptr};
  }
  if (reader.error) return reader.error;
  return Error{"vocab.json не прочитан", nullptr};
}

}  // namespace quelmar
