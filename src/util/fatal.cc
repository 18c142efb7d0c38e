#include "util/fatal.h"

#include <cstdio>
#include <cstdlib>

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
  if (gHandler != nullptr) gHandler(message);
  if (gCleanup != nullptr) gCleanup();
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // _Exit: worker threads may be parked in the pool; static destructors must not wait for them.
  std::_Exit(2);
}

}  // namespace quelmar
