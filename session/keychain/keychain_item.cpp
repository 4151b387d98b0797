// Keychain items and their controllers: attribute conversion, equality and redacted descriptions,
// service-id derivation, and the item operations over the shared store.
#include "session/keychain/keychain_item.h"

#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/objects/text_trim.h"
#include "registry/socket_records.h"

namespace kc = platform::keychain;
using platform::cast;
using platform::Dictionary;
using platform::Id;
using platform::MutableDictionary;
using platform::Ref;

namespace {

// The signing team's prefix of the default access group; the host app and its extensions share it.
constexpr const char* kDefaultAccessGroup = "KVTEAMID00.platformFamily";
// Descriptions print this for a secret that is present and "(null)" for one that is absent, so a
// log line still tells a hidden secret from a missing one.
constexpr const char* kRedactedValue = "<redacted>";
// This has the form serviceIDFor gives for "graph" with the bundle identifier "com.halvern".
// mainAppSessionKeychain uses it directly, so a change to how session ids are built has to be made
// here too.
constexpr const char* kMainAppSessionServiceID = "com.halvern.graph";

// Registry socket whose first record names a function that gives one more service name shared
// with the maker's other applications (empty in this system's programs).
constexpr uint32_t kSharedServiceNameSocket = 0x5E4905C5;

// The maker's other applications keep their session entries under service ids of their own. They
// are recognised by bundle identifier; none of them is part of this system, so the table is empty.
enum class BundleMatch { exact, prefix, lowercasePrefix, servicePrefix };
// How `bundleIdentifier` is read depends on `match`. For lowercasePrefix it must itself be
// lowercase, since only the identifier under test is lowercased; for servicePrefix it must be a
// full result of KVKeychainServiceBundlePrefix, because the two are compared whole.
struct KnownAppSession {
  BundleMatch match;
  const char* bundleIdentifier;
  const char* serviceID;
};
constexpr std::array<KnownAppSession, 0> kKnownAppSessions{};

// Service names shared with the maker's other applications besides the device id's; those marked
// `perApp` are kept per bundle ("<bundle identifier>.<name>"). None is used by this system.
struct SharedService {
  const char* name;
  bool perApp;
};
constexpr std::array<SharedService, 0> kSharedServices{};

// The extra shared service name the running program's registry gives, if any. A program without a
// registry, or without the socket, has none.
std::optional<std::string> sharedServiceNameFromRegistry() {
  auto records = socketRecordsIfDeclared<FunctionRecord>(kSharedServiceNameSocket);
  // A function index of -1 means that the record names no function, so it must be ruled out before
  // the call below.
  if (records.empty() || records.front().function == -1) return std::nullopt;
  // The call returns an untyped object; the cast turns anything but a string into null, which the
  // next line treats as no name.
  auto name = cast<platform::String>(XPluginsInvokeFunctionIndex<Id()>(records.front().function));
  if (!name || name->utf8().empty()) return std::nullopt;
  return name->utf8();
}

std::optional<std::string> knownAppSessionServiceID(const std::string& bundleIdentifier) {
  // The first matching entry wins, so a narrow match has to stand before a broader prefix that
  // would also cover it.
  for (const KnownAppSession& app : kKnownAppSessions) {
    bool found = false;
    switch (app.match) {
      case BundleMatch::exact: found = bundleIdentifier == app.bundleIdentifier; break;
      case BundleMatch::prefix: found = bundleIdentifier.starts_with(app.bundleIdentifier); break;
      case BundleMatch::lowercasePrefix: found = platform::asciiLowercase(bundleIdentifier).starts_with(app.bundleIdentifier); break;
      case BundleMatch::servicePrefix: found = KVKeychainServiceBundlePrefix(bundleIdentifier) == app.bundleIdentifier; break;
    }
    if (found) return std::string(app.serviceID);
  }
  return std::nullopt;
}

// The service id of a logical service name for an app; nil for a name that is not allowed.
std::optional<std::string> serviceIDFor(const std::string& service, const std::string& bundleIdentifier) {
  if (service == kKVKeychainSessionService) {
    // Without a bundle identifier the id would come out as ".graph", tied to no app, so the name
    // is refused instead.
    if (bundleIdentifier.empty()) return std::nullopt;
    if (std::optional<std::string> known = knownAppSessionServiceID(bundleIdentifier)) return known;
    return bundleIdentifier + "." + service;
  }
  // The device id is not prefixed with a bundle identifier, so every app of the access group names
  // the same entry.
  if (service == kKVKeychainDeviceIDService) return service;
  for (const SharedService& shared : kSharedServices) {
    if (service == shared.name) return shared.perApp ? bundleIdentifier + "." + service : service;
  }
  // An empty optional never equals a string, so a program without a registry name falls through to
  // nil. The test stands last so that the registry function is called only for names nothing above
  // has recognised.
  if (sharedServiceNameFromRegistry() == service) return service;
  return std::nullopt;
}

}  // namespace

// Strings are taken as they are, while bytes must first pass the UTF-8 check. Turning "" into nil
// makes an empty attribute and a missing one look alike to callers: a user id of "" written as
// zero bytes reads back as none.
std::optional<std::string> KVKeychainTextOf(const Id& value) {
  std::optional<std::string> text;
  if (auto string = cast<platform::String>(value)) {
    text = string->utf8();
  } else if (auto data = cast<platform::Data>(value)) {
    std::string bytes(data->bytes().begin(), data->bytes().end());
    if (platform::isValidUTF8(bytes)) text = std::move(bytes);
  }
  if (text && text->empty()) return std::nullopt;
  return text;
}

namespace {

// Two nulls are equal and a null never equals an object; otherwise the objects compare by value,
// so separately loaded attributes can match.
bool sameObject(const Id& a, const Id& b) {
  if (!a || !b) return !a && !b;
  return a->isEqual(*b);
}

std::string describe(const std::optional<std::string>& text) { return text ? *text : "(null)"; }
std::string describe(const Id& value, unsigned level) { return value ? value->descriptionWithIndent(level) : "(null)"; }

}  // namespace

// --- Items ---------------------------------------------------------------------------------------

KVKeychainItem::KVKeychainItem(std::optional<std::string> serviceID, std::optional<std::string> userID,
                               Secret secretValue, Id accessibleAttr, Id synchronizableAttr,
                               Ref<Dictionary> genericData)
    : serviceID_(std::move(serviceID)),
      userID_(std::move(userID)),
      secretValue_(std::move(secretValue)),
      accessibleAttr_(std::move(accessibleAttr)),
      synchronizableAttr_(std::move(synchronizableAttr)),
      genericData_(genericData ? cast<Dictionary>(genericData->copy()) : nullptr) {}

// The shorter constructors delegate to the six-argument one, so the generic data is copied in one
// place and the item holds its own copy, not the caller's dictionary.
KVKeychainItem::KVKeychainItem(std::optional<std::string> serviceID, std::optional<std::string> userID,
                               Secret secretValue, Id accessibleAttr, Ref<Dictionary> genericData)
    : KVKeychainItem(std::move(serviceID), std::move(userID), std::move(secretValue), std::move(accessibleAttr),
                     nullptr, std::move(genericData)) {}

KVKeychainItem::KVKeychainItem(std::optional<std::string> serviceID, std::optional<std::string> userID)
    : KVKeychainItem(std::move(serviceID), std::move(userID), std::nullopt, nullptr, nullptr, nullptr) {}

// The item starts from the empty one and so has no service or user id. Written through a
// controller it carries no account attribute, because keychainDictionaryForData leaves nil fields
// out.
Ref<KVKeychainItem> KVKeychainItem::itemWithSecretValue(Secret secretValue) {
  return KVKeychainItem().copyWithSecretValue(std::move(secretValue));
}

Ref<KVKeychainItem> KVKeychainItem::itemWithGenericData(Ref<Dictionary> genericData) {
  return KVKeychainItem().copyWithGenericData(std::move(genericData));
}

Ref<KVKeychainItem> KVKeychainItem::itemWithSynchronizableAttr(Id synchronizableAttr) {
  return KVKeychainItem().copyWithSynchronizableAttr(std::move(synchronizableAttr));
}

// Null means either that there is no generic data or that the key is absent; test genericData() to
// tell them apart.
Id KVKeychainItem::genericValueForKey(const std::string& key) const {
  return genericData_ ? genericData_->objectForKey(std::string_view(key)) : nullptr;
}

// The copy operations call the six-argument constructor and name every field. The five-argument
// one would compile in some of them but silently drop synchronizableAttr.
Ref<KVKeychainItem> KVKeychainItem::copyWithUserID(std::optional<std::string> userID) const {
  return std::make_shared<KVKeychainItem>(serviceID_, std::move(userID), secretValue_, accessibleAttr_,
                                          synchronizableAttr_, genericData_);
}

Ref<KVKeychainItem> KVKeychainItem::copyWithSecretValue(Secret secretValue) const {
  return std::make_shared<KVKeychainItem>(serviceID_, userID_, std::move(secretValue), accessibleAttr_,
                                          synchronizableAttr_, genericData_);
}

Ref<KVKeychainItem> KVKeychainItem::copyWithGenericData(Ref<Dictionary> genericData) const {
  return std::make_shared<KVKeychainItem>(serviceID_, userID_, secretValue_, accessibleAttr_, synchronizableAttr_,
                                          std::move(genericData));
}

Ref<KVKeychainItem> KVKeychainItem::copyWithAccessibleAttr(Id accessibleAttr) const {
  return std::make_shared<KVKeychainItem>(serviceID_, userID_, secretValue_, std::move(accessibleAttr),
                                          synchronizableAttr_, genericData_);
}

Ref<KVKeychainItem> KVKeychainItem::copyWithSynchronizableAttr(Id synchronizableAttr) const {
  return std::make_shared<KVKeychainItem>(serviceID_, userID_, secretValue_, accessibleAttr_,
                                          std::move(synchronizableAttr), genericData_);
}

Ref<KVKeychainItem> KVKeychainItem::copyWithGenericValue(const Id& value, const std::string& key) const {
  auto generic = MutableDictionary::make();
  if (genericData_) {
    // The entries go into a new dictionary, so this item keeps its own unchanged. The unnamed bool
    // is the enumeration's stop flag; it is left alone so that all entries are copied.
    genericData_->enumerateKeysAndObjects([&](const Id& k, const Id& v, bool&) { generic->setObject(v, k); });
  }
  if (value) {
    generic->setObject(value, std::string_view(key));
  } else {
    generic->removeObjectForKey(std::string_view(key));
  }
  // Removing a key from an item without generic data still yields an empty dictionary, not null,
  // so the new item is not equal to the one it came from.
  return copyWithGenericData(generic);
}

// The fields compared here must stay in step with hash(): a field that is hashed but not compared
// would let equal items have different hashes.
bool KVKeychainItem::isEqual(const Object& other) const {
  if (this == &other) return true;
  auto* item = dynamic_cast<const KVKeychainItem*>(&other);
  return item && serviceID_ == item->serviceID_ && userID_ == item->userID_ && secretValue_ == item->secretValue_ &&
         sameObject(accessibleAttr_, item->accessibleAttr_) &&
         sameObject(synchronizableAttr_, item->synchronizableAttr_) && sameObject(genericData_, item->genericData_);
}

size_t KVKeychainItem::hash() const {
  auto text = [](const std::optional<std::string>& t) -> uint64_t {
    return t ? std::hash<std::string_view>()(*t) : 0;
  };
  auto object = [](const Id& value) -> uint64_t { return value ? value->hash() : 0; };
  const uint64_t hashes[] = {
      text(serviceID_),
      text(userID_),
      secretValue_ ? std::hash<std::string_view>()(secretValue_->view()) : 0,
      object(accessibleAttr_),
      object(synchronizableAttr_),
      object(genericData_),
  };
  uint64_t seed = 0;
  // Each step mixes in the seed so far, so the position of a field counts and the order of the
  // array is part of the result. Nil fields contribute too: from seed 0 with h = 0 the first step
  // gives 0x9E3779B97F4A7C15. Overflow wraps, as unsigned arithmetic defines.
  for (uint64_t h : hashes) seed ^= h + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
  return static_cast<size_t>(seed);
}

std::string KVKeychainItem::descriptionWithIndent(unsigned level) const {
  std::string generic = "(null)";
  if (genericData_) {
    // The redaction is done on a separate dictionary, so printing an item never changes the data
    // it holds.
    auto shown = MutableDictionary::make();
    genericData_->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
      auto name = cast<platform::String>(key);
      // Only this top-level key is replaced, and a key that is not a string is never taken for it.
      // Any other credential kept in the generic data would need its own test here.
      const bool secret = name && name->utf8() == kKVActiveProfileAccessTokenKey;
      shown->setObject(secret ? Id(platform::str(kRedactedValue)) : value, key);
    });
    generic = shown->descriptionWithIndent(level);
  }
  return "KVKeychainItem { serviceID: " + describe(serviceID_) + ", userID: " + describe(userID_) +
         ", secretValue: " + (secretValue_ ? kRedactedValue : "(null)") +
         ", accessibleAttr: " + describe(accessibleAttr_, level) +
         ", synchronizableAttr: " + describe(synchronizableAttr_, level) + ", genericData: " + generic + " }";
}

// Text attributes are accepted both as bytes and as strings. That lets the same conversion serve
// real keychain results and the small string dictionary dataForKeychainResult builds for a missing
// entry.
Ref<KVKeychainItem> KVKeychainItemFromAttributes(const Dictionary& attributes) {
  auto get = [&](const char* key) { return attributes.objectForKey(std::string_view(key)); };
  KVKeychainItem::Secret secret;
  if (std::optional<std::string> value = KVKeychainTextOf(get(kc::kSecValueData))) {
    secret = kc::SecretBytes(*value);
    // The secret has passed through an ordinary string, which is cleared here; this has to come
    // after SecretBytes has been built from it.
    kc::clearBuffer(*value);
  }
  Ref<Dictionary> generic;
  if (std::optional<std::string> json = KVKeychainTextOf(get(kc::kSecAttrGeneric))) {
    // JSON whose top level is not a dictionary, such as an array, is cast to null and the item
    // gets no generic data. The text is cleared afterwards because it can contain the access
    // token.
    generic = cast<Dictionary>(platform::JSONSerialization::JSONObjectWithData(std::string_view(*json)));
    kc::clearBuffer(*json);
  }
  return std::make_shared<KVKeychainItem>(KVKeychainTextOf(get(kc::kSecAttrService)),
                                          KVKeychainTextOf(get(kc::kSecAttrAccount)), std::move(secret),
                                          get(kc::kSecAttrAccessible), get(kc::kSecAttrSynchronizable),
                                          std::move(generic));
}

// --- Controllers ---------------------------------------------------------------------------------

std::string KVKeychainDefaultAccessGroup() {
  // An extension reads its own bundle here, not the containing app's, so both must arrive at the
  // same group to share an entry.
  std::optional<std::string> group = platform::Bundle::mainBundle()->infoString("KVKeychainAccessGroup");
  return group && !group->empty() ? *group : std::string(kDefaultAccessGroup);
}

std::string KVKeychainServiceBundlePrefix(const std::string& bundleIdentifier) {
  std::vector<std::string_view> components;
  std::string_view rest = bundleIdentifier;
  // Empty components are kept, and the last piece is pushed before the loop ends. Even ""
  // therefore gives one component, which makes front() below valid.
  while (true) {
    const size_t dot = rest.find('.');
    components.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A leading dot produces an empty first component, so one more is counted: ".com.a.b.c" keeps
  // "", "com", "a" and "b" and gives ".com.a.b".
  size_t n = components.front().empty() ? 4 : 3;
  if (components.size() <= n) return bundleIdentifier;
  // The component tested is the last of those kept so far. "com.a.playground.x.y.z" has six
  // components, so n goes from 3 to 5 and the result is "com.a.playground.x.y";
  // "com.a.playground.x" has only four, so n becomes 4. The size check above guarantees that n + 1
  // components exist.
  if (components[n - 1] == "playground") n = components.size() > n + 1 ? n + 2 : n + 1;
  std::string prefix;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) prefix += '.';
    prefix += components[i];
  }
  return prefix;
}

platform::Ref<platform::Bundle> KVKeychainContainingAppBundle() {
  // For "/x/Demo.app/PlugIns/Share.appex" the two steps give "/x/Demo.app/PlugIns" and then
  // "/x/Demo.app".
  const std::string appPath = platform::fs::deletingLastPathComponent(
      platform::fs::deletingLastPathComponent(platform::Bundle::mainBundle()->bundlePath()));
  platform::Ref<platform::Bundle> appBundle = platform::Bundle::bundleWithPath(appPath);
  return appBundle ? appBundle : platform::Bundle::mainBundle();
}

std::shared_ptr<KVKeychainItemController> KVKeychainItemController::withService(
    const std::string& service, const platform::Ref<platform::Bundle>& appBundle, std::optional<std::string> userID) {
  // A null bundle becomes an empty identifier, which rules out "graph" but still allows the device
  // id service. For a refused name the caller gets a controller all the same, not null; the error
  // appears only when an operation is run.
  const std::string bundleIdentifier = appBundle ? appBundle->bundleIdentifier() : std::string();
  return std::make_shared<KVKeychainItemController>(serviceIDFor(service, bundleIdentifier),
                                                    KVKeychainDefaultAccessGroup(), std::move(userID));
}

std::shared_ptr<KVKeychainItemController> KVKeychainItemController::keychainWithService(
    const std::string& service, const platform::Ref<platform::Bundle>& appBundle) {
  return withService(service, appBundle);
}

std::shared_ptr<KVKeychainItemController> KVKeychainItemController::sessionKeychainWithAppBundle(
    const platform::Ref<platform::Bundle>& appBundle) {
  return withService(kKVKeychainSessionService, appBundle);
}

// The service id does not depend on the running bundle, so an extension can use this without first
// finding its containing app.
std::shared_ptr<KVKeychainItemController> KVKeychainItemController::mainAppSessionKeychain() {
  return std::make_shared<KVKeychainItemController>(kMainAppSessionServiceID, KVKeychainDefaultAccessGroup());
}

Id KVKeychainItemController::dataForKeychainResult(const Id& result) const {
  if (!result) {
    // A missing entry goes through the same conversion as a found one, so callers get an item with
    // the controller's ids and a null secretValue instead of a null item.
    auto attributes = MutableDictionary::make();
    if (serviceID_) attributes->setObject(platform::str(*serviceID_), kc::kSecAttrService);
    if (userID_) attributes->setObject(platform::str(*userID_), kc::kSecAttrAccount);
    return KVKeychainItemFromAttributes(*attributes);
  }
  if (auto attributes = cast<Dictionary>(result)) return KVKeychainItemFromAttributes(*attributes);
  return nullptr;
}

// The service id and access group are not written here; the store can ask the controller for them
// as its delegate. A nil field adds no key at all.
Ref<Dictionary> KVKeychainItemController::keychainDictionaryForData(const Id& data) const {
  auto item = cast<KVKeychainItem>(data);
  if (!item) return nullptr;
  auto attributes = MutableDictionary::make();
  if (item->userID()) attributes->setObject(platform::dataOf(std::string_view(*item->userID())), kc::kSecAttrAccount);
  if (item->secretValue()) attributes->setObject(platform::dataOf(item->secretValue()->view()), kc::kSecValueData);
  // A loaded item holds this attribute as the keychain returned it, while a caller may set a class
  // name as a string. Strings are converted and bytes pass unchanged, so both kinds can be
  // written; any other type is left out.
  if (auto name = cast<platform::String>(item->accessibleAttr())) {
    attributes->setObject(platform::dataOf(std::string_view(name->utf8())), kc::kSecAttrAccessible);
  } else if (auto bytes = cast<platform::Data>(item->accessibleAttr())) {
    attributes->setObject(bytes, kc::kSecAttrAccessible);
  }
  if (item->synchronizableAttr()) attributes->setObject(item->synchronizableAttr(), kc::kSecAttrSynchronizable);
  // The check comes before serialising, and it covers the dictionary as a whole: one value JSON
  // cannot hold leaves out all the generic data, while the other attributes are still written.
  if (item->genericData() && platform::JSONSerialization::isValidJSONObject(item->genericData())) {
    attributes->setObject(platform::JSONSerialization::dataWithJSONObject(item->genericData()), kc::kSecAttrGeneric);
  }
  return attributes;
}

namespace {

// This adapts a typed update to the store's untyped one. The closure owns `update`, so it stays
// valid in the asynchronous form; an empty `update` returns null, which means nothing is to be
// written.
KVBaseKeychainStore::UpdateFunction storeUpdate(KVKeychainItemController::ItemUpdate update) {
  return [update = std::move(update)](const Id& current) -> Id {
    return update ? update(cast<KVKeychainItem>(current)) : nullptr;
  };
}

// The current item is ignored, and the captured reference keeps the new one alive until the store
// has run the function.
KVBaseKeychainStore::UpdateFunction replacing(const Ref<KVKeychainItem>& item) {
  return [item](const Id&) -> Id { return item; };
}

}  // namespace

// The synchronous forms pass `this` without a copy, so the controller must stay alive until the
// call returns.
bool KVKeychainItemController::createItem(const Ref<KVKeychainItem>& item, Ref<platform::Error>* error) const {
  return KVBaseKeychainStore::sharedInstance().create(this, item, error);
}

bool KVKeychainItemController::saveItem(const Ref<KVKeychainItem>& item, Ref<platform::Error>* error) const {
  return KVBaseKeychainStore::sharedInstance().save(this, item, error);
}

bool KVKeychainItemController::updateItem(const ItemUpdate& update, Ref<platform::Error>* error) const {
  return KVBaseKeychainStore::sharedInstance().update(this, storeUpdate(update), error);
}

// A null result is not a missing entry, which loads as an empty item; it means that the store gave
// back nothing that is an item.
Ref<KVKeychainItem> KVKeychainItemController::loadItem(Ref<platform::Error>* error) const {
  return cast<KVKeychainItem>(KVBaseKeychainStore::sharedInstance().load(this, error));
}

bool KVKeychainItemController::removeItem(Ref<platform::Error>* error) const {
  return KVBaseKeychainStore::sharedInstance().remove(this, error);
}

// The asynchronous forms hand the store a copy of the controller, which outlives this one if need be.

void KVKeychainItemController::createItem(const Ref<KVKeychainItem>& item,
                                          const platform::dispatch::QueuePtr& targetQueue, SuccessBlock onSuccess,
                                          ErrorBlock onError) const {
  // The store takes the queue after the blocks, whereas these methods take it before them.
  KVBaseKeychainStore::sharedInstance().create(copied(), item, std::move(onSuccess), std::move(onError), targetQueue);
}

void KVKeychainItemController::saveItem(const Ref<KVKeychainItem>& item, const platform::dispatch::QueuePtr& targetQueue,
                                        SuccessBlock onSuccess, ErrorBlock onError) const {
  // Unlike the synchronous form, which calls the store's save, this one is an update whose
  // function always answers with `item`.
  KVBaseKeychainStore::sharedInstance().update(copied(), replacing(item), std::move(onSuccess), std::move(onError),
                                               targetQueue);
}

// The update can run after this call has returned, so anything it captures by reference must still
// exist then.
void KVKeychainItemController::updateItem(ItemUpdate update, const platform::dispatch::QueuePtr& targetQueue,
                                          SuccessBlock onSuccess, ErrorBlock onError) const {
  KVBaseKeychainStore::sharedInstance().update(copied(), storeUpdate(std::move(update)), std::move(onSuccess),
                                               std::move(onError), targetQueue);
}

void KVKeychainItemController::loadItem(const platform::dispatch::QueuePtr& targetQueue, LoadSuccessBlock onSuccess,
                                        ErrorBlock onError) const {
  KVBaseKeychainStore::LoadSuccessBlock loaded;
  // An empty onSuccess leaves `loaded` empty too. Wrapped regardless, it would look callable to
  // the store and throw std::bad_function_call when run.
  if (onSuccess) {
    loaded = [onSuccess = std::move(onSuccess)](const Id& object) { onSuccess(cast<KVKeychainItem>(object)); };
  }
  KVBaseKeychainStore::sharedInstance().load(copied(), std::move(loaded), std::move(onError), targetQueue);
}

void KVKeychainItemController::removeItem(const platform::dispatch::QueuePtr& targetQueue, SuccessBlock onSuccess,
                                          ErrorBlock onError) const {
  KVBaseKeychainStore::sharedInstance().remove(copied(), std::move(onSuccess), std::move(onError), targetQueue);
}
