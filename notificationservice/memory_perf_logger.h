// Memory performance points of one notification request: marker 0x352094 (instance 0) on the
// shared marker logger, with a point at each milestone carrying the process's memory figures of
// that moment. The service's own marker 0x3538EE is notification_service.cpp's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/objects/object.h"

/// `KoruPushmendMemoryPerfLogger`. Holds no state: every call goes to the shared marker logger.
/// Point data is built when the logger takes the point, and only while the marker is active.
class KoruPushmendMemoryPerfLogger final : public platform::Object {
 public:
  static constexpr int32_t kMarkerId = 0x352094;
  static constexpr int32_t kPointLevel = 7;

  /// Starts marker 0x352094, instance 0, now.
  void markStart();
  /// Ends it with the action (2 = completed, 3 = expired).
  void markEndWithAction(int16_t action);

  /// A point named `name` at level 7 and the current monotonic time, carrying "dirty_mem_b"
  /// (physical footprint), "remaining_memory_b" (bytes left before the memory limit) and
  /// "compressed_mem_b" (compressed memory), all in bytes, then the entries of `data` (may be
  /// null).
  void logPoint(const std::string& name, const platform::Ref<platform::Dictionary>& data);
  /// `logPoint` of name + "_start" / name + "_end".
  void logPointStart(const std::string& name, const platform::Ref<platform::Dictionary>& data);
  void logPointEnd(const std::string& name, const platform::Ref<platform::Dictionary>& data);

  /// "content_mutator_<identifier>", formatted as "%s" formats it: a null identifier reads
  /// "(null)". The service's own marker points name mutators through it too.
  [[nodiscard]] static std::string _contentMutatorPointName(const char* identifier);
  void logContentMutatorPointStart(const char* identifier, const platform::Ref<platform::Dictionary>& data);
  void logContentMutatorPointEnd(const char* identifier, const platform::Ref<platform::Dictionary>& data);

  void logInitPoint();                 // "init"
  void logInitializePluginsPoint();    // "initialize_plugins"
  void logTimeWillExpirePoint();       // "time_will_expire"
  /// "did_receive_notification_request"; the pnid is not recorded here (annotateWithData is).
  void logDidReceiveNotificationRequestPointWithPNID(const std::string& pnid);
  /// Point "content_complete", then ends the marker with 3 when expired, else 2.
  void logContentCompleteWithExpired(bool expired);
  /// Annotates marker 0x352094, instance 0, with every entry of the dictionary (string keys).
  void annotateWithData(const platform::Ref<platform::Dictionary>& data);

  [[nodiscard]] std::string className() const override { return "KoruPushmendMemoryPerfLogger"; }
};
