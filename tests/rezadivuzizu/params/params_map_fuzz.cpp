// libFuzzer target over parameter maps as the extension reads them. The first input byte picks
// the kind: even, a v4 map whose next two bytes give the map part's length and whose rest is its
// names file; odd, a text map. Every record the parser keeps must fit a local specifier, and the
// request data's translation maps must build from the list.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rezadivuzizu/params/request_data.h"
#include "fuzz_scratch.h"

namespace {
const std::string& scratchDir() {
  return fuzz_scratch::dir("params-fuzz", {"params_map_v4_u1.txt", "params_names_v4_u1.txt", "params_map.txt"});
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rezadivuzizu;
  if (size < 1) return 0;
  std::string path;
  if (data[0] % 2 == 0) {
    if (size < 3) return 0;
    size_t mapSize = std::min<size_t>(size - 3, data[1] | data[2] << 8);
    path = scratchDir() + "params_map_v4_u1.txt";
    writeFile(path, data + 3, mapSize);
    writeFile(scratchDir() + "params_names_v4_u1.txt", data + 3 + mapSize, size - 3 - mapSize);
  } else {
    path = scratchDir() + "params_map.txt";
    writeFile(path, data + 1, size - 1);
  }
  auto requestData = std::make_shared<KVRezadiVuzizuRequestData>(path, false);
  auto list = requestData->paramList();
  if (!list) std::abort();
  for (const auto& r : *list)
    if (!fitsSpecifierLayout(r)) std::abort();
  requestData->buildTranslationMapsOnce();
  if (!requestData->stableIdSpecToSlotId() || !requestData->configKeyToLocalIndex()) std::abort();
  KVRezadiVuzizuParamsMapHeader header;
  (void)readParamsMapHeaderOfFile(path, &header);
  return 0;
}
