/*
 * Turns the command line into ChatFlags by one left-to-right scan driven by a table. ParseFlags
 * looks each name up in kFlags and stores the number through the entry's member pointer, while
 * FlagUsage prints the same table, so a new integer flag needs only a ChatFlags field and a table
 * row.
 */
#include "app/flags.h"

#include "util/numparse.h"

namespace quelmar {

namespace {

struct FlagSpec {
  std::string_view name;
  std::string_view help;
  // Says which ChatFlags member receives the value, so the parser needs no branch per flag.
  std::int64_t ChatFlags::*field;
};

// Listed in name order, as the usage summary shows them.
constexpr FlagSpec kFlags[] = {
    {"seed", "seed (0 = по времени)", &ChatFlags::Seed},
    {"threads",
     "число параллельных воркеров для матричных произведений (0 = по одному на логический "
     "процессор)",
     &ChatFlags::Threads},
};

const FlagSpec* findFlag(std::string_view name) {
  for (const FlagSpec& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The flags in the result keep their defaults; values parsed before the error are dropped.
FlagParseResult failure(std::string message) {
  FlagParseResult r;
  r.outcome = FlagParseResult::Outcome::kError;
  r.message = std::move(message);
  return r;
}

}  // namespace

FlagParseResult ParseFlags(const std::vector<std::string_view>& args) {
  FlagParseResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-flag, or "-" alone
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("неверный синтаксис флага: " + std::string(arg));
    }
    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits. "-seed=" counts as having an empty value, so the next argument is
    // not consumed.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Tested before the table lookup, as neither name is in kFlags; later arguments go unchecked.
    if (name == "h" || name == "help") {
      result.outcome = FlagParseResult::Outcome::kHelp;
      return result;
    }
    const FlagSpec* flag = findFlag(name);
    if (flag == nullptr) {
      return failure("флаг не определён: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return failure("флагу нужно значение: -" + std::string(name));
      }
      // Taken whatever it looks like, so "-seed -5" yields -5; the increment keeps the loop from
      // reading it as a flag.
      value = args[++i];
    }
    Result<std::int64_t> parsed = ParseInt64(value);
    if (!parsed.ok()) {
      return failure("неверное значение для флага -" + std::string(name) + ": " +
                     parsed.error().message);
    }
    // A repeated flag overwrites the earlier value.
    result.flags.*(flag->field) = *parsed;
  }
  return result;
}

std::string FlagUsage(std::string_view program) {
  std::string out = "Использование: " + std::string(program) + " [флаги]\n";
  for (const FlagSpec& f : kFlags) {
    out += "  -" + std::string(f.name) + " int\n        " + std::string(f.help) + "\n";
  }
  return out;
}

}  // namespace quelmar
