// The empty configuration object; contracts in empty_impl.h.
#include "rezadivuzizu/empty_impl.h"

std::shared_ptr<KVRezadiVuzizuEmptyImpl> KVRezadiVuzizuEmptyImpl::sharedInstance() {
  // Never destroyed: readers on other threads may still use it while the process exits.
  static auto* instance = new std::shared_ptr<KVRezadiVuzizuEmptyImpl>(std::make_shared<KVRezadiVuzizuEmptyImpl>());
  return *instance;
}

platform::Ref<platform::URL> KVRezadiVuzizuEmptyImpl::getLatestConfigFilePath() {
  return platform::URL::withString("");
}

platform::Ref<platform::URL> KVRezadiVuzizuEmptyImpl::getOverridesTablePath() { return platform::URL::withString(""); }

platform::Ref<platform::MutableSet> KVRezadiVuzizuEmptyImpl::accessedConfigs() {
  return std::make_shared<platform::MutableSet>();
}
