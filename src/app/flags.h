// The command line: two integer flags, `threads` and `seed`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar {

struct ChatFlags {
  std::int64_t Threads = 0;
  std::int64_t Seed = 0;
};

struct FlagParseResult {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  ChatFlags flags;
  std::string message;  // for kError: one line naming the flag or the value, no line break
};

// Flags are "-name" or "--name", the value after "=" or in the next argument. Parsing stops at
// the first argument that is not a flag ("-" alone included) or after a lone "--".
FlagParseResult ParseFlags(const std::vector<std::string_view>& args);

// The usage summary: both flags with their types and help texts; ends with a line break.
std::string FlagUsage(std::string_view program);

}  // namespace quelmar
