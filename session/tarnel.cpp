#include "session/tarnel.h"

Tarnel& Tarnel::shared() {
  static auto* instance = new Tarnel();
  return *instance;
}

bool Tarnel::isSessionStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::optional<std::string> Tarnel::getToken() const {
  std::lock_guard lock(mutex_);
  return token_;
}

bool Tarnel::shouldRequestDebugConfig() const {
  std::lock_guard lock(mutex_);
  return requestDebugConfig_;
}

bool Tarnel::isRTUploadEnabled() const {
  std::lock_guard lock(mutex_);
  return rtUpload_;
}

void Tarnel::startSessionWithToken(std::string token) {
  std::lock_guard lock(mutex_);
  started_ = true;
  token_ = std::move(token);
}

void Tarnel::stopSession() {
  std::lock_guard lock(mutex_);
  started_ = false;
  token_.reset();
}

void Tarnel::enableRTUpload() {
  std::lock_guard lock(mutex_);
  rtUpload_ = true;
}

void Tarnel::disableRTUpload() {
  std::lock_guard lock(mutex_);
  rtUpload_ = false;
}

void Tarnel::setRequestDebugConfig(bool request) {
  std::lock_guard lock(mutex_);
  requestDebugConfig_ = request;
}
