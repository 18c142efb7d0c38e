// Ctrl+C and the other signals that reach the chat, and the terminal state they must not spoil.
//
// With a person at the terminal (standard input is a terminal or a console), Ctrl+C only raises
// a flag: the reply loop stops after the token it is on, and the prompt reader drops the line
// being typed. Otherwise Ctrl+C ends the program with status 130, though never in the middle of
// a write to standard output.
#pragma once

#include <cstddef>
#include <string_view>

namespace quelmar {

// Installs the handlers for the chat's lifetime and, on a terminal, keeps the terminal from
// discarding output that is still on its way to the screen when Ctrl+C is pressed (NOFLSH).
// The destructor puts the handlers and the terminal back as they were; a status-2 stop puts the
// terminal back too.
class InterruptScope {
 public:
  explicit InterruptScope(bool interactive);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// True when standard input is a terminal (a console on Windows).
bool StdinIsInteractive();

// Ctrl+C was pressed since the flag was last cleared.
bool StopRequested();
// What the handler does; tests use it to stop a reply at a chosen token.
void RequestStop();
void ClearStop();

// Writes chat output to standard output. Without a person at the terminal, a Ctrl+C that
// arrives during the write ends the program right after it, so no reply is cut inside a
// character.
void WriteChatText(std::string_view text);

// What ended a read of terminal (or console) input.
enum class InputWake {
  kRead,       // read(2) ran; its result is in *got
  kInterrupt,  // Ctrl+C; the stop flag has been cleared
  kResize,     // the window changed size
  kRedraw,     // the program was stopped with Ctrl+Z and has been continued
};
// Reads up to size bytes as ReadInputBytes does, but wakes for the signals above; nothing is
// read then. Signals that come in just before the wait are not lost, and none can flush the
// input between the wait and the read. A Windows console wakes only for Ctrl+C, which its line
// mode reports by ending the read.
InputWake ReadInput(int fd, char* buf, std::size_t size, long* got);

}  // namespace quelmar
