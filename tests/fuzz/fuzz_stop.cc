/*
 * Prints the violated property to stderr, flushes it, then aborts the process.
 */
#include "fuzz_stop.h"

#include <cstdio>
#include <cstdlib>

namespace quelmar::fuzz {

void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quelmar::fuzz
