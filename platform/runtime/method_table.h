// Opt-in method tables: the stand-in for the phone runtime's per-class method lists. C++ has no
// run-time method replacement, so a class that wants its behaviour to be replaceable (or
// extended with methods added at run time) routes those calls through a `RuntimeClass`: a named
// class with a superclass, a table of instance methods and, in its metaclass, a table of class
// methods. Each entry maps a selector (the method's name, e.g. "fetch:") to an
// `Implementation`, a type-erased `std::function` that remembers its signature, which plays the
// part of the runtime's type encoding. Method replacement on top of these tables (the swizzling
// helpers with their safety rules) is in foundation/swizzle.h.
//
// Classes are created once and never destroyed (like the runtime's classes); all operations are
// safe to call from any thread. Calls made through an `Implementation` obtained before a
// replacement still run the old function: a lookup copies the entry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"

namespace platform::runtime {

/// One method body: a `std::function<Sig>` and the identity of `Sig`. By convention the first
/// parameter is the receiver (`Object&` or a subclass), as in the runtime's block implementations.
class Implementation {
 public:
  template <class Sig>
  [[nodiscard]] static Implementation of(std::function<Sig> fn) {
    Implementation impl;
    if (!fn) return impl;  // an empty function is no implementation at all
    impl.fn_ = std::make_shared<std::function<Sig>>(std::move(fn));
    impl.signature_ = std::type_index(typeid(Sig));
    return impl;
  }

  [[nodiscard]] bool empty() const { return fn_ == nullptr; }
  explicit operator bool() const { return fn_ != nullptr; }
  /// The type encoding: two implementations may stand in for each other only when equal.
  [[nodiscard]] std::type_index signature() const { return signature_; }
  template <class Sig>
  [[nodiscard]] bool hasSignature() const {
    return fn_ != nullptr && signature_ == std::type_index(typeid(Sig));
  }
  /// The function, or null when empty or of another signature.
  template <class Sig>
  [[nodiscard]] const std::function<Sig>* as() const {
    return hasSignature<Sig>() ? static_cast<const std::function<Sig>*>(fn_.get()) : nullptr;
  }
  /// Same body (not merely the same signature).
  [[nodiscard]] bool sameAs(const Implementation& other) const { return fn_ == other.fn_; }

 private:
  std::shared_ptr<const void> fn_;
  std::type_index signature_ = std::type_index(typeid(void));
};

class RuntimeClass {
 public:
  /// The root class ("Object"). Its instance method "dealloc" and its class methods "alloc" and
  /// "allocWithZone:" are the selectors that method replacement must never touch.
  [[nodiscard]] static RuntimeClass& root();
  /// A new class under `superclass` (the root when null). Never destroyed.
  [[nodiscard]] static RuntimeClass& make(std::string name, RuntimeClass* superclass = nullptr);

  RuntimeClass(const RuntimeClass&) = delete;
  RuntimeClass& operator=(const RuntimeClass&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  /// Null for the root class; the metaclass of the root has the root as superclass.
  [[nodiscard]] RuntimeClass* superclass() const { return superclass_; }
  [[nodiscard]] bool isMetaclass() const { return isMeta_; }
  /// The class that holds this class's class methods (`object_getClass` of a class). A
  /// metaclass returns itself.
  [[nodiscard]] RuntimeClass& metaclass() { return isMeta_ ? *this : *meta_; }

  /// The selectors this class itself declares (not inherited ones), sorted.
  [[nodiscard]] std::vector<std::string> methodList() const;
  /// The implementation this class itself declares for `selector`, if any.
  [[nodiscard]] std::optional<Implementation> declaredMethod(const std::string& selector) const;
  /// The implementation found in this class or the nearest superclass, if any.
  [[nodiscard]] std::optional<Implementation> lookupMethod(const std::string& selector) const;
  /// True when some class on the chain implements `selector` (`respondsToSelector:`).
  [[nodiscard]] bool respondsTo(const std::string& selector) const {
    return lookupMethod(selector).has_value();
  }

  /// `class_addMethod`: adds when this class does not declare `selector` yet; false otherwise
  /// (also for an empty implementation).
  bool addMethod(const std::string& selector, Implementation impl);
  /// `class_replaceMethod`: sets this class's own entry (adding it when missing) and returns the
  /// entry it replaced, if the class declared one. An empty implementation changes nothing.
  std::optional<Implementation> replaceMethod(const std::string& selector, Implementation impl);
  /// `method_exchangeImplementations` for two selectors this class declares; false (and no change)
  /// when either is missing.
  bool exchangeImplementations(const std::string& a, const std::string& b);

  /// The typed function behind `selector` (looked up through superclasses), or an empty
  /// function when there is none or its signature is not `Sig`.
  template <class Sig>
  [[nodiscard]] std::function<Sig> method(const std::string& selector) const {
    auto impl = lookupMethod(selector);
    if (!impl) return {};
    const auto* fn = impl->template as<Sig>();
    return fn ? *fn : std::function<Sig>{};
  }

  /// Calls the method; throws `Exception` (kInvalidArgumentException, "unrecognized selector")
  /// when the class does not implement it with signature `R(Args...)`. Give the argument types
  /// explicitly (`invoke<int, Object&, int>(...)`): the signature must match exactly.
  template <class R, class... Args>
  R invoke(const std::string& selector, Args... args) const {
    auto fn = method<R(Args...)>(selector);
    if (!fn) throwUnrecognized(selector);
    return fn(std::forward<Args>(args)...);
  }

 private:
  RuntimeClass(std::string name, RuntimeClass* superclass, bool isMeta);
  /// Adds `cls` to the process-wide class list, which owns it until the process ends.
  static RuntimeClass* keep(RuntimeClass* cls);
  [[noreturn]] void throwUnrecognized(const std::string& selector) const;

  std::string name_;
  RuntimeClass* superclass_;
  bool isMeta_;
  RuntimeClass* meta_ = nullptr;  // owned by the class list
  mutable platform::SharedMutex mutex_;
  std::map<std::string, Implementation> methods_ KV_GUARDED_BY(mutex_);
};

}  // namespace platform::runtime
