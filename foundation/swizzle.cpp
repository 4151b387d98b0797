// Method replacement with the root-class guard, and its serialised forms.
#include "foundation/swizzle.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/base/mutex.h"

namespace foundation {

using platform::runtime::Implementation;
using platform::runtime::RuntimeClass;

namespace {

// A number is taken before the add is tried, so a failed add leaves a gap, but no two swizzles in
// the process share a generated name.
std::atomic<unsigned long long> gSwizzleCounter{0};

/// The "KORUSwizzle.q" section: one operation at a time, on the caller's thread.
platform::Mutex& swizzleSection() {
  // Constructed on first use, so a swizzle run from another file's static initialiser still finds
  // a working mutex.
  static platform::Mutex mutex;
  return mutex;
}

/// The table the operation works on: the class itself, or its metaclass for class methods.
RuntimeClass& table(RuntimeClass& cls, bool instance) { return instance ? cls : cls.metaclass(); }

// Counts the colons: "setValue:forKey:" gives 2 and "count" gives 0.
size_t selectorParts(const std::string& selector) {
  return static_cast<size_t>(std::count(selector.begin(), selector.end(), ':'));
}

template <class F>
auto serially(F&& operation) {
  // The lock is held until the result has been built, so the checks and table changes inside
  // `operation` form one step towards the other serial forms. The plain functions do not take it.
  platform::MutexLock lock(swizzleSection());
  return operation();
}

}  // namespace

// Classes are compared by address, so only the root itself is guarded: a subclass's own "alloc" is
// not refused here. For class methods both the root and its metaclass count, because the serial
// class forms pass a metaclass.
bool KVIsProtectedSelector(const RuntimeClass* cls, bool instance, const std::string& selector) {
  if (cls == nullptr) return false;
  RuntimeClass& root = RuntimeClass::root();
  if (instance) return cls == &root && selector == "dealloc";
  return (cls == &root || cls == &root.metaclass()) &&
         (selector == "alloc" || selector == "allocWithZone:");
}

std::optional<std::string> KVSwizzleInstanceMethodWithBlock(RuntimeClass* cls, bool instance,
                                                            unsigned flags,
                                                            const std::string& selector,
                                                            Implementation block) {
  if (cls == nullptr || selector.empty() || block.empty()) return std::nullopt;
  // "dealloc" is refused on every class here, not just on the root. The exchange and add functions
  // apply only the narrower root check.
  if (KVIsProtectedSelector(cls, instance, selector) || selector == "dealloc") return std::nullopt;
  RuntimeClass& target = table(*cls, instance);

  auto declared = target.declaredMethod(selector);
  if (!declared) {
    if ((flags & kKVSwizzleAllowInherited) == 0) return std::nullopt;
    // With no declaration in this table, a hit can only come from further up the hierarchy. The
    // block is added to this class alone, so the inherited body stays unchanged for other classes,
    // and no generated name is needed to keep it callable.
    auto inherited = target.lookupMethod(selector);
    if (!inherited || inherited->signature() != block.signature()) return std::nullopt;
    if (!target.addMethod(selector, std::move(block))) return std::nullopt;
    return selector;
  }
  // Checked before a number is taken or the table touched, so a mismatch leaves no trace.
  if (declared->signature() != block.signature()) return std::nullopt;

  unsigned long long n = gSwizzleCounter.fetch_add(1) + 1;
  // The first swizzle of "load:" gives "_kvswz_1_load:". The selector stays at the end, so the
  // name keeps its number of colons.
  std::string renamed = kKVSwizzledSelectorPrefix + std::to_string(n) + "_" + selector;
  // The block enters the table under the new name first. If this fails, `selector` still has its
  // old body and nothing needs undoing.
  if (!target.addMethod(renamed, std::move(block))) return std::nullopt;
  if ((flags & kKVSwizzleExchange) != 0) {
    target.exchangeImplementations(selector, renamed);
  } else {
    // `block` has been moved from, so its body is read back from the table as the implementation
    // this replacement displaces. The old body is stored under the new name before `selector`
    // changes, so once callers reach the block, the original can already be called.
    auto blockImpl = target.replaceMethod(renamed, *declared);
    target.replaceMethod(selector, *blockImpl);
  }
  return renamed;
}

bool KVExchangeMethodImplementations(RuntimeClass* cls, bool instance, unsigned flags,
                                     const std::string& targetSelector,
                                     const std::string& replacement) {
  if (cls == nullptr || targetSelector.empty() || replacement.empty()) return false;
  // Swapping a method with itself would change nothing, so it is reported as a refusal rather than
  // a success.
  if (targetSelector == replacement) return false;
  if (KVIsProtectedSelector(cls, instance, targetSelector) ||
      KVIsProtectedSelector(cls, instance, replacement)) {
    return false;
  }
  RuntimeClass& target = table(*cls, instance);
  // The replacement must be declared by this class itself; an inherited one is refused even with
  // kKVSwizzleAllowInherited, which concerns the target only.
  auto replacementImpl = target.declaredMethod(replacement);
  if (!replacementImpl) return false;

  if (auto targetImpl = target.declaredMethod(targetSelector)) {
    if (targetImpl->signature() != replacementImpl->signature()) return false;
    if ((flags & kKVSwizzleExchange) != 0) return target.exchangeImplementations(targetSelector, replacement);
    // Both bodies were read before either entry is written, which is what makes two plain
    // replacements amount to a swap.
    target.replaceMethod(targetSelector, *replacementImpl);
    target.replaceMethod(replacement, *targetImpl);
    return true;
  }
  // From here on nothing is swapped: the target name gains the replacement's body, and the
  // replacement keeps it too. A target that exists nowhere in the hierarchy also gets this far and
  // is added, since there is no signature to conflict with.
  if ((flags & kKVSwizzleAllowInherited) == 0) return false;
  // "a:b:" and "c:d:" both have two parts and pass; "a:" and "c:d:" do not.
  if (selectorParts(targetSelector) != selectorParts(replacement)) return false;
  // An inherited target of another signature would leave its callers without a method.
  if (auto inherited = target.lookupMethod(targetSelector);
      inherited && inherited->signature() != replacementImpl->signature()) {
    return false;
  }
  return target.addMethod(targetSelector, *replacementImpl);
}

bool KVAddMethodWithBlock(RuntimeClass* cls, bool instance, const std::string& selector,
                          std::optional<std::type_index> typeEncoding, Implementation block) {
  if (cls == nullptr || selector.empty() || block.empty()) return false;
  if (KVIsProtectedSelector(cls, instance, selector)) return false;
  RuntimeClass& target = table(*cls, instance);
  if (!typeEncoding) {
    // The lookup includes superclasses, so an override can borrow the signature of the method it
    // overrides. Without an explicit encoding, a selector unknown to the whole hierarchy is
    // refused.
    auto existing = target.lookupMethod(selector);
    if (!existing) return false;
    typeEncoding = existing->signature();
  }
  if (*typeEncoding != block.signature()) return false;
  return target.addMethod(selector, std::move(block));
}

std::optional<std::string> KVSerialSwizzleInstanceMethodWithBlock(RuntimeClass* cls, unsigned flags,
                                                                  const std::string& selector,
                                                                  Implementation block) {
  // Capturing by reference is sound because the operation runs on this thread and finishes before
  // the parameters go out of scope.
  return serially([&] { return KVSwizzleInstanceMethodWithBlock(cls, true, flags, selector, std::move(block)); });
}

std::optional<std::string> KVSerialSwizzleClassMethodWithBlock(RuntimeClass* cls, unsigned flags,
                                                               const std::string& selector,
                                                               Implementation block) {
  // A null class stays null instead of being dereferenced, and the plain function then refuses it.
  RuntimeClass* meta = cls ? &cls->metaclass() : nullptr;
  return serially([&] { return KVSwizzleInstanceMethodWithBlock(meta, false, flags, selector, std::move(block)); });
}

bool KVSerialExchangeInstanceMethodImplementations(RuntimeClass* cls, unsigned flags,
                                                   const std::string& target,
                                                   const std::string& replacement) {
  return serially([&] { return KVExchangeMethodImplementations(cls, true, flags, target, replacement); });
}

bool KVSerialExchangeClassMethodImplementations(RuntimeClass* cls, unsigned flags,
                                                const std::string& target,
                                                const std::string& replacement) {
  RuntimeClass* meta = cls ? &cls->metaclass() : nullptr;
  return serially([&] { return KVExchangeMethodImplementations(meta, false, flags, target, replacement); });
}

bool KVSerialAddInstanceMethodWithBlock(RuntimeClass* cls, const std::string& selector,
                                        std::optional<std::type_index> typeEncoding,
                                        Implementation block) {
  return serially([&] { return KVAddMethodWithBlock(cls, true, selector, typeEncoding, std::move(block)); });
}

bool KVSerialAddClassMethodWithBlock(RuntimeClass* cls, const std::string& selector,
                                     std::optional<std::type_index> typeEncoding,
                                     Implementation block) {
  RuntimeClass* meta = cls ? &cls->metaclass() : nullptr;
  return serially([&] { return KVAddMethodWithBlock(meta, false, selector, typeEncoding, std::move(block)); });
}

}  // namespace foundation
