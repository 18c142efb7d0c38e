// Standard input and output. Everything platform-specific about the console lives in console.cc.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quelmar {

// Writes text at once; nothing is held back in a buffer. When standard output cannot be written
// (a full disk, an I/O fault), the process stops with OutputErrorMessage on standard error and
// status 1.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

// "Ошибка записи в стандартный вывод: " and the cause named by an errno value.
std::string OutputErrorMessage(int errnum);

// What ReadInputBytes gives when Ctrl+C dropped the line being typed at a Windows console.
constexpr long kInputInterrupted = -2;

// One read of up to size bytes, retried when a signal interrupts it: the count, 0 at the end of
// input, -1 on error. A Windows console is read as UTF-8 and gives kInputInterrupted when Ctrl+C
// dropped the line being typed (the console's line mode drops it by itself).
long ReadInputBytes(int fd, char* dst, std::size_t size);

// Reads lines from a file descriptor (standard input by default) through one 1 MiB buffer.
// A line ends at LF; a CR right before the LF is dropped; a last line without LF still counts.
// A line that does not fit in the buffer together with its LF ends the input, as does a read
// error.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  LineReader();
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line end; false once input has ended.
  bool Next(std::string* line);

 private:
  // Reads more bytes after the pending ones; false at end of file or on error.
  bool fill();
  // Stores the pending bytes up to end, less one CR right before it, as *line.
  void take(std::size_t end, std::string* line);

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;    // first byte of the pending data
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes before this hold no LF of the pending line
  bool eof_ = false;
  bool done_ = false;
};

}  // namespace quelmar
