// See background_upload_configuration.h.
#include "foundation/background_upload_configuration.h"

#include "foundation/host_app_identity.h"

namespace foundation {

// Builds a background session configuration from the caller's identifier and response limit, and
// sets container, launch and scheduling fields alike for every caller.
platform::URLSessionConfiguration KORUBackgroundUploadConfiguration(std::string identifier,
                                                                    size_t maximumResponseBytes) {
  auto configuration = platform::URLSessionConfiguration::backgroundSessionConfiguration(std::move(identifier));
  configuration.maximumResponseBytes = maximumResponseBytes;
  auto group = KORUAppGroupCreate("app");
  // The group may be null; the configuration is returned even then.
  configuration.sharedContainerIdentifier = group ? group->identifier() : std::string();
  configuration.sessionSendsLaunchEvents = false;
  configuration.discretionary = false;
  return configuration;
}

}  // namespace foundation
