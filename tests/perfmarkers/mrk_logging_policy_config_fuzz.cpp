// libFuzzer target: the logging policy's section parsers over arbitrary text (the server sends
// each section as a JSON text). Every parser must answer nothing or a value without crashing;
// the marker-value parser is run in both readings. Built and run by scripts/fuzz.sh markers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "perfmarkers/mrk_logging_policy_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = platform::str(std::string(reinterpret_cast<const char*>(data), size));
  using namespace halvern::perflogger;
  for (bool typed : {false, true}) {
    if (auto parsed = mrkParseMarkerValueSection(text, typed)) {
      KVMRKMarkerValueTable<int32_t> table;
      table.replaceWith(*parsed);
      (void)table.lookup(0x00030001);
    }
  }
  (void)mrkParseBlocklistSection(text);
  (void)mrkParseCrashResilienceSection(text);
  (void)mrkParsePivotsSection(text);
  return 0;
}
