#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/config.h"
#include "tokenizer/tokenizer.h"
#include "vocab_text.h"

namespace quelmar {
namespace {

using testing::ByteID;
using testing::VocabJson;
using Ids = std::vector<std::int64_t>;

// Ids in the built-in ("tiny" fixture) vocabulary.
constexpr std::int64_t kMeta = 262;        // "▁"
constexpr std::int64_t kMetaPrivet = 263;  // "▁привет"
constexpr std::int64_t kMetaMir = 264;     // "▁мир"
constexpr std::int64_t kMetaDa = 280;      // "▁да"
constexpr std::int64_t kMetaNet = 281;     // "▁нет"
constexpr std::int64_t kMir = 294;         // "мир"
constexpr std::int64_t kSystem = 2, kUser = 3, kAssistant = 4, kEndOfText = 5;

const Tokenizer& builtIn() {
  static const Tokenizer t = [] {
    auto cfg = LoadConfig();
    if (!cfg.ok()) ADD_FAILURE() << cfg.error().message;
    auto tok = NewTokenizer(cfg.ok() ? cfg->SpecialTokens : std::map<std::string, std::int64_t>{});
    if (!tok.ok()) ADD_FAILURE() << tok.error().message;
    return tok.ok() ? std::move(tok.value()) : Tokenizer{};
  }();
  return t;
}

Tokenizer fromJson(const std::string& vocab) {
  auto tok = NewTokenizerFrom(vocab, {});
  if (!tok.ok()) ADD_FAILURE() << tok.error().message;
  return tok.ok() ? std::move(tok.value()) : Tokenizer{};
}

struct EncodeCase {
  std::string text;
  Ids ids;
};

class EncodeBuiltInTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeBuiltInTest, Encodes) {
  EXPECT_EQ(builtIn().Encode(GetParam().text), GetParam().ids) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeBuiltInTest,
    ::testing::Values(
        // The dummy prefix alone.
        EncodeCase{"", {kMeta}},
        // A text that starts with a special token still gets the leading blank ...
        EncodeCase{"<|endoftext|>", {kMeta, kEndOfText}},
        // ... but the runs after special tokens do not, and adjacent ones have nothing between.
        EncodeCase{"<|user|><|assistant|>", {kMeta, kUser, kAssistant}},
        EncodeCase{"<|system|>мир<|user|>", {kMeta, kSystem, kMir, kUser}},
        // A text that starts with a blank gets no second one; a tab or line break does get one.
        EncodeCase{" привет", {kMetaPrivet}}, EncodeCase{"привет", {kMetaPrivet}},
        EncodeCase{"\tмир", {kMeta, ByteID('\t'), kMir}},
        // Line break and tab have no piece: byte tokens 16 and 15.
        EncodeCase{"\n", {kMeta, 16}}, EncodeCase{"\t", {kMeta, 15}},
        EncodeCase{"привет\nмир", {kMetaPrivet, 16, kMir}},
        // Runs of blanks are kept, one meta symbol each.
        EncodeCase{"  привет", {kMeta, kMetaPrivet}},
        EncodeCase{"мир  мир", {kMetaMir, kMeta, kMetaMir}},
        // A special-token text typed inside a message is that token.
        EncodeCase{"да <|endoftext|> нет", {kMetaDa, kMeta, kEndOfText, kMetaNet}},
        EncodeCase{"мир<|endoftext|>", {kMetaMir, kEndOfText}},
        // A text that only resembles a special token is plain text.
        EncodeCase{"<|user", {kMeta, ByteID('<'), ByteID('|'), 456, 454, 440, 453}},
        // A character without a piece becomes one byte token per byte.
        EncodeCase{"ß", {kMeta, ByteID(0xC3), ByteID(0x9F)}},
        EncodeCase{"мир€", {kMetaMir, ByteID(0xE2), ByteID(0x82), ByteID(0xAC)}},
        // The meta symbol typed by the user is just text.
        EncodeCase{"\xE2\x96\x81мир", {kMeta, kMetaMir}}));

TEST(EncodeTest, WithoutDummyPrefix) {
  Tokenizer t = builtIn();
  t.addDummyPrefix = false;
  EXPECT_EQ(t.Encode(""), Ids{});
  EXPECT_EQ(t.Encode("<|user|><|assistant|>"), (Ids{kUser, kAssistant}));
  EXPECT_EQ(t.Encode("мир"), Ids{kMir});
  EXPECT_EQ(t.Encode(" мир"), Ids{kMetaMir});
}

TEST(EncodeTest, GreedyLongestMatchWithoutLookAhead) {
  // Ids: 0 "<0x78>", 1 "a", 2 "ab", 3 "abc", 4 "bcd", 5 "d", 6 "c".
  const Tokenizer t = fromJson(VocabJson(
      {{"<0x78>", 6}, {"a", 1}, {"ab", 1}, {"abc", 1}, {"bcd", 1}, {"d", 1}, {"c", 1}}, false));
  EXPECT_EQ(t.Encode("abcd"), (Ids{3, 5}));  // not a + bcd
  EXPECT_EQ(t.Encode("abd"), (Ids{2, 5}));
  EXPECT_EQ(t.Encode("abx"), (Ids{2, 0}));     // x has a byte token
  EXPECT_EQ(t.Encode("ayc"), (Ids{1, 0, 6}));  // y has none: id 0
}

TEST(EncodeTest, OnlyByteTokens) {
  // maxPieceLen 0: every byte is a byte token, or 0 without one.
  const Tokenizer t = fromJson(VocabJson({{"<0x61>", 6}, {"<0x20>", 6}, {"<0xE2>", 6}}, true));
  EXPECT_EQ(t.maxPieceLen, 0);
  EXPECT_EQ(t.Encode("a"), (Ids{2, 0, 0, 0}));  // the blank became the meta symbol E2 96 81
  EXPECT_EQ(t.Encode("<|user|>"), (Ids{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(EncodeTest, CandidateEndsInsideACharacter) {
  // Pieces may be fragments of a UTF-8 character; they match byte for byte.
  Tokenizer t;
  t.pieceToID = {{"\xD0", 10}, {"\xB0\xD0\xB1", 11}, {"\xB0", 12}};
  t.maxPieceLen = 3;
  t.byteToID[0xB1] = 5;
  const std::string text = "\xD0\xB0\xD0\xB1\xD0\xB0\xB1";  // "аба" and a stray byte
  for (bool indexed : {false, true}) {
    if (indexed) t.indexPieces();
    EXPECT_EQ(t.Encode(text), (Ids{10, 11, 10, 12, 5})) << indexed;
  }
}

// The tree walk and the plain look-up in pieceToID must segment every text alike.
TEST(EncodeTest, PrefixTreeAgreesWithPieceMap) {
  const Tokenizer fixture = builtIn();
  Tokenizer odd;
  odd.pieceToID = {{"a", 1},         {"aa", 2},
                   {"aaaa", 3},      {"ab", 4},
                   {"\xD0", 5},      {"\xD0\xB0", 6},
                   {"b\xD0\xB0", 7}, {"", 8},
                   {"\xFF", 9},      {std::string("\x00\x01", 2), 10}};
  odd.maxPieceLen = 4;
  odd.indexPieces();
  std::vector<std::string> alphabet = {
      "a",    "b",      " ",   "\xD0",         "\xB0", "\xFF",    std::string(1, '\0'),
      "\x01", "привет", "мир", "\xE2\x96\x81", "ß",    "<|user|>"};
  std::mt19937 rng(12345);
  for (const Tokenizer* base : {&fixture, static_cast<const Tokenizer*>(&odd)}) {
    Tokenizer plain = *base;
    plain.trie = Tokenizer::PieceTrie{};
    for (int round = 0; round < 2000; ++round) {
      std::string text;
      const int parts = static_cast<int>(rng() % 12);
      for (int i = 0; i < parts; ++i) text += alphabet[rng() % alphabet.size()];
      ASSERT_EQ(base->segmentBPE(text), plain.segmentBPE(text)) << ::testing::PrintToString(text);
    }
  }
}

struct DecodeCase {
  Ids ids;
  std::string text;
};

class DecodeBuiltInTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBuiltInTest, Decodes) {
  EXPECT_EQ(builtIn().Decode(GetParam().ids), GetParam().text);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeBuiltInTest,
    ::testing::Values(
        // <pad>, <unk>, negative and out-of-range ids give nothing.
        DecodeCase{{0, 1, -1, 514, kMax, kMin}, ""},
        DecodeCase{{kSystem, kUser, kAssistant, kEndOfText},
                   "<|system|><|user|><|assistant|><|endoftext|>"},
        // The leading blank of a meta piece stays.
        DecodeCase{{kMetaPrivet, 1, kMir}, " приветмир"}, DecodeCase{{kMeta, kMeta}, "  "},
        // Byte tokens are raw bytes, even when they do not form a whole character.
        DecodeCase{{ByteID(0xD0), ByteID(0xB0), ByteID('\n')}, "а\n"},
        DecodeCase{{ByteID(0xD0)}, "\xD0"}));

TEST(DecodeTest, PieceTypes) {
  // Ids: 0 byte "<0x41>", 1 unparsed "<0X42>" (type 6), 2 unknown, 3 control, 4 type 7,
  // 5 type 0 (null item), 6 user-defined with meta symbols.
  const Tokenizer t = fromJson(
      R"({"pieces":[{"piece":"<0x41>","type":6},{"piece":"<0X42>","type":6},)"
      R"({"piece":"u","type":2},{"piece":"c","type":3},{"piece":"x\u2581y","type":7},null,)"
      R"({"piece":"\u2581\u2581z\u2581","type":4}]})");
  EXPECT_EQ(t.Decode(Ids{0, 1, 2, 3, 4, 5, 6}), "A<0X42>x y  z ");
}

class RoundTripTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RoundTripTest, DecodeOfEncodeGivesTheText) {
  const std::string& text = GetParam();
  // The dummy blank in front, and every meta symbol of the text turned into a blank.
  std::string expected = text.starts_with(' ') ? "" : " ";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x96\x81") == 0) {
      expected += ' ';
      i += 2;
    } else {
      expected += text[i];
    }
  }
  EXPECT_EQ(builtIn().Decode(builtIn().Encode(text)), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RoundTripTest,
                         ::testing::Values("", "Привет, мир! Как дела?", "  два  пробела ",
                                           "строка\nвторая\tтаб\r\n", "hello the world 42",
                                           "<|system|>Ты ассистент.<|user|>Что?<|assistant|>",
                                           "символ ▁ внутри▁▁", "ß€😀", "\xFF\xFE не UTF-8 \xD0",
                                           std::string("нуль\0байт", 15)));

TEST(DecodeStreamingTest, TwoByteCharacterArrivesByteByByte) {
  const Tokenizer& t = builtIn();
  const Ids ids = t.Encode("ß");
  ASSERT_EQ(ids, (Ids{kMeta, ByteID(0xC3), ByteID(0x9F)}));
  std::string previous;
  const std::vector<std::string> added = {" ", "\xC3", "\x9F"};
  for (std::size_t n = 1; n <= ids.size(); ++n) {
    auto [full, part] = t.DecodeStreaming(std::span(ids).first(n), previous);
    EXPECT_EQ(part, added[n - 1]) << n;
    previous = full;
  }
  EXPECT_EQ(previous, " ß");
}

TEST(DecodeStreamingTest, StepByStepGivesEachIdsText) {
  const Tokenizer& t = builtIn();
  Ids ids = t.Encode("Привет, мир!\nКак дела? ß");
  ids.insert(ids.begin() + 2, {0, 1, -5, 99999});  // ids that give nothing
  std::string previous, streamed;
  for (std::size_t n = 1; n <= ids.size(); ++n) {
    auto [full, part] = t.DecodeStreaming(std::span(ids).first(n), previous);
    EXPECT_EQ(part, t.Decode(std::span(ids).subspan(n - 1, 1)));
    streamed += part;
    previous = full;
  }
  EXPECT_EQ(streamed, t.Decode(ids));
}

struct StreamCase {
  const char* name;
  std::string previous;
  std::string added;  // the full text is always " мир"
};

class DecodeStreamingPreviousTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DecodeStreamingPreviousTest, NewPart) {
  const Ids ids = {kMetaMir};
  auto [full, part] = builtIn().DecodeStreaming(ids, GetParam().previous);
  EXPECT_EQ(full, " мир");
  EXPECT_EQ(part, GetParam().added);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeStreamingPreviousTest,
    ::testing::Values(StreamCase{"Empty", "", " мир"}, StreamCase{"Prefix", " м", "ир"},
                      StreamCase{"PrefixInsideCharacter", " \xD0", "\xBC\xD0\xB8\xD1\x80"},
                      StreamCase{"Equal", " мир", ""}, StreamCase{"NotAPrefix", "мир", ""},
                      StreamCase{"Longer", " мир!", ""}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quelmar
