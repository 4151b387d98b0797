// The "app" app-group identifier; contract in the header.
#include "session/app_group_identifier.h"

#include "foundation/host_app_identity.h"

std::string mainAppGroupIdentifier() {
  return foundation::KORUAppGroupIdentifierForHostApp(false).value_or("");
}
