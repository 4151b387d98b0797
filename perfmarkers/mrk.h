// The marker logger interface every subsystem times its work through, the process-wide logger
// access and the application-layer free functions. The marker engine that samples markers and
// hands them to delegates is not part of this build yet: until it is, the process logger is the
// empty logger, or the recording logger that a program or test installs (mrk_recording.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/object.h"

namespace halvern::perflogger {

/// One key/value annotation of a marker, point or instant event.
struct MRKAnnotation {
  std::string key;
  platform::Id value;
};
using MRKAnnotations = std::vector<MRKAnnotation>;
/// Produces annotations on demand; the logger evaluates it only when it needs them.
using MRKAnnotationsBlock = std::function<MRKAnnotations()>;

/// Marker id: module id << 16 | marker number. Instance key tells concurrent runs apart.
/// Timestamps are monotonic milliseconds; -1 means "now". Action ids are the outcome of an end
/// (2 = success). Points and instant events carry a detail level (7 or below is recorded).
class MRKBase {
 public:
  virtual ~MRKBase() = default;

  [[nodiscard]] virtual int64_t currentMonotonicTimestamp();
  virtual bool markerStart(int32_t markerId, int32_t instanceKey, int64_t timestamp);
  virtual bool markerStartWithAutoEnd(int32_t markerId, int autoEnd, int32_t instanceKey, int64_t timestamp) = 0;
  virtual void markerAnnotate(int32_t markerId, const std::string& key, const platform::Id& value,
                              int32_t instanceKey) = 0;
  virtual void endFlaggedMarkers(int16_t actionId) = 0;
  virtual void markerAnnotateWithBlock(int32_t markerId, int32_t instanceKey, const MRKAnnotationsBlock& block);
  virtual void markerEnd(int32_t markerId, int16_t actionId, int32_t instanceKey, int64_t timestamp) = 0;
  virtual void markerDrop(int32_t markerId, int32_t instanceKey) = 0;
  [[nodiscard]] virtual bool isMarkerActive(int32_t markerId, int32_t instanceKey) = 0;
  virtual void markerPoint(int32_t markerId, const std::string& name, int32_t level, int32_t instanceKey,
                           int64_t timestamp);
  virtual void markerPointWithAnnotations(int32_t markerId, const std::string& name, MRKAnnotations annotations,
                                          int32_t level, int captureProviderData, int32_t instanceKey,
                                          int64_t timestamp) = 0;
  virtual void logInstantEvent(int32_t markerId, const std::string& typeName, int32_t level, int16_t actionId,
                               MRKAnnotations annotations) = 0;
  virtual void logInstantEvent(int32_t markerId, const std::string& typeName, int32_t level,
                               MRKAnnotations annotations);
  virtual void logInstantEventWithBlock(int32_t markerId, const std::string& typeName, int32_t level,
                                        const MRKAnnotationsBlock& block);
};

/// The no-op logger used whenever no real logger is installed: starts report false and no
/// marker is ever active, so the default bodies do nothing either.
class MRKBaseEmpty final : public MRKBase {
 public:
  bool markerStartWithAutoEnd(int32_t, int, int32_t, int64_t) override { return false; }
  void markerAnnotate(int32_t, const std::string&, const platform::Id&, int32_t) override {}
  void endFlaggedMarkers(int16_t) override {}
  void markerEnd(int32_t, int16_t, int32_t, int64_t) override {}
  void markerDrop(int32_t, int32_t) override {}
  bool isMarkerActive(int32_t, int32_t) override { return false; }
  void markerPointWithAnnotations(int32_t, const std::string&, MRKAnnotations, int32_t, int, int32_t,
                                  int64_t) override {}
  void logInstantEvent(int32_t, const std::string&, int32_t, int16_t, MRKAnnotations) override {}
  using MRKBase::logInstantEvent;
};

/// The process-wide logger for `loggerSelector` (callers pass kMRKSharedLoggerSelector; there is
/// one logger).
/// The empty logger while none is installed.
[[nodiscard]] std::shared_ptr<MRKBase> mrkSharedLogger(int64_t loggerSelector);
/// The one static empty logger.
[[nodiscard]] std::shared_ptr<MRKBase> mrkEmptyLogger();
/// Installs the process logger (null puts the empty logger back). Programs call it at start-up;
/// tests install a recording logger.
void mrkInstallSharedLogger(std::shared_ptr<MRKBase> logger);

}  // namespace halvern::perflogger

/// The application-layer annotation form: the block is called once with an adder and gives it
/// (C-string key, value object) pairs.
using MRKAnnotationAdder = std::function<void(const char* key, const platform::Id& value)>;
using MRKAnnotationAdderBlock = std::function<void(const MRKAnnotationAdder& add)>;

/// The selector that names the process's shared marker logger, for the calls below.
inline constexpr int64_t kMRKSharedLoggerSelector = -2;

bool mrkMarkerStartOnSharedLogger(int64_t loggerSelector, int32_t markerId, int32_t instanceKey);
bool mrkMarkerStart(int64_t loggerSelector, int32_t markerId, int32_t instanceKey, int64_t timestamp, int autoEnd);
void mrkMarkerEndOnSharedLogger(int64_t loggerSelector, int32_t markerId, int32_t instanceKey, int16_t actionId);
void mrkMarkerEndWithArguments(int64_t loggerSelector, int32_t markerId, int32_t instanceKey, int16_t actionId,
                               int64_t timestamp);
/// Adds the point only while the marker instance is active; the block is not run otherwise. A
/// null name does nothing.
void mrkMarkerPointWithAnnotations(int64_t loggerSelector, int32_t markerId, int32_t instanceKey, const char* name,
                                   int32_t level, int64_t timestamp, const MRKAnnotationAdderBlock& block);
/// Logs an instant event named `name` with the block's annotations.
void mrkMarkerPointByName(int64_t loggerSelector, int32_t markerId, const char* name, int32_t level,
                          const MRKAnnotationAdderBlock& block);
/// A null block does nothing.
void mrkMarkerAnnotateWithBlock(int64_t loggerSelector, int32_t markerId, int32_t instanceKey,
                                const MRKAnnotationAdderBlock& block);
