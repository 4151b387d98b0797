// Trace-scope notifications through the listeners of socket 0x77A7C811.
#include "session/trace_scope.h"

#include <string>

#include "foundation/value_object.h"
#include "registry/socket_records.h"

namespace session {

namespace {

const char* describeObject(const void* object) {
  // Per thread: the returned text must outlive the call, and concurrent callers each get their own.
  thread_local std::string text;
  text = foundation::objectDescriptionCallback(static_cast<const platform::Object*>(object));
  return text.c_str();
}

}  // namespace

void traceScopeBegin(const char* name, const void* object) {
  for (const FunctionPairRecord& record : socketRecords<FunctionPairRecord>(0x77A7C811)) {
    if (record.second == -1) continue;
    XPluginsInvokeFunctionIndex<TraceScopeListener>(record.second, name, object, &describeObject);
  }
}

void traceScopeEnd(const char* name, const void* object) {
  for (const FunctionPairRecord& record : socketRecords<FunctionPairRecord>(0x77A7C811)) {
    if (record.first == -1) continue;
    XPluginsInvokeFunctionIndex<TraceScopeListener>(record.first, name, object, &describeObject);
  }
}

}  // namespace session
