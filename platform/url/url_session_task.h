// URL-session tasks as their delegates see them: the response (`NSURLResponse` /
// `NSHTTPURLResponse`), the task (`NSURLSessionTask`) and the delegate interfaces through which a
// session reports a finished task. Moving bytes (the session itself, over libcurl) is not here:
// a session fills in a task's response and then calls its delegate.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

namespace platform {

/// A response's metadata. Immutable.
class URLResponse : public Object {
 public:
  explicit URLResponse(Ref<platform::URL> url) : url_(std::move(url)) {}
  /// The URL the response came from; may be null.
  [[nodiscard]] const Ref<platform::URL>& URL() const { return url_; }
  [[nodiscard]] std::string className() const override { return "URLResponse"; }

 private:
  Ref<platform::URL> url_;
};

/// The header fields of an HTTP response, as the platform keeps them: text names to text values in
/// the order they arrived, looked up without regard to the case of ASCII letters ("content-length"
/// finds "Content-Length"). A field that arrives again under any case of its name is joined to the
/// first value with ", " and keeps the first spelling. Immutable once built.
class HTTPHeaderFields final : public Dictionary {
 public:
  HTTPHeaderFields() = default;
  /// The text entries of `fields` (others are dropped), in its enumeration order.
  [[nodiscard]] static Ref<HTTPHeaderFields> withDictionary(const Dictionary& fields);
  /// Adds one field while the fields are being built (before anyone else sees them).
  void addField(const std::string& name, const std::string& value);
  /// The value of `name` in any case, or null.
  [[nodiscard]] Ref<String> valueForField(std::string_view name) const;

  [[nodiscard]] size_t count() const override { return fields_.size(); }
  /// The value for a text key in any case; null for other keys.
  [[nodiscard]] Id objectForKey(const Id& key) const override;
  using Dictionary::objectForKey;
  void enumerateKeysAndObjects(const Block& block) const override;
  [[nodiscard]] std::string className() const override { return "HTTPHeaderFields"; }

 private:
  std::vector<std::pair<Ref<String>, Ref<String>>> fields_;
};

/// An HTTP response: status code and header fields.
class HTTPURLResponse final : public URLResponse {
 public:
  /// Fields that are not already HTTPHeaderFields are copied into such (text entries only), so
  /// every response's fields are read without regard to case.
  HTTPURLResponse(Ref<platform::URL> url, long long statusCode, Ref<Dictionary> headerFields = nullptr);
  [[nodiscard]] long long statusCode() const { return statusCode_; }
  /// Never null; an HTTPHeaderFields.
  [[nodiscard]] const Ref<Dictionary>& allHeaderFields() const { return headerFields_; }
  /// `valueForHTTPHeaderField:`: the value of `name` in any case, or null.
  [[nodiscard]] Ref<String> valueForHTTPHeaderField(std::string_view name) const;
  [[nodiscard]] std::string className() const override { return "HTTPURLResponse"; }

 private:
  long long statusCode_;
  Ref<Dictionary> headerFields_;
};

/// One transfer of a session. Identity is the object; the session sets the response when it
/// arrives. Thread-safe.
class URLSessionTask : public Object {
 public:
  explicit URLSessionTask(uint64_t taskIdentifier) : taskIdentifier_(taskIdentifier) {}
  [[nodiscard]] uint64_t taskIdentifier() const { return taskIdentifier_; }
  /// Null until the server has answered.
  [[nodiscard]] Ref<URLResponse> response() const {
    platform::MutexLock lock(mutex_);
    return response_;
  }
  void setResponse(Ref<URLResponse> response) {
    platform::MutexLock lock(mutex_);
    response_ = std::move(response);
  }
  [[nodiscard]] std::string className() const override { return "URLSessionTask"; }

 private:
  const uint64_t taskIdentifier_;
  mutable platform::Mutex mutex_;
  Ref<URLResponse> response_;
};

class URLSession;  // the transferring session; delegates receive it as the reporting session

/// Session-level events (`NSURLSessionDelegate`). Default: ignore.
class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;
  /// The session was invalidated; `error` is null for an orderly invalidation.
  virtual void didBecomeInvalidWithError(URLSession* session, const Ref<Error>& error) {
    (void)session;
    (void)error;
  }
};

/// Task-level events (`NSURLSessionTaskDelegate`). Default: ignore.
class URLSessionTaskDelegate : public URLSessionDelegate {
 public:
  /// `task` finished: `error` is null on success (an HTTP error status is still a success here).
  /// `task` may be null when the session lost track of it.
  virtual void didCompleteWithError(URLSession* session, const Ref<URLSessionTask>& task,
                                    const Ref<Error>& error) {
    (void)session;
    (void)task;
    (void)error;
  }
};

}  // namespace platform
