// Memory statistics annotation blocks.
#include "perfmarkers/mrk_memory_annotations.h"

#include "platform/dispatch/memory_figures.h"

namespace halvern::perflogger {

namespace {

// Null data adds nothing, so both blocks can be built without extra data.
void addEntries(const MRKAnnotationAdder& add, const platform::Ref<platform::Dictionary>& data) {
  if (!data) return;
  data->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    if (auto text = platform::cast<platform::String>(key)) add(text->utf8().c_str(), value);
  });
}

}  // namespace

MRKAnnotationAdderBlock mrkMemoryPointAnnotationsBlock(platform::Ref<platform::Dictionary> extra) {
  // The block owns its reference to the extra data, so it can run after the caller has let go of
  // it, and more than once.
  return [extra = std::move(extra)](const MRKAnnotationAdder& add) {
    // One reading supplies all three statistics, so they describe the same moment.
    const platform::MemoryFigures figures = platform::memoryFigures();
    add("dirty_mem_b", platform::num(static_cast<unsigned long long>(figures.footprintBytes)));
    add("remaining_memory_b", platform::num(static_cast<unsigned long long>(figures.remainingBytes)));
    add("compressed_mem_b", platform::num(static_cast<unsigned long long>(figures.compressedBytes)));
    // The extra entries come last, after the fixed names, in the dictionary's enumeration order.
    addEntries(add, extra);
  };
}

MRKAnnotationAdderBlock mrkDictionaryAnnotationsBlock(platform::Ref<platform::Dictionary> data) {
  return [data = std::move(data)](const MRKAnnotationAdder& add) { addEntries(add, data); };
}

}  // namespace halvern::perflogger
