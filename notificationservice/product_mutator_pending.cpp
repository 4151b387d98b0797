// See product_mutator_pending.h.
#include "notificationservice/product_mutator_pending.h"

// Declines to run for any content; the argument is never read.
bool KVProductMutatorShouldRunNotBuiltYet(const platform::Ref<KVPushmendPluginContent>& /*content*/) {
  return false;
}
