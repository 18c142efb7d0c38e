#include "app/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include "util/console.h"
#include "util/fatal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace quelmar {
namespace {

// The handlers touch nothing but lock-free atomics and async-signal-safe calls.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kInterruptedStatus = 130;  // 128 + SIGINT, what shells report for Ctrl+C

std::atomic<bool> gStop{false};
std::atomic<bool> gInteractive{true};

// Without a person at the terminal a Ctrl+C ends the program, but not inside a write: the
// writer and the handler race for `gOutput` to leave kIdle.
enum OutputState : int { kIdle, kWriting, kExiting };
std::atomic<int> gOutput{kIdle};
std::atomic<bool> gExitPending{false};

#ifdef _WIN32

BOOL WINAPI onConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (gInteractive.load()) {
    gStop.store(true);
    return TRUE;
  }
  // The console runs this on a thread of its own; wait until no write is under way.
  gExitPending.store(true);
  for (;;) {
    int idle = kIdle;
    if (gOutput.compare_exchange_strong(idle, kExiting)) ExitProcess(kInterruptedStatus);
    Sleep(1);
  }
}

#else

pthread_t gMainThread;
std::atomic<bool> gResized{false};
std::atomic<bool> gRedraw{false};

// The terminal as the chat found it; written before any handler that reads it is installed.
bool gHaveTerminal = false;
termios gOriginal{};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGWINCH};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
struct sigaction gPrevious[kSignalCount];
bool gInstalled[kSignalCount] = {};

void restoreTerminal() {
  if (gHaveTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &gOriginal);
}

// A process-wide signal may land on any thread; the main thread is the one that must see it,
// as only it knows whether a write is under way and only its wait for input has to wake.
bool forwardToMain(int sig) {
  if (pthread_equal(pthread_self(), gMainThread)) return false;
  pthread_kill(gMainThread, sig);
  return true;
}

void onInterrupt(int sig) {
  const int saved = errno;
  if (forwardToMain(sig)) {
    // handled by the main thread
  } else if (!gInteractive.load()) {
    if (gOutput.load() == kIdle) _exit(kInterruptedStatus);
    gExitPending.store(true);
  } else {
    // NOFLSH also keeps what was typed ahead; drop it, as the terminal would have done. In
    // line mode that includes the unfinished line at the prompt. The line editor reads each
    // key as it comes and drops its line itself.
    termios now{};
    if (gHaveTerminal && tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ICANON) != 0) {
      tcflush(STDIN_FILENO, TCIFLUSH);
    }
    gStop.store(true);
  }
  errno = saved;
}

void onTerminate(int sig) {
  restoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);  // blocked while this handler runs: the default action follows its return
}

void onSuspend(int sig) {
  const int saved = errno;
  if (!forwardToMain(sig)) {
    termios current{};
    const bool have = gHaveTerminal && tcgetattr(STDIN_FILENO, &current) == 0;
    restoreTerminal();
    struct sigaction ours {};
    sigaction(SIGTSTP, nullptr, &ours);
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the process stops here until continued
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sigaction(SIGTSTP, &ours, nullptr);
    if (have) tcsetattr(STDIN_FILENO, TCSANOW, &current);
    gRedraw.store(true);
  }
  errno = saved;
}

void onResize(int sig) {
  if (!forwardToMain(sig)) gResized.store(true);
}

void install(int index, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Writes and reads resume after the handler; waits for input use ppoll, which wakes anyway.
  action.sa_flags = SA_RESTART;
  if (sigaction(kSignals[index], &action, &gPrevious[index]) != 0) return;
  gInstalled[index] = true;
  if (gPrevious[index].sa_handler == SIG_IGN) {
    // Started with the signal ignored (nohup, a background job): leave it so.
    sigaction(kSignals[index], &gPrevious[index], nullptr);
    gInstalled[index] = false;
  }
}

#endif

}  // namespace

bool StdinIsInteractive() {
#ifdef _WIN32
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
#else
  return isatty(STDIN_FILENO) == 1;
#endif
}

InterruptScope::InterruptScope(bool interactive) {
  gInteractive.store(interactive);
  gStop.store(false);
#ifdef _WIN32
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
#else
  gMainThread = pthread_self();
  if (interactive && tcgetattr(STDIN_FILENO, &gOriginal) == 0) {
    // Without NOFLSH the terminal throws away output not yet on the screen when Ctrl+C
    // arrives, and the end of a stopped reply that the history keeps would never be seen.
    termios chat = gOriginal;
    chat.c_lflag |= NOFLSH;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &chat);
    gHaveTerminal = true;
    SetFatalCleanup(restoreTerminal);
  }
  install(0, onInterrupt);
  if (gHaveTerminal) {
    install(1, onTerminate);
    install(2, onTerminate);
    install(3, onTerminate);
    install(4, onSuspend);
    install(5, onResize);
  }
#endif
}

InterruptScope::~InterruptScope() {
#ifdef _WIN32
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
#else
  for (int i = 0; i < kSignalCount; ++i) {
    if (gInstalled[i]) sigaction(kSignals[i], &gPrevious[i], nullptr);
    gInstalled[i] = false;
  }
  if (gHaveTerminal) {
    tcsetattr(STDIN_FILENO, TCSADRAIN, &gOriginal);
    SetFatalCleanup(nullptr);
    gHaveTerminal = false;
  }
#endif
  gInteractive.store(true);
}

bool StopRequested() {
  return gStop.load(std::memory_order_relaxed);
}
void RequestStop() {
  gStop.store(true);
}
void ClearStop() {
  gStop.store(false);
}

void WriteChatText(std::string_view text) {
  int idle = kIdle;
  if (!gOutput.compare_exchange_strong(idle, kWriting)) {
    // Another thread is ending the process (Windows console handler); say nothing more.
    for (;;) {
#ifdef _WIN32
      Sleep(INFINITE);
#else
      pause();
#endif
    }
  }
  WriteOut(text);
  gOutput.store(kIdle);
#ifndef _WIN32
  // The handler found a write under way and left the exit to us.
  if (gExitPending.load()) _exit(kInterruptedStatus);
#endif
}

#ifdef _WIN32
InputWake ReadInput(int fd, char* buf, std::size_t size, long* got) {
  if (gStop.exchange(false)) return InputWake::kInterrupt;
  const long n = ReadInputBytes(fd, buf, size);
  if (n != kInputInterrupted) {
    *got = n;
    return InputWake::kRead;
  }
  // The console runs the Ctrl+C handler on a thread of its own, which may raise the flag only
  // after the read has ended: wait for it, so that it cannot stop the next reply instead.
  const ULONGLONG deadline = GetTickCount64() + 200;
  while (!gStop.load() && GetTickCount64() < deadline) Sleep(1);
  gStop.store(false);
  return InputWake::kInterrupt;
}
#else
InputWake ReadInput(int fd, char* buf, std::size_t size, long* got) {
  sigset_t wake, old;
  sigemptyset(&wake);
  sigaddset(&wake, SIGINT);
  sigaddset(&wake, SIGWINCH);
  sigaddset(&wake, SIGTSTP);
  pthread_sigmask(SIG_BLOCK, &wake, &old);
  InputWake result = InputWake::kRead;
  for (;;) {
    if (gStop.exchange(false)) {
      result = InputWake::kInterrupt;
      break;
    }
    if (gResized.exchange(false)) {
      result = InputWake::kResize;
      break;
    }
    if (gRedraw.exchange(false)) {
      result = InputWake::kRedraw;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The signals get in only while ppoll waits, so none slips between the checks and the
    // wait, and the Ctrl+C handler cannot flush what ppoll found before it is read.
    if (ppoll(&p, 1, nullptr, &old) >= 0 || errno != EINTR) {
      *got = static_cast<long>(::read(fd, buf, size));
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}
#endif

}  // namespace quelmar
