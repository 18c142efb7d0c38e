// Ctrl+C during a reply and at the prompt, through the flag its handler raises (RequestStop).
#include "app/interrupt.h"

#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "app/chat.h"
#include "app/generate.h"
#include "engine/random.h"
#include "model/config.h"
#include "model/model.h"
#include "tokenizer/tokenizer.h"

namespace quelmar {
namespace {

// The unit test executable carries the "tiny" fixture (block_size 128) as its built-in model.
class StopTest : public ::testing::Test {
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
  void SetUp() override { ClearStop(); }
  void TearDown() override { ClearStop(); }

  // Settings under which the fixture writes long replies: the end-of-text id is cut by top-k
  // far more often than not.
  static ChatSettings longReplies() {
    ChatSettings s = defaultSettings();
    s.MaxTokens = 60;
    s.Params.Temperature = 3.0f;
    s.Params.TopK = 0;
    s.Params.TopP = 1.0f;
    return s;
  }

  static ModelConfig* cfg_;
  static Tokenizer* tok_;
  static Model* model_;
};
ModelConfig* StopTest::cfg_ = nullptr;
Tokenizer* StopTest::tok_ = nullptr;
Model* StopTest::model_ = nullptr;

TEST_F(StopTest, ReplyEndsAfterTheTokenThatWasStreamingAndKeepsIt) {
  const ChatSettings s = longReplies();
  const std::vector<std::int64_t> prompt = tok_->Encode(buildPrompt({{"user", "привет"}}, "S"));
  for (int stopAfter : {1, 2, 5}) {
    SeedRandom(21);
    ClearStop();
    std::string streamed;
    int pieces = 0;
    const std::vector<std::int64_t> reply = generate(
        *model_, *tok_, prompt, 5,
        [&](std::string_view piece) {
          streamed.append(piece);
          if (++pieces == stopAfter) RequestStop();
        },
        s);
    ASSERT_EQ(pieces, stopAfter) << "nothing was streamed after the stop";
    // The last token is the one whose piece raised the flag, and it went through the model.
    EXPECT_LT(reply.size(), static_cast<std::size_t>(s.MaxTokens));
    EXPECT_EQ(tok_->Decode(reply), streamed);
    EXPECT_EQ(model_->Pos, static_cast<std::int64_t>(prompt.size() + reply.size()));

    // Without the stop the same seed goes on past that point.
    SeedRandom(21);
    ClearStop();
    const std::vector<std::int64_t> full = generate(
        *model_, *tok_, prompt, 5, [](std::string_view) {}, s);
    ASSERT_GT(full.size(), reply.size());
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), full.begin()));
  }
}

TEST_F(StopTest, TurnKeepsThePartialReplyForTheNextPrompt) {
  const ChatSettings s = longReplies();
  std::vector<Turn> history;
  std::string out;
  SeedRandom(5);
  runTurn("привет", history, s, *tok_, *model_, 5, [&](std::string_view text) {
    out.append(text);
    if (out.size() >= 12) RequestStop();  // "bot> " and at least 7 bytes of the reply
  });
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].Role, "assistant");
  // The reply, its line break and the usual statistics line.
  const std::regex layout("bot> ([^]*)\n\\[(\\d+) токенов за [^\\]\n]+, \\d+\\.\\d tok/s\\]\n\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, layout)) << out;
  const std::string streamed = m[1].str();
  EXPECT_GE(streamed.size(), 7u);
  EXPECT_EQ(history[1].Content, streamed);
  EXPECT_LT(std::stoll(m[2].str()), s.MaxTokens);
  EXPECT_GE(std::stoll(m[2].str()), 1);

  // The next turn's prompt carries the partial reply as the assistant's message.
  ClearStop();
  history.push_back(Turn{"user", "дальше"});
  EXPECT_NE(buildPrompt(history, s.System)
                .find("<|user|>привет<|endoftext|><|assistant|>" + streamed +
                      "<|endoftext|><|user|>дальше<|endoftext|><|assistant|>"),
            std::string::npos);
}

TEST_F(StopTest, StopBeforeTheReplyGivesAnEmptyOne) {
  std::vector<Turn> history;
  std::string out;
  RequestStop();
  runTurn("привет", history, longReplies(), *tok_, *model_, 5,
          [&out](std::string_view text) { out.append(text); });
  EXPECT_TRUE(
      std::regex_match(out, std::regex("bot> \n\\[0 токенов за [^\\]\n]+, 0\\.0 tok/s\\]\n\n")))
      << out;
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].Content, "");
}

// Hands the chat loop a fixed sequence of what the prompt reader saw.
class ScriptedInput : public ChatInput {
 public:
  struct Step {
    Status status;
    std::string line;
  };
  explicit ScriptedInput(std::deque<Step> steps) : steps_(std::move(steps)) {}
  Status Read(std::string* line) override {
    ++reads;
    if (steps_.empty()) return Status::kEnd;
    Step s = steps_.front();
    steps_.pop_front();
    *line = s.line;
    return s.status;
  }
  int reads = 0;

 private:
  std::deque<Step> steps_;
};

TEST(ChatLoopInterrupt, HintOnAnEmptyLineAndQuitOnTheSecond) {
  using S = ChatInput::Status;
  ModelConfig cfg;
  cfg.BlockSize = 128;
  const ChatEngine engine{&cfg, nullptr, nullptr, 5};
  struct Case {
    std::deque<ScriptedInput::Step> steps;
    int hints;
    int reads;  // the loop stops reading once it quits
    bool endedByInput;
  };
  const Case cases[] = {
      // A dropped line that was not empty: nothing printed.
      {{{S::kInterrupted, ""}}, 0, 2, true},
      // Empty line twice: the hint, then quit at once.
      {{{S::kInterruptedEmpty, ""}, {S::kInterruptedEmpty, ""}, {S::kLine, "/s"}}, 1, 2, false},
      // Anything in between starts over: a line, an empty line, a dropped line.
      {{{S::kInterruptedEmpty, ""}, {S::kLine, "/help"}, {S::kInterruptedEmpty, ""}}, 2, 4, true},
      {{{S::kInterruptedEmpty, ""}, {S::kLine, "   "}, {S::kInterruptedEmpty, ""}}, 2, 4, true},
      {{{S::kInterruptedEmpty, ""}, {S::kInterrupted, ""}, {S::kInterruptedEmpty, ""}}, 2, 4, true},
  };
  for (const Case& c : cases) {
    ScriptedInput input(c.steps);
    std::string out;
    RunChatLoop(engine, input, [&out](std::string_view text) { out.append(text); });
    std::size_t hints = 0;
    for (std::size_t at = out.find(kQuitHint); at != std::string::npos;
         at = out.find(kQuitHint, at + 1)) {
      ++hints;
    }
    EXPECT_EQ(hints, static_cast<std::size_t>(c.hints)) << out;
    EXPECT_EQ(input.reads, c.reads) << out;
    // The double Ctrl+C leaves silently like /quit; the end of input prints an empty line.
    EXPECT_EQ(out.ends_with(kQuitHint), !c.endedByInput) << out;
  }
  EXPECT_EQ(kQuitHint, "(нажмите Ctrl+C ещё раз или введите /quit, чтобы выйти)\n");
}

}  // namespace
}  // namespace quelmar
