// Stable-to-local specifier translation; contracts in stable_translation.h.
#include "rezadivuzizu/core/stable_translation.h"

#include "platform/base/mutex.h"
#include "rezadivuzizu/core/specifier.h"

namespace rezadivuzizu {

bool KVRezadiVuzizuStableSpecifierTranslationTable::loadMaps() {
  if (stableIdSpecToSlotId_.load(std::memory_order_acquire) != nullptr &&
      configKeyToLocalIndex_.load(std::memory_order_acquire) != nullptr) {
    return true;
  }
  if (!source_) return false;
  platform::MutexLock lock(mutex_);
  // A second first-translation waits here and then finds the pointers filled.
  if (!stableIdSpecToSlotIdOwner_ || !configKeyToLocalIndexOwner_) {
    source_->buildTranslationMapsOnce();
    auto slots = source_->stableIdSpecToSlotId();
    auto configs = source_->configKeyToLocalIndex();
    if (!slots || !configs) return false;
    stableIdSpecToSlotIdOwner_ = std::move(slots);
    configKeyToLocalIndexOwner_ = std::move(configs);
    stableIdSpecToSlotId_.store(stableIdSpecToSlotIdOwner_.get(), std::memory_order_release);
    configKeyToLocalIndex_.store(configKeyToLocalIndexOwner_.get(), std::memory_order_release);
  }
  return true;
}

uint64_t KVRezadiVuzizuStableSpecifierTranslationTable::translate(uint64_t s) {
  if (!isStableSpecifier(s)) return s;
  if (!loadMaps()) return s;
  const KVRezadiVuzizuU32Map& slots = *stableIdSpecToSlotId_.load(std::memory_order_acquire);
  const KVRezadiVuzizuU32Map& configs = *configKeyToLocalIndex_.load(std::memory_order_acquire);

  const uint32_t key = specifierStableId(s);
  auto slot = slots.find(key);
  if (slot == slots.end()) return s;
  auto local = configs.find(key >> 12);
  if (local == configs.end()) return s;

  // Keeps the parameter index (16-27), value type, unit type and flag 60 (48-60); clears the
  // slot bits, the configuration id, flag 61, the stable bit and bit 63, which are set anew.
  uint64_t result = s & 0x1FFF00000FFF0000ULL;
  if ((s & kSpecifierFlag61) != 0 && specifierValueType(s) == kValueTypeBool) result |= kSpecifierFlag61;
  result |= static_cast<uint64_t>(slot->second & 0xFFFF);
  result |= static_cast<uint64_t>(local->second & 0xFFFF) << 32;
  return result;
}

}  // namespace rezadivuzizu
