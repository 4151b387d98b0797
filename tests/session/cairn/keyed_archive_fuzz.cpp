// libFuzzer target: the archiving layer's decode of outside bytes (an archive file under mrk/ or a
// defaults entry). Whatever the bytes, decoding must not crash, and a value that comes back must
// be made only of the allowed property-list classes; such a value archives again (or the archiver
// says why not) and decodes to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/cairn/cairn_layers.h"

namespace {

bool onlyPropertyListValues(const platform::Id& value, int depth = 0) {
  using namespace platform;
  if (depth > 600) return false;
  if (isKind<String>(value) || isKind<Number>(value) || isKind<Data>(value) || isKind<Date>(value)) return true;
  if (auto array = cast<Array>(value)) {
    for (const auto& element : *array) {
      if (!onlyPropertyListValues(element, depth + 1)) return false;
    }
    return true;
  }
  if (auto dictionary = cast<Dictionary>(value)) {
    bool ok = true;
    dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& element, bool& stop) {
      if (!onlyPropertyListValues(key, depth + 1) || !onlyPropertyListValues(element, depth + 1)) {
        ok = false;
        stop = true;
      }
    });
    return ok;
  }
  return false;
}

bool containsNaN(const platform::Id& value) {
  using namespace platform;
  if (auto number = cast<Number>(value)) return number->isFloatingPoint() && number->doubleValue() != number->doubleValue();
  if (auto date = cast<Date>(value)) return date->timeIntervalSinceReferenceDate() != date->timeIntervalSinceReferenceDate();
  bool found = false;
  if (auto array = cast<Array>(value)) {
    for (const auto& element : *array) found = found || containsNaN(element);
  } else if (auto dictionary = cast<Dictionary>(value)) {
    dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& element, bool& stop) {
      found = containsNaN(key) || containsNaN(element);
      stop = found;
    });
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const platform::Data data(bytes, size);
  platform::Ref<platform::Error> error;
  auto value = QMCairnSingleValueArchivingLayer::unarchive(data, QMCairnSingleValueArchivingLayer::propertyListClasses(),
                                                           &error);
  if (!value) {
    if (!error) std::abort();  // a refusal always says why
    return 0;
  }
  if (!onlyPropertyListValues(value)) std::abort();
  // Archiving again may refuse what the XML writer cannot spell (text with a NUL byte, which a
  // binary archive can hold); it must say so.
  platform::Ref<platform::Error> archiveError;
  auto again = QMCairnSingleValueArchivingLayer::archive(value, &archiveError);
  if (!again) {
    if (!archiveError) std::abort();
    return 0;
  }
  auto back = QMCairnSingleValueArchivingLayer::unarchive(*again, QMCairnSingleValueArchivingLayer::propertyListClasses(),
                                                          nullptr);
  if (!back || (!containsNaN(value) && !back->isEqual(*value))) std::abort();
  return 0;
}
