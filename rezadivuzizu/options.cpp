// The shared read options; contracts in options.h.
#include "rezadivuzizu/options.h"

#include <memory>

/// The five shared instances, created together in this order on first use and never destroyed
/// (readers may run while the process exits).
struct KVRezadiVuzizuSharedOptions {
  platform::Ref<KVRezadiVuzizuOptions> none, withoutLogging, latest, fromRN, fromInternalRequest;

  // The language runs the initialiser once and makes other threads wait, so every flag is set
  // before a reader can see an instance.
  static const KVRezadiVuzizuSharedOptions& get() {
    static const KVRezadiVuzizuSharedOptions* options = [] {
      auto* s = new KVRezadiVuzizuSharedOptions;
      s->none = make();
      s->withoutLogging = make();
      s->withoutLogging->setWithoutLogging();
      s->latest = make();
      s->latest->setGetLatest();
      s->fromRN = make();
      s->fromRN->setFromRN();
      s->fromInternalRequest = make();
      s->fromInternalRequest->setFromInternalRequest();
      return s;
    }();
    return *options;
  }

 private:
  // Marks the instance as shared, which makes recordForRead hand out a scratch copy. Without the
  // mark, concurrent reads would write into one common record. The constructor leaves the mark
  // off, so instances that callers build keep their own record.
  static platform::Ref<KVRezadiVuzizuOptions> make() {
    auto options = std::make_shared<KVRezadiVuzizuOptions>();
    options->shared_ = true;
    return options;
  }
};

// The first call to any of these accessors builds all five instances. The reference points into
// the struct that is never freed, so it stays valid without being copied.
const platform::Ref<KVRezadiVuzizuOptions>& KVRezadiVuzizuOptions::none() { return KVRezadiVuzizuSharedOptions::get().none; }
const platform::Ref<KVRezadiVuzizuOptions>& KVRezadiVuzizuOptions::withoutLogging() {
  return KVRezadiVuzizuSharedOptions::get().withoutLogging;
}
const platform::Ref<KVRezadiVuzizuOptions>& KVRezadiVuzizuOptions::latest() {
  return KVRezadiVuzizuSharedOptions::get().latest;
}
const platform::Ref<KVRezadiVuzizuOptions>& KVRezadiVuzizuOptions::fromRN() {
  return KVRezadiVuzizuSharedOptions::get().fromRN;
}
const platform::Ref<KVRezadiVuzizuOptions>& KVRezadiVuzizuOptions::fromInternalRequest() {
  return KVRezadiVuzizuSharedOptions::get().fromInternalRequest;
}
