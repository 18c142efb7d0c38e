// Unrecoverable stops: the message goes to standard error and the process ends with status 2.
#pragma once

#include <string_view>

namespace quelmar {

[[noreturn]] void Fatal(std::string_view message);

}  // namespace quelmar
