#include "app/generate.h"

#include <algorithm>
#include <chrono>

#include "app/interrupt.h"
#include "model/config.h"
#include "model/model.h"
#include "tokenizer/tokenizer.h"
#include "util/format.h"

namespace quelmar {

namespace {

constexpr std::string_view kSystemTag = "<|system|>";
constexpr std::string_view kUserTag = "<|user|>";
constexpr std::string_view kAssistantTag = "<|assistant|>";
constexpr std::string_view kEndTag = "<|endoftext|>";

void appendBlock(std::string& out, std::string_view tag, std::string_view content) {
  out += tag;
  out += content;
  out += kEndTag;
}

}  // namespace

std::string buildPrompt(const std::vector<Turn>& history, std::string_view system) {
  std::string prompt;
  if (!system.empty()) appendBlock(prompt, kSystemTag, system);
  for (const Turn& t : history) {
    if (t.Role == "user") {
      appendBlock(prompt, kUserTag, t.Content);
    } else if (t.Role == "assistant") {
      appendBlock(prompt, kAssistantTag, t.Content);
    }
  }
  prompt += kAssistantTag;
  return prompt;
}

std::int64_t promptBudget(std::int64_t blockSize, std::int64_t maxTokens) {
  const std::int64_t budget = blockSize - maxTokens - 4;
  return budget < 32 ? blockSize / 2 : budget;
}

std::span<const std::int64_t> keepLast(std::span<const std::int64_t> ids, std::int64_t budget) {
  if (budget < 0) budget = 0;
  const auto keep = static_cast<std::size_t>(budget);
  return ids.size() > keep ? ids.last(keep) : ids;
}

std::span<const std::int64_t> promptWindow(std::span<const std::int64_t> ids,
                                           std::int64_t blockSize, std::int64_t maxTokens) {
  return keepLast(ids, promptBudget(blockSize, maxTokens));
}

std::vector<std::int64_t> generate(Model& model, const Tokenizer& tok,
                                   std::span<const std::int64_t> promptIDs, std::int64_t eotID,
                                   const std::function<void(std::string_view)>& onText,
                                   ChatSettings settings, bool reuseCache) {
  const std::int64_t blockSize = model.Cfg->BlockSize;
  const std::span<const std::int64_t> prompt =
      promptWindow(promptIDs, blockSize, settings.MaxTokens);
  std::vector<float> logits;

  // A cached position holds exactly what running its id there afresh would give (ForwardBatch
  // and Forward agree bit for bit however the positions are grouped), so the shared prefix
  // stays and only the rest runs.
  const std::int64_t kept = reuseCache ? model.ReusablePrefix(prompt) : 0;
  if (kept == 0) {
    model.InitCache();
  } else {
    model.TruncateCache(kept);
  }

  std::int64_t pos = static_cast<std::int64_t>(kept);
  // The prompt goes through in slices, all positions of a slice together; Ctrl+C is looked at
  // between slices and gives an empty reply.
  while (pos < static_cast<std::int64_t>(prompt.size())) {
    if (StopRequested()) return {};
    const std::size_t take = std::min(prompt.size() - static_cast<std::size_t>(pos),
                                      static_cast<std::size_t>(kPromptSlice));
    const std::span<const std::int64_t> slice = prompt.subspan(static_cast<std::size_t>(pos), take);
    logits = model.ForwardBatch(slice, pos);
    pos += static_cast<std::int64_t>(take);
  }

  std::vector<std::int64_t> reply;
  if (logits.empty()) return reply;  // nothing to continue from
  reply.reserve(static_cast<std::size_t>(settings.MaxTokens > 0 ? settings.MaxTokens : 0));
  std::string previous;
  for (std::int64_t step = 0; step < settings.MaxTokens; ++step) {
    // Ctrl+C ends the reply between tokens; what was streamed is the whole reply.
    if (StopRequested()) break;
    const std::int64_t id = SampleNext(logits, reply, settings.Params);
    if (id == eotID) break;
    reply.push_back(id);
    auto [full, piece] = tok.DecodeStreaming(reply, previous);
    previous = std::move(full);
    if (!piece.empty()) onText(piece);
    // The logits at position BlockSize - 1 still predict a token, which is kept; it cannot be
    // fed back, as the position table has no row for it, so the reply ends with it.
    if (pos >= blockSize) break;
    logits = model.Forward(id, pos);
    ++pos;
  }
  return reply;
}

std::string formatTurnStats(std::int64_t count, std::chrono::nanoseconds elapsed) {
  const std::int64_t ns = elapsed.count();
  const double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  const double speed = count == 0 ? 0.0 : static_cast<double>(count) / seconds;
  // Appended piece by piece: "[" + std::string trips a false -Wrestrict in GCC 12.
  std::string line = "[";
  line += std::to_string(count);
  line += " токенов за ";
  line += FormatDuration(elapsed);
  line += ", ";
  line += FormatFixed(speed, 1);
  line += " tok/s]\n\n";
  return line;
}

void runTurn(std::string_view line, std::vector<Turn>& history, const ChatSettings& settings,
             const Tokenizer& tok, Model& model, std::int64_t eotID, const TextSink& out,
             bool reuseCache) {
  history.push_back(Turn{"user", std::string(line)});
  const std::vector<std::int64_t> ids = tok.Encode(buildPrompt(history, settings.System));

  out("bot> ");
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::int64_t> reply =
      generate(model, tok, ids, eotID, out, settings, reuseCache);
  out("\n");
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  out(formatTurnStats(static_cast<std::int64_t>(reply.size()), elapsed));

  history.push_back(Turn{"assistant", tok.Decode(reply)});
}

}  // namespace quelmar
