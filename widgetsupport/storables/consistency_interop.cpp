// The session's interop publisher; contract in consistency_interop.h.
#include "widgetsupport/storables/consistency_interop.h"

#include "graphqlmodel/session_consistency.h"
#include "session/scoped_objects.h"

// Makes a new publisher on each call and keeps no reference to it; `session` is dereferenced
// unchecked, so the caller must pass a non-null session.
std::shared_ptr<QMConsistencyInteropPublishToTessel> QMConsistencyInteropPublishToTesselCreate(
    const std::shared_ptr<QMUserSession>& session) {
  return std::make_shared<QMConsistencyInteropPublishToTessel>(QMUserSessionTesselConsistency(session),
                                                               session->launcherSet());
}
