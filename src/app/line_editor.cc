#include "app/line_editor.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "app/interrupt.h"
#include "util/console.h"
#include "util/text.h"

#include <cerrno>

#ifndef _WIN32
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cwchar>

#include <langinfo.h>
#include <unistd.h>
#endif

#if defined(QUELMAR_HAVE_LIBEDIT) && !defined(_WIN32)
#include <histedit.h>
#endif

namespace quelmar {
namespace {

constexpr int kStdin = 0;

// The terminal's line mode (a Windows console's too): the terminal edits the line, we split
// what it hands over. Lines end
// as for LineReader: at LF, less one CR before it; a line that does not fit in
// LineReader::kBufferSize together with its LF ends input.
class CookedTerminalInput final : public ChatInput {
 public:
  explicit CookedTerminalInput(const TextSink& out) : out_(out) {}

  Status Read(std::string* line) override {
    if (done_) return Status::kEnd;
    out_(kPrompt);
    for (;;) {
      if (const std::size_t lf = pending_.find('\n'); lf != std::string::npos) {
        take(lf, line);
        pending_.erase(0, lf + 1);
        return Status::kLine;
      }
      if (eof_) {
        done_ = true;
        if (pending_.empty()) return Status::kEnd;
        take(pending_.size(), line);
        pending_.clear();
        return Status::kLine;
      }
      if (pending_.size() >= LineReader::kBufferSize) {
        done_ = true;
        return Status::kEnd;
      }
      char buf[4096];
      std::size_t room = LineReader::kBufferSize - pending_.size();
      if (room > sizeof buf) room = sizeof buf;
      long n = 0;
      switch (ReadInput(kStdin, buf, room, &n)) {
        case InputWake::kInterrupt:
          // The terminal held the unfinished line and has dropped it (the handler flushed it, or
          // the console did), so whether it was empty is not known here: the hint is shown
          // either way.
          pending_.clear();
          out_("\n");
          return Status::kInterruptedEmpty;
        case InputWake::kResize:
        case InputWake::kRedraw:
          continue;
        case InputWake::kRead:
          break;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  void take(std::size_t end, std::string* line) const {
    std::size_t stop = end;
    if (stop > 0 && pending_[stop - 1] == '\r') --stop;
    line->assign(pending_, 0, stop);
  }

  TextSink out_;
  std::string pending_;
  bool eof_ = false;
  bool done_ = false;
};

#if defined(QUELMAR_HAVE_LIBEDIT) && !defined(_WIN32)

bool codesetIsUtf8() {
  return std::string_view(nl_langinfo(CODESET)) == "UTF-8";
}

// libedit decodes keys and measures the line by the locale's character set. The chat reads
// and writes UTF-8 whatever the locale says, so a locale that is not UTF-8 gives way to
// C.UTF-8 (only for character classes; numbers are parsed without the locale).
bool useUtf8Characters() {
  if (std::setlocale(LC_CTYPE, "") != nullptr && codesetIsUtf8()) return true;
  if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr && codesetIsUtf8()) return true;
  std::setlocale(LC_CTYPE, "C");
  return false;
}

// libedit holds the line as wide characters. A byte that is not part of a UTF-8 character goes in
// as one of the code points U+DC80..U+DCFF (lone low surrogates, which no valid UTF-8 decodes
// to) and comes out as the same byte, so pasted text keeps every byte it had. libedit shows
// such a character as an escape; it edits like any other.
constexpr wchar_t kRawByteBase = 0xDC00;

bool isRawByte(wchar_t c) {
  return c >= kRawByteBase + 0x80 && c <= kRawByteBase + 0xFF;
}

void appendUtf8(std::string* out, wchar_t wc) {
  const auto c = static_cast<std::uint32_t>(wc);
  if (isRawByte(wc)) {
    out->push_back(static_cast<char>(c - kRawByteBase));
  } else if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

class EditLineInput final : public ChatInput {
 public:
  static std::unique_ptr<EditLineInput> Open() {
    std::unique_ptr<EditLineInput> in(new EditLineInput);
    in->el_ = el_init("quelmar", stdin, stdout, stderr);
    in->hist_ = history_winit();
    if (in->el_ == nullptr || in->hist_ == nullptr) return nullptr;
    EditLine* el = in->el_;
    HistEventW ev;
    history_w(in->hist_, &ev, H_SETSIZE, kHistoryLines);
    history_w(in->hist_, &ev, H_SETUNIQUE, 1);
    el_set(el, EL_CLIENTDATA, static_cast<void*>(in.get()));
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_PROMPT, &EditLineInput::prompt);
    // The wide history keeps the raw bytes of a line as they were typed.
    el_wset(el, EL_HIST, history_w, in->hist_);
    el_set(el, EL_GETCFN, &EditLineInput::readChar);
    // Ctrl+C must never make the terminal drop output or typed keys while editing, nor while
    // a reply streams (libedit's own settings would turn NOFLSH off in both modes).
    el_set(el, EL_SETTY, "-d", "+noflsh", nullptr);
    el_set(el, EL_SETTY, "-x", "+noflsh", nullptr);
    // Keys typed while a reply streams must not land in the reply on the screen: the terminal
    // keeps them unechoed in its line buffer, and the next prompt reads them as typed there, to
    // be edited or sent (a line typed ahead with Enter is sent at once, as in a shell).
    el_set(el, EL_SETTY, "-x", "-echo", nullptr);
    // While a line is edited, Ctrl+C and Ctrl+Z come in as keys, in order with the keys typed
    // before them (a signal would overtake those, even halfway through an arrow key's
    // sequence). A SIGINT sent from elsewhere still arrives: readChar turns it into Ctrl+C.
    el_set(el, EL_SETTY, "-d", "-isig", nullptr);
    // The wide form keeps these static names; the narrow one copies them and never frees them.
    el_wset(el, EL_ADDFN, L"quelmar-drop-line", L"drop the line being typed",
            &EditLineInput::dropLine);
    el_set(el, EL_BIND, "^C", "quelmar-drop-line", nullptr);
    el_wset(el, EL_ADDFN, L"quelmar-suspend", L"stop the program, as Ctrl+Z does elsewhere",
            &EditLineInput::suspend);
    el_set(el, EL_BIND, "^Z", "quelmar-suspend", nullptr);
    // Home, End and Delete as terminals send them, beside the bindings libedit makes itself.
    static constexpr const char* kBindings[][2] = {
        {"\033[1~", "ed-move-to-beg"},      {"\033[7~", "ed-move-to-beg"},
        {"\033[H", "ed-move-to-beg"},       {"\033OH", "ed-move-to-beg"},
        {"\033[4~", "ed-move-to-end"},      {"\033[8~", "ed-move-to-end"},
        {"\033[F", "ed-move-to-end"},       {"\033OF", "ed-move-to-end"},
        {"\033[3~", "ed-delete-next-char"}, {"\033[1;5D", "ed-prev-word"},
        {"\033[1;5C", "em-next-word"},
    };
    for (const auto& b : kBindings) el_set(el, EL_BIND, b[0], b[1], nullptr);
    // The chat completes nothing: a Tab, typed or pasted, is part of the line.
    el_set(el, EL_BIND, "^I", "ed-insert", nullptr);
    return in;
  }

  ~EditLineInput() override {
    if (el_ != nullptr) el_end(el_);
    if (hist_ != nullptr) history_wend(hist_);
  }

  Status Read(std::string* line) override {
    if (done_) return Status::kEnd;
    dropped_ = false;
    int count = 0;
    const wchar_t* text = el_wgets(el_, &count);
    if (dropped_) return droppedEmpty_ ? Status::kInterruptedEmpty : Status::kInterrupted;
    if (text == nullptr || count <= 0) {
      done_ = true;
      return Status::kEnd;
    }
    std::wstring_view got(text, static_cast<std::size_t>(count));
    if (!got.empty() && got.back() == L'\n') got.remove_suffix(1);
    if (!got.empty() && got.back() == L'\r') got.remove_suffix(1);
    line->clear();
    for (const wchar_t c : got) appendUtf8(line, c);
    if (line->size() >= LineReader::kBufferSize) {
      done_ = true;
      return Status::kEnd;
    }
    if (!TrimSpace(*line).empty()) {
      const std::wstring entry(got);
      HistEventW ev;
      history_w(hist_, &ev, H_ENTER, entry.c_str());
    }
    return Status::kLine;
  }

 private:
  static constexpr int kHistoryLines = 1000;

  EditLineInput() = default;

  static EditLineInput* self(EditLine* el) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return static_cast<EditLineInput*>(data);
  }

  static char* prompt(EditLine*) {
    static char text[] = "you> ";
    return text;
  }

  // Reads one UTF-8 character, waking for Ctrl+C and window changes. A byte that cannot start
  // or continue a character becomes a raw-byte character of its own, and the bytes after it are
  // read afresh: a stray lead byte never swallows the Enter that follows it.
  static int readChar(EditLine* el, wchar_t* out) {
    EditLineInput* in = self(el);
    std::string& bytes = in->pendingBytes_;
    for (;;) {
      if (!bytes.empty()) {
        std::mbstate_t state{};
        wchar_t wc = 0;
        std::size_t r = std::mbrtowc(&wc, bytes.data(), bytes.size(), &state);
        const bool incomplete = r == static_cast<std::size_t>(-2);
        if (!incomplete || in->inputEnded_) {
          if (r == static_cast<std::size_t>(-1) || incomplete) {
            wc = kRawByteBase + static_cast<unsigned char>(bytes[0]);
            r = 1;
          } else if (r == 0) {
            r = 1;  // NUL
          }
          bytes.erase(0, r);
          *out = wc;
          return 1;
        }
      } else if (in->inputEnded_) {
        *out = L'\0';
        return 0;
      }
      char c;
      long n = 0;
      switch (ReadInput(STDIN_FILENO, &c, 1, &n)) {
        case InputWake::kInterrupt:
          bytes.clear();  // the start of a character typed before Ctrl+C goes with the line
          *out = L'\003';
          return 1;
        case InputWake::kResize:
          el_resize(el);
          el_set(el, EL_REFRESH);
          continue;
        case InputWake::kRedraw:
          // The shell has written in the meantime; the line is drawn afresh from the start of
          // the row the cursor is on.
          std::fputc('\r', stdout);
          el_set(el, EL_REFRESH);
          continue;
        case InputWake::kRead:
          break;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        in->inputEnded_ = true;  // what is pending still goes out, byte by byte if need be
        continue;
      }
      bytes.push_back(c);
    }
  }

  // Ctrl+C: leaves the line on the screen marked with ^C, ends it, and reports it dropped.
  static unsigned char dropLine(EditLine* el, int) {
    EditLineInput* in = self(el);
    const LineInfoW* info = el_wline(el);
    in->dropped_ = true;
    in->droppedEmpty_ = info->lastchar == info->buffer;
    el_cursor(el, static_cast<int>(info->lastchar - info->cursor));
    el_insertstr(el, "^C");
    el_push(el, "\n");
    return CC_REFRESH;
  }

  // The SIGTSTP handler gives the terminal its own modes back while the program is stopped
  // and restores the editing modes when it continues; the next read redraws the line.
  static unsigned char suspend(EditLine*, int) {
    std::raise(SIGTSTP);
    return CC_NORM;
  }

  EditLine* el_ = nullptr;
  HistoryW* hist_ = nullptr;
  std::string pendingBytes_;  // read, not yet a whole character
  bool inputEnded_ = false;
  bool done_ = false;
  bool dropped_ = false;
  bool droppedEmpty_ = false;
};

#endif  // QUELMAR_HAVE_LIBEDIT

}  // namespace

std::unique_ptr<ChatInput> OpenTerminalInput(const TextSink& out) {
#if defined(QUELMAR_HAVE_LIBEDIT) && !defined(_WIN32)
  if (isatty(STDOUT_FILENO) == 1 && useUtf8Characters()) {
    if (std::unique_ptr<EditLineInput> in = EditLineInput::Open()) return in;
  }
#endif
  return std::make_unique<CookedTerminalInput>(out);
}

}  // namespace quelmar
