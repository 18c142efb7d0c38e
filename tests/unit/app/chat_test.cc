/*
 * Pins the chat's command layer to exact texts and values, from splitting a line to the reply and
 * the change of state it causes. The first tests read the tables and call parseCommand directly.
 * The later ones use a fixture that holds the settings, history and quit flag, passes each line to
 * handleCommand and gathers what it prints. GoogleTest builds a new fixture for each test, so
 * changes carry over between lines of one test but not into the next.
 */
#include "app/chat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quelmar {
namespace {

TEST(HelpText, IsTwelveLinesOf716Bytes) {
  // Sizes are in UTF-8 bytes, not characters. Eleven newlines separate twelve lines; the last has
  // none because the /help reply adds it.
  EXPECT_EQ(kHelpText.size(), 716u);
  EXPECT_EQ(std::count(kHelpText.begin(), kHelpText.end(), '\n'), 11);
  EXPECT_NE(kHelpText.back(), '\n');
  EXPECT_EQ(kHelpText.find("/exit"), std::string_view::npos);
}

TEST(ParseCommand, SplitsAtFirstBlankAndResolvesShortForms) {
  struct Case {
    std::string_view line, name, arg;
  };
  const Case cases[] = {
      {"/help", "/help", ""},
      {"/h", "/help", ""},
      {"/t 0.5", "/temp", "0.5"},
      {"/temp     0.5   ", "/temp", "0.5"},
      {"/sys  Будь краток.  ", "/system", "Будь краток."},
      {"/system", "/system", ""},
      {"/temp\t0.5", "/temp\t0.5", ""},  // only U+0020 splits
      {"/exit now", "/quit", "now"},
      {"/mt 12", "/max_tokens", "12"},
      {"/ps creative", "/preset", "creative"},
      {"/T 1", "/T", "1"},  // short forms are case-sensitive
      {"/", "/", ""},
      {"/k \u00a01\u00a0", "/top_k", "1"},  // the argument loses Unicode space too
      {"/rp a b", "/rep", "a b"},
  };
  for (const Case& c : cases) {
    const ParsedCommand cmd = parseCommand(c.line);
    EXPECT_EQ(cmd.Name, c.name) << c.line;
    EXPECT_EQ(cmd.Arg, c.arg) << c.line;
  }
}

TEST(AliasTable, HasTheTwelveShortForms) {
  const auto& aliases = aliasTable();
  // The count catches an added or dropped alias. /s and /r are exercised only through CommandTest
  // below.
  EXPECT_EQ(aliases.size(), 12u);
  EXPECT_EQ(aliases.at("/exit"), "/quit");
  EXPECT_EQ(aliases.at("/q"), "/quit");
  EXPECT_EQ(aliases.at("/p"), "/top_p");
  EXPECT_EQ(aliases.at("/k"), "/top_k");
}

// Exact float comparison works here because the expected values are float literals with no
// arithmetic behind them. The window is not a parameter, as it is 128 in every preset.
void expectParams(const SamplingParams& p, float t, std::int64_t k, float topP, float rep) {
  EXPECT_EQ(p.Temperature, t);
  EXPECT_EQ(p.TopK, k);
  EXPECT_EQ(p.TopP, topP);
  EXPECT_EQ(p.RepetitionPenalty, rep);
  EXPECT_EQ(p.RepetitionWindow, 128);
}

TEST(Presets, HoldTheThreeSettingsAndBalancedIsTheDefault) {
  const auto& presets = presetTable();
  ASSERT_EQ(presets.size(), 3u);
  expectParams(presets.at("creative"), 1.0f, 80, 0.95f, 1.1f);
  expectParams(presets.at("balanced"), 0.7f, 40, 0.9f, 1.15f);
  expectParams(presets.at("precise"), 0.35f, 20, 0.85f, 1.25f);
  const SamplingParams d = defaultParams();
  expectParams(d, 0.7f, 40, 0.9f, 1.15f);
  const ChatSettings s = defaultSettings();
  // 95 counts bytes: 43 Cyrillic letters at two bytes each make 86, plus 9 ASCII blanks and
  // punctuation marks.
  EXPECT_EQ(s.System.size(), 95u);
  EXPECT_EQ(s.MaxTokens, 300);
}

class CommandTest : public ::testing::Test {
 protected:
  // Runs one command line on the current state; returns what it printed.
  std::string run(std::string_view line) {
    std::string out;
    // handleCommand returns true to go on, hence the negation. quit is set anew by each call, so
    // it tells only about the latest line. 1024 is the block size that bounds max_tokens.
    quit = !handleCommand(line, settings, history, 1024,
                          [&out](std::string_view s) { out.append(s); });
    return out;
  }

  ChatSettings settings = defaultSettings();
  // Starts with two turns so that a command that empties the history, or wrongly touches it, can
  // be noticed.
  std::vector<Turn> history{{"user", "привет"}, {"assistant", "мир"}};
  bool quit = false;
};

TEST_F(CommandTest, ShowPrintsTheDefaults) {
  EXPECT_EQ(run("/show"),
            "  system: \"Ты вежливый и полезный ассистент. Отвечай по-русски.\"\n"
            "  temperature=0.70  top_k=40  top_p=0.90  rep=1.15  max_tokens=300\n");
  // The extra word is ignored, and /show leaves the state alone, so both calls print the same.
  EXPECT_EQ(run("/s extra"), run("/show"));
}

TEST_F(CommandTest, RepliesAndErrors) {
  struct Case {
    std::string_view line;
    std::string output;
  };
  // The lines run in order on one state, so accepted values stay set for later ones. Limits are
  // tried on both sides: 1024 passes and 1025 fails. Replies print short forms such as 1e-05,
  // unlike the two decimals of /show, and a tab in an unknown name is shown escaped.
  const Case cases[] = {
      {"/t", "! нужен аргумент: /temp <value>\n"},
      {"/temp 0", "! temperature должен быть > 0\n"},
      {"/temp -1", "! temperature должен быть > 0\n"},
      {"/temp 0.00001", "(temperature = 1e-05)\n"},
      {"/temp 1.5e6", "(temperature = 1.5e+06)\n"},
      {"/p 1", "(top_p = 1)\n"},
      {"/top_p 1.01", "! top_p в (0..1]\n"},
      {"/top_p 0", "! top_p в (0..1]\n"},
      {"/k", "! нужен аргумент: /top_k <value>\n"},
      {"/top_k 0", "(top_k = 0)\n"},
      {"/top_k -1", "! top_k >= 0\n"},
      {"/rep 1", "(repetition_penalty = 1)\n"},
      {"/rp 0.99", "! repetition_penalty >= 1.0\n"},
      {"/max_tokens 1024", "(max_tokens = 1024)\n"},
      {"/mt 1025", "! max_tokens в [1..1024]\n"},
      {"/mt 0", "! max_tokens в [1..1024]\n"},
      {"/mt", "! нужен аргумент: /max_tokens <value>\n"},
      {"/preset", "! пресет \"\" не найден; доступны: creative, balanced, precise\n"},
      {"/preset Creative",
       "! пресет \"Creative\" не найден; доступны: creative, balanced, precise\n"},
      {"/ps precise", "(пресет \"precise\" применён)\n"},
      {"/TEMP 1", "! неизвестная команда \"/TEMP\". /help для списка\n"},
      {"/", "! неизвестная команда \"/\". /help для списка\n"},
      {"/temp\t0.5", "! неизвестная команда \"/temp\\t0.5\". /help для списка\n"},
      {"/help", std::string(kHelpText) + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.line), c.output) << c.line;
    EXPECT_FALSE(quit) << c.line;
  }
}

TEST_F(CommandTest, ParseErrorsNameTheTextAndKeepTheSetting) {
  // /top_k takes whole numbers, so 2.5 is refused, not cut to 2. Only the "! " prefix and the
  // quoted text are checked, which leaves the rest of the parser's message free to change.
  const std::string k = run("/top_k 2.5");
  EXPECT_EQ(k.rfind("! ", 0), 0u);
  EXPECT_NE(k.find("2.5"), std::string::npos);
  const std::string t = run("/temp abc");
  EXPECT_EQ(t.rfind("! ", 0), 0u);
  EXPECT_NE(t.find("abc"), std::string::npos);
  EXPECT_EQ(settings.Params.TopK, 40);
  EXPECT_EQ(settings.Params.Temperature, 0.7f);
}

TEST_F(CommandTest, RejectedValuesChangeNothing) {
  const ChatSettings before = settings;
  // Here the numbers parse but break a range, and the last line names an unknown preset; each must
  // be refused before anything is stored.
  for (std::string_view line : {"/temp 0", "/p 2", "/k -3", "/rep 0.5", "/mt 5000", "/ps x"}) {
    run(line);
  }
  EXPECT_EQ(settings.Params.Temperature, before.Params.Temperature);
  EXPECT_EQ(settings.Params.TopK, before.Params.TopK);
  EXPECT_EQ(settings.Params.TopP, before.Params.TopP);
  EXPECT_EQ(settings.Params.RepetitionPenalty, before.Params.RepetitionPenalty);
  EXPECT_EQ(settings.MaxTokens, before.MaxTokens);
  EXPECT_EQ(history.size(), 2u);
}

TEST_F(CommandTest, PresetReplacesSamplingOnly) {
  run("/mt 50");
  run("/system Коротко.");
  // /system has just emptied the history, so this turn is the one that must survive the preset;
  // the size of 1 below proves it.
  history.push_back({"user", "x"});
  EXPECT_EQ(run("/preset creative"), "(пресет \"creative\" применён)\n");
  EXPECT_EQ(run("/show"),
            "  system: \"Коротко.\"\n"
            "  temperature=1.00  top_k=80  top_p=0.95  rep=1.10  max_tokens=50\n");
  EXPECT_EQ(history.size(), 1u);
}

TEST_F(CommandTest, ResetAndSystemEmptyTheHistory) {
  EXPECT_EQ(run("/r"), "(история сброшена)\n");
  EXPECT_TRUE(history.empty());
  history.push_back({"user", "x"});
  // A missing argument is an error for /temp but valid here: it sets an empty system text. The
  // turn pushed above makes the second clearing visible.
  EXPECT_EQ(run("/system"), "(новый system: \"\", история сброшена)\n");
  EXPECT_TRUE(settings.System.empty());
  EXPECT_TRUE(history.empty());
}

TEST_F(CommandTest, QuitFormsPrintNothing) {
  // The last form shows that words after the command do not stop it from quitting.
  for (std::string_view line : {"/quit", "/q", "/exit", "/quit now"}) {
    EXPECT_EQ(run(line), "") << line;
    EXPECT_TRUE(quit) << line;
  }
}

}  // namespace
}  // namespace quelmar
