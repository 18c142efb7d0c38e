// The chat loop: the greeting, the prompt, the commands that show and change the settings, and
// the hand-over of every other line to runTurn.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/generate.h"
#include "engine/sampler.h"

namespace quelmar {

class LineReader;

// Temperature 0.7, top-k 40, top-p 0.9, repetition penalty 1.15 over the last 128 ids.
SamplingParams defaultParams();
// defaultParams, the default system prompt and a reply limit of 300 tokens.
ChatSettings defaultSettings();

// "creative", "balanced", "precise".
const std::map<std::string, SamplingParams, std::less<>>& presetTable();
// Short form -> full command name.
const std::map<std::string, std::string, std::less<>>& aliasTable();

// Twelve lines, no line feed after the last.
extern const std::string_view kHelpText;

struct ParsedCommand {
  std::string Name;  // the full name when the word was a short form
  std::string Arg;   // trimmed; empty without a blank
};
// Splits a trimmed command line at its first U+0020.
ParsedCommand parseCommand(std::string_view line);

// "  system: %q\n" and the line of sampling values.
void showParams(const ChatSettings& settings, const TextSink& out);

// Carries out one trimmed line beginning with "/". Returns false on "/quit".
bool handleCommand(std::string_view line, ChatSettings& settings, std::vector<Turn>& history,
                   std::int64_t blockSize, const TextSink& out);

// What the chat needs from start-up.
struct ChatEngine {
  const ModelConfig* Cfg = nullptr;
  const Tokenizer* Tok = nullptr;
  Model* Mdl = nullptr;
  std::int64_t EotID = 0;
  // Each turn runs only the prompt ids past those the key/value cache already holds. Off, every
  // turn starts from an empty cache: the same transcript, slower; kept for comparing the two.
  bool ReuseCache = true;
};

constexpr std::string_view kPrompt = "you> ";

// Where the chat's lines come from. Read shows the prompt itself.
class ChatInput {
 public:
  enum class Status {
    kLine,              // *line holds the next line, untrimmed
    kEnd,               // end of input, a read error or an over-long line
    kInterrupted,       // Ctrl+C dropped the line being typed
    kInterruptedEmpty,  // Ctrl+C on an empty line
  };
  virtual ~ChatInput() = default;
  virtual Status Read(std::string* line) = 0;
};

// Prints the prompt to the sink and takes the next line from the reader.
class PlainChatInput : public ChatInput {
 public:
  PlainChatInput(LineReader& reader, const TextSink& out) : reader_(reader), out_(out) {}
  Status Read(std::string* line) override;

 private:
  LineReader& reader_;
  TextSink out_;
};

// Shown after Ctrl+C on an empty line; a second Ctrl+C within kQuitWindow ends the chat.
extern const std::string_view kQuitHint;
constexpr std::chrono::seconds kQuitWindow{2};

// Greets, then reads lines until "/quit", the end of input or a double Ctrl+C.
void RunChatLoop(const ChatEngine& engine, ChatInput& input, const TextSink& out);

}  // namespace quelmar
