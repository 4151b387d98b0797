// An engine with a recording listener that follows every marker, for tests of code that logs
// markers through the shared logger.
#pragma once

#include <memory>

#include "perfmarkers/mrk_engine.h"
#include "perfmarkers/mrk_recording_listener.h"

namespace mrktest {

struct RecordingEngine {
  RecordingEngine() { engine->addListener(recorder, {0}); }
  void install() const { halvern::perflogger::mrkInstallSharedLogger(engine); }
  [[nodiscard]] bool isMarkerActive(int32_t markerId, int32_t instanceKey) const {
    return engine->isMarkerActive(markerId, instanceKey);
  }

  std::shared_ptr<halvern::perflogger::MRK> engine = halvern::perflogger::MRK::create();
  std::shared_ptr<halvern::perflogger::MRKRecordingListener> recorder =
      std::make_shared<halvern::perflogger::MRKRecordingListener>();
};

}  // namespace mrktest
