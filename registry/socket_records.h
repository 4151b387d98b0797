// Typed reading of socket records: the record types generated from
// registry/socket_layouts.manifest and the accessor that checks, at compile time, that a socket
// is read through the record type of its layout.
//
//   for (const FunctionPairRecord& record : socketRecords<FunctionPairRecord>(0x4D2AC9B2)) ...
//
// The key must be a constant. A key whose layout is another one, or that the layouts file does
// not list, stops the build; its message names one of the two functions below. A record type
// written by hand would be unchecked against the tables, so there are none outside the generated
// header.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "registry/socket_layouts.h"  // generated
#include "registry/xplugins.h"

namespace xplugins::detail {

// Deliberately not constexpr: reaching either while a key is checked at compile time makes the
// check fail, and the compiler's message names the reason.
void socketIsReadThroughTheRecordTypeOfAnotherLayout();
void socketKeyIsNotListedInSocketLayoutsManifest();

/// A socket key checked against the record type it is read through.
template <class Record>
struct CheckedSocketKey {
  consteval CheckedSocketKey(uint32_t key) : value(static_cast<int32_t>(key)) {
    const SocketLayout layout = socketLayout(key);
    if (layout == SocketLayout::unknown) socketKeyIsNotListedInSocketLayoutsManifest();
    if (layout != Record::kLayout) socketIsReadThroughTheRecordTypeOfAnotherLayout();
  }
  int32_t value;
};

}  // namespace xplugins::detail

/// The records of socket `key` (empty for a socket without plug-ins). Ends the process when the
/// running program's table has no such key, as every socket accessor does.
template <class Record>
[[nodiscard]] std::span<const Record> socketRecords(
    xplugins::detail::CheckedSocketKey<std::type_identity_t<Record>> key) {
  return XPluginsRecords<Record>(XPluginsLookupDataPairOrAbort(key.value)());
}

/// As `socketRecords`, but empty also when the program exports no registry or its table has no
/// such key: for readers that must work in programs that do not declare the socket.
template <class Record>
[[nodiscard]] std::span<const Record> socketRecordsIfDeclared(
    xplugins::detail::CheckedSocketKey<std::type_identity_t<Record>> key) {
  XPluginsSocketGetter getter = XPluginsLookupDataPair(key.value);
  if (getter == nullptr) return {};
  return XPluginsRecords<Record>(getter());
}

/// Call-each: a plug-in call of each function a list of records names, in order, with the same
/// arguments; results are dropped. A record of -1 (no function) is skipped rather than resolved,
/// since resolving it would end the process. The arguments are passed to each function as
/// lvalues, so none is moved from before the last call.
template <class Signature, class... Args>
void XPluginsCallEachListedFunction(std::span<const FunctionRecord> records, Args&&... args) {
  for (const FunctionRecord& record : records) {
    if (record.function == -1) continue;
    XPluginsInvokeFunctionIndex<Signature>(record.function, args...);
  }
}
