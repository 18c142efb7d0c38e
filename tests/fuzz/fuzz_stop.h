// A Fatal stop inside a fuzz target: the handler throws FatalStop instead of ending the
// process, so one input that stops the program (status 2 in a real run) does not end the run.
#pragma once

#include <string>
#include <string_view>

#include "util/fatal.h"

namespace quelmar::fuzz {

struct FatalStop {
  std::string message;
};

[[noreturn]] inline void throwFatalStop(std::string_view message) {
  throw FatalStop{std::string(message)};
}

inline void installFatalStop() {
  SetFatalHandlerForTesting(throwFatalStop);
}

// Aborts with the message, so that libFuzzer records the input as a crash.
[[noreturn]] void fail(const std::string& what);

}  // namespace quelmar::fuzz
