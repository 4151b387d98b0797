// The MCF class registry; contracts in mcf_registry.h.
#include "platform/base/mutex.h"
#include "session/mcf_registry.h"

// Passes an object's construction, destruction, equality, hash and debug text to the function
// pointers of the class record in its registry item, skipping those that are null. The constructor
// rejects an item without a record, so later calls use it unchecked. Registry readers share a
// whole map, which a later replacement leaves unchanged for them.
std::shared_ptr<const MCFObjCClassRegistryContainer::Registry> MCFObjCClassRegistryContainer::immutableTypeIDRegistry()
    const {
  platform::MutexLock lock(mutex_);
  return registry_;
}

void MCFObjCClassRegistryContainer::setImmutableTypeIDRegistry(std::shared_ptr<const Registry> registry) {
  platform::MutexLock lock(mutex_);
  registry_ = std::move(registry);
}

MCFObject::MCFObject(platform::Ref<MCFObjCClassRegistryItem> item) : item_(std::move(item)) {
  // Every later call reads the record; an object without one could not even be freed soundly.
  if (!item_ || item_->mcfClass() == nullptr) {
    throw platform::Exception(platform::kInvalidArgumentException, "MCFObject needs a registry item with a class record");
  }
  // Runs before any derived class's constructor body, so init must not rely on derived state.
  if (item_->mcfClass()->init != nullptr) item_->mcfClass()->init(this);
}

MCFObject::~MCFObject() {
  if (item_->mcfClass()->finalize != nullptr) item_->mcfClass()->finalize(this);
}

size_t MCFObject::hash() const {
  if (item_->mcfClass()->hash != nullptr) return item_->mcfClass()->hash(this);
  return platform::Object::hash();
}

bool MCFObject::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  // With type id 7 here, a plain object's id 1 ends the comparison before the record's `equal`
  // sees a foreign pointer.
  if (MCFGetTypeID(*this) != MCFGetTypeID(other)) return false;
  if (item_->mcfClass()->equal != nullptr) return item_->mcfClass()->equal(this, &other) != 0;
  return platform::Object::isEqual(other);
}

std::string MCFObject::descriptionWithIndent(unsigned level) const {
  if (item_->mcfClass()->copyDebugDesc != nullptr) {
    // A null text falls through to the base description.
    if (auto text = item_->mcfClass()->copyDebugDesc(this)) return text->utf8();
  }
  return platform::Object::descriptionWithIndent(level);
}

uint64_t MCFGetTypeID(const platform::Object& object) {
  if (const auto* mcf = dynamic_cast<const MCFObject*>(&object)) return mcf->mcfRuntimeClassRegistryItem()->typeID();
  return 1;
}

platform::Id MCFWeak::weakRef() const {
  platform::MutexLock lock(mutex_);
  return weakRef_.lock();
}

void MCFWeak::setWeakRef(const platform::Id& target) {
  platform::MutexLock lock(mutex_);
  weakRef_ = target;
}
