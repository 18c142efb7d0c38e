#include "util/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "util/console.h"

namespace quelmar {
namespace {
FatalHandler gHandler = nullptr;
void (*gCleanup)() = nullptr;
}  // namespace

void SetFatalHandlerForTesting(FatalHandler handler) {
  gHandler = handler;
}
void SetFatalCleanup(void (*cleanup)()) {
  gCleanup = cleanup;
}

void Fatal(std::string_view message) {
  Stop(message, 2);
}

void Stop(std::string_view message, int status) {
  if (gHandler != nullptr) gHandler(message);
  if (gCleanup != nullptr) gCleanup();
  std::fflush(stdout);
  // Through the console module: a Windows console needs UTF-16, a pipe the bytes unchanged.
  WriteErr(message);
  WriteErr("\n");
  // _Exit: worker threads may be parked in the pool; static destructors must not wait for them.
  std::_Exit(status);
}

}  // namespace quelmar
