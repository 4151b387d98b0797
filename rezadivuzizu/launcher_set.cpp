// Launcher sets and the bool read through them; contracts in launcher_set.h.
#include "rezadivuzizu/launcher_set.h"

std::shared_ptr<QMLauncherSetImpl> QMLauncherSetImpl::make(std::shared_ptr<KVRezadiVuzizuAPI> rezadivuzizu) {
  // Shared ownership is required: launcherSet() calls shared_from_this, which throws when no
  // shared_ptr owns the object.
  return std::make_shared<QMLauncherSetImpl>(std::move(rezadivuzizu));
}

bool rezadiVuzizuBoolWithoutLogging(QMLauncherSetProviding* holder, bool defaultValue, bool logExposure,
                                    uint64_t specifier) {
  if (holder == nullptr) return defaultValue;
  // The local shared pointers keep each object alive until the read ends, even if its holder lets
  // go meanwhile.
  auto launcherSet = holder->launcherSet();
  if (!launcherSet) return defaultValue;
  auto rezadivuzizu = launcherSet->rezadiVuzizu();
  if (!rezadivuzizu) return defaultValue;
  auto context = rezadivuzizu->contextWithDeprecatedDefaultsAPI();
  if (!context) return defaultValue;
  // Both choices are shared instances, bound by reference without a copy.
  const auto& options = logExposure ? KVRezadiVuzizuOptions::none() : KVRezadiVuzizuOptions::withoutLogging();
  return context->getBool(specifier, options, defaultValue);
}
