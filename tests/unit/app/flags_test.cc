/*
 * Checks command-line parsing by handing ParseFlags argument lists that hold no program name and
 * comparing the outcome, the two values and the exact message. The parsing cases are mostly
 * tables, so a new rule usually means a new row. FlagUsage is checked only by fixed pieces of its
 * text.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelmar {
namespace {

using Outcome = FlagParseResult::Outcome;

TEST(ParseFlags, AcceptsBothSyntaxesAndStopsAtTheFirstNonFlag) {
  struct Case {
    std::vector<std::string_view> args;
    std::int64_t threads, seed;
  };
  // A flag that is not set reads as 0, which is how the rows show where parsing stopped: after
  // "-seed 1 chat" the later "-threads 4" is ignored and threads stays 0.
  const Case cases[] = {
      {{}, 0, 0},
      {{"-threads", "2"}, 2, 0},
      {{"--threads=3", "-seed", "-7"}, 3, -7},
      {{"-seed=5", "-seed", "6"}, 0, 6},  // the last one wins
      {{"-seed", "1", "chat", "-threads", "4"}, 0, 1},
      {{"--", "-threads", "4"}, 0, 0},
      {{"-", "-threads", "4"}, 0, 0},
      {{"-seed", "-9223372036854775808"}, 0, INT64_MIN},
  };
  for (const Case& c : cases) {
    const FlagParseResult r = ParseFlags(c.args);
    ASSERT_EQ(r.outcome, Outcome::kRun) << r.message;
    EXPECT_EQ(r.flags.Threads, c.threads);
    EXPECT_EQ(r.flags.Seed, c.seed);
  }
}

TEST(ParseFlags, HelpWinsOverLaterErrors) {
  for (std::string_view h : {"-h", "-help", "--help", "--h"}) {
    EXPECT_EQ(ParseFlags({h, "-bogus"}).outcome, Outcome::kHelp) << h;
  }
  // Arguments are taken in order, so here the unknown flag ends parsing before -h is reached.
  EXPECT_EQ(ParseFlags({"-bogus", "-h"}).outcome, Outcome::kError);
}

TEST(ParseFlags, ErrorsNameTheFlagOrTheValue) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view message;
  };
  // Messages write the flag with one dash and without its value, and names are case-sensitive:
  // "--Seed=1" is reported as "-Seed".
  const Case cases[] = {
      {{"-x"}, "флаг не определён: -x"},
      {{"--Seed=1"}, "флаг не определён: -Seed"},
      {{"-threads"}, "флагу нужно значение: -threads"},
      {{"-seed", "0x10"}, "неверное значение для флага -seed: \"0x10\": не целое число"},
      {{"---seed"}, "неверный синтаксис флага: ---seed"},
  };
  for (const Case& c : cases) {
    const FlagParseResult r = ParseFlags(c.args);
    EXPECT_EQ(r.outcome, Outcome::kError);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(FlagUsage, ListsBothFlagsWithTypesAndHelp) {
  const std::string usage = FlagUsage("quelmar");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(usage.rfind("Использование: quelmar [флаги]\n", 0), 0u);
  EXPECT_NE(usage.find("  -seed int\n        seed (0 = по времени)\n"), std::string::npos);
  EXPECT_NE(usage.find("  -threads int\n        число параллельных воркеров"), std::string::npos);
}

}  // namespace
}  // namespace quelmar
