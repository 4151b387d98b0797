// Method replacement over the runtime stand-in's opt-in method tables
// (platform/runtime/method_table.h): replace a method with a new body while keeping the old one
// callable under a generated name, exchange two implementations, or add a method, always
// refusing the root class's "alloc", "allocWithZone:" and "dealloc".
//
// Arguments: a null class, an empty selector or an empty implementation refuses the operation.
// `instance` true works on the class's instance methods, false on its class methods (the
// metaclass). Implementations carry their signature; where the runtime would reuse a method's
// type encoding, a body whose signature differs from the method it stands in for is refused,
// since callers would no longer find the method under the signature they call it with.
//
// Flags: kKVSwizzleAllowInherited (1) lets an operation give a class its own version of a
// method it only inherits; kKVSwizzleExchange (2) swaps the two table entries in one step
// instead of two replacements (the outcome is the same).
//
// Thread-safety: each call is safe on its own; the plain functions do not serialise against
// each other (a read-then-replace may interleave with another thread's), the `KVSerial...` forms
// run one at a time, process-wide, on the calling thread (the "KORUSwizzle.q" section). Calling
// a serial form from inside another deadlocks, as a synchronous call onto one's own serial queue
// does.
#pragma once

#include <optional>
#include <string>
#include <typeindex>

#include "platform/runtime/method_table.h"

namespace foundation {

inline constexpr unsigned kKVSwizzleAllowInherited = 1;
inline constexpr unsigned kKVSwizzleExchange = 2;
/// Prefix of the names under which replaced implementations stay callable:
/// "_kvswz_" + process-wide counter (1 for the first swizzle) + "_" + selector.
inline constexpr const char* kKVSwizzledSelectorPrefix = "_kvswz_";

/// Gives `selector` the body `block`. When the class declares the method, its old body moves to
/// a new name, which is returned; when it only inherits it, with kKVSwizzleAllowInherited, the
/// block is added as the class's own method and `selector` is returned. Null when refused:
/// missing arguments, a protected selector or "dealloc", an inherited method without the flag, no
/// method at all, a signature mismatch or a failed add.
[[nodiscard]] std::optional<std::string> KVSwizzleInstanceMethodWithBlock(
    platform::runtime::RuntimeClass* cls, bool instance, unsigned flags, const std::string& selector,
    platform::runtime::Implementation block);

/// Swaps the bodies of `target` and `replacement`, both declared by the class with the same
/// signature. When the class does not declare `target`: with kKVSwizzleAllowInherited and the
/// same number of ":"-separated parts in both names, `replacement`'s body is added as `target`.
/// False when refused (missing arguments, equal selectors, a protected selector, no declared
/// `replacement`, different signatures).
bool KVExchangeMethodImplementations(platform::runtime::RuntimeClass* cls, bool instance,
                                     unsigned flags, const std::string& target,
                                     const std::string& replacement);

/// Adds `block` as `selector` when the class does not declare it yet. The type encoding is
/// `typeEncoding`, or that of an existing (possibly inherited) method; none at all refuses, and
/// so does a block of another signature.
bool KVAddMethodWithBlock(platform::runtime::RuntimeClass* cls, bool instance,
                          const std::string& selector,
                          std::optional<std::type_index> typeEncoding,
                          platform::runtime::Implementation block);

/// True for the root class's instance method "dealloc" and its class methods "alloc" and
/// "allocWithZone:", which must never be replaced.
[[nodiscard]] bool KVIsProtectedSelector(const platform::runtime::RuntimeClass* cls, bool instance,
                                         const std::string& selector);

// Serialised forms: the instance forms act on the class's instance methods, the class forms on
// its class methods.
[[nodiscard]] std::optional<std::string> KVSerialSwizzleInstanceMethodWithBlock(
    platform::runtime::RuntimeClass* cls, unsigned flags, const std::string& selector,
    platform::runtime::Implementation block);
[[nodiscard]] std::optional<std::string> KVSerialSwizzleClassMethodWithBlock(
    platform::runtime::RuntimeClass* cls, unsigned flags, const std::string& selector,
    platform::runtime::Implementation block);
bool KVSerialExchangeInstanceMethodImplementations(platform::runtime::RuntimeClass* cls,
                                                   unsigned flags, const std::string& target,
                                                   const std::string& replacement);
bool KVSerialExchangeClassMethodImplementations(platform::runtime::RuntimeClass* cls,
                                                unsigned flags, const std::string& target,
                                                const std::string& replacement);
bool KVSerialAddInstanceMethodWithBlock(platform::runtime::RuntimeClass* cls,
                                        const std::string& selector,
                                        std::optional<std::type_index> typeEncoding,
                                        platform::runtime::Implementation block);
bool KVSerialAddClassMethodWithBlock(platform::runtime::RuntimeClass* cls,
                                     const std::string& selector,
                                     std::optional<std::type_index> typeEncoding,
                                     platform::runtime::Implementation block);

}  // namespace foundation
