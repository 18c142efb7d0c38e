// Unrecoverable stops: the message goes to standard error and the process ends with status 2.
#pragma once

#include <string_view>

namespace quelmar {

[[noreturn]] void Fatal(std::string_view message);

// Fuzz targets install a handler that throws, so that one input's stop does not end the run.
// The handler must not return.
using FatalHandler = void (*)(std::string_view message);
void SetFatalHandlerForTesting(FatalHandler handler);

}  // namespace quelmar
