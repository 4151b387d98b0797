// The "app" app-group identifier from the main bundle's identifier; contract in the header.
#include "session/app_group_identifier.h"

#include "platform/core/bundle.h"

std::string mainAppGroupIdentifier() {
  std::string identifier = platform::Bundle::mainBundle()->bundleIdentifier();
  if (identifier.empty()) return "";
  size_t dots = 0;
  for (size_t i = 0; i < identifier.size(); ++i) {
    if (identifier[i] == '.' && ++dots == 3) {
      identifier.resize(i);
      break;
    }
  }
  return "group." + identifier;
}
