/*
 * Builds tokenizers and checks either the tables they end up with or the exact error they report.
 * NewTokenizer reads the built-in vocabulary and takes only the configured special-token ids,
 * while NewTokenizerFrom also takes the vocab.json text. Most texts come from VocabJson and
 * ShippedLayout, where a piece's id is its position in the list, so expected ids can be counted
 * off. The two tables of cases cover rejected and accepted input, and the single tests look into
 * the fields of the finished tokenizer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/config.h"
#include "tokenizer/tokenizer.h"
#include "vocab_text.h"

namespace quelmar {
namespace {

using testing::ByteID;
using testing::kFirstNormal;
using testing::ShippedLayout;
using testing::VocabJson;
using Specials = std::map<std::string, std::int64_t>;

// Names stand without the "<|" and "|>" of the vocabulary; the ids are the positions ShippedLayout
// gives those tokens.
const Specials kShippedSpecials = {{"system", 2}, {"user", 3}, {"assistant", 4}, {"endoftext", 5}};
// Expected whenever no type-6 piece parses as a byte token, which includes a document that is just
// null or has no pieces at all.
const char kNoBytes[] =
    "в vocab нет byte-токенов (byte_fallback должен быть включён при тренировке)";

// The built-in vocabulary of the test build is the "tiny" fixture, laid out like the shipped one.
TEST(NewTokenizerTest, BuiltInVocabularyHasTheShippedLayout) {
  auto cfg = LoadConfig();
  // Must be an ASSERT, as cfg is dereferenced next. The streamed error() is evaluated only when
  // the check fails.
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  auto tok = NewTokenizer(cfg->SpecialTokens);
  ASSERT_TRUE(tok.ok()) << tok.error().message;
  const Tokenizer& t = tok.value();

  EXPECT_EQ(t.VocabSize(), cfg->VocabSize);
  EXPECT_TRUE(t.addDummyPrefix);
  EXPECT_EQ(t.maxPieceLen, 21);  // "▁ассистент": 3 + 9 * 2 bytes
  // Vocabulary order, by id. The configured map would iterate alphabetically, with assistant
  // first.
  EXPECT_EQ(t.specials,
            (std::vector<std::string>{"<|system|>", "<|user|>", "<|assistant|>", "<|endoftext|>"}));
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(t.specialIDs.at(t.specials[i]), 2 + i);
  EXPECT_TRUE(t.byteSet);
  EXPECT_EQ(t.idToByte.size(), 256u);
  // An int counter, because an 8-bit one would wrap at 255 and never reach 256. Ids are 6 + b, so
  // byte 0x41 is id 71.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(t.byteToID[b], ByteID(b));
    EXPECT_EQ(t.idToByte.at(ByteID(b)), b);
  }
  EXPECT_EQ(t.pieceToID.at("\xE2\x96\x81"), kFirstNormal);
  // <pad> and <unk> (types 3 and 2) and the byte pieces are not entered as texts.
  EXPECT_EQ(t.pieceToID.count("<pad>"), 0u);
  EXPECT_EQ(t.pieceToID.count("<unk>"), 0u);
  EXPECT_EQ(t.pieceToID.count("<0x41>"), 0u);
  // Left out of pieceToID, yet its text is still kept by id.
  EXPECT_EQ(t.idToPiece[1], "<unk>");
  EXPECT_EQ(t.types[0], 3);
  EXPECT_EQ(t.types[ByteID(0xFF)], 6);
  // Scores in this fixture count down from the first normal piece: id 267 has -5, not the -267
  // that VocabJson would write.
  EXPECT_FLOAT_EQ(t.scores[kFirstNormal + 5], -5.0f);
}

struct FailCase {
  // Becomes the test's name suffix, so it must be unique within the table and use only characters
  // gtest accepts in names.
  const char* name;
  std::string vocab;
  Specials specials;
  std::string message;  // exact, or the prefix when parse is true
  // Defaults to false so that cases expecting an exact message can leave it out.
  bool parse = false;
};

class NewTokenizerFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(NewTokenizerFailTest, FailsWithMessage) {
  const FailCase& c = GetParam();
  auto tok = NewTokenizerFrom(c.vocab, c.specials);
  ASSERT_FALSE(tok.ok());
  // Reader faults are checked by structure, not wording: the fixed prefix followed by the message
  // of the cause. The case's own message is not read here, so those rows leave it empty. The null
  // check must be an ASSERT because cause is dereferenced right after it.
  if (c.parse) {
    EXPECT_EQ(tok.error().message.rfind("парсинг vocab.json: ", 0), 0u) << tok.error().message;
    ASSERT_NE(tok.error().cause, nullptr);
    EXPECT_EQ(tok.error().message, "парсинг vocab.json: " + tok.error().cause->message);
  } else {
    EXPECT_EQ(tok.error().message, c.message);
  }
}

// Puts one valid byte token at id 0, so a failure cannot come from the check for missing byte
// tokens. The extra text goes in as raw JSON after a comma, so it must hold at least one item,
// which need not be an object.
std::string withBytes(const std::string& extra) {
  return R"({"pieces":[{"piece":"<0x41>","type":6},)" + extra + "]}";
}

// In "PiecesNulledLater" the second key matches despite its capital and its null empties the list.
// "OnlyControl" has "<|user|>" at id 1, but type 3 does not count as a special token, so it reads
// as 0. Types must be written as integers: 1.0 and 1e0 fail despite their whole value, and
// 9223372036854775808 is one above the int64 maximum. A score of 1e39 is beyond the float range,
// which ends near 3.4e38.
INSTANTIATE_TEST_SUITE_P(
    Table, NewTokenizerFailTest,
    ::testing::Values(
        // The length test comes before any parsing.
        FailCase{"Empty", "", {}, "vocab.json пустой -- запусти export_tokenizer"},
        FailCase{"Null", "null", {}, kNoBytes},
        FailCase{"EmptyPieces", R"({"pieces":[],"add_dummy_prefix":true})", {}, kNoBytes},
        FailCase{"NoPieces", R"({"add_dummy_prefix":true})", {}, kNoBytes},
        FailCase{"PiecesNulledLater",
                 R"({"pieces":[{"piece":"<0x41>","type":6}],"Pieces":null})",
                 {},
                 kNoBytes},
        FailCase{"UpperCaseX",
                 VocabJson({{"a", 1}, {"<0X41>", 6}, {"<0X0A>", 6}, {"<0x41>", 1}}),
                 {},
                 kNoBytes},
        FailCase{"ByteTextOfOtherType", VocabJson({{"<0x41>", 1}, {"<0x42>", 3}}), {}, kNoBytes},
        // Special-token ids are compared after the byte tables: a missing one counts as id 0.
        FailCase{"Mismatch",
                 VocabJson(ShippedLayout({"a"})),
                 {{"system", 2}, {"user", 3}, {"assistant", 4}, {"endoftext", 7}},
                 "спецтокен \"endoftext\": vocab=5, config=7 -- не совпадают"},
        FailCase{"OnlyControl",
                 VocabJson({{"<0x41>", 6}, {"<|user|>", 3}, {"<|assistant|>", 4}}),
                 {{"user", 3}, {"assistant", 2}},
                 "спецтокен \"user\": vocab=0, config=3 -- не совпадают"},
        FailCase{"Absent",
                 VocabJson({{"<0x41>", 6}}),
                 {{"system", -1}},
                 "спецтокен \"system\": vocab=0, config=-1 -- не совпадают"},
        // The reader's faults.
        FailCase{"NotJson", "vocab", {}, "", true},
        FailCase{"TextAfterObject", R"({"pieces":[]} {})", {}, "", true},
        FailCase{"TopArray", "[]", {}, "", true},
        FailCase{"TypeString", withBytes(R"({"piece":"a","type":"1"})"), {}, "", true},
        FailCase{"TypeFraction", withBytes(R"({"piece":"a","type":1.0})"), {}, "", true},
        FailCase{"TypeExponent", withBytes(R"({"piece":"a","type":1e0})"), {}, "", true},
        FailCase{
            "TypeTooBig", withBytes(R"({"piece":"a","type":9223372036854775808})"), {}, "", true},
        FailCase{"PieceNumber", withBytes(R"({"piece":5,"type":1})"), {}, "", true},
        FailCase{"ScoreString", withBytes(R"({"piece":"a","score":"0","type":1})"), {}, "", true},
        FailCase{"ScoreTooBig", withBytes(R"({"piece":"a","score":1e39,"type":1})"), {}, "", true},
        FailCase{"FlagNumber", R"({"add_dummy_prefix":1,"pieces":[]})", {}, "", true},
        FailCase{"PiecesObject", R"({"pieces":{}})", {}, "", true},
        FailCase{"ItemArray", withBytes("[]"), {}, "", true}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return info.param.name; });

TEST(NewTokenizerTest, SyntaxErrorSaysWhereInRussian) {
  auto tok = NewTokenizerFrom("{\"pieces\": [x]}", {});
  ASSERT_FALSE(tok.ok());
  // Columns count from 1: the brace is 1, the quoted key 2 to 9, the colon 10, the blank 11, the
  // bracket 12 and x 13.
  EXPECT_EQ(tok.error().message,
            "парсинг vocab.json: синтаксическая ошибка JSON в строке 1, столбце 13: неожиданный "
            "символ \"x\"");
}

struct OkCase {
  const char* name;
  std::string vocab;
  Specials specials;
};

class NewTokenizerAcceptsTest : public ::testing::TestWithParam<OkCase> {};

TEST_P(NewTokenizerAcceptsTest, Builds) {
  auto tok = NewTokenizerFrom(GetParam().vocab, GetParam().specials);
  EXPECT_TRUE(tok.ok()) << tok.error().message;
}

// "OnlyOtherNames" shows that "pad" and "System" are not compared, although neither id fits. In
// "NestedUnknownKeys" the inner "pieces":5 would be a type fault if it were taken for the
// top-level list.
INSTANTIATE_TEST_SUITE_P(
    Table, NewTokenizerAcceptsTest,
    ::testing::Values(
        OkCase{"NoSpecialTokensConfigured", VocabJson({{"<0x41>", 6}}), {}},
        OkCase{"OnlyOtherNames", VocabJson(ShippedLayout({})), {{"pad", 9}, {"System", 7}}},
        // A name given id 0 while the vocabulary lacks the token agrees with it.
        OkCase{"ZeroForMissing", VocabJson({{"<0x41>", 6}}), {{"endoftext", 0}}},
        OkCase{"ShippedIds", VocabJson(ShippedLayout({"a"})), kShippedSpecials},
        OkCase{"SizeNotCompared", VocabJson(ShippedLayout({})), {{"user", 3}}},
        // Unparsed type-6 pieces are passed over as long as one parses; odd types are kept.
        OkCase{"SomeBytesParse", VocabJson({{"<0X41>", 6}, {"<0x41>", 6}, {"x", 9}, {"", 1}}), {}},
        OkCase{"NestedUnknownKeys",
               R"({"x":{"pieces":5,"a":[1,{"type":"b"}]},"y":[[{}]],)"
               R"("pieces":[{"piece":"<0x41>","type":6,"z":{"piece":[]}}]})",
               {}},
        OkCase{"NullsAndUnknownKeys",
               R"({"extra":{"a":[1,2]},"add_dummy_prefix":null,"pieces":[null,)"
               R"({"piece":"<0x41>","type":6,"score":null,"id":"x"}]})",
               {}}),
    [](const ::testing::TestParamInfo<OkCase>& info) { return info.param.name; });

TEST(NewTokenizerTest, ByteTokenSpellings) {
  auto tok = NewTokenizerFrom(
      VocabJson({{"<0x0a>", 6}, {"<0x7>", 6}, {"<0xff>junk", 6}, {"<0x123>", 6}, {"<0x41>", 5}}),
      {});
  ASSERT_TRUE(tok.ok()) << tok.error().message;
  const Tokenizer& t = tok.value();
  EXPECT_EQ(t.byteToID[0x0A], 0);
  EXPECT_EQ(t.byteToID[0x07], 1);
  EXPECT_EQ(t.byteToID[0xFF], 2);
  // Zero is also the real id of "<0x0a>" here, so this check alone cannot tell absent from
  // present; the idToByte size of 3 below settles it.
  EXPECT_EQ(t.byteToID[0x12], 0);  // "<0x123>" did not parse: no entry
  EXPECT_EQ(t.byteToID[0x41], 0);  // a type-5 text is a piece, not a byte token
  EXPECT_EQ(t.idToByte.size(), 3u);
  EXPECT_EQ(t.pieceToID.at("<0x41>"), 4);
  // Length of "<0x41>", the only piece text. Byte tokens do not count, or the 10 bytes of
  // "<0xff>junk" would win.
  EXPECT_EQ(t.maxPieceLen, 6);
}

TEST(NewTokenizerTest, DuplicatesLastWins) {
  auto tok = NewTokenizerFrom(VocabJson({{"ab", 1},
                                         {"<0x41>", 6},
                                         {"ab", 4},
                                         {"<0x41>", 6},
                                         {"<0x041>", 6},
                                         {"ab", 3},  // control: not a piece text
                                         {"<|user|>", 1},
                                         {"<|user|>", 5}}),
                              {{"user", 7}});
  ASSERT_TRUE(tok.ok()) << tok.error().message;
  const Tokenizer& t = tok.value();
  // Ids 0, 2 and 5 all read "ab"; 5 is a control piece, so 2 is the last one entered.
  EXPECT_EQ(t.pieceToID.at("ab"), 2);
  EXPECT_EQ(t.idToPiece[0], "ab");
  EXPECT_EQ(t.idToPiece[2], "ab");
  EXPECT_EQ(t.idToPiece[5], "ab");
  EXPECT_EQ(t.byteToID[0x41], 3);
  EXPECT_EQ(t.byteToID[0x04], 0);  // "<0x041>": two digits, then no ">"
  // Encoding uses the later id, but both duplicates still decode to the byte.
  EXPECT_EQ(t.idToByte, (std::unordered_map<std::int64_t, std::uint8_t>{{1, 0x41}, {3, 0x41}}));
  EXPECT_EQ(t.specials, std::vector<std::string>{"<|user|>"});
  // The type-5 duplicate at id 7 replaces id 6, which is also why the configured 7 is accepted.
  EXPECT_EQ(t.specialIDs.at("<|user|>"), 7);
}

TEST(NewTokenizerTest, KeysMatchWithoutRegardToCase) {
  auto tok = NewTokenizerFrom(
      R"({"ADD_DUMMY_PREFIX":true,"Pieces":[{"Piece":"<0x41>","TYPE":6,"Score":0.1},)"
      R"({"piece":"a","PIECE":"b","type":1}]})",
      {});
  ASSERT_TRUE(tok.ok()) << tok.error().message;
  const Tokenizer& t = tok.value();
  EXPECT_TRUE(t.addDummyPrefix);
  EXPECT_EQ(t.byteToID[0x41], 0);
  EXPECT_EQ(t.scores[0], 0.1f);
  EXPECT_EQ(t.idToPiece[1], "b");  // the later key in the document wins
}

TEST(NewTokenizerTest, RemoveExtraWhitespacesChangesNothing) {
  // The literal is split before "a" because a hex escape would otherwise take that letter as
  // another digit.
  const std::vector<std::string> normal = {"\xE2\x96\x81",
                                           "\xE2\x96\x81"
                                           "a",
                                           "a"};
  std::string on = VocabJson(ShippedLayout(normal));
  // 32 is the length of the text searched for, which relies on dump() writing no blanks. If it
  // were not found, replace would throw.
  on.replace(on.find("\"remove_extra_whitespaces\":false"), 32,
             "\"remove_extra_whitespaces\":true");
  auto a = NewTokenizerFrom(VocabJson(ShippedLayout(normal)), kShippedSpecials);
  auto b = NewTokenizerFrom(on, kShippedSpecials);
  ASSERT_TRUE(a.ok() && b.ok());
  // Runs of blanks, tabs and a lone blank are the inputs where stripping would show.
  for (const char* text : {"  a   a  ", "a\t\ta", " "}) {
    EXPECT_EQ(a->Encode(text), b->Encode(text)) << text;
  }
}

TEST(NewTokenizerTest, FixtureWithMismatchedEndOfText) {
  // The "mismatch" fixture shares the vocabulary of the built-in one and names endoftext 7.
  auto tok = NewTokenizer({{"system", 2}, {"user", 3}, {"assistant", 4}, {"endoftext", 7}});
  ASSERT_FALSE(tok.ok());
  // The other three names agree with the vocabulary, so endoftext is the only one that can be
  // reported.
  EXPECT_EQ(tok.error().message, "спецтокен \"endoftext\": vocab=5, config=7 -- не совпадают");
}

}  // namespace
}  // namespace quelmar
