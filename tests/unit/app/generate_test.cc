#include "app/generate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "app/chat.h"
#include "app/interrupt.h"
#include "engine/random.h"
#include "model/config.h"
#include "model/model.h"
#include "tokenizer/tokenizer.h"

namespace quelmar {
namespace {

TEST(BuildPrompt, RendersTheTemplate) {
  struct Case {
    std::vector<Turn> history;
    std::string_view system, prompt;
  };
  const Case cases[] = {
      {{}, "", "<|assistant|>"},
      {{}, "S", "<|system|>S<|endoftext|><|assistant|>"},
      {{{"user", "привет"}}, "", "<|user|>привет<|endoftext|><|assistant|>"},
      {{{"user", "a"}, {"assistant", "b"}, {"user", "c"}},
       "sys",
       "<|system|>sys<|endoftext|><|user|>a<|endoftext|><|assistant|>b<|endoftext|>"
       "<|user|>c<|endoftext|><|assistant|>"},
      // Other roles, and roles differing in case, contribute nothing.
      {{{"system", "x"}, {"User", "y"}, {"tool", "z"}, {"user", "u"}},
       "",
       "<|user|>u<|endoftext|><|assistant|>"},
      // An empty reply still has its block.
      {{{"user", "u"}, {"assistant", ""}},
       "",
       "<|user|>u<|endoftext|><|assistant|><|endoftext|><|assistant|>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildPrompt(c.history, c.system), c.prompt) << c.prompt;
  }
}

TEST(BuildPrompt, FirstTurnWithDefaults) {
  const ChatSettings s = defaultSettings();
  EXPECT_EQ(buildPrompt({{"user", "Привет"}}, s.System),
            "<|system|>Ты вежливый и полезный ассистент. Отвечай по-русски.<|endoftext|>"
            "<|user|>Привет<|endoftext|><|assistant|>");
}

TEST(PromptBudget, FallsBackToHalfTheContextBelow32) {
  struct Case {
    std::int64_t blockSize, maxTokens, budget;
  };
  const Case cases[] = {
      {1024, 300, 720}, {1024, 1, 1019}, {1024, 988, 32}, {1024, 989, 512}, {1024, 1024, 512},
      {128, 92, 32},    {128, 93, 64},   {128, 128, 64},  {128, 1, 123},    {127, 100, 63},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(promptBudget(c.blockSize, c.maxTokens), c.budget)
        << c.blockSize << " " << c.maxTokens;
  }
}

TEST(KeepLast, KeepsExactlyTheBudget) {
  std::vector<std::int64_t> ids(10);
  std::iota(ids.begin(), ids.end(), 100);
  const auto whole = keepLast(ids, 10);
  EXPECT_EQ(whole.size(), 10u);
  EXPECT_EQ(whole.front(), 100);
  std::vector<std::int64_t> more = ids;
  more.insert(more.begin(), 99);  // one id over the budget: the first one goes
  const auto cut = keepLast(more, 10);
  ASSERT_EQ(cut.size(), 10u);
  EXPECT_EQ(cut.front(), 100);
  EXPECT_EQ(cut.back(), 109);
  EXPECT_EQ(keepLast(ids, 20).size(), 10u);
}

TEST(TurnStats, FormatsCountTimeAndSpeed) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(formatTurnStats(0, nanoseconds(0)), "[0 токенов за 0s, 0.0 tok/s]\n\n");
  EXPECT_EQ(formatTurnStats(0, nanoseconds(850'400'000)), "[0 токенов за 850ms, 0.0 tok/s]\n\n");
  EXPECT_EQ(formatTurnStats(3, nanoseconds(1'500'000'000)), "[3 токенов за 1.5s, 2.0 tok/s]\n\n");
  // The speed uses the exact time (100 / 0.9995 s = 100.05), the display the rounded one.
  EXPECT_EQ(formatTurnStats(100, nanoseconds(999'500'000)), "[100 токенов за 1s, 100.1 tok/s]\n\n");
}

// The unit test executable carries the "tiny" fixture (block_size 128) as its built-in model.
class GenerateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<ModelConfig> cfg = LoadConfig();
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    cfg_ = new ModelConfig(std::move(*cfg));
    Result<Tokenizer> tok = NewTokenizer(cfg_->SpecialTokens);
    ASSERT_TRUE(tok.ok()) << tok.error().message;
    tok_ = new Tokenizer(std::move(*tok));
    Result<Model> model = LoadModel(*cfg_);
    ASSERT_TRUE(model.ok()) << model.error().message;
    model_ = new Model(std::move(*model));
  }

  std::vector<std::int64_t> promptOf(std::size_t n) {
    std::vector<std::int64_t> ids = tok_->Encode(buildPrompt({{"user", "привет мир"}}, "S"));
    while (ids.size() < n) ids.insert(ids.begin(), ids.begin(), ids.end());
    ids.resize(n);
    return ids;
  }

  static ModelConfig* cfg_;
  static Tokenizer* tok_;
  static Model* model_;
};
ModelConfig* GenerateTest::cfg_ = nullptr;
Tokenizer* GenerateTest::tok_ = nullptr;
Model* GenerateTest::model_ = nullptr;

TEST_F(GenerateTest, StreamsTheDecodedReplyAndFeedsEveryToken) {
  ChatSettings s = defaultSettings();
  s.MaxTokens = 20;
  s.Params.Temperature = 1.5f;
  const std::vector<std::int64_t> prompt = promptOf(30);
  SeedRandom(7);
  std::string streamed;
  const std::vector<std::int64_t> reply = generate(
      *model_, *tok_, prompt, 5,
      [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        streamed.append(piece);
      },
      s);
  ASSERT_LE(reply.size(), 20u);
  for (std::int64_t id : reply) EXPECT_NE(id, 5);
  EXPECT_EQ(streamed, tok_->Decode(reply));
  // Every kept token went through the model: positions 0 .. 30 + n - 1.
  EXPECT_EQ(model_->Pos, 30 + static_cast<std::int64_t>(reply.size()));

  SeedRandom(7);
  EXPECT_EQ(generate(
                *model_, *tok_, prompt, 5, [](std::string_view) {}, s),
            reply);
}

TEST_F(GenerateTest, OneTokenReplyIsStillFedToTheModel) {
  ChatSettings s = defaultSettings();
  s.MaxTokens = 1;
  SeedRandom(3);
  const auto reply = generate(
      *model_, *tok_, promptOf(10), 5, [](std::string_view) {}, s);
  ASSERT_LE(reply.size(), 1u);
  EXPECT_EQ(model_->Pos, 10 + static_cast<std::int64_t>(reply.size()));
}

TEST_F(GenerateTest, ReplyEndsWhereTheContextEnds) {
  ASSERT_EQ(cfg_->BlockSize, 128);
  ChatSettings s = defaultSettings();
  s.MaxTokens = 128;            // budget falls back to 64, so 64 + 128 positions would be needed
  s.Params.Temperature = 5.0f;  // flat enough that the end-of-text id rarely comes
  s.Params.TopK = 0;
  s.Params.TopP = 1.0f;
  const std::int64_t budget = promptBudget(cfg_->BlockSize, s.MaxTokens);
  ASSERT_EQ(budget, 64);
  bool reachedEnd = false;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SeedRandom(seed);
    const auto reply = generate(
        *model_, *tok_, promptOf(64), 5, [](std::string_view) {}, s);
    // Positions 64 .. 127 are fed; the token sampled from position 127's logits is kept but
    // has no position of its own.
    ASSERT_LE(reply.size(), 65u);
    EXPECT_LE(model_->Pos, cfg_->BlockSize);
    if (reply.size() == 65u) {
      reachedEnd = true;
      EXPECT_EQ(model_->Pos, cfg_->BlockSize);
      break;
    }
  }
  EXPECT_TRUE(reachedEnd);
}

TEST_F(GenerateTest, PromptLongerThanTheContextRunsItsWindow) {
  // 200 ids against a context of 128: only the last promptBudget of them go to the model,
  // which would stop the program on a position past its context.
  ChatSettings s = defaultSettings();
  s.MaxTokens = 20;
  const std::int64_t window = promptBudget(cfg_->BlockSize, s.MaxTokens);
  ASSERT_EQ(window, 104);
  const std::vector<std::int64_t> prompt = promptOf(200);
  SeedRandom(13);
  const auto reply = generate(
      *model_, *tok_, prompt, 5, [](std::string_view) {}, s);
  EXPECT_EQ(model_->Pos, window + std::ssize(reply));
  EXPECT_TRUE(std::equal(prompt.end() - window, prompt.end(), model_->CachedIds.begin()));
}

TEST_F(GenerateTest, KeptPositionsAreNotRunAgain) {
  ChatSettings s = defaultSettings();
  s.MaxTokens = 4;
  const std::vector<std::int64_t> first = promptOf(30);
  SeedRandom(5);
  const auto reply = generate(
      *model_, *tok_, first, 5, [](std::string_view) {}, s, true);
  // The record holds what went through the model: the prompt and every reply id but one that
  // ran out of room (none here).
  std::vector<std::int64_t> fed = first;
  fed.insert(fed.end(), reply.begin(), reply.end());
  EXPECT_EQ(model_->CachedIds, fed);
  EXPECT_EQ(model_->Pos, std::ssize(fed));

  // A mark in the keys of position 9 survives a turn that shares the first 20 ids and is gone
  // after one that shares only 5, when positions 5 on are computed again.
  float* const mark = model_->KCache[0].head(0) + model_->KCache[0].offset(9, 0);
  const auto marked = [&] { return *mark; };
  std::vector<std::int64_t> next(first.begin(), first.begin() + 20);
  next.push_back(300);
  *mark = 1e6f;
  generate(
      *model_, *tok_, next, 5, [](std::string_view) {}, s, true);
  EXPECT_EQ(marked(), 1e6f);
  EXPECT_EQ(std::vector<std::int64_t>(model_->CachedIds.begin(), model_->CachedIds.begin() + 21),
            next);

  next.resize(5);
  for (std::int64_t id = 301; id <= 310; ++id) next.push_back(id);
  generate(
      *model_, *tok_, next, 5, [](std::string_view) {}, s, true);
  EXPECT_NE(marked(), 1e6f);
  EXPECT_EQ(model_->Pos, model_->Cached());

  // Without reuse the cache starts empty, whatever it holds.
  *model_->KCache[0].head(0) = 1e6f;
  generate(
      *model_, *tok_, next, 5, [](std::string_view) {}, s);
  EXPECT_NE(*model_->KCache[0].head(0), 1e6f);
}

TEST_F(GenerateTest, StopBeforeThePromptKeepsTheRecordTrue) {
  ChatSettings s = defaultSettings();
  s.MaxTokens = 3;
  const std::vector<std::int64_t> prompt = promptOf(40);
  SeedRandom(9);
  generate(
      *model_, *tok_, prompt, 5, [](std::string_view) {}, s, true);
  std::vector<std::int64_t> longer(prompt.begin(), prompt.begin() + 25);
  longer.insert(longer.end(), {300, 301, 302});
  RequestStop();
  EXPECT_TRUE(generate(
                  *model_, *tok_, longer, 5, [](std::string_view) {}, s, true)
                  .empty());
  ClearStop();
  // Only the shared 25 positions remain, and the record says so.
  EXPECT_EQ(model_->CachedIds, std::vector<std::int64_t>(prompt.begin(), prompt.begin() + 25));
  EXPECT_EQ(model_->Pos, 25);
  EXPECT_EQ(model_->Cached(), 25);
}

TEST_F(GenerateTest, SessionWithReuseMatchesFreshCacheTurnForTurn) {
  // Turns until the window slides and past it, with the settings and the system prompt changed
  // on the way; the reply texts and histories must be the same bytes either way.
  struct Step {
    std::string line;
    std::int64_t maxTokens;
    std::string system;
  };
  const std::vector<Step> steps = {
      {"привет", 20, "S"}, {"как дела?", 20, "S"},  {"расскажи", 40, "S"},       {"ещё", 5, "S"},
      {"и ещё", 100, "S"}, {"дальше", 100, "S"},    {"новый system", 30, "T"},   {"снова", 30, "T"},
      {"окно", 60, "T"},   {"сдвигается", 60, "T"}, {"дальше и дальше", 1, "T"},
  };
  const auto session = [&](bool reuse) {
    std::vector<Turn> history;
    std::string system = steps.front().system;
    std::string transcript;
    SeedRandom(2024);
    for (const Step& st : steps) {
      if (st.system != system) {
        system = st.system;
        history.clear();
      }
      ChatSettings s = defaultSettings();
      s.System = system;
      s.MaxTokens = st.maxTokens;
      s.Params.Temperature = 1.3f;
      std::string out;
      runTurn(
          st.line, history, s, *tok_, *model_, 5,
          [&out](std::string_view piece) { out.append(piece); }, reuse);
      transcript += out.substr(0, out.rfind('['));  // the statistics line holds the time
      if (reuse) {
        EXPECT_EQ(model_->Pos, model_->Cached());
      }
    }
    for (const Turn& t : history) transcript += t.Role + ":" + t.Content + "\n";
    return transcript;
  };
  EXPECT_EQ(session(true), session(false));
}

TEST_F(GenerateTest, TurnAppendsBothMessagesAndPrintsTheReport) {
  ChatSettings s = defaultSettings();
  s.MaxTokens = 8;
  std::vector<Turn> history;
  std::string out;
  SeedRandom(11);
  runTurn("привет", history, s, *tok_, *model_, 5,
          [&out](std::string_view piece) { out.append(piece); });
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].Role, "user");
  EXPECT_EQ(history[0].Content, "привет");
  EXPECT_EQ(history[1].Role, "assistant");
  EXPECT_EQ(out.rfind("bot> " + history[1].Content + "\n[", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 9), " tok/s]\n\n");
}

}  // namespace
}  // namespace quelmar
