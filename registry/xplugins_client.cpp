// Finds the running program's registry exports by name and resolves plug-in functions through
// them. The tables and the exports themselves are generated per program (xplugins_gen.py).
#include "registry/xplugins.h"

#include <atomic>

#include "platform/process/shared_library.h"
#include "registry/socket_records.h"

// Per thread: the plug-in call running on the calling thread (xplugins.h).
thread_local constinit int32_t XPluginsCurrentPluginIndex = -1;

namespace {

using GetDataPairFunction = XPluginsSocketGetter (*)(int32_t);
using GetFuncPtrFunction = XPluginsFunctionPtr (*)(uint32_t);

template <class F>
F lookupGlobal(const char* name) {
  // The program exports its tables' entry points, so this finds them in the executable.
  return reinterpret_cast<F>(platform::lookupGlobalSymbol(name));
}

}  // namespace

XPluginsSocketGetter XPluginsLookupDataPair(int32_t key) {
  // Looked for once per process: a program either exports its tables or never will.
  static const GetDataPairFunction getDataPair =
      lookupGlobal<GetDataPairFunction>("XPluginsGetDataPair");
  if (getDataPair == nullptr) return nullptr;
  return getDataPair(key);
}

XPluginsSocketGetter XPluginsLookupDataPairOrAbort(int32_t key) {
  XPluginsSocketGetter getter = XPluginsLookupDataPair(key);
  // A key outside the table means this component was built against sockets the program does not
  // declare: a broken build, not a state to recover from.
  if (getter == nullptr) std::abort();
  return getter;
}

XPluginsFunctionPtr XPluginsLookupFuncPtrExport(uint32_t index) {
  // Unlike the data side, a missing export is looked for again on each call until it is found
  // once; the found pointer is published with release ordering and kept for the process.
  static std::atomic<GetFuncPtrFunction> cell{nullptr};
  GetFuncPtrFunction getFuncPtr = cell.load(std::memory_order_acquire);
  if (getFuncPtr == nullptr) {
    getFuncPtr = lookupGlobal<GetFuncPtrFunction>("XPluginsGetFuncPtr");
    if (getFuncPtr == nullptr) return nullptr;
    cell.store(getFuncPtr, std::memory_order_release);
  }
  return getFuncPtr(index);
}

namespace {

GetFuncPtrFunction chooseResolver() {
  // The registry's self-description socket: {function-information query, resolver}.
  auto records = socketRecords<FunctionPairRecord>(0x4CCFDBF5);
  // Without the self-description the registry cannot resolve anything; every plug-in call would
  // fail, so fail at the first one.
  if (records.empty()) std::abort();
  // The program may place a different resolver behind the socket; ours is XPluginsGetFuncPtr.
  return reinterpret_cast<GetFuncPtrFunction>(
      XPluginsLookupFuncPtrExport(static_cast<uint32_t>(records.front().second)));
}

}  // namespace

XPluginsFunctionPtr XPluginsLookupFuncPtr(uint32_t index, int64_t /*reserved*/) {
  static const GetFuncPtrFunction resolver = chooseResolver();
  if (resolver == nullptr) return nullptr;
  return resolver(index);
}
