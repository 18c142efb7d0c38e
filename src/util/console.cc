#include "util/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/fatal.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "util/utf16.h"
#else
#include <unistd.h>
#endif

namespace quelmar {
namespace {

#ifdef _WIN32
// A console speaks UTF-16: bytes written to it with WriteFile are read in the console's code
// page, and with code page 65001 ReadFile returns NUL for every non-ASCII character typed. So a
// console gets WriteConsoleW and ReadConsoleW, and pipes and files get the bytes unchanged.

// The console behind a C runtime descriptor, or nullptr for a pipe, a file or another device.
// Asked on every call: the descriptor may have been redirected since the last one.
HANDLE consoleOf(int fd) {
  if (fd < 0) return nullptr;
  const std::intptr_t os = _get_osfhandle(fd);
  if (os == -1) return nullptr;
  const HANDLE handle = reinterpret_cast<HANDLE>(os);
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// `tail` holds the start of a character cut off at the end of the previous piece.
void writeConsole(HANDLE console, std::string* tail, std::string_view text) {
  tail->append(text);
  const std::size_t complete = CompleteUtf8Prefix(*tail);
  const std::u16string units = Utf8ToUtf16(std::string_view(*tail).substr(0, complete));
  tail->erase(0, complete);
  const std::wstring wide(units.begin(), units.end());
  // Pieces of at most 8,192 units, never splitting a surrogate pair: older consoles fail on
  // large writes.
  constexpr std::size_t kMaxUnits = 8192;
  std::size_t at = 0;
  while (at < wide.size()) {
    std::size_t n = std::min(wide.size() - at, kMaxUnits);
    if (at + n < wide.size() && IS_HIGH_SURROGATE(wide[at + n - 1])) --n;
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(n), &written, nullptr) ||
        written == 0) {
      return;
    }
    at += written;
  }
}

// Converted console input not yet handed out. There is one console, so this is shared by every
// reader of it.
struct ConsoleInput {
  ConsoleInputDecoder decoder;
  std::string bytes;
  std::size_t next = 0;
  bool ended = false;
};

long readConsole(HANDLE console, char* dst, std::size_t size) {
  static ConsoleInput in;
  while (in.next == in.bytes.size()) {
    if (in.ended) return 0;
    wchar_t units[4096];
    DWORD got = 0;
    if (!ReadConsoleW(console, units, 4096, &got, nullptr)) return -1;
    if (got == 0) {
      // Ctrl+C while a line is typed: the console drops the line and the read returns empty.
      if (GetLastError() == ERROR_OPERATION_ABORTED) return kInputInterrupted;
      in.ended = true;
      return 0;
    }
    in.bytes.clear();
    in.next = 0;
    if (!in.decoder.Feed(std::u16string(units, units + got), &in.bytes)) in.ended = true;
  }
  const std::size_t n = std::min(size, in.bytes.size() - in.next);
  std::memcpy(dst, in.bytes.data() + in.next, n);
  in.next += n;
  return static_cast<long>(n);
}
#endif

void writeAll(std::FILE* stream, std::string_view text) {
#ifdef _WIN32
  static std::string out_tail, err_tail;
  if (const HANDLE console = consoleOf(_fileno(stream))) {
    std::fflush(stream);
    writeConsole(console, stream == stderr ? &err_tail : &out_tail, text);
    return;
  }
  // Bytes go out unchanged: in text mode the C runtime would turn every LF into CR LF.
  _setmode(_fileno(stream), _O_BINARY);
#endif
  errno = 0;
  const bool written =
      std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
  // Output that did not arrive must not end in status 0. A closed pipe has already ended the
  // process through SIGPIPE unless that signal is ignored; then it is reported like any other
  // fault. A fault on standard error has nowhere to be reported.
  if (!written && stream == stdout) Stop(OutputErrorMessage(errno), 1);
}

}  // namespace

long ReadInputBytes(int fd, char* dst, std::size_t size) {
#ifdef _WIN32
  if (const HANDLE console = consoleOf(fd)) return readConsole(console, dst, size);
#endif
  for (;;) {
#ifdef _WIN32
    const long n = _read(fd, dst, static_cast<unsigned>(size));
#else
    const long n = static_cast<long>(::read(fd, dst, size));
#endif
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::string OutputErrorMessage(int errnum) {
  std::string cause;
  switch (errnum) {
    case ENOSPC:
      cause = "на устройстве нет места";
      break;
#ifdef EDQUOT
    case EDQUOT:
      cause = "превышена дисковая квота";
      break;
#endif
    case EFBIG:
      cause = "файл слишком велик";
      break;
    case EIO:
      cause = "ошибка ввода-вывода";
      break;
    case EPIPE:
      cause = "канал закрыт с другого конца";
      break;
    case EBADF:
      cause = "стандартный вывод закрыт";
      break;
    default:
      cause = "системная ошибка " + std::to_string(errnum);
      break;
  }
  return "Ошибка записи в стандартный вывод: " + cause;
}

void WriteOut(std::string_view text) {
  writeAll(stdout, text);
}
void WriteErr(std::string_view text) {
  writeAll(stderr, text);
}

LineReader::LineReader() : LineReader(0) {}

LineReader::LineReader(int fd) : fd_(fd), buf_(new char[kBufferSize]) {
#ifdef _WIN32
  // Lines are split here; the C runtime must not turn CR LF into LF or stop at Ctrl+Z.
  _setmode(fd_, _O_BINARY);
#endif
}

LineReader::~LineReader() = default;

bool LineReader::Next(std::string* line) {
  if (done_) return false;
  for (;;) {
    const char* data = buf_.get();
    const void* lf = std::memchr(data + scanned_, '\n', end_ - scanned_);
    if (lf != nullptr) {
      const std::size_t at = static_cast<const char*>(lf) - data;
      take(at, line);
      start_ = scanned_ = at + 1;
      return true;
    }
    scanned_ = end_;
    if (eof_) {
      done_ = true;
      if (start_ == end_) return false;
      // The last line, without its LF.
      take(end_, line);
      start_ = scanned_ = end_;
      return true;
    }
    if (end_ - start_ == kBufferSize) {
      // The whole buffer holds one unfinished line: it is too long, and input ends here.
      done_ = true;
      return false;
    }
    if (!fill()) eof_ = true;
  }
}

void LineReader::take(std::size_t end, std::string* line) {
  std::size_t stop = end;
  if (stop > start_ && buf_[stop - 1] == '\r') --stop;
  line->assign(buf_.get() + start_, stop - start_);
}

bool LineReader::fill() {
  if (start_ > 0) {
    // Move the unfinished line to the front so that the rest of the buffer is free.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  long n = 0;
  do {
    // A line dropped with Ctrl+C is simply not there.
    n = ReadInputBytes(fd_, buf_.get() + end_, kBufferSize - end_);
  } while (n == kInputInterrupted);
  // A read error ends the input like end of file: what was read before it still counts.
  if (n <= 0) return false;
  end_ += static_cast<std::size_t>(n);
  return true;
}

}  // namespace quelmar
