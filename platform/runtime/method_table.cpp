// Method tables of the runtime stand-in. Classes are never freed: method lookups may run from
// static destructors and detached threads until the process ends. They stay reachable from one
// process-wide list, so leak checkers do not report them.
#include "platform/base/mutex.h"
#include "platform/runtime/method_table.h"

#include <deque>

namespace platform::runtime {
namespace {

// Owns every class and metaclass made below. Since the list itself is never destroyed, the plain
// pointers between classes stay valid.
struct ClassList {
  platform::Mutex mutex;
  std::deque<std::unique_ptr<RuntimeClass>> classes KV_GUARDED_BY(mutex);
};

ClassList& classList() {
  static auto* list = new ClassList;  // never destroyed, see above
  return *list;
}

}  // namespace

// Takes ownership of `cls` and hands the same pointer back, so that creating and keeping fit in
// one expression.
RuntimeClass* RuntimeClass::keep(RuntimeClass* cls) {
  auto& list = classList();
  platform::MutexLock lock(list.mutex);
  list.classes.emplace_back(cls);
  return cls;
}

// The metaclass is not set here: root() and make() fill in `meta_` afterwards, once the metaclass
// exists.
RuntimeClass::RuntimeClass(std::string name, RuntimeClass* superclass, bool isMeta)
    : name_(std::move(name)), superclass_(superclass), isMeta_(isMeta) {}

RuntimeClass& RuntimeClass::root() {
  // A function-local static is initialised once even when several threads arrive together. The
  // class comes before its metaclass, which needs it as superclass.
  static RuntimeClass* const instance = [] {
    auto* cls = keep(new RuntimeClass("Object", nullptr, false));
    // The runtime's root metaclass inherits from the root class itself.
    cls->meta_ = keep(new RuntimeClass("Object", cls, true));
    return cls;
  }();
  return *instance;
}

RuntimeClass& RuntimeClass::make(std::string name, RuntimeClass* superclass) {
  RuntimeClass* super = superclass ? superclass : &root();
  if (super->isMeta_) super = super->superclass_;  // a class is never made under a metaclass
  // `name` is copied here because the next line moves it into the metaclass, which carries the
  // same name. With a superclass A, class B inherits from A and B's metaclass from A's metaclass,
  // so class methods are inherited alongside instance methods.
  auto* cls = keep(new RuntimeClass(name, super, false));
  cls->meta_ = keep(new RuntimeClass(std::move(name), super->meta_, true));
  return *cls;
}

std::vector<std::string> RuntimeClass::methodList() const {
  platform::SharedLock lock(mutex_);
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [selector, impl] : methods_) names.push_back(selector);
  return names;
}

// Looks in this class alone. The implementation is returned as a copy, so it stays usable after
// the lock is gone, even if the method is replaced.
std::optional<Implementation> RuntimeClass::declaredMethod(const std::string& selector) const {
  platform::SharedLock lock(mutex_);
  auto it = methods_.find(selector);
  if (it == methods_.end()) return std::nullopt;
  return it->second;
}

// Walks from this class up to the root and takes the first hit, so a subclass's method overrides
// an inherited one. Each class is locked only for its own look, never two at once.
std::optional<Implementation> RuntimeClass::lookupMethod(const std::string& selector) const {
  for (const RuntimeClass* cls = this; cls != nullptr; cls = cls->superclass_) {
    if (auto impl = cls->declaredMethod(selector)) return impl;
  }
  return std::nullopt;
}

bool RuntimeClass::addMethod(const std::string& selector, Implementation impl) {
  if (impl.empty()) return false;
  platform::MutexLock lock(mutex_);
  // emplace leaves an existing entry alone, so false also means that this class already declares
  // the selector. An inherited method does not count, and adding one here overrides it.
  return methods_.emplace(selector, std::move(impl)).second;
}

// The previous implementation comes back so that the caller can still call it. No value means
// either that the selector was new here and has been added, or that `impl` was empty and nothing
// changed.
std::optional<Implementation> RuntimeClass::replaceMethod(const std::string& selector,
                                                          Implementation impl) {
  if (impl.empty()) return std::nullopt;
  platform::MutexLock lock(mutex_);
  auto it = methods_.find(selector);
  if (it == methods_.end()) {
    methods_.emplace(selector, std::move(impl));
    return std::nullopt;
  }
  Implementation previous = std::move(it->second);
  it->second = std::move(impl);
  return previous;
}

bool RuntimeClass::exchangeImplementations(const std::string& a, const std::string& b) {
  platform::MutexLock lock(mutex_);
  auto ia = methods_.find(a);
  auto ib = methods_.find(b);
  // Both selectors must be declared in this very class; an inherited one is not enough, and then
  // neither is touched.
  if (ia == methods_.end() || ib == methods_.end()) return false;
  std::swap(ia->second, ib->second);
  return true;
}

void RuntimeClass::throwUnrecognized(const std::string& selector) const {
  // For class Foo and selector bar this reads "-[Foo bar]: unrecognized selector", with "+" in
  // place of "-" on the metaclass.
  throw Exception(kInvalidArgumentException, std::string(isMeta_ ? "+[" : "-[") + name_ + " " +
                                                 selector + "]: unrecognized selector");
}

}  // namespace platform::runtime
