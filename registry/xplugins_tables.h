// What each program's generated registry tables define, besides the three exports declared in
// xplugins.h. Only the program (and tests that carry a copy of its tables) may use these; a
// component reaches the tables through the client layer of xplugins.h.
//
// The tables are generated from a manifest by xplugins_gen.py (see the head of that script for
// the manifest format and how the output is checked). They are constant, present from load and
// never freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "registry/xplugins.h"

/// One row of the socket table: 16 bytes, keys sorted ascending as signed 32-bit values, unique.
struct XPluginsSocketRow {
  int32_t key;
  int32_t padding;  // always 0
  XPluginsSocketGetter getter;
};
static_assert(sizeof(XPluginsSocketRow) == 16);

/// The socket table and the function table of the running program.
extern const XPluginsSocketRow XPluginsSocketTable[];
extern const size_t XPluginsSocketTableCount;
extern const XPluginsFunctionPtr XPluginsFunctionTable[];
extern const size_t XPluginsFunctionTableCount;

/// The getter that every socket without plug-ins shares: {null, 0}.
XPluginsDataPair XPluginsEmptySocketGetter();

/// The function-information query (function index 161 of Pushmend): for a valid index writes 0
/// to `number`, 0 to `flag` and "__MAIN" to `moduleName` (each only when not null) and returns
/// true; for an index past the function table writes nothing and returns false.
extern "C" bool XPluginsFunctionInfo(uint32_t index, int32_t* number, uint8_t* flag,
                                     const char** moduleName);

namespace xplugins {

/// A function index whose subsystem a test's registry does not build. Its table entry is a
/// placeholder that reports the index and the subsystem on standard error and aborts if called.
/// A program's table holds none (kv_xplugins_tables(... PROGRAM) refuses them).
struct PlaceholderFunction {
  uint32_t index;
  const char* subsystem;    // the folder that will provide it, e.g. "analytics"
  const char* description;  // what the function does once it exists
};

/// The function indexes of this registry that are placeholders, in index order.
std::span<const PlaceholderFunction> placeholderFunctions();

/// Called by a placeholder: reports the index and subsystem and aborts.
[[noreturn]] void placeholderCalled(uint32_t index, const char* subsystem);

}  // namespace xplugins
