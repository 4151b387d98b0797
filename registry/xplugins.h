// The plug-in registry's client layer: how a component finds sockets and calls plug-in functions
// without linking the plug-ins themselves.
//
// Every extension point is a socket: a 32-bit key under which the program places an array of
// constant records; records name plug-in functions by a 32-bit function index. Each program
// carries its own pair of generated tables (socket table and function table, see
// xplugins_tables.h and xplugins_gen.py) and exports three C entry points by name:
// `XPluginsGetDataPair`, `XPluginsGetFuncPtr` and `XPluginsGetListLookupDataPair`. This layer
// finds those exports in the running image with dlsym at run time (xplugins_client.cpp), so a
// component links no table and works in any program that exports them.
//
// What must hold for callers:
// - A socket key that is not in the running program's table, or a missing data export, ends the
//   process (`XPluginsLookupDataPairOrAbort`, no message). A key that is present without plug-ins
//   gives {null, 0}: the caller skips its plug-in step and uses its default.
// - A plug-in function that cannot be resolved ends the process at the call.
// - Every plug-in call goes through `XPluginsInvokeFunctionIndex`, which sets this thread's
//   current plug-in index to the called function's index for the duration of the call and
//   restores the previous value afterwards, also when an exception passes through.
// - The argument and result types of a plug-in function are fixed by the socket that names it;
//   the caller states them as the template argument of the call. The registry never interprets
//   records or checks signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

extern "C" {

/// A socket's records: pointer to the first (constant) record and their number. {null, 0} for a
/// socket without plug-ins.
struct XPluginsDataPair {
  const void* data;
  int32_t count;
};

/// Returns a socket's records; the pointer is what `XPluginsGetDataPair` hands out.
typedef XPluginsDataPair (*XPluginsSocketGetter)(void);

/// A plug-in function in type-erased form. Cast it to the signature its socket declares before
/// calling (done by `XPluginsInvokeFunctionIndex`).
typedef void (*XPluginsFunctionPtr)(void);

// The three exports. They are defined by each program's generated tables (never by a library),
// exported from the executable by name, and reached by components only through the lookups
// below.

/// The getter of the socket `key`; null for key 0 and for a key that is not in the table.
XPluginsSocketGetter XPluginsGetDataPair(int32_t key);
/// The function at `index`; null for an index past the table (unsigned: -1 is rejected).
XPluginsFunctionPtr XPluginsGetFuncPtr(uint32_t index);
/// No program of this system declares list sockets: always null, whatever the key.
const void* XPluginsGetListLookupDataPair(int32_t key);

}  // extern "C"

/// The function index of the plug-in function running on this thread, -1 when none is. Changed
/// only by `XPluginsCurrentPluginIndexScope` (that is, around plug-in calls).
extern thread_local constinit int32_t XPluginsCurrentPluginIndex;

/// The getter for `key` through the data export found by name (looked for once per process);
/// null when the export is missing or the key is unknown.
[[nodiscard]] XPluginsSocketGetter XPluginsLookupDataPair(int32_t key);
/// As `XPluginsLookupDataPair`, but ends the process (abort, no message) instead of returning
/// null.
[[nodiscard]] XPluginsSocketGetter XPluginsLookupDataPairOrAbort(int32_t key);
/// The function at `index` through the function export found by name; null when the export is
/// missing (it is looked for again on the next call until found once) or the index is unknown.
[[nodiscard]] XPluginsFunctionPtr XPluginsLookupFuncPtrExport(uint32_t index);
/// The resolver every plug-in call goes through. The resolver itself is the function named by
/// the second field of socket 0x4CCFDBF5 (the program's `XPluginsGetFuncPtr`), chosen on first
/// use; the process ends if that socket has no record. `reserved` must be 0.
[[nodiscard]] XPluginsFunctionPtr XPluginsLookupFuncPtr(uint32_t index, int64_t reserved);

/// Sets this thread's current plug-in index for its lifetime and restores the previous value when
/// it ends, normally or by an exception.
class XPluginsCurrentPluginIndexScope {
 public:
  explicit XPluginsCurrentPluginIndexScope(int32_t index) noexcept
      : saved_(XPluginsCurrentPluginIndex) {
    XPluginsCurrentPluginIndex = index;
  }
  ~XPluginsCurrentPluginIndexScope() { XPluginsCurrentPluginIndex = saved_; }
  XPluginsCurrentPluginIndexScope(const XPluginsCurrentPluginIndexScope&) = delete;
  XPluginsCurrentPluginIndexScope& operator=(const XPluginsCurrentPluginIndexScope&) = delete;

 private:
  int32_t saved_;
};

namespace xplugins::detail {
template <class Signature>
struct Invoke;
template <class R, class... Params>
struct Invoke<R(Params...)> {
  template <class... Args>
  static R call(int32_t index, Args&&... args) {
    XPluginsFunctionPtr found = XPluginsLookupFuncPtr(static_cast<uint32_t>(index), 0);
    // An index that names no function is a broken build; there is nothing sensible to return.
    if (found == nullptr) std::abort();
    auto function = reinterpret_cast<R (*)(Params...)>(found);
    XPluginsCurrentPluginIndexScope scope(index);
    return function(std::forward<Args>(args)...);
  }
};
}  // namespace xplugins::detail

/// A plug-in call: resolves `index` (ending the process when it cannot be resolved), runs the
/// function as `Signature` with this thread's current plug-in index set to `index`, restores the
/// index and returns the function's result. Example:
///   bool run = XPluginsInvokeFunctionIndex<bool(const Content&)>(record->shouldRun, content);
template <class Signature, class... Args>
decltype(auto) XPluginsInvokeFunctionIndex(int32_t index, Args&&... args) {
  return xplugins::detail::Invoke<Signature>::call(index, std::forward<Args>(args)...);
}

/// A socket's records as a typed range (begin, begin + count). Empty for {null, 0}. Nothing is
/// checked here: components read through socketRecords<Record>(key) (registry/socket_records.h).
template <class Record>
[[nodiscard]] std::span<const Record> XPluginsRecords(XPluginsDataPair pair) {
  if (pair.data == nullptr || pair.count <= 0) return {};
  return {static_cast<const Record*>(pair.data), static_cast<size_t>(pair.count)};
}

// Untyped socket accessors, with the key in eight upper-case hexadecimal digits; each ends the
// process when the key is not in the running program's table. Records are read through
// socketRecords<Record>(key) of registry/socket_records.h, which checks their layout; these two
// serve the registry's own tests and code that only passes a socket's data on.
//
//   XPLUGINS_SOCKET_DATA_ACCESSOR(63B46E71)    -> XPluginsDataPair XPluginsDataForSocket63B46E71()
//   XPLUGINS_SOCKET_GETTER_ACCESSOR(2E6BC759)  -> XPluginsSocketGetter XPluginsDataForSocket2E6BC759()
#define XPLUGINS_SOCKET_GETTER_ACCESSOR(HEX)                                          \
  [[maybe_unused]] static inline XPluginsSocketGetter XPluginsDataForSocket##HEX() {  \
    return XPluginsLookupDataPairOrAbort(static_cast<int32_t>(0x##HEX##u));           \
  }
#define XPLUGINS_SOCKET_DATA_ACCESSOR(HEX)                                        \
  [[maybe_unused]] static inline XPluginsDataPair XPluginsDataForSocket##HEX() {  \
    return XPluginsLookupDataPairOrAbort(static_cast<int32_t>(0x##HEX##u))();     \
  }
