// The session's consistency stack and batch updater; contracts in session_consistency.h.
#include "graphqlmodel/session_consistency.h"

#include "session/scoped_objects.h"

namespace {

std::shared_ptr<QMTesselConsistency> makeConsistencyStack(const std::shared_ptr<QMUserSession>&) {
  return std::make_shared<QMTesselConsistency>();
}

std::shared_ptr<QMBatchTesselUpdater> makeBatchTesselUpdater(const std::shared_ptr<QMUserSession>& session) {
  return std::make_shared<QMBatchTesselUpdater>(QMUserSessionTesselConsistency(session));
}

}  // namespace

std::shared_ptr<QMTesselConsistency> QMUserSessionTesselConsistency(const std::shared_ptr<QMUserSession>& session) {
  return session->valueWithInitializer(&makeConsistencyStack);
}

std::shared_ptr<QMBatchTesselUpdater> QMUserSessionBatchTesselUpdater(const std::shared_ptr<QMUserSession>& session) {
  return session->valueWithInitializer(&makeBatchTesselUpdater);
}
