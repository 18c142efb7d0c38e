#include "util/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quelmar {
namespace {

void writeAll(std::FILE* stream, std::string_view text) {
#ifdef _WIN32
  // Bytes go out unchanged: in text mode the C runtime would turn every LF into CR LF.
  static const bool binary = [] {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
  }();
  (void)binary;
#endif
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One read(2) that retries when a signal interrupts it: bytes read, 0 at end of file, -1 on error.
long readSome(int fd, char* dst, std::size_t size) {
  for (;;) {
#ifdef _WIN32
    const long n = _read(fd, dst, static_cast<unsigned>(size));
#else
    const long n = static_cast<long>(::read(fd, dst, size));
#endif
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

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
  const long n = readSome(fd_, buf_.get() + end_, kBufferSize - end_);
  // A read error ends the input like end of file: what was read before it still counts.
  if (n <= 0) return false;
  end_ += static_cast<std::size_t>(n);
  return true;
}

}  // namespace quelmar
