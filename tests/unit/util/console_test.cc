#include "util/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace quelmar {
namespace {

#ifdef _WIN32
int pipe(int fds[2]) {
  return _pipe(fds, 1 << 16, _O_BINARY);
}
// msvcrt's _dup2 returns 0 on success, POSIX's the new descriptor.
int dup2(int from, int to) {
  return _dup2(from, to) == 0 ? to : -1;
}
ssize_t pread(int fd, void* buf, std::size_t size, long offset) {
  if (_lseek(fd, offset, SEEK_SET) != offset) return -1;
  return _read(fd, buf, static_cast<unsigned>(size));
}
#endif

// A temporary file, removed when closed.
std::FILE* tempFile() {
#ifdef _WIN32
  // msvcrt's tmpfile creates its file in the root of the current drive, which may be read-only.
  char dir[MAX_PATH];
  char path[MAX_PATH];
  if (GetTempPathA(MAX_PATH, dir) == 0 || GetTempFileNameA(dir, "qlm", 0, path) == 0) {
    return nullptr;
  }
  return std::fopen(path, "w+bD");  // D: deleted when the last descriptor closes
#else
  return std::tmpfile();
#endif
}

// A temporary file holding data, open for reading from its start.
class InputFile {
 public:
  explicit InputFile(const std::string& data) : file_(tempFile()) {
    std::fwrite(data.data(), 1, data.size(), file_);
    std::fflush(file_);
    std::rewind(file_);
  }
  ~InputFile() { std::fclose(file_); }
  int fd() const { return fileno(file_); }

 private:
  std::FILE* file_;
};

std::vector<std::string> readAll(LineReader& reader) {
  std::vector<std::string> lines;
  std::string line;
  while (reader.Next(&line)) lines.push_back(line);
  // Once ended, the reader stays ended.
  EXPECT_FALSE(reader.Next(&line));
  return lines;
}

std::vector<std::string> readAll(const std::string& data) {
  InputFile in(data);
  LineReader reader(in.fd());
  return readAll(reader);
}

using Lines = std::vector<std::string>;

TEST(LineReaderTest, SplitsLines) {
  const struct {
    std::string in;
    Lines want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},  // the last line without LF still counts
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},  // only one CR is dropped
      {"a\rb\n", {"a\rb"}},  // a CR elsewhere stays
      {"a\r", {"a"}},        // the last line loses its CR too
      {"\r\n\n", {"", ""}},
      {"  x \t\n", {"  x \t"}},  // no trimming here
      {std::string("a\0b\n\xff\n", 6), {std::string("a\0b", 3), "\xff"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.in), c.want) << c.in;
  }
}

TEST(LineReaderTest, LongestLineFitsTheBufferWithItsLF) {
  const std::size_t max = LineReader::kBufferSize - 1;  // 1,048,575 bytes before the LF
  ASSERT_EQ(LineReader::kBufferSize, 1048576u);
  const std::string longest(max, 'x');

  // After some short lines, so that the long one starts in the middle of the buffer.
  Lines got = readAll("a\nbb\n" + longest + "\nz\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], longest);
  EXPECT_EQ(got[3], "z");

  // With CR LF the CR counts against the limit, as it is part of the line until dropped.
  got = readAll(std::string(max - 1, 'x') + "\r\nz\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), max - 1);

  // The same length as the last line without LF.
  got = readAll("a\n" + longest);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], longest);
}

TEST(LineReaderTest, OverLongLineEndsInput) {
  const std::string too_long(LineReader::kBufferSize, 'x');
  // Lines before it are still delivered; nothing after it is.
  EXPECT_EQ(readAll("a\nb\n" + too_long + "\nc\n"), (Lines{"a", "b"}));
  EXPECT_EQ(readAll(too_long), Lines{});
  EXPECT_EQ(readAll(std::string(LineReader::kBufferSize - 1, 'x') + "\r\n"), Lines{});
  EXPECT_EQ(readAll(too_long + too_long + "\n"), Lines{});
}

TEST(LineReaderTest, LinesSplitAcrossReadsFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Written in small pieces that cut through lines, CR LF pairs and a multi-byte character.
  const std::string data = "первая\r\nвторая\n\nтре\r\nтья";
  std::thread writer([&] {
    for (std::size_t i = 0; i < data.size(); i += 3) {
      const std::string piece = data.substr(i, 3);
      ASSERT_EQ(write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      std::this_thread::yield();
    }
    close(fds[1]);
  });
  LineReader reader(fds[0]);
  const Lines got = readAll(reader);
  writer.join();
  close(fds[0]);
  EXPECT_EQ(got, (Lines{"первая", "вторая", "", "тре", "тья"}));
}

TEST(LineReaderTest, ReadErrorEndsInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Reading from the write end of a pipe fails at once.
  LineReader reader(fds[1]);
  std::string line;
  EXPECT_FALSE(reader.Next(&line));
  close(fds[0]);
  close(fds[1]);
}

TEST(WriteTest, TextReachesTheDescriptorAtOnce) {
  for (int fd : {1, 2}) {
    std::FILE* file = tempFile();
    ASSERT_NE(file, nullptr);
    std::fflush(fd == 1 ? stdout : stderr);
    const int saved = dup(fd);
    ASSERT_EQ(dup2(fileno(file), fd), fd);
    if (fd == 1) {
      WriteOut("you> ");
      WriteOut("ответ");
    } else {
      WriteErr("you> ");
      WriteErr("ответ");
    }
    // Read through a descriptor of our own before anything else happens: the bytes must be in
    // the file already.
    char buf[64] = {};
    const ssize_t n = pread(fileno(file), buf, sizeof buf, 0);
    dup2(saved, fd);
    close(saved);
    std::fclose(file);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "you> ответ") << fd;
  }
}

TEST(WriteTest, OutputFaultsAreNamedInRussian) {
  const struct {
    int errnum;
    const char* cause;
  } cases[] = {
      {ENOSPC, "на устройстве нет места"},     {EIO, "ошибка ввода-вывода"},
      {EPIPE, "канал закрыт с другого конца"}, {EFBIG, "файл слишком велик"},
      {EBADF, "стандартный вывод закрыт"},     {12345, "системная ошибка 12345"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputErrorMessage(c.errnum),
              std::string("Ошибка записи в стандартный вывод: ") + c.cause);
  }
}

#ifndef _WIN32
TEST(WriteDeathTest, FullDeviceEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (std::freopen("/dev/full", "w", stdout) == nullptr) std::_Exit(3);
        WriteOut("you> ");
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "Ошибка записи в стандартный вывод: на устройстве нет места");
}
#endif

}  // namespace
}  // namespace quelmar
