/*
 * Takes the chat from command line to exit status. Flags are parsed first, then the configuration
 * is loaded, because the tokenizer and the model are both built from it. A stage that fails writes
 * its message and returns at once, so later stages never see a failed Result. What was loaded
 * stays in RunChat's locals while the chat loop runs.
 */
#include "app/startup.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/chat.h"
#include "app/flags.h"
#include "app/interrupt.h"
#include "app/line_editor.h"
#include "engine/random.h"
#include "model/config.h"
#include "model/model.h"
#include "tokenizer/tokenizer.h"
#include "util/console.h"
#include "util/format.h"
#include "util/thread_pool.h"

namespace quelmar {

// Returns 0 after help or a finished chat, 2 for bad flags, 1 when loading fails.
int RunChat(int argc, char** argv, bool reuseCache) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "quelmar";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  const FlagParseResult parsed = ParseFlags(args);
  switch (parsed.outcome) {
    case FlagParseResult::Outcome::kHelp:
      WriteErr(FlagUsage(program));
      return 0;
    case FlagParseResult::Outcome::kError:
      WriteErr(parsed.message + "\n" + FlagUsage(program));
      return 2;
    case FlagParseResult::Outcome::kRun:
      break;
  }
  // Zero counts as not set for both flags, so a seed of 0 never reaches SeedRandom.
  if (parsed.flags.Threads > 0) SetThreadCap(parsed.flags.Threads);
  if (parsed.flags.Seed != 0) SeedRandom(static_cast<std::uint64_t>(parsed.flags.Seed));

  WriteOut("=== Quelmar chat (один самодостаточный исполняемый файл) ===\n");

  Result<ModelConfig> cfg = LoadConfig();
  if (!cfg.ok()) {
    WriteErr("Ошибка конфига: " + cfg.error().message + "\n");
    return 1;
  }
  WriteOut("Модель: " + std::to_string(cfg->NLayer) + " слоёв, " + std::to_string(cfg->NHead) +
           " голов, n_embd=" + std::to_string(cfg->NEmbd) + ", ctx=" +
           std::to_string(cfg->BlockSize) + ", vocab=" + std::to_string(cfg->VocabSize) + "\n");

  Result<Tokenizer> tok = NewTokenizer(cfg->SpecialTokens);
  if (!tok.ok()) {
    WriteErr("Ошибка токенайзера: " + tok.error().message + "\n");
    return 1;
  }
  // Looked up before LoadModel, so a missing token ends the run without loading the weights.
  const auto eot = cfg->SpecialTokens.find("endoftext");
  if (eot == cfg->SpecialTokens.end()) {
    WriteErr("В config нет special_tokens.endoftext\n");
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  Result<Model> model = LoadModel(*cfg);
  if (!model.ok()) {
    WriteErr("Ошибка модели: " + model.error().message + "\n");
    return 1;
  }
  WriteOut("Веса загружены за " +
           FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now() - start)) +
           "\n");

  // Holds addresses of the locals above, which must outlive the loop.
  const ChatEngine engine{&*cfg, &*tok, &*model, eot->second, reuseCache};
  const TextSink out = [](std::string_view text) { WriteChatText(text); };
  LineReader reader;
  const bool interactive = StdinIsInteractive();
  // Declared before input, so it is destroyed after it.
  const InterruptScope interrupts(interactive);
  std::unique_ptr<ChatInput> input;
  if (interactive) {
    input = OpenTerminalInput(out);
  } else {
    input = std::make_unique<PlainChatInput>(reader, out);
  }
  RunChatLoop(engine, *input, out);
  return 0;
}

}  // namespace quelmar
