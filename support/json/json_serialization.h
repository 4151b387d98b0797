// `QMJSONSerialization`: the platform's JSON serialization (platform/formats/json.h) behind an
// exception guard, so no JSON operation ever throws to its caller. The read-only wrappers and
// the JSON value class are in json_wrappers.h.
//
// Errors: the platform's own parse errors (domain "NSCocoaErrorDomain", code 3840) pass through
// unchanged. An exception raised inside an operation (e.g. writing an object that is not JSON,
// a NaN, a null input) becomes an Error in kQMJSONSerializationErrorDomain with code 0 and the
// exception under kQMJSONSerializationErrorExceptionKey (an `ExceptionObject`; the user info is
// empty when the exception was not an object the guard can describe), and the result stays
// null / false / 0.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/formats/json.h"
#include "platform/objects/object.h"

namespace support::json {

inline constexpr const char* kQMJSONSerializationErrorDomain = "kQMJSONSerializationErrorDomain";
inline constexpr const char* kQMJSONSerializationErrorExceptionKey =
    "kQMJSONSerializationErrorExceptionKey";

/// A caught exception as an object, for error user info (`NSException` in an NSError).
class ExceptionObject final : public platform::Object {
 public:
  ExceptionObject(std::string name, std::string reason, platform::Ref<platform::Dictionary> userInfo)
      : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {}

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  /// Null when the exception carried none.
  [[nodiscard]] const platform::Ref<platform::Dictionary>& userInfo() const { return userInfo_; }

  [[nodiscard]] std::string className() const override { return "Exception"; }
  /// "<name>: <reason>".
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override {
    return name_ + ": " + reason_;
  }

 private:
  std::string name_;
  std::string reason_;
  platform::Ref<platform::Dictionary> userInfo_;
};

/// Runs `block`, catching everything it throws; see the file comment for what `errorOut`
/// receives then. Returns false when something was caught.
bool QMJSONRunGuarded(const std::function<void()>& block, platform::Ref<platform::Error>* errorOut);

class QMJSONSerialization {
 public:
  /// The parsed object, or null (a null `data` counts as an error, as the platform raises).
  [[nodiscard]] static platform::Id JSONObjectWithData(const platform::Ref<platform::Data>& data,
                                                       unsigned options,
                                                       platform::Ref<platform::Error>* error);
  [[nodiscard]] static platform::Id JSONObjectWithData(std::string_view bytes, unsigned options,
                                                       platform::Ref<platform::Error>* error);
  /// Reads the stream to its end and parses it; null for a null stream or a read failure.
  [[nodiscard]] static platform::Id JSONObjectWithStream(std::istream* stream, unsigned options,
                                                         platform::Ref<platform::Error>* error);
  /// The JSON text of `object`, or null.
  [[nodiscard]] static platform::Ref<platform::Data> dataWithJSONObject(
      const platform::Id& object, unsigned options, platform::Ref<platform::Error>* error);
  /// Bytes written, 0 on failure (including a failed stream write).
  [[nodiscard]] static long writeJSONObject(const platform::Id& object, std::ostream* stream,
                                            unsigned options, platform::Ref<platform::Error>* error);
  /// The platform's answer; false when the check itself throws.
  [[nodiscard]] static bool isValidJSONObject(const platform::Id& object);
};

}  // namespace support::json
