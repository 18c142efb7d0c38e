// LoadConfigFrom on arbitrary text: an error or a record that passed every check, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_stop.h"
#include "model/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quelmar::Result<quelmar::ModelConfig> cfg = quelmar::LoadConfigFrom(text);
  if (!cfg.ok()) {
    if (cfg.error().message.empty()) quelmar::fuzz::fail("error without a message");
    return 0;
  }
  const quelmar::ModelConfig& c = *cfg;
  // The count tests come first because || stops at the first true one: NHead is known to be
  // positive before the remainder divides by it.
  if (c.NLayer <= 0 || c.NHead <= 0 || c.NEmbd <= 0 || c.VocabSize <= 0 || c.NEmbd % c.NHead != 0) {
    quelmar::fuzz::fail("a record that fails the checks was accepted");
  }
  if (c.HeadDim() * c.NHead != c.NEmbd) quelmar::fuzz::fail("HeadDim");
  const std::string record = quelmar::FormatConfigRecord(c);
  // rfind with position 0 can match only at the start, and back() runs only after that match, so
  // the string is not empty.
  if (record.rfind("&{NLayer:", 0) != 0 || record.back() != '}') {
    quelmar::fuzz::fail("record text: " + record);
  }
  for (const quelmar::WeightInfo& w : c.Weights) {
    // Names may repeat. If entries 0 and 2 share one, both lookups must give entry 0; a pointer
    // beyond &w means the match at w was passed over.
    const quelmar::WeightInfo* found = c.FindWeight(w.Name);
    if (found == nullptr || found->Name != w.Name || found > &w) {
      quelmar::fuzz::fail("FindWeight does not find the first entry named " + w.Name);
    }
  }
  return 0;
}
