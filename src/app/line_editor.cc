#include "app/line_editor.h"

#include <string>
#include <string_view>

#include "app/interrupt.h"
#include "util/console.h"
#include "util/text.h"

#ifndef _WIN32
#include <cerrno>
#include <climits>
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

#ifndef _WIN32

// The terminal's line mode: the terminal edits the line, we split what it hands over. Lines end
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
      switch (ReadInput(STDIN_FILENO, buf, room, &n)) {
        case InputWake::kInterrupt:
          // The terminal held the unfinished line and the handler has flushed it, so whether
          // it was empty is not known here: the hint is shown either way.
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

#endif  // !_WIN32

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

class EditLineInput final : public ChatInput {
 public:
  static std::unique_ptr<EditLineInput> Open() {
    std::unique_ptr<EditLineInput> in(new EditLineInput);
    in->el_ = el_init("quelmar", stdin, stdout, stderr);
    in->hist_ = history_init();
    if (in->el_ == nullptr || in->hist_ == nullptr) return nullptr;
    EditLine* el = in->el_;
    HistEvent ev;
    history(in->hist_, &ev, H_SETSIZE, kHistoryLines);
    history(in->hist_, &ev, H_SETUNIQUE, 1);
    el_set(el, EL_CLIENTDATA, static_cast<void*>(in.get()));
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_PROMPT, &EditLineInput::prompt);
    el_set(el, EL_HIST, history, in->hist_);
    el_set(el, EL_GETCFN, &EditLineInput::readChar);
    // Ctrl+C must never make the terminal drop output or typed keys while editing, nor while
    // a reply streams (libedit's own settings would turn NOFLSH off in both modes).
    el_set(el, EL_SETTY, "-d", "+noflsh", nullptr);
    el_set(el, EL_SETTY, "-x", "+noflsh", nullptr);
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
    return in;
  }

  ~EditLineInput() override {
    if (el_ != nullptr) el_end(el_);
    if (hist_ != nullptr) history_end(hist_);
  }

  Status Read(std::string* line) override {
    if (done_) return Status::kEnd;
    dropped_ = false;
    int count = 0;
    const char* text = el_gets(el_, &count);
    if (dropped_) return droppedEmpty_ ? Status::kInterruptedEmpty : Status::kInterrupted;
    if (text == nullptr || count <= 0) {
      done_ = true;
      return Status::kEnd;
    }
    std::string_view got(text, static_cast<std::size_t>(count));
    if (!got.empty() && got.back() == '\n') got.remove_suffix(1);
    if (!got.empty() && got.back() == '\r') got.remove_suffix(1);
    if (got.size() >= LineReader::kBufferSize) {
      done_ = true;
      return Status::kEnd;
    }
    line->assign(got);
    if (!TrimSpace(got).empty()) {
      HistEvent ev;
      history(hist_, &ev, H_ENTER, line->c_str());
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

  // Reads one character as the locale encodes it, waking for Ctrl+C and window changes.
  static int readChar(EditLine* el, wchar_t* out) {
    char bytes[MB_LEN_MAX];
    std::size_t have = 0;
    for (;;) {
      char c;
      long n = 0;
      switch (ReadInput(STDIN_FILENO, &c, 1, &n)) {
        case InputWake::kInterrupt:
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
        *out = L'\0';
        return static_cast<int>(n);
      }
      bytes[have++] = c;
      std::mbstate_t state{};
      wchar_t wc = 0;
      const std::size_t r = std::mbrtowc(&wc, bytes, have, &state);
      if (r == static_cast<std::size_t>(-2) && have < sizeof bytes) continue;  // more to come
      if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) {
        have = 0;  // not a character of the locale: dropped, as libedit itself does
        continue;
      }
      *out = wc;
      return 1;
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
  History* hist_ = nullptr;
  bool done_ = false;
  bool dropped_ = false;
  bool droppedEmpty_ = false;
};

#endif  // QUELMAR_HAVE_LIBEDIT

}  // namespace

std::unique_ptr<ChatInput> OpenTerminalInput(LineReader& reader, const TextSink& out) {
#ifdef _WIN32
  return std::make_unique<PlainChatInput>(reader, out);
#else
  (void)reader;
#if defined(QUELMAR_HAVE_LIBEDIT)
  if (isatty(STDOUT_FILENO) == 1 && useUtf8Characters()) {
    if (std::unique_ptr<EditLineInput> in = EditLineInput::Open()) return in;
  }
#endif
  return std::make_unique<CookedTerminalInput>(out);
#endif
}

}  // namespace quelmar
