// Trace-scope notifications through the listeners of socket 0x77A7C811.
#include "session/trace_scope.h"

#include "registry/socket_records.h"

namespace session {

namespace {

const char* unknownClassName(const void* /*object*/) { return "unknown"; }

}  // namespace

void traceScopeBegin(const char* name, const void* object) {
  for (const FunctionPairRecord& record : socketRecords<FunctionPairRecord>(0x77A7C811)) {
    if (record.second == -1) continue;
    XPluginsInvokeFunctionIndex<TraceScopeListener>(record.second, name, object, &unknownClassName);
  }
}

void traceScopeEnd(const char* name, const void* object) {
  for (const FunctionPairRecord& record : socketRecords<FunctionPairRecord>(0x77A7C811)) {
    if (record.first == -1) continue;
    XPluginsInvokeFunctionIndex<TraceScopeListener>(record.first, name, object, &unknownClassName);
  }
}

}  // namespace session
