// quelmar-probe chat [--no-reuse] [CHAT FLAGS]: the chat itself, with the same flags, input and
// output; --no-reuse starts every turn from an empty key/value cache, as a reference for the
// transcripts and the timings of the cache kept across turns.
#include <cstring>
#include <vector>

#include "app/startup.h"
#include "probe.h"

namespace quelmar::probe {

int Chat(int argc, char** argv) {
  bool reuse = true;
  // RunChat reads argv[0] as the program's name for its usage text.
  std::vector<char*> args{const_cast<char*>("quelmar-probe chat")};
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-reuse") == 0) {
      reuse = false;
    } else {
      args.push_back(argv[i]);
    }
  }
  return RunChat(static_cast<int>(args.size()), args.data(), reuse);
}

}  // namespace quelmar::probe
