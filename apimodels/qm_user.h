// The user model as the notification service meets it: an account object inside the archived
// session data, identified by its primary key. Only the key is modelled here; the full value
// object (profile fields, relationship state) belongs to the value-object runtime.
#pragma once

#include <string>

#include "platform/archiving/keyed_archiver.h"
#include "platform/core/object.h"

/// `QMUser`. Immutable. Archived under the class name "QMUser" with its key under "pk".
class QMUser final : public platform::Object, public platform::Coding {
 public:
  explicit QMUser(std::string pk, std::string derivedProfilePicURL = {})
      : pk_(std::move(pk)), derivedProfilePicURL_(std::move(derivedProfilePicURL)) {}

  /// The user id.
  [[nodiscard]] const std::string& pk() const { return pk_; }
  /// The profile picture's URL text as the full user model derives it; "" when this object was
  /// made without it (as every decoded one is: only the key is archived).
  [[nodiscard]] const std::string& derivedProfilePicURL() const { return derivedProfilePicURL_; }

  /// Registers "QMUser" with the keyed unarchiver (once; any thread). Decoding takes "pk" as text
  /// or as an integer number (written in base 10). A user without one does not decode, which fails
  /// the whole archive it is in.
  static void registerCodingClass();

  [[nodiscard]] std::string classForCoder() const override { return "QMUser"; }
  void encodeWithCoder(platform::Coder& coder) const override;
  [[nodiscard]] std::string className() const override { return "QMUser"; }
  /// Equal users have equal keys.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;

 private:
  std::string pk_;
  std::string derivedProfilePicURL_;
};
