// libFuzzer target over language-pack files as a bundle ships them: the input is loaded as a pack
// (verified), and every id is looked up with variation chains of each kind, so verified bytes must
// be walkable without leaving the buffer. Refused inputs must fail with KVLanguagePackError only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "localisation/languagepacks/kvt_language_pack_generated.h"  // generated
#include "localisation/languagepacks/language_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<KVFlatBufferLanguagePack> pack;
  try {
    pack = std::make_unique<KVFlatBufferLanguagePack>(bytes, "ru_RU", true, size % 2 == 1);
  } catch (const KVLanguagePackError&) {
    return 0;
  }
  static const std::vector<std::vector<int64_t>> chains = {
      {}, {1, 1}, {1, 5}, {1, 21}, {0, 1, 1, 2}, {2, 0}, {2, 3, 0, 3, 1, 11}, {0, 2, 2, 1, 1, 0}, {9, 9, 1}};
  const auto* root = halvern::i18n::language_packs::fb::GetLanguagePack(bytes->data());
  size_t total = 0;
  for (const auto* id : *root->resource_ids())
    for (const auto& chain : chains) total += pack->stringByHash(id->string_view(), chain).size();
  total += pack->stringByHash("", {}).size();
  return total == SIZE_MAX ? 1 : 0;
}
