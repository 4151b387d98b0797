// The engine's collaborators: delegates (sampling answers, finished records), listeners (every
// step of the markers they follow), the instrumentation listener (every call, for misuse checks)
// and its error listeners. Each is an abstract class; the engine holds them in shared pointers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "perfmarkers/mrk_record.h"

namespace halvern::perflogger {

class MRKBase;

class MRKDelegate {
 public:
  virtual ~MRKDelegate() = default;

  virtual void setForceSampling(bool force) { forceSampling = force; }
  /// Called once per finished record, on the event queue.
  virtual void logMarker(const internal::QuickEvent& record, const MRKSamplingConfig& config) = 0;
  virtual void onMarkerStart(const internal::QuickEvent&) {}
  virtual void onMarkerEnd(const internal::QuickEvent&) {}
  virtual void onMarkerDrop(const internal::QuickEvent&) {}
  /// After the point was appended; runs under the engine's table lock.
  virtual void onMarkerPoint(const internal::QuickEvent&) {}
  /// After the annotations were appended; runs under the engine's table lock.
  virtual void onMarkerAnnotate(const internal::QuickEvent&) {}
  virtual void setCountsSampledMarkers(bool counts) { countsSampledMarkers_ = counts; }
  [[nodiscard]] virtual bool countsSampledMarkers() const { return countsSampledMarkers_; }
  [[nodiscard]] virtual MRKSamplingConfig samplingConfig(int32_t markerId) = 0;

  /// Set through setForceSampling; read by the engine's sampling.
  bool forceSampling = false;

 private:
  bool countsSampledMarkers_ = false;
};

/// Follows markers step by step. Annotate, tag and point run under the engine's table lock and
/// must not call back into the same engine; the others run without it.
class MRKListener {
 public:
  virtual ~MRKListener() = default;
  virtual void onMarkerStart(int32_t markerId, int32_t instanceKey, int64_t startTimeNs, bool timeSuppliedByCaller) = 0;
  virtual void onMarkerEnd(int32_t markerId, int32_t instanceKey, int16_t actionId, int64_t endTimeNs,
                           bool timeSuppliedByCaller) = 0;
  virtual void onMarkerDrop(int32_t markerId, int32_t instanceKey) = 0;
  virtual void onInstantEvent(int32_t markerId, const std::string& typeName, int32_t level,
                              const MRKAnnotations& annotations, int64_t timeNs) = 0;
  virtual void onMarkerAnnotate(int32_t markerId, int32_t instanceKey, const std::string& key,
                                const MRKAnnotationValue& value) = 0;
  virtual void onMarkerTag(int32_t markerId, int32_t instanceKey, const std::string& tag) = 0;
  virtual void onMarkerPoint(int32_t markerId, const std::string& name, const MRKAnnotations& annotations,
                             int32_t level, int32_t instanceKey, int64_t timeNs, bool timeSuppliedByCaller) = 0;
};

/// Sees every call on the engine, in flight or not, after the engine's own work.
class MRKInstrumentationListener {
 public:
  virtual ~MRKInstrumentationListener() = default;
  virtual void onStart(MRKBase& engine, int32_t markerId, int32_t instanceKey) = 0;
  virtual void onAnnotate(MRKBase& engine, int32_t markerId, int32_t instanceKey, std::string_view key) = 0;
  virtual void onTag(MRKBase& engine, int32_t markerId, int32_t instanceKey) = 0;
  virtual void onPoint(MRKBase& engine, int32_t markerId, int32_t instanceKey, std::string_view name) = 0;
  virtual void onEnd(MRKBase& engine, int32_t markerId, int32_t instanceKey, int16_t actionId) = 0;
  virtual void onDrop(MRKBase& engine, int32_t markerId, int32_t instanceKey) = 0;
};

class MRKInstrumentationErrorListener {
 public:
  virtual ~MRKInstrumentationErrorListener() = default;
  virtual void onInstrumentationError(MRKBase& engine, const int32_t& code, int32_t markerId, int32_t instanceKey,
                                      const std::string& message) = 0;
};

}  // namespace halvern::perflogger
