// Tokenizer speed with a vocabulary of the shipped size (32000 pieces):
//   Encode           one 4 KB Russian text, as a long prompt
//   DecodeStreaming  a 300-token reply streamed id by id, each step decoding the whole list
//   NewTokenizer     parsing and indexing the whole vocabulary, once per start-up
// The vocabulary is the trained vocab.json, read at run time from QUELMAR_BENCH_VOCAB, when
// that file is there and not empty; otherwise the built-in one of the benchmark build, the
// 32000-piece shipped-shape fixture. The label of each result says which.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "model/assets.h"
#include "tokenizer/tokenizer.h"

namespace quelmar {
namespace {

// Each paragraph ends with a space, so repeated copies join into running text without gluing the
// last word of one to the first word of the next.
constexpr const char* kParagraphs[] = {
    "Утро выдалось тихим и ясным. Над рекой ещё стоял лёгкий туман, а по берегу, не торопясь, "
    "шёл старый рыбак с удочкой и ведром. Он знал здесь каждый камень и каждую заводь, потому "
    "что приходил сюда почти сорок лет подряд. ",
    "Когда солнце поднялось над лесом, в деревне начали открываться окна. Хозяйки выносили "
    "самовары, дети бежали к колодцу, а собаки лениво переругивались через заборы. Жизнь шла "
    "своим чередом, и никто не думал о том, что вечером начнётся гроза. ",
    "В городской библиотеке было прохладно и пахло бумагой. Молодая студентка сидела у окна и "
    "выписывала в тетрадь цитаты из старых журналов: её работа была посвящена истории "
    "железных дорог, и каждое новое свидетельство казалось ей маленьким открытием. ",
    "Программа на компьютере считала медленно, но верно. Инженер проверял результаты, "
    "сравнивал их с таблицами и время от времени что-то помечал карандашом. Если ошибка "
    "найдётся сегодня, завтра можно будет запустить расчёт заново. ",
    "Вопрос о том, как лучше учить языки, обсуждается давно. Одни советуют читать книги, "
    "другие - разговаривать с носителями, третьи - смотреть фильмы с субтитрами. Наверное, "
    "правы все понемногу: главное - заниматься каждый день и не бояться ошибок. ",
    "Поезд прибыл на станцию с опозданием в двадцать минут. Пассажиры вышли на платформу, "
    "кто-то искал носильщика, кто-то звонил родным. Проводница устало улыбалась и желала "
    "всем доброго пути, хотя путь для них уже закончился. ",
    "Осенью в парке особенно красиво. Листья клёнов становятся жёлтыми и красными, дорожки "
    "покрываются мягким ковром, а воздух делается прозрачным и звонким. В такие дни хочется "
    "гулять долго и говорить о чём-нибудь важном. ",
};

// About 4 KB of text, whole characters only.
std::string russianText() {
  // The full set of paragraphs is appended until at least 4096 bytes are there, then the text is
  // cut. The size counts bytes, not characters: a Cyrillic letter takes two bytes in UTF-8.
  std::string text;
  for (int round = 0; text.size() < 4096; ++round) {
    for (const char* p : kParagraphs) text += p;
  }
  // text[end] is the first byte to be dropped. While it is a continuation byte (binary 10xxxxxx),
  // the cut would split a character, so it moves back to that character's lead byte. For a
  // two-byte letter at 4095 and 4096, end becomes 4095 and the letter goes as a whole. A text of
  // exactly 4096 bytes is fine too, since text[4096] is then the string's terminating null.
  std::size_t end = 4096;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Shared by tokenizer() and BM_NewTokenizer, so both build from the same names and ids.
const std::map<std::string, std::int64_t> kSpecials = {
    {"system", 2}, {"user", 3}, {"assistant", 4}, {"endoftext", 5}};

struct Vocab {
  std::string text;
  std::string label;
};

// Loaded on the first call and kept for the whole run without being destroyed, so references into
// it stay valid in every benchmark.
const Vocab& vocab() {
  static const Vocab* v = [] {
    auto* out = new Vocab;
    // A file that cannot be opened yields no characters, just like an empty one, so the single
    // empty() check below covers both cases. Binary mode keeps the bytes as they are on disk.
    std::ifstream in(QUELMAR_BENCH_VOCAB, std::ios::binary);
    out->text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    out->label = "trained";
    if (out->text.empty()) {
      out->text = std::string(VocabAsset().text());
      out->label = "fixture";
    }
    return out;
  }();
  return *v;
}

// Built once, on first use, and shared read-only. A vocabulary that does not parse ends the
// process with a message naming its source, because no benchmark here can run without it.
const Tokenizer& tokenizer() {
  static const Tokenizer* t = [] {
    auto tok = NewTokenizerFrom(vocab().text, kSpecials);
    if (!tok) {
      std::fprintf(stderr, "%s vocab: %s\n", vocab().label.c_str(), tok.error().message.c_str());
      std::exit(1);
    }
    return new Tokenizer(std::move(tok.value()));
  }();
  return *t;
}

void BM_Encode4KB(benchmark::State& state) {
  // Tokenizer and text are made before the loop, so their cost stays out of the measured time.
  const Tokenizer& t = tokenizer();
  const std::string text = russianText();
  std::size_t ids = 0;
  for (auto _ : state) {
    auto out = t.Encode(text);
    ids = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["vocab"] = static_cast<double>(t.VocabSize());
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["ids"] = static_cast<double>(ids);
  state.SetLabel(vocab().label);
}
BENCHMARK(BM_Encode4KB)->Unit(benchmark::kMicrosecond);

// The same without the prefix tree: up to maxPieceLen look-ups in pieceToID per position.
void BM_Encode4KBPieceMap(benchmark::State& state) {
  // A copy, because tokenizer() hands out the shared instance and emptying its trie would change
  // what the other benchmarks measure.
  Tokenizer t = tokenizer();
  t.trie = Tokenizer::PieceTrie{};
  const std::string text = russianText();
  for (auto _ : state) {
    auto out = t.Encode(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Encode4KBPieceMap)->Unit(benchmark::kMicrosecond);

void BM_DecodeStreaming300(benchmark::State& state) {
  const Tokenizer& t = tokenizer();
  std::vector<std::int64_t> ids = t.Encode(russianText());
  // The min keeps a shorter list at its own length; a plain resize to 300 would pad it with zero
  // ids.
  ids.resize(std::min<std::size_t>(ids.size(), 300));
  for (auto _ : state) {
    // Each iteration replays the reply from its start, so the text carried between steps begins
    // empty again.
    std::string previous;
    for (std::size_t n = 1; n <= ids.size(); ++n) {
      // The span grows by one id per step, so the work is quadratic in the reply: 300 ids hand
      // over 1 + 2 + ... + 300 = 45150 ids per iteration.
      auto [full, added] = t.DecodeStreaming(std::span(ids).first(n), previous);
      benchmark::DoNotOptimize(added.data());
      previous = std::move(full);
    }
  }
  state.counters["ids"] = static_cast<double>(ids.size());
  state.SetLabel(vocab().label);
}
BENCHMARK(BM_DecodeStreaming300)->Unit(benchmark::kMicrosecond);

void BM_NewTokenizer(benchmark::State& state) {
  // Fetched before the loop, so reading the file is not timed. The tokenizer made in each
  // iteration is also destroyed there, so the time includes its teardown.
  const std::string& text = vocab().text;
  for (auto _ : state) {
    auto tok = NewTokenizerFrom(text, kSpecials);
    benchmark::DoNotOptimize(tok.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(vocab().label);
}
BENCHMARK(BM_NewTokenizer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelmar

BENCHMARK_MAIN();
