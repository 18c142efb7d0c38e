// Unrecoverable stops: the message goes to standard error and the process ends with status 2
// (1 for a failed write of standard output).
#pragma once

#include <string_view>

namespace quelmar {

[[noreturn]] void Fatal(std::string_view message);

// The same stop with another status: 1 when standard output can no longer be written.
[[noreturn]] void Stop(std::string_view message, int status);

// Fuzz targets install a handler that throws, so that one input's stop does not end the run.
// The handler must not return.
using FatalHandler = void (*)(std::string_view message);
void SetFatalHandlerForTesting(FatalHandler handler);

// Runs before the message is written; the chat gives the terminal back its modes here. It must
// be safe to call at any point. nullptr removes it.
void SetFatalCleanup(void (*cleanup)());

}  // namespace quelmar
