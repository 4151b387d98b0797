// `Tarnel`: the storage-signals debug-session configuration (is a debug session running, its
// token, whether real-time upload and a debug configuration are wanted). Analytics reads it to
// decide whether events carry their trace id.
//
// This build keeps the configuration in memory only: it starts stopped in every process, and a
// session started here lasts until the process ends.
#pragma once

#include <mutex>
#include <optional>
#include <string>

class Tarnel {
 public:
  /// The process-wide instance, made once and never destroyed.
  [[nodiscard]] static Tarnel& shared();

  // Reads, each under the instance's mutex.
  [[nodiscard]] bool isSessionStarted() const;
  [[nodiscard]] std::optional<std::string> getToken() const;
  [[nodiscard]] bool shouldRequestDebugConfig() const;
  [[nodiscard]] bool isRTUploadEnabled() const;

  // Writes.
  void startSessionWithToken(std::string token);
  void stopSession();
  void enableRTUpload();
  void disableRTUpload();
  void setRequestDebugConfig(bool request);

 private:
  mutable std::mutex mutex_;
  bool started_ = false;              // guarded by mutex_
  std::optional<std::string> token_;  // guarded by mutex_
  bool requestDebugConfig_ = false;   // guarded by mutex_
  bool rtUpload_ = false;             // guarded by mutex_
};
