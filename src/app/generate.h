// One answered message: the chat template, the prompt budget, the reply loop and its report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sampler.h"

namespace quelmar {

struct ModelConfig;
struct Model;
class Tokenizer;

struct Turn {
  std::string Role;  // "user" or "assistant"
  std::string Content;
};

struct ChatSettings {
  std::string System;
  SamplingParams Params;
  std::int64_t MaxTokens = 0;  // 1 .. BlockSize
};

// Receives console text; the program's sink writes it out at once.
using TextSink = std::function<void(std::string_view)>;

// <|system|>S<|endoftext|> (only when S is not empty), then <|user|>C<|endoftext|> or
// <|assistant|>C<|endoftext|> per turn (other roles add nothing), then <|assistant|>.
std::string buildPrompt(const std::vector<Turn>& history, std::string_view system);

// How many prompt ids may go to the model beside a reply of maxTokens:
// blockSize - maxTokens - 4, or blockSize / 2 when that leaves fewer than 32.
std::int64_t promptBudget(std::int64_t blockSize, std::int64_t maxTokens);

// The last `budget` ids (all of them when they fit).
std::span<const std::int64_t> keepLast(std::span<const std::int64_t> ids, std::int64_t budget);

// The part of a prompt's ids that goes to the model beside a reply of maxTokens: the last
// promptBudget(blockSize, maxTokens) of them.
std::span<const std::int64_t> promptWindow(std::span<const std::int64_t> ids,
                                           std::int64_t blockSize, std::int64_t maxTokens);

// Samples a reply after the prompt's window (promptWindow); the end-of-text id ends it and is
// not returned. Each new piece of reply text goes to onText as soon as it is known. A reply also
// ends when its next token would need a position beyond the model's context, and when Ctrl+C
// has asked it to stop (StopRequested), before the next token is drawn. With reuseCache, the
// positions that the model's cache already holds for the window's leading ids
// (Model::ReusablePrefix) are kept and the rest runs after them; without it, the cache starts
// empty. Either way the logits, and so the reply, are the same bits.
std::vector<std::int64_t> generate(Model& model, const Tokenizer& tok,
                                   std::span<const std::int64_t> promptIDs, std::int64_t eotID,
                                   const std::function<void(std::string_view)>& onText,
                                   ChatSettings settings, bool reuseCache = false);

// Answers the user line: appends the user turn, streams "bot> " and the reply, prints the
// statistics line, appends the assistant turn. reuseCache as for generate.
void runTurn(std::string_view line, std::vector<Turn>& history, const ChatSettings& settings,
             const Tokenizer& tok, Model& model, std::int64_t eotID, const TextSink& out,
             bool reuseCache = false);

// "[%d токенов за %v, %.1f tok/s]\n\n"
std::string formatTurnStats(std::int64_t count, std::chrono::nanoseconds elapsed);

}  // namespace quelmar
