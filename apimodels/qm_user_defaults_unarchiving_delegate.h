// What may be decoded from the session data the host app leaves in user defaults. The archive comes
// from outside this process, so only the user model's classes and the plain collections and text
// they hold are instantiated; an archive naming any other class yields nothing.
#pragma once

#include <string>
#include <vector>

/// `QMUserDefaultsUnarchivingDelegate`: the allowed class names of session-data archives.
class QMUserDefaultsUnarchivingDelegate {
 public:
  /// "QMSessionData", "QMUser" and the array, set and string classes (immutable and mutable).
  [[nodiscard]] static const std::vector<std::string>& allowedClassNames();
  /// The classes a user's key may be archived as: text, or a number written in base 10.
  [[nodiscard]] static const std::vector<std::string>& userKeyClassNames();
};
