// quelmar-probe encode: standard input -> token ids on one line.
// quelmar-probe decode ID...: token ids -> the decoded bytes on standard output, unchanged.
// Both use the built-in vocabulary with the special-token ids of the built-in configuration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "model/config.h"
#include "probe.h"
#include "tokenizer/tokenizer.h"
#include "util/console.h"
#include "util/numparse.h"

namespace quelmar::probe {
namespace {

// The configuration only supplies the special-token ids to check against; a build that has a
// vocabulary but no configuration yet (the tokenizer is exported before the weights) can still
// encode and decode, without that check.
std::optional<Tokenizer> loadTokenizer() {
  std::map<std::string, std::int64_t> specialTokens;
  if (Result<ModelConfig> cfg = LoadConfig()) {
    specialTokens = cfg->SpecialTokens;
  } else {
    WriteErr("quelmar-probe: спецтокены не сверяются: " + cfg.error().message + "\n");
  }
  Result<Tokenizer> tok = NewTokenizer(specialTokens);
  if (!tok) {
    WriteErr("Ошибка токенайзера: " + tok.error().message + "\n");
    return std::nullopt;
  }
  return std::move(tok.value());
}

// All of standard input, byte for byte; nullopt on a read error.
std::optional<std::string> readStdin() {
#ifdef _WIN32
  // No CR LF translation and no stop at Ctrl+Z: the tokenizer must see the bytes as they are.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(stdin)) return std::nullopt;
  return text;
}

}  // namespace

int EncodeText(int argc, char** /*argv*/) {
  if (argc != 0) {
    WriteErr("usage: quelmar-probe encode < TEXT\n");
    return 2;
  }
  std::optional<Tokenizer> tok = loadTokenizer();
  if (!tok) return 1;
  std::optional<std::string> text = readStdin();
  if (!text) {
    WriteErr("quelmar-probe encode: ошибка чтения стандартного ввода\n");
    return 1;
  }
  std::string line;
  for (std::int64_t id : tok->Encode(*text)) {
    if (!line.empty()) line += ' ';
    line += std::to_string(id);
  }
  line += '\n';
  WriteOut(line);
  return 0;
}

int DecodeIds(int argc, char** argv) {
  std::vector<std::int64_t> ids;
  ids.reserve(argc);
  for (int i = 0; i < argc; ++i) {
    Result<std::int64_t> id = ParseInt64(argv[i]);
    if (!id) {
      WriteErr(std::string("quelmar-probe decode: not a token id: ") + argv[i] + "\n");
      return 2;
    }
    ids.push_back(*id);
  }
  std::optional<Tokenizer> tok = loadTokenizer();
  if (!tok) return 1;
  WriteOut(tok->Decode(ids));
  return 0;
}

}  // namespace quelmar::probe
