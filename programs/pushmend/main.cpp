// Pushmend's entry point: plays the operating system's part for the notification service
// extension. For now it checks that the plug-in registry of this program can be reached the way
// every component reaches it (by name, through the exported entry points) and exits.
#include <cstdio>

#include "notificationservice/registry/xplugins.h"

namespace {

// The registry's self-description socket; present in every program.
constexpr int32_t kSelfDescriptionSocket = 0x4CCFDBF5;
constexpr uint32_t kGetFuncPtrIndex = 162;

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  // Without its exports every component's first registry lookup would abort; say why instead.
  if (XPluginsLookupDataPair(kSelfDescriptionSocket) == nullptr ||
      XPluginsLookupFuncPtr(kGetFuncPtrIndex, 0) == nullptr) {
    std::fprintf(stderr, "pushmend: the plug-in registry exports are not visible in this image\n");
    return 1;
  }
  return 0;
}
