// The shared read options; contracts in options.h.
#include "rezadivuzizu/options.h"

#include <memory>

namespace {

struct SharedOptions {
  platform::Ref<KVRezadiVuzizuOptions> none, withoutLogging, latest, fromRN, fromInternalRequest;
};

// Created in this order on first use, never destroyed (readers may run while the process exits).
const SharedOptions& shared() {
  static const SharedOptions* options = [] {
    auto* s = new SharedOptions;
    s->none = std::make_shared<KVRezadiVuzizuOptions>();
    s->withoutLogging = std::make_shared<KVRezadiVuzizuOptions>();
    s->withoutLogging->setWithoutLogging();
    s->latest = std::make_shared<KVRezadiVuzizuOptions>();
    s->latest->setGetLatest();
    s->fromRN = std::make_shared<KVRezadiVuzizuOptions>();
    s->fromRN->setFromRN();
    s->fromInternalRequest = std::make_shared<KVRezadiVuzizuOptions>();
    s->fromInternalRequest->setFromInternalRequest();
    return s;
  }();
  return *options;
}

}  // namespace

const platform::Ref<KVRezadiVuzizuOptions>& KVRezadiVuzizuOptions::none() { return shared().none; }
const platform::Ref<KVRezadiVuzizuOptions>& KVRezadiVuzizuOptions::withoutLogging() { return shared().withoutLogging; }
const platform::Ref<KVRezadiVuzizuOptions>& KVRezadiVuzizuOptions::latest() { return shared().latest; }
const platform::Ref<KVRezadiVuzizuOptions>& KVRezadiVuzizuOptions::fromRN() { return shared().fromRN; }
const platform::Ref<KVRezadiVuzizuOptions>& KVRezadiVuzizuOptions::fromInternalRequest() {
  return shared().fromInternalRequest;
}
