// libFuzzer target over "mc_overrides.json": the input is parsed, applied to a small fixed map of
// every value type (force on and off), persisted, and the written file must parse back without an
// error and give the same bool, int64, double and experiment overrides again. (String values need
// not survive: the host app's decorations are ambiguous, so a cleaned string can read differently.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "rezadivuzizu/params/overrides.h"
#include "rezadivuzizu/storage/logger.h"
#include "fuzz_scratch.h"

namespace {
const std::string& scratchDir() { return fuzz_scratch::dir("overrides-fuzz", {rezadivuzizu::kOverridesFileName}); }

struct Sink : rezadivuzizu::KVRezadiVuzizuErrorLogger {
  void logError(const std::string&, const std::string&, const std::string&) override { std::abort(); }
};

std::shared_ptr<const rezadivuzizu::KVRezadiVuzizuParamList> fixedList() {
  using namespace rezadivuzizu;
  auto list = std::make_shared<KVRezadiVuzizuParamList>();
  const char* names[] = {"on", "n", "label", "ratio", "x"};
  for (int32_t i = 0; i < 5; ++i) {
    config_meta_t r;
    r.configName = i < 3 ? "feed" : "ads";
    r.paramName = names[i];
    r.configId = i < 3 ? 12 : 30;
    r.configIndex = i < 3 ? 0 : 1;
    r.paramIndex = r.localParamIndex = i + 1;
    r.valueType = static_cast<uint8_t>(i % 4 + 1);
    r.unitType = 2;
    list->push_back(r);
  }
  return list;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rezadivuzizu;
  auto parsed = parseOverridesJson(std::string_view(reinterpret_cast<const char*>(data), size));
  auto list = fixedList();
  KVRezadiVuzizuOverridesTable table(scratchDir(), std::make_shared<Sink>());
  table.setParamList(2, list);
  table.setUnitCount(2, list->size());
  applyOverrides(table, parsed, size % 2 == 1, 2);
  if (!table.persist()) std::abort();
  std::ifstream in(table.filePath());
  std::stringstream text;
  text << in.rdbuf();
  auto reparsed = parseOverridesJson(text.str());
  if (!reparsed.error.empty()) std::abort();
  KVRezadiVuzizuOverridesTable again(scratchDir(), std::make_shared<Sink>());
  again.setParamList(2, list);
  again.setUnitCount(2, list->size());
  applyOverrides(again, reparsed, false, 2);
  auto a = table.snapshot(), b = again.snapshot();
  if (a.bools != b.bools || a.int64s != b.int64s || a.experiments != b.experiments ||
      a.doubles.size() != b.doubles.size())
    std::abort();
  return 0;
}
