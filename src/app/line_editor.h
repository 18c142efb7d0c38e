// The prompt for a person at the terminal: line editing and the lines typed in this run under
// the arrow keys where the build has libedit, and Ctrl+C that drops the line being typed.
#pragma once

#include <memory>

#include "app/chat.h"

namespace quelmar {

// For standard input that is a terminal. When standard output is the same kind of terminal and
// the build has libedit, lines are edited with the cursor keys, Home/End, Backspace and Delete
// (over whole UTF-8 characters), and Up/Down walk through the lines of this run; nothing is
// saved. Otherwise the terminal's own line mode serves, with Ctrl+C still dropping the line.
// On Windows the console's own line mode serves, editing and history included, with Ctrl+C
// dropping the line as at a terminal. The 1 MiB line limit ends input as it does for LineReader.
std::unique_ptr<ChatInput> OpenTerminalInput(const TextSink& out);

}  // namespace quelmar
