// The marker logger interface every subsystem times its work through, the process-wide logger
// access and the application-layer free functions. The engine that does the work is MRK
// (mrk_engine.h); the process-wide logger comes from the factory the registry chooses
// (mrk_factory.h), and the empty logger answers in programs whose registry names no engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "perfmarkers/mrk_annotation.h"

namespace halvern::perflogger {

/// The argument of `markerStartForJoinWithClock`.
struct MRKJoinRecord {
  std::string joinId;            // shared by both sides of the join; also the sampling basis
  bool isPrimary = false;
  std::string sourceClock;       // "reliable", or the name of an unreliable clock
  int64_t absoluteTimeOriginMs = -1;  // milliseconds since 1970; -1 = the wall clock now
  int32_t closeSessionAfterSeconds = -1;  // -1 = not set
};

/// Marker id: module id << 16 | marker number. Instance key tells concurrent runs apart.
/// Timestamps are monotonic milliseconds; -1 means "now". Action ids are the outcome of an end
/// (2 = success). Points and instant events carry a detail level (7 or below is recorded).
/// The operations keep one fixed order, which every logger overrides slot by slot.
class MRKBase {
 public:
  virtual ~MRKBase() = default;

  [[nodiscard]] virtual int64_t currentMonotonicTimestamp();
  /// `markerStartWithAutoEnd` with the auto-end flag set.
  virtual bool markerStart(int32_t markerId, int32_t instanceKey, int64_t timestamp);
  virtual bool markerStartWithAutoEnd(int32_t markerId, int autoEnd, int32_t instanceKey, int64_t timestamp) = 0;
  /// The basis's bytes decide sampling; when started, annotates "sampling_basis".
  virtual bool markerStartWithSamplingBasis(int32_t markerId, int autoEnd, const std::string& samplingBasis,
                                            int32_t instanceKey, int64_t timestamp) = 0;
  virtual void markerAnnotate(int32_t markerId, std::string_view key, MRKAnnotationValue value,
                              int32_t instanceKey) = 0;
  virtual void endFlaggedMarkers(int16_t actionId) = 0;
  /// Evaluates the block only while the marker is active and annotates each entry.
  virtual void markerAnnotateWithBlock(int32_t markerId, int32_t instanceKey, const MRKAnnotationsBlock& block);
  virtual void markerTag(int32_t markerId, const std::string& tag, int32_t instanceKey) = 0;
  virtual void setModuleAnnotations(int moduleId, const std::map<std::string, std::string>& annotations) = 0;
  virtual void clearModuleAnnotations(int moduleId) = 0;
  virtual void markerEnd(int32_t markerId, int16_t actionId, int32_t instanceKey, int64_t timestamp) = 0;
  virtual void markerDrop(int32_t markerId, int32_t instanceKey) = 0;
  [[nodiscard]] virtual bool isMarkerActive(int32_t markerId, int32_t instanceKey) = 0;
  /// `markerPointWithAnnotations` without annotations and without provider capture.
  virtual void markerPoint(int32_t markerId, std::string_view name, int32_t level, int32_t instanceKey,
                           int64_t timestamp);
  virtual void markerPointWithAnnotations(int32_t markerId, std::string_view name, MRKAnnotations annotations,
                                          int32_t level, int captureProviderData, int32_t instanceKey,
                                          int64_t timestamp) = 0;
  virtual void logInstantEvent(int32_t markerId, const std::string& typeName, int32_t level, int16_t actionId,
                               MRKAnnotations annotations) = 0;
  /// Action id 2 here; the engine uses 51.
  virtual void logInstantEvent(int32_t markerId, const std::string& typeName, int32_t level,
                               MRKAnnotations annotations);
  /// Evaluates the block, then logs with action id 2 here; the engine uses 51.
  virtual void logInstantEventWithBlock(int32_t markerId, const std::string& typeName, int32_t level,
                                        const MRKAnnotationsBlock& block);
  /// The join id decides sampling; when started, annotates "join_id" and "source" = "client".
  virtual bool markerStartForJoin(int32_t markerId, const std::string& joinId, int autoEnd, int32_t instanceKey,
                                  int64_t timestamp) = 0;
  /// Point "join_request_" + joinId at level 7.
  virtual void markerPointJoinRequest(int32_t markerId, const std::string& joinId, int32_t instanceKey,
                                      int64_t timestamp) = 0;
  /// Point "join_response_" + joinId at level 7.
  virtual void markerPointJoinResponse(int32_t markerId, const std::string& joinId, int32_t instanceKey,
                                       int64_t timestamp) = 0;
  /// Starts with the join id as sampling basis, then annotates the join's clock facts.
  virtual bool markerStartForJoinWithClock(int32_t markerId, const MRKJoinRecord& join, int autoEnd,
                                           int32_t instanceKey, int64_t timestamp) = 0;
  /// Direction 0 or 1: a join request point; 2 and above: a join response point.
  virtual void markerPointJoin(int32_t markerId, uint32_t direction, const std::string& joinId, int32_t instanceKey,
                               int64_t timestamp) = 0;
  /// Ends every in-flight instance of the marker id now.
  virtual void markerEndAllInstances(int32_t markerId, int16_t actionId) = 0;
};

/// The no-op logger used whenever no real logger is installed: starts report false and no
/// marker is ever active, so the default bodies do nothing either.
class MRKBaseEmpty final : public MRKBase {
 public:
  bool markerStartWithAutoEnd(int32_t, int, int32_t, int64_t) override { return false; }
  bool markerStartWithSamplingBasis(int32_t, int, const std::string&, int32_t, int64_t) override { return false; }
  void markerAnnotate(int32_t, std::string_view, MRKAnnotationValue, int32_t) override {}
  void endFlaggedMarkers(int16_t) override {}
  void markerTag(int32_t, const std::string&, int32_t) override {}
  void setModuleAnnotations(int, const std::map<std::string, std::string>&) override {}
  void clearModuleAnnotations(int) override {}
  void markerEnd(int32_t, int16_t, int32_t, int64_t) override {}
  void markerDrop(int32_t, int32_t) override {}
  bool isMarkerActive(int32_t, int32_t) override { return false; }
  void markerPointWithAnnotations(int32_t, std::string_view, MRKAnnotations, int32_t, int, int32_t,
                                  int64_t) override {}
  void logInstantEvent(int32_t, const std::string&, int32_t, int16_t, MRKAnnotations) override {}
  using MRKBase::logInstantEvent;
  bool markerStartForJoin(int32_t, const std::string&, int, int32_t, int64_t) override { return false; }
  void markerPointJoinRequest(int32_t, const std::string&, int32_t, int64_t) override {}
  void markerPointJoinResponse(int32_t, const std::string&, int32_t, int64_t) override {}
  bool markerStartForJoinWithClock(int32_t, const MRKJoinRecord&, int, int32_t, int64_t) override { return false; }
  void markerPointJoin(int32_t, uint32_t, const std::string&, int32_t, int64_t) override {}
  void markerEndAllInstances(int32_t, int16_t) override {}
};

/// The process-wide logger for `loggerSelector` (callers pass kMRKSharedLoggerSelector): the
/// installed one when there is one, else the factory's (mrk_factory.h).
[[nodiscard]] std::shared_ptr<MRKBase> mrkSharedLogger(int64_t loggerSelector);
/// The one static empty logger.
[[nodiscard]] std::shared_ptr<MRKBase> mrkEmptyLogger();
/// Installs a logger in place of the factory's (null gives the factory's back): for tests and
/// tools that run an engine of their own.
void mrkInstallSharedLogger(std::shared_ptr<MRKBase> logger);

}  // namespace halvern::perflogger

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
