// `KVBugReportData`: diagnostic context for a later bug report — bounded rings of recent text
// lines per named context, named data values and attachment paths. One shared instance per
// process; every operation takes the object's lock, so callers may use it from any thread.
//
// Formatted lines take their format only from text written in the code: `KVCodeFormat` is made at
// compile time from a string literal whose conversions match the arguments, so text from outside
// (a payload, a server answer) can only ever be appended as a value.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/circular_string_queue.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

namespace kv_bug_report_detail {

/// The number of arguments a printf format consumes; -1 for what a code format may not hold
/// ("*" widths, "%n", a trailing "%").
consteval int formatArgumentCount(const char* format) {
  int count = 0;
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%') continue;
    ++at;
    if (*at == '%') continue;
    while (*at != '\0' && std::string_view("-+ #0123456789.hlLqjzt").find(*at) != std::string_view::npos) ++at;
    if (*at == '\0' || *at == '*' || *at == 'n') return -1;
    if (std::string_view("diouxXeEfFgGaAcsp").find(*at) == std::string_view::npos) return -1;
    ++count;
  }
  return count;
}

/// Arguments as printf takes them: strings as C strings, numbers as they are.
inline const char* printfArgument(const std::string& text) { return text.c_str(); }
template <typename T>
  requires(std::is_arithmetic_v<T> || std::is_same_v<T, const char*> || std::is_same_v<T, char*>)
T printfArgument(T value) {
  return value;
}

}  // namespace kv_bug_report_detail

/// A format written in the code, checked when compiled against its `Args`.
template <typename... Args>
struct KVCodeFormat {
  template <size_t N>
  consteval KVCodeFormat(const char (&literal)[N]) : text(literal) {  // NOLINT: implicit by design
    if (kv_bug_report_detail::formatArgumentCount(literal) != static_cast<int>(sizeof...(Args))) {
      throw "the format's conversions do not match its arguments";
    }
  }
  const char* text;
};

class KVBugReportData final : public platform::Object {
 public:
  /// Given a context name, the character capacity of its ring; 0 keeps the ring's default.
  using CapacityConfig = std::function<size_t(const std::string& context)>;

  explicit KVBugReportData(CapacityConfig capacityConfig = nullptr) : capacityConfig_(std::move(capacityConfig)) {}

  /// The shared instance (created once; never null).
  [[nodiscard]] static std::shared_ptr<KVBugReportData> sharedInstance();

  /// Formats the line and adds it to the context's ring.
  template <typename... Args>
  void appendToContext(const std::string& context, KVCodeFormat<std::type_identity_t<Args>...> format,
                       const Args&... args) {
    std::string line;
    if constexpr (sizeof...(Args) == 0) {
      line = format.text;
    } else {
      int length = std::snprintf(nullptr, 0, format.text, kv_bug_report_detail::printfArgument(args)...);
      if (length < 0) return;
      line.resize(static_cast<size_t>(length) + 1);
      std::snprintf(line.data(), line.size(), format.text, kv_bug_report_detail::printfArgument(args)...);
      line.resize(static_cast<size_t>(length));
    }
    appendToContextWithValue(context, line);
  }
  /// Adds `value` to the context's ring as it is.
  void appendToContextWithValue(const std::string& context, std::string_view value);
  /// Sets the character capacity of the context's ring (made when missing).
  void setCapacity(size_t capacity, const std::string& context);
  /// The lines the context's ring keeps, oldest first (none for an unknown context).
  [[nodiscard]] std::vector<std::string> linesForContext(const std::string& context) const;

  /// Stores `path` under `key`, replacing an earlier one.
  void addAttachmentPath(const std::string& path, const std::string& key);
  [[nodiscard]] std::map<std::string, std::string> attachmentPaths() const;
  [[nodiscard]] std::vector<std::string> contextsToUploadWithInitialCreationRequest() const;

  /// A non-null value is stored under the key; null removes the key.
  void setDataValue(const platform::Id& value, const std::string& key);
  [[nodiscard]] platform::Id dataValue(const std::string& key) const;
  [[nodiscard]] platform::Ref<platform::Dictionary> dataValues() const;

  [[nodiscard]] std::string className() const override { return "KVBugReportData"; }

 private:
  foundation::KVCircularQueueOfStrings& ringLocked(const std::string& context) KV_REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  std::map<std::string, foundation::KVCircularQueueOfStrings> lineBuffers_ KV_GUARDED_BY(mutex_);
  std::map<std::string, std::string> attachments_ KV_GUARDED_BY(mutex_);
  std::vector<std::string> contextsToUpload_ KV_GUARDED_BY(mutex_);
  std::map<std::string, platform::Id> values_ KV_GUARDED_BY(mutex_);
  CapacityConfig capacityConfig_;
};
