// Trace scopes: named spans of work (locale lookups, bundle expansion) announced to the
// trace-scope listeners of registry socket 0x77A7C811. Each record names two listener functions,
// the one told when a scope ends first and the one told when it begins second. A program whose
// socket is empty (Pushmend) notifies nobody; a program without the socket ends, as every
// socket reader does.
#pragma once

namespace session {

/// A listener: (scope name, a `platform::Object` or null, the description callback: "<ClassName>"
/// of the object, "unknown" for null, as C text valid on the calling thread until its next call).
using TraceScopeListener = void(const char* name, const void* object, const char* (*className)(const void*));

/// `object`, when given, is a `platform::Object`.
void traceScopeBegin(const char* name, const void* object = nullptr);
void traceScopeEnd(const char* name, const void* object = nullptr);

/// Begins a scope for its lifetime.
class TraceScope {
 public:
  explicit TraceScope(const char* name) : name_(name) { traceScopeBegin(name_); }
  ~TraceScope() { traceScopeEnd(name_); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const char* name_;
};

}  // namespace session
