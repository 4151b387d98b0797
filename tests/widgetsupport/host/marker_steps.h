// The background-task marker's recorded events as short lines, for comparing whole sequences:
// "<instance> start", "<instance> <key>=<value>", "<instance> end <action>".
#pragma once

#include <string>
#include <vector>

#include "perfmarkers/mrk_recording_listener.h"
#include "widgetsupport/host/background_task_markers.h"

namespace host_test {

inline std::vector<std::string> backgroundTaskMarkerSteps(const halvern::perflogger::MRKRecordingListener& recorder) {
  using Kind = halvern::perflogger::MRKRecordingListener::Kind;
  std::vector<std::string> lines;
  for (const auto& event : recorder.events()) {
    std::string line = std::to_string(event.instanceKey) + " ";
    if (event.markerId != widgetsupport::kQMBackgroundTaskMarkerId) line += "other marker ";
    if (event.kind == Kind::Start) line += "start";
    if (event.kind == Kind::Annotate) {
      line += event.name + "=" + halvern::perflogger::mrkAnnotationValueText(event.annotations.at(0).value);
    }
    if (event.kind == Kind::End) line += "end " + std::to_string(event.actionId);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace host_test
