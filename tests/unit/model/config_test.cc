/*
 * Checks how configuration text turns into a ModelConfig or into an error with an exact Russian
 * message. JSON goes through LoadConfigFrom, the built-in configuration through LoadConfig, and
 * one test looks up weights in a record made by hand. The large input comes from a text builder
 * that lays tensors end to end, so its expected offsets can be worked out on paper. The tables
 * also fix the order of the stages: empty text, parsing, ranges, then divisibility of n_embd by
 * n_head. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/config.h"

namespace quelmar {
namespace {

// The shipped configuration's text, with n_layer replaced.
std::string shippedConfig(const std::string& nLayer) {
  // Text of the weights array so far; off is the byte offset at which the next tensor starts.
  std::string w;
  long long off = 0;
  // Appends one directory entry. A cols of 0 marks a one-dimensional tensor: rows 512 then gives
  // numel 512 * 1, size 1024 and shape [512].
  auto add = [&](const std::string& name, long long rows, long long cols) {
    long long numel = rows * (cols ? cols : 1);
    std::string shape = "[";
    shape += std::to_string(rows);
    if (cols) shape += ", " + std::to_string(cols);
    shape += "]";
    if (!w.empty()) w += ",";
    w += "{\"name\": \"" + name + "\", \"offset\": " + std::to_string(off) +
         ", \"size\": " + std::to_string(2 * numel) + ", \"numel\": " + std::to_string(numel) +
         ", \"shape\": " + shape + "}";
    // Two bytes per element and no gaps: wte has 32000 * 512 = 16384000 elements, so wpe starts at
    // 32768000, and its 1048576 bytes put layer 0 at 33816576.
    off += 2 * numel;
  };
  add("transformer.wte.weight", 32000, 512);
  add("transformer.wpe.weight", 1024, 512);
  // Ten layers whatever nLayer says, so the text made for "0" still lists every tensor.
  for (int i = 0; i < 10; ++i) {
    std::string p = "transformer.h." + std::to_string(i) + ".";
    add(p + "ln_1.weight", 512, 0);
    add(p + "attn.c_attn.weight", 1536, 512);
    add(p + "attn.c_proj.weight", 512, 512);
    add(p + "ln_2.weight", 512, 0);
    add(p + "mlp.c_fc.weight", 2048, 512);
    add(p + "mlp.c_proj.weight", 512, 2048);
  }
  add("transformer.ln_f.weight", 512, 0);
  // nLayer is pasted in unquoted as raw JSON. The CRLF line ends make the parser meet carriage
  // returns as whitespace.
  return "{\r\n  \"n_layer\": " + nLayer +
         ",\r\n  \"n_head\": 8, \"n_embd\": 512, \"block_size\": 1024, \"vocab_size\": 32000,"
         " \"bias\": false, \"special_tokens\": {\"system\": 2, \"user\": 3, \"assistant\": 4,"
         " \"endoftext\": 5}, \"pad_id\": 0, \"weights\": [" +
         w + "]}";
}

TEST(LoadConfig, ShippedConfiguration) {
  auto cfg = LoadConfigFrom(shippedConfig("10"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg->NLayer, 10);
  EXPECT_EQ(cfg->HeadDim(), 64);
  // wte and wpe, six tensors in each of ten layers, and ln_f: 2 + 60 + 1.
  ASSERT_EQ(cfg->Weights.size(), 63u);
  EXPECT_EQ(cfg->FindWeight("transformer.h.0.attn.c_attn.weight")->Offset, 33817600);
  // One layer takes 1572864 + 524288 + 2 * 2097152 bytes for its matrices and 2 * 1024 for its ln
  // vectors, 6293504 in all. Layer 9 starts at 33816576 + 9 * 6293504 = 90458112.
  EXPECT_EQ(cfg->FindWeight("transformer.h.9.ln_1.weight")->Offset, 90458112);
  EXPECT_EQ(cfg->FindWeight("transformer.ln_f.weight")->Offset, 96751616);
  EXPECT_EQ(cfg->FindWeight("Transformer.ln_f.weight"), nullptr);
  EXPECT_EQ(cfg->SpecialTokens.at("endoftext"), 5);
}

// The range error prints the whole record, with the special tokens sorted by name and not in the
// order of the JSON text. Only the two ends are compared, since the long weights list lies between
// them.
TEST(LoadConfig, RecordMessageForZeroLayers) {
  auto cfg = LoadConfigFrom(shippedConfig("0"));
  ASSERT_FALSE(cfg.ok());
  const std::string& m = cfg.error().message;
  const std::string head =
      "некорректный конфиг: &{NLayer:0 NHead:8 NEmbd:512 BlockSize:1024 VocabSize:32000 "
      "Bias:false SpecialTokens:map[assistant:4 endoftext:5 system:2 user:3] PadID:0 "
      "Weights:[{Name:transformer.wte.weight Offset:0 Size:32768000 Numel:16384000 "
      "Shape:[32000 512]} {Name:transformer.wpe.weight Offset:32768000 Size:1048576 "
      "Numel:524288 Shape:[1024 512]} {Name:transformer.h.0.ln_1.weight Offset:33816576 "
      "Size:1024 Numel:512 Shape:[512]} ";
  // substr clamps its length, so a message shorter than head fails the comparison instead of
  // throwing.
  EXPECT_EQ(m.substr(0, head.size()), head);
  const std::string tail =
      "{Name:transformer.ln_f.weight Offset:96751616 Size:1024 Numel:512 Shape:[512]}]}";
  // The subtraction below is unsigned: on a shorter message it would wrap, and substr would throw.
  ASSERT_GE(m.size(), tail.size());
  EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
}

struct ConfigCase {
  const char* name;
  std::string json;
  std::string message;  // empty: loads; "*" prefix: message starts with the rest
};

// An input with two mistakes shows which stage reports first: n_layer -1 is out of range and
// n_head 8.5 is not an integer, and the parsing error wins.
TEST(LoadConfig, ChecksRunInOrder) {
  // Closing fields shared by many cases, without braces so that each case puts its own fields in
  // front. 512 divides by 8 heads; the case that needs a remainder spells out 510 instead (510 =
  // 63 * 8 + 6).
  const std::string ok = R"("n_embd": 512, "vocab_size": 10)";
  const ConfigCase cases[] = {
      {"empty asset comes before parsing", "", "config.json пустой -- запусти export_weights"},
      {"not json", "{", "*парсинг config.json: "},
      {"text after the object", R"({"n_layer": 1, "n_head": 8, )" + ok + "} x",
       "*парсинг config.json: "},
      {"fraction fails at parsing before range", R"({"n_layer": -1, "n_head": 8.5, )" + ok + "}",
       "*парсинг config.json: "},
      {"exponent is not an integer", R"({"n_layer": 1e3, "n_head": 8, )" + ok + "}",
       "*парсинг config.json: "},
      {"one point zero is not an integer", R"({"n_layer": 1.0, "n_head": 8, )" + ok + "}",
       "*парсинг config.json: "},
      {"string is not an integer", R"({"n_layer": "1", "n_head": 8, )" + ok + "}",
       "*парсинг config.json: "},
      {"beyond int64", R"({"n_layer": 9223372036854775808, "n_head": 8, )" + ok + "}",
       "*парсинг config.json: "},
      {"bias must be a boolean", R"({"n_layer": 1, "n_head": 8, "bias": 1, )" + ok + "}",
       "*парсинг config.json: "},
      {"zero heads is a range error, not a division", R"({"n_layer": 1, "n_head": 0, )" + ok + "}",
       "*некорректный конфиг: &{NLayer:1 NHead:0 "},
      {"not divisible", R"({"n_layer": 1, "n_head": 8, "n_embd": 510, "vocab_size": 10})",
       "n_embd=510 не делится на n_head=8"},
      {"null document gives zero fields", "null", "*некорректный конфиг: &{NLayer:0 NHead:0 "},
      {"case-insensitive keys and unknown keys",
       R"({"N_LAYER": 2, "N_Head": 8, "mystery": [1, {"a": 2}], )" + ok + "}", ""},
      {"null values leave zero", R"({"n_layer": 1, "n_head": 8, "block_size": null, )" + ok + "}",
       ""},
      {"int64 limits", R"({"n_layer": 1, "n_head": 8, "pad_id": -9223372036854775808, )" + ok + "}",
       ""},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadConfigFrom(c.json);
    if (c.message.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().message;
      continue;
    }
    // ASSERT leaves the whole test, so error() is not read from a result that loaded.
    ASSERT_FALSE(cfg.ok());
    if (c.message[0] == '*') {
      // With position 0, rfind can match only at the start and returns 0 or npos, which makes this
      // a prefix test.
      EXPECT_EQ(cfg.error().message.rfind(c.message.substr(1), 0), 0u) << cfg.error().message;
    } else {
      EXPECT_EQ(cfg.error().message, c.message);
    }
  }
}

TEST(LoadConfig, ParseErrorKeepsTheReaderError) {
  auto cfg = LoadConfigFrom("[1,");
  ASSERT_FALSE(cfg.ok());
  // Must hold before the next line dereferences cause.
  ASSERT_NE(cfg.error().cause, nullptr);
  EXPECT_EQ(cfg.error().message, "парсинг config.json: " + cfg.error().cause->message);
}

TEST(LoadConfig, SyntaxErrorsSayWhereInRussian) {
  // message leaves out the common prefix, which the loop puts in front. A position is that of the
  // offending character, or one past the last when the text ends early: "[1," gives column 4.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {"{", "синтаксическая ошибка JSON в строке 1, столбце 2: текст оборвался"},
      {"[1,", "синтаксическая ошибка JSON в строке 1, столбце 4: текст оборвался"},
      {"{\r\n  \"n_layer\": tru\r\n}",
       "синтаксическая ошибка JSON в строке 2, столбце 17: неожиданный символ \"\\r\""},
      {"{\"a\": 1} x",
       "синтаксическая ошибка JSON в строке 1, столбце 10: неожиданный символ \"x\""},
      // Columns count characters, not bytes.
      {"{\n\"слой\": ж,\n}",
       "синтаксическая ошибка JSON в строке 2, столбце 9: неожиданный символ \"ж\""},
      {"{\"a\": 1,\n}",
       "синтаксическая ошибка JSON в строке 2, столбце 1: неожиданный символ \"}\""},
      {"{\"a\": \xff}",
       "синтаксическая ошибка JSON в строке 1, столбце 7: неожиданный символ \"\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = LoadConfigFrom(c.json);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message, std::string("парсинг config.json: ") + c.message);
  }
}

// Both spellings of n_layer fold to one field, so 4 replaces 3; the exact duplicate n_head ends as
// 2, which still divides n_embd 4.
TEST(LoadConfig, FoldedKeysFillTheFieldAndTheLaterKeyWins) {
  auto cfg = LoadConfigFrom(
      R"({"n_layer": 3, "N_LAYER": 4, "n_head": 1, "n_head": 2, "n_embd": 4, "vocab_size": 1})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg->NLayer, 4);
  EXPECT_EQ(cfg->NHead, 2);
}

TEST(FindWeight, FirstOfDuplicateNames) {
  ModelConfig c;
  // The two "a" entries differ only in offset, 0 against 4, so the offset tells which one was
  // found.
  c.Weights = {{"a", 0, 2, 1, {1}}, {"b", 2, 2, 1, {1}}, {"a", 4, 2, 1, {1}}};
  EXPECT_EQ(c.FindWeight("a")->Offset, 0);
  EXPECT_EQ(c.FindWeight("A"), nullptr);
  EXPECT_EQ(c.FindWeight("c"), nullptr);
}

// Only a lower bound on the tensor count, so the built-in configuration can change without
// touching this test.
TEST(LoadConfig, BuiltInFixture) {
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_GT(cfg->Weights.size(), 3u);
}

}  // namespace
}  // namespace quelmar
