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

// The ids whose keys and values the model's cache holds: Ids[i] ran at position i. Only what
// was computed is recorded, so a prompt stopped by Ctrl+C leaves the slices that ran, and a
// reply's last id, which is never fed back, is not in it.
struct CachedIds {
  std::vector<std::int64_t> Ids;
};

// How many leading prompt ids need not run again: the common prefix of `cached` and `prompt`,
// less one when it covers the whole prompt, since the last position must run for its logits.
std::size_t reusablePrefix(std::span<const std::int64_t> cached,
                           std::span<const std::int64_t> prompt);

// Samples a reply after the prompt; the end-of-text id ends it and is not returned. Each new
// piece of reply text goes to onText as soon as it is known. A reply also ends when its next
// token would need a position beyond the model's context, and when Ctrl+C has asked it to stop
// (StopRequested), before the next token is drawn. With `cached`, the positions that the
// cache already holds for the prompt's leading ids are kept and the rest runs after them, and
// `cached` then describes the cache again; without it, the cache starts empty. Either way the
// logits, and so the reply, are the same bits.
std::vector<std::int64_t> generate(Model& model, const Tokenizer& tok,
                                   std::span<const std::int64_t> promptIDs, std::int64_t eotID,
                                   const std::function<void(std::string_view)>& onText,
                                   ChatSettings settings, CachedIds* cached = nullptr);

// Answers the user line: appends the user turn, streams "bot> " and the reply, prints the
// statistics line, appends the assistant turn. `cached` as for generate.
void runTurn(std::string_view line, std::vector<Turn>& history, const ChatSettings& settings,
             const ModelConfig& cfg, const Tokenizer& tok, Model& model, std::int64_t eotID,
             const TextSink& out, CachedIds* cached = nullptr);

// "[%d токенов за %v, %.1f tok/s]\n\n"
std::string formatTurnStats(std::int64_t count, std::chrono::nanoseconds elapsed);

}  // namespace quelmar
