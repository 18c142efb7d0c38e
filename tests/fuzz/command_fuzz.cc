// The number readers and the chat's command handling on arbitrary lines.
//
// ParseFloat32 and ParseInt64 are checked against strtof and strtoll: whatever they accept must
// read as the same value there, and a range error must be one there too. handleCommand must
// answer every line with its own text and leave the settings within the ranges the commands
// check (a NaN passes a check whose comparison is false, as intended).
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat.h"
#include "fuzz_stop.h"
#include "util/numparse.h"
#include "util/text.h"

namespace {

using quelmar::fuzz::fail;

bool sameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool plainInteger(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

void checkFloat(std::string_view text) {
  const quelmar::Result<float> v = quelmar::ParseFloat32(text);
  if (v.ok() == false) {
    // The message quotes the text, which may itself hold these words: only the end counts.
    const std::string_view m = v.error().message;
    const bool range = m.ends_with(": число вне диапазона");
    if (!range && !m.ends_with(": не число")) fail("float message: " + std::string(m));
    if (range) {
      // strtof must overflow as well.
      const std::string s(text);
      errno = 0;
      const float ref = std::strtof(s.c_str(), nullptr);
      if (errno != ERANGE || !std::isinf(ref)) fail("range error that strtof reads: " + s);
    }
    return;
  }
  if (text.find('\0') != std::string_view::npos) fail("accepted a NUL byte");
  const std::string s(text);
  char* end = nullptr;
  const float ref = std::strtof(s.c_str(), &end);
  if (end != s.c_str() + s.size()) fail("accepted what strtof does not read whole: " + s);
  if (!sameFloat(v.value(), ref)) fail("value differs from strtof: " + s);
}

void checkInteger(std::string_view text) {
  const quelmar::Result<std::int64_t> v = quelmar::ParseInt64(text);
  if (!plainInteger(text)) {
    if (v.ok()) fail("accepted a non-integer");
    return;
  }
  const std::string s(text);
  errno = 0;
  const long long ref = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    if (v.ok() || !std::string_view(v.error().message).ends_with(": число вне диапазона")) {
      fail("out-of-range integer not reported as such: " + s);
    }
  } else if (!v.ok() || v.value() != ref) {
    fail("integer differs from strtoll: " + s);
  }
}

void checkCommand(std::string_view raw) {
  const std::string_view line = quelmar::TrimSpace(raw);
  if (line.empty() || line.front() != '/') return;
  constexpr std::int64_t kBlockSize = 1024;

  const quelmar::ParsedCommand cmd = quelmar::parseCommand(line);
  if (cmd.Name.empty() || cmd.Name.front() != '/') fail("command word lost its slash");
  if (cmd.Name.find(' ') != std::string::npos) fail("command word holds a blank");
  if (quelmar::TrimSpace(cmd.Arg) != cmd.Arg) fail("argument not trimmed");

  quelmar::ChatSettings settings = quelmar::defaultSettings();
  std::vector<quelmar::Turn> history = {{"user", "a"}, {"assistant", "b"}};
  std::string out;
  const bool goOn = quelmar::handleCommand(line, settings, history, kBlockSize,
                                           [&out](std::string_view s) { out += s; });
  if (!goOn) {
    if (cmd.Name != "/quit" || !out.empty()) fail("left the loop on " + cmd.Name);
    return;
  }
  if (out.empty() || out.back() != '\n') fail("no answer line for " + std::string(line));
  const quelmar::SamplingParams& p = settings.Params;
  if (p.Temperature <= 0) fail("temperature <= 0");
  if (p.TopP <= 0 || p.TopP > 1) fail("top_p outside (0..1]");
  if (p.TopK < 0) fail("top_k < 0");
  if (p.RepetitionPenalty < 1) fail("repetition penalty < 1");
  if (p.RepetitionWindow != 128) fail("repetition window changed");
  if (settings.MaxTokens < 1 || settings.MaxTokens > kBlockSize) fail("max_tokens out of range");
  const bool cleared = history.empty();
  if (cleared != (cmd.Name == "/reset" || cmd.Name == "/system")) fail("history changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkFloat(text);
  checkInteger(text);
  checkCommand(text);
  return 0;
}
