/*
 * Runs one probe command per process: the first argument picks a function in quelmar::probe, which
 * gets the arguments after it, and its return value becomes the exit status.
 */
#include <cstdio>
#include <cstring>

#include "probe.h"

namespace {

// Printed with fputs, so the %a in it stays literal; passed as a printf format it would be read as
// a conversion. The names here and the strcmp chain in main are matched by hand.
constexpr const char* kUsage =
    "usage: quelmar-probe COMMAND [ARGS]\n"
    "  config                      print the built-in configuration and tensor directory\n"
    "  logits [--threads N] [--f32] ID...\n"
    "                              run the ids from position 0, print the last logits (%a)\n"
    "  encode                      encode standard input, print the ids\n"
    "  decode ID...                decode the ids, write the bytes to standard output\n"
    "  perplexity [--threads N]    score the text on standard input\n"
    "  speed [--threads N] [--prompt N] [--tokens N] [--rounds N] [--isa SET]\n"
    "                              prompt and generation tokens/s of the half-precision and\n"
    "                              float32 engines, and the weight-streaming ceilings\n"
    "  exp-tanh                    doubles on standard input -> exp and tanh of each\n"
    "  chat [--no-reuse] [FLAGS]   the chat; --no-reuse runs every turn's whole prompt again\n";

}  // namespace

int main(int argc, char** argv) {
  // Must come before argv[1] is used as a string, since with no arguments it is null.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* cmd = argv[1];
  // For "quelmar-probe decode 5 7" argc is 4, so n is 2 and rest[0] is "5".
  int n = argc - 2;
  char** rest = argv + 2;
  if (std::strcmp(cmd, "config") == 0) return quelmar::probe::Config(n, rest);
  if (std::strcmp(cmd, "logits") == 0) return quelmar::probe::Logits(n, rest);
  if (std::strcmp(cmd, "encode") == 0) return quelmar::probe::EncodeText(n, rest);
  if (std::strcmp(cmd, "decode") == 0) return quelmar::probe::DecodeIds(n, rest);
  if (std::strcmp(cmd, "perplexity") == 0) return quelmar::probe::Perplexity(n, rest);
  if (std::strcmp(cmd, "speed") == 0) return quelmar::probe::Speed(n, rest);
  if (std::strcmp(cmd, "exp-tanh") == 0) return quelmar::probe::ExpTanh(n, rest);
  if (std::strcmp(cmd, "chat") == 0) return quelmar::probe::Chat(n, rest);
  // Reached only when no name matched exactly, case included.
  std::fprintf(stderr, "quelmar-probe: unknown command %s\n", cmd);
  std::fputs(kUsage, stderr);
  return 2;
}
