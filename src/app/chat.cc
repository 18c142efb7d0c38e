/*
 * Runs the interactive chat: it reads lines, carries out those that start with a slash as
 * commands, and passes the rest to runTurn as messages. RunChatLoop owns the settings and the
 * history for the whole session and lends them to handleCommand and runTurn, so a changed setting
 * takes effect from the next message. Commands are first reduced to their full names through the
 * alias table; numeric ones are then served from tables of checks and fields, the others by a
 * chain of comparisons. All output goes through the caller's TextSink, with errors marked by a
 * leading "! ".
 */
#include "app/chat.h"

#include "app/interrupt.h"
#include "model/config.h"
#include "util/console.h"
#include "util/error.h"
#include "util/format.h"
#include "util/numparse.h"
#include "util/text.h"

namespace quelmar {

namespace {

constexpr std::string_view kDefaultSystem = "Ты вежливый и полезный ассистент. Отвечай по-русски.";
constexpr std::int64_t kDefaultMaxTokens = 300;

// Built before main runs and never changed.
const std::map<std::string, SamplingParams, std::less<>> kPresets = {
    {"creative", SamplingParams{1.0f, 80, 0.95f, 1.1f, 128}},
    {"balanced", kDefaultSampling},
    {"precise", SamplingParams{0.35f, 20, 0.85f, 1.25f, 128}},
};

// Maps an alias straight to its full name. The look-up is done once, so a value must be a name
// that handleCommand or a settings table knows, not another alias. The transparent std::less<>
// allows searching with a string_view without building a string.
const std::map<std::string, std::string, std::less<>> kAliases = {
    {"/h", "/help"},    {"/s", "/show"},     {"/r", "/reset"},       {"/q", "/quit"},
    {"/exit", "/quit"}, {"/sys", "/system"}, {"/t", "/temp"},        {"/p", "/top_p"},
    {"/k", "/top_k"},   {"/rp", "/rep"},     {"/mt", "/max_tokens"}, {"/ps", "/preset"},
};

Error missingArgument(std::string_view command) {
  return Error{"нужен аргумент: " + std::string(command) + " <value>", nullptr};
}

// The empty case is caught before parsing so that the user is told which command lacks its value.
// The name is already the full one: a bare /t is reported as /temp.
Result<float> readNumber(const ParsedCommand& cmd) {
  if (cmd.Arg.empty()) return missingArgument(cmd.Name);
  return ParseFloat32(cmd.Arg);
}

Result<std::int64_t> readInteger(const ParsedCommand& cmd) {
  if (cmd.Arg.empty()) return missingArgument(cmd.Name);
  return ParseInt64(cmd.Arg);
}

void reportError(const Error& e, const TextSink& out) {
  out("! " + e.message + "\n");
}

}  // namespace

const std::string_view kHelpText =
    "Команды (в скобках -- однобуквенные алиасы):\n"
    "  /help          /h         эта справка\n"
    "  /show          /s         показать текущие параметры\n"
    "  /reset         /r         сбросить историю диалога\n"
    "  /system  <т>   /sys <т>   сменить system-промпт + reset\n"
    "  /temp    <f>   /t   <f>   temperature (>0)\n"
    "  /top_p   <f>   /p   <f>   nucleus sampling (0..1]\n"
    "  /top_k   <i>   /k   <i>   top-k (0 = выкл)\n"
    "  /rep     <f>   /rp  <f>   repetition_penalty (>=1.0)\n"
    "  /max_tokens<i> /mt  <i>   лимит длины ответа\n"
    "  /preset  <n>   /ps  <n>   creative | balanced | precise\n"
    "  /quit          /q         выход";

SamplingParams defaultParams() {
  return kDefaultSampling;
}

ChatSettings defaultSettings() {
  return ChatSettings{std::string(kDefaultSystem), defaultParams(), kDefaultMaxTokens};
}

const std::map<std::string, SamplingParams, std::less<>>& presetTable() {
  return kPresets;
}
const std::map<std::string, std::string, std::less<>>& aliasTable() {
  return kAliases;
}

// Splits at the first space only, so the argument keeps its inner spaces, and blanks around it are
// trimmed. For example, "/sys  Ты поэт" gives Name "/system" and Arg "Ты поэт". An unknown word is
// kept as typed, for the error message.
ParsedCommand parseCommand(std::string_view line) {
  ParsedCommand cmd;
  std::string_view word = line, rest;
  if (std::size_t blank = line.find(' '); blank != std::string_view::npos) {
    word = line.substr(0, blank);
    rest = line.substr(blank + 1);
  }
  if (auto it = kAliases.find(word); it != kAliases.end()) {
    cmd.Name = it->second;
  } else {
    cmd.Name = std::string(word);
  }
  cmd.Arg = std::string(TrimSpace(rest));
  return cmd;
}

void showParams(const ChatSettings& s, const TextSink& out) {
  out("  system: " + Quote(s.System) + "\n");
  out("  temperature=" + FormatFixed(s.Params.Temperature, 2) +
      "  top_k=" + std::to_string(s.Params.TopK) + "  top_p=" + FormatFixed(s.Params.TopP, 2) +
      "  rep=" + FormatFixed(s.Params.RepetitionPenalty, 2) +
      "  max_tokens=" + std::to_string(s.MaxTokens) + "\n");
}

namespace {

// A command that sets one number: the value is read, checked against its range and stored, then
// confirmed as "(shown = value)".
template <class T>
struct NumberSetting {
  std::string_view name;
  std::string_view shown;
  bool (*rejects)(T value, std::int64_t blockSize);  // NaN passes the float checks
  std::string (*rejection)(std::int64_t blockSize);  // printed after "! "
  // Gives a reference into the settings, so setNumber can store the value without knowing which
  // field it is.
  T& (*field)(ChatSettings& settings);
};

// Names are the full ones, since parseCommand has resolved aliases before the tables are searched.
// The bounds follow the messages: top_p takes 1 but not 0, and repetition_penalty takes exactly 1.
const NumberSetting<float> kFloatSettings[] = {
    {"/temp", "temperature", [](float v, std::int64_t) { return v <= 0; },
     [](std::int64_t) { return std::string("temperature должен быть > 0"); },
     [](ChatSettings& s) -> float& { return s.Params.Temperature; }},
    {"/top_p", "top_p", [](float v, std::int64_t) { return v <= 0 || v > 1; },
     [](std::int64_t) { return std::string("top_p в (0..1]"); },
     [](ChatSettings& s) -> float& { return s.Params.TopP; }},
    {"/rep", "repetition_penalty", [](float v, std::int64_t) { return v < 1; },
     [](std::int64_t) { return std::string("repetition_penalty >= 1.0"); },
     [](ChatSettings& s) -> float& { return s.Params.RepetitionPenalty; }},
};

// Only /max_tokens uses the block size. With a block size of 1024, for instance, 1 and 1024 are
// accepted, 0 and 1025 rejected.
const NumberSetting<std::int64_t> kIntegerSettings[] = {
    {"/top_k", "top_k", [](std::int64_t v, std::int64_t) { return v < 0; },
     [](std::int64_t) { return std::string("top_k >= 0"); },
     [](ChatSettings& s) -> std::int64_t& { return s.Params.TopK; }},
    {"/max_tokens", "max_tokens",
     [](std::int64_t v, std::int64_t blockSize) { return v < 1 || v > blockSize; },
     [](std::int64_t blockSize) { return "max_tokens в [1.." + std::to_string(blockSize) + "]"; },
     [](ChatSettings& s) -> std::int64_t& { return s.MaxTokens; }},
};

// The unnamed pointer is never read; its type selects the overload, as C++ cannot overload on the
// return type alone. A table of another number type needs its own readValue and showValue.
Result<float> readValue(const ParsedCommand& cmd, float*) {
  return readNumber(cmd);
}
Result<std::int64_t> readValue(const ParsedCommand& cmd, std::int64_t*) {
  return readInteger(cmd);
}
std::string showValue(float v) {
  return FormatFloat(v);
}
std::string showValue(std::int64_t v) {
  return std::to_string(v);
}

// Carries out cmd when the table has it; false when it does not.
template <class T, std::size_t N>
bool setNumber(const NumberSetting<T> (&table)[N], const ParsedCommand& cmd, ChatSettings& settings,
               std::int64_t blockSize, const TextSink& out) {
  for (const NumberSetting<T>& s : table) {
    if (s.name != cmd.Name) continue;
    Result<T> v = readValue(cmd, static_cast<T*>(nullptr));
    // The setting is written only in the last branch, so a value that fails to parse or is out of
    // range leaves the old one in place.
    if (!v.ok()) {
      reportError(v.error(), out);
    } else if (s.rejects(*v, blockSize)) {
      out("! " + s.rejection(blockSize) + "\n");
    } else {
      s.field(settings) = *v;
      // Appended piece by piece: "(" + std::string trips a false -Wrestrict in GCC 12.
      std::string confirmation(s.shown);
      // For "/k 40" the two pieces give "(top_k = 40)".
      confirmation += " = " + showValue(*v) + ")\n";
      out("(" + confirmation);
    }
    // True also after an error: the command was recognised and answered, so the caller must not go
    // on to report it as unknown.
    return true;
  }
  return false;
}

}  // namespace

// Returns false only for /quit, which ends the chat loop; a bad value or an unknown command prints
// a message and returns true.
bool handleCommand(std::string_view line, ChatSettings& settings, std::vector<Turn>& history,
                   std::int64_t blockSize, const TextSink& out) {
  const ParsedCommand cmd = parseCommand(line);
  const std::string& name = cmd.Name;
  if (name == "/quit") return false;
  if (setNumber(kFloatSettings, cmd, settings, blockSize, out) ||
      setNumber(kIntegerSettings, cmd, settings, blockSize, out)) {
    return true;
  }
  if (name == "/help") {
    out(std::string(kHelpText) + "\n");
  } else if (name == "/show") {
    showParams(settings, out);
  } else if (name == "/reset") {
    history.clear();
    out("(история сброшена)\n");
  } else if (name == "/system") {
    // Without an argument the system prompt becomes empty. The history goes too, so that no turn
    // answered under the old prompt is carried into the new dialogue.
    settings.System = cmd.Arg;
    history.clear();
    out("(новый system: " + Quote(settings.System) + ", история сброшена)\n");
  } else if (name == "/preset") {
    if (auto it = kPresets.find(cmd.Arg); it != kPresets.end()) {
      // Replaces the sampling parameters as a whole, including those set one by one before; the
      // system prompt and max_tokens stay.
      settings.Params = it->second;
      out("(пресет " + Quote(cmd.Arg) + " применён)\n");
    } else {
      // The names are written out here and in kHelpText, so a preset added to kPresets has to be
      // added in both places.
      out("! пресет " + Quote(cmd.Arg) + " не найден; доступны: creative, balanced, precise\n");
    }
  } else {
    out("! неизвестная команда " + Quote(name) + ". /help для списка\n");
  }
  return true;
}

const std::string_view kQuitHint = "(нажмите Ctrl+C ещё раз или введите /quit, чтобы выйти)\n";

// Reports just a line or the end of input, so the Ctrl+C branches of RunChatLoop do not come into
// play with this reader.
ChatInput::Status PlainChatInput::Read(std::string* line) {
  out_(kPrompt);
  return reader_.Next(line) ? Status::kLine : Status::kEnd;
}

// The Cfg, Tok and Mdl pointers of engine are dereferenced without a check, so they must be set
// and must outlive the call.
void RunChatLoop(const ChatEngine& engine, ChatInput& input, const TextSink& out) {
  ChatSettings settings = defaultSettings();
  std::vector<Turn> history;

  out("\n/help для списка команд\n");
  showParams(settings, out);
  out("\n");

  // When the hint was shown; a second Ctrl+C on an empty line before kQuitWindow has passed
  // quits. Anything else in between starts over.
  bool hinted = false;
  // Has a meaning only while hinted is true.
  std::chrono::steady_clock::time_point hintedAt{};
  std::string raw;
  while (true) {
    // A Ctrl+C that came after the last reply had ended is not one for the prompt, and one
    // that the reader did not take for itself (a console's line mode) must not stop the next
    // reply.
    ClearStop();
    const ChatInput::Status status = input.Read(&raw);
    ClearStop();
    if (status == ChatInput::Status::kEnd) {
      out("\n");
      return;
    }
    if (status == ChatInput::Status::kInterruptedEmpty) {
      const auto now = std::chrono::steady_clock::now();
      // A press after the window has passed does not quit; it shows the hint again and restarts
      // the window. The steady clock keeps this independent of changes to the system time.
      if (hinted && now - hintedAt <= kQuitWindow) return;
      out(kQuitHint);
      hinted = true;
      hintedAt = now;
      continue;
    }
    hinted = false;
    // The interrupted text is dropped and a fresh prompt follows. As hinted has just been cleared,
    // the next Ctrl+C on an empty line shows the hint again instead of quitting.
    if (status == ChatInput::Status::kInterrupted) continue;
    // A view into raw, valid until the next Read. Trimming first lets a command be recognised
    // after leading blanks, and the empty check must come before front(), which needs at least one
    // character.
    const std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    if (line.front() == '/') {
      if (!handleCommand(line, settings, history, engine.Cfg->BlockSize, out)) return;
      continue;
    }
    runTurn(line, history, settings, *engine.Tok, *engine.Mdl, engine.EotID, out,
            engine.ReuseCache);
  }
}

}  // namespace quelmar
