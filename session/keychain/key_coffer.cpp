// The keychain wrapper; contract in key_coffer.h.
#include "session/keychain/key_coffer.h"

#include <mutex>
#include <span>
#include <utility>

#include "platform/app/bundle.h"
#include "platform/base/mutex.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/keychain_storage.h"
#include "platform/process/diagnostics.h"

namespace kc = platform::keychain;
using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Id;
using platform::MutableArray;
using platform::MutableDictionary;
using platform::Ref;
using platform::String;

namespace {

// Maps string keys to keychain items. Calls on an object start from a query dictionary built
// afresh from its fields, usually narrow it to one account, and turn the keychain's status into a
// value, a boolean or an error. Reads meet in dataForKey and writes in setData, which probes for
// the item before choosing add or update; the string, subscript and static forms lead into those
// or into removal. Listings share one copy routine, with values redacted before display. Settings
// only change fields, so they must be made before the call they should affect. Reads of one object
// share its retry budget, and the default service is process-wide state behind a lock.
constexpr const char* kKeyMustNotBeNil = "the key must not to be nil";
constexpr const char* kDataToString = "failed to convert data to string";
constexpr const char* kUnexpected = "Unexpected error has occurred.";
constexpr const char* kSecurity = "Security error has occurred.";
constexpr const char* kServerMustNotBeNil =
    "the server property must not to be nil, should use 'keyChainStoreWithServer:protocolType:' initializer to "
    "instantiate keychain store";
constexpr const char* kBothPolicyAndSynchronizable = "Cannot specify both an authenticationPolicy and a synchronizable";
// Takes the place of the stored value in prettify and debugDescription, so a listing still shows
// that a value exists.
constexpr const char* kRedacted = "<redacted>";

// The message is its own lookup key and is also passed as the default text. Without a main bundle
// it is returned unchanged.
std::string localized(const char* message) {
  auto bundle = platform::Bundle::mainBundle();
  return bundle ? bundle->localizedStringForKey(message, message) : std::string(message);
}

// A null logPrefix builds the error without logging it, which securityError uses. Otherwise the
// line reads like "error: [1] text", with the prefix, the code and the description.
Ref<Error> makeError(long long code, const std::string& description, const char* logPrefix) {
  auto error = Error::withDescription(KeyCofferErrorDomain, code, description);
  if (logPrefix != nullptr) platform::reportDiagnostic(std::string(logPrefix) + "[" + std::to_string(code) + "] " + description);
  return error;
}

// Lets callers pass a null out pointer when they don't want the error. The error argument is built
// before this runs, so its log line appears either way.
void store(Ref<Error>* out, Ref<Error> error) {
  if (out) *out = std::move(error);
}

// The platform constant a table value selects ("" when it selects none).
std::string selected(int64_t value, const char* prefix, std::span<const char* const> names) {
  // Table values count from 1: with five names, 1 picks names[0] and 5 picks names[4], while 0,
  // negatives and 6 give "". Callers read "" as "leave this attribute out".
  if (value < 1 || static_cast<size_t>(value) > names.size()) return {};
  return std::string(prefix) + names[static_cast<size_t>(value) - 1];
}

std::string accessibilityClass(int64_t value) {
  return selected(value, kc::kSecAttrAccessiblePrefix, kc::accessibilityNames());
}

// Any value other than the internet class counts as generic, so an unknown number still yields a
// usable class.
const char* itemClassName(int64_t itemClass) {
  return itemClass == KeyCoffer::kItemClassInternetPassword ? kc::kSecClassInternetPassword
                                                            : kc::kSecClassGenericPassword;
}

// Accepts an attribute held as text or as raw bytes. Bytes are copied without a UTF-8 check; a
// value of neither type gives nullopt.
std::optional<std::string> textOf(const Id& value) {
  if (auto s = platform::cast<String>(value)) return s->utf8();
  if (auto d = platform::cast<Data>(value)) return std::string(d->bytes().begin(), d->bytes().end());
  return std::nullopt;
}

// A function-local static is built on first use and in a thread-safe way, so the lock is ready
// even for code that runs during static initialisation.
platform::Mutex& defaultServiceLock() {
  static platform::Mutex lock;
  return lock;
}
// Hands out a reference to shared state: hold defaultServiceLock for as long as it is used.
// Nullopt means "not resolved yet", which differs from a service set to "".
std::optional<std::string>& defaultServiceValue() {
  static std::optional<std::string> value;
  return value;
}

// Adds its own terms to the caller's query, so pass one that isn't needed afterwards. The result
// has three meanings: a filled array, an empty array when nothing matches, and null when the
// keychain fails.
Ref<Array> copyAll(const Ref<MutableDictionary>& query, bool withData) {
  // The keychain returns a single match unless told otherwise; this limit is what makes the result
  // an array.
  query->setObject(platform::str(kc::kSecMatchLimitAll), kc::kSecMatchLimit);
  query->setObject(platform::boolean(true), kc::kSecReturnAttributes);
  // Left out for key-only listings, so those don't load the stored values at all.
  if (withData) query->setObject(platform::boolean(true), kc::kSecReturnData);
  Id result;
  const auto status = kc::SecItemCopyMatching(*query, &result);
  if (status == kc::errSecItemNotFound) return platform::arr();
  if (status != kc::errSecSuccess) return nullptr;
  if (auto array = platform::cast<Array>(result)) return array;
  // Success with a result that isn't an array counts as no items, not as a failure.
  return platform::arr();
}

}  // namespace

// --- Construction ----------------------------------------------------------------------------------

KeyCoffer::KeyCoffer() : KeyCoffer(std::nullopt, std::nullopt) {}

// The default service is resolved here, once: a later setDefaultService doesn't move an existing
// object. Only nullopt selects the default; an empty string is kept as given.
KeyCoffer::KeyCoffer(Text service, Text accessGroup)
    : itemClass_(kItemClassGenericPassword),
      service_(service ? std::move(*service) : defaultService()),
      accessGroup_(std::move(accessGroup)) {}

// Leaves service_ empty and accessGroup_ unset, since query() reads those only for generic
// passwords. The protocol and authentication numbers are stored unchecked; one outside its table
// simply adds no attribute later.
KeyCoffer::KeyCoffer(Ref<platform::URL> server, int64_t protocolType, int64_t authenticationType)
    : itemClass_(kItemClassInternetPassword),
      server_(std::move(server)),
      protocolType_(protocolType),
      authenticationType_(authenticationType) {}

std::shared_ptr<KeyCoffer> KeyCoffer::keyChainStore() { return std::make_shared<KeyCoffer>(); }

std::shared_ptr<KeyCoffer> KeyCoffer::keyChainStoreWithService(Text service, Text accessGroup) {
  return std::make_shared<KeyCoffer>(std::move(service), std::move(accessGroup));
}

std::shared_ptr<KeyCoffer> KeyCoffer::keyChainStoreWithServer(Ref<platform::URL> server, int64_t protocolType,
                                                              int64_t authenticationType) {
  return std::make_shared<KeyCoffer>(std::move(server), protocolType, authenticationType);
}

std::string KeyCoffer::defaultService() {
  platform::MutexLock guard(defaultServiceLock());
  auto& value = defaultServiceValue();
  // The bundle is consulted only while no value is held. If setDefaultService ran first, its value
  // stands; if the bundle is missing, "" is cached and not looked up again.
  if (!value) {
    auto bundle = platform::Bundle::mainBundle();
    value = bundle ? bundle->bundleIdentifier() : std::string();
  }
  // The copy is made before the guard is released, so the caller's string can't change under it.
  return *value;
}

// Affects objects constructed from now on, because each takes its own copy of the service.
void KeyCoffer::setDefaultService(std::string service) {
  platform::MutexLock guard(defaultServiceLock());
  defaultServiceValue() = std::move(service);
}

// --- Settings --------------------------------------------------------------------------------------

void KeyCoffer::setSynchronizable(bool synchronizable) {
  synchronizable_ = synchronizable;
  if (authenticationPolicy_ != 0) platform::reportDiagnostic(kBothPolicyAndSynchronizable);
}

// Touches no stored item: both values are applied by attributesWithKey at the next write.
void KeyCoffer::setAccessibility(int64_t accessibility, uint64_t authenticationPolicy) {
  accessibility_ = accessibility;
  authenticationPolicy_ = authenticationPolicy;
  if (synchronizable_) platform::reportDiagnostic(kBothPolicyAndSynchronizable);
}

// A subscript assignment has no way to report failure, so the results are discarded on purpose.
// Use setString or removeItemForKey where the outcome matters.
void KeyCoffer::setObjectForKeyedSubscript(const Text& value, const Key& key) {
  if (value) {
    (void)setString(value, key);
  } else {
    (void)removeItemForKey(key);
  }
}

// --- Queries ---------------------------------------------------------------------------------------

Ref<MutableDictionary> KeyCoffer::query() const {
  // A new dictionary for each call, so callers can add the account, limits or flags without
  // affecting one another.
  auto q = MutableDictionary::make();
  q->setObject(platform::str(itemClassName(itemClass_)), kc::kSecClass);
  // Makes lookups and deletes match both synchronized and local items; without it the keychain
  // considers only the local ones. It is a search term, not a storable value, so attributesWithKey
  // replaces it before an add.
  q->setObject(platform::str(kc::kSecAttrSynchronizableAny), kc::kSecAttrSynchronizable);
  if (itemClass_ == kItemClassGenericPassword) {
    q->setObject(platform::str(service_), kc::kSecAttrService);
    // An unset group adds no term, so the search isn't narrowed to one group.
    if (accessGroup_) q->setObject(platform::str(*accessGroup_), kc::kSecAttrAccessGroup);
  } else if (itemClass_ == kItemClassInternetPassword && server_) {
    // Host and port are added separately, each only when the URL yields one.
    if (auto host = server_->host()) q->setObject(platform::str(*host), kc::kSecAttrServer);
    if (auto port = server_->port()) q->setObject(platform::num(*port), kc::kSecAttrPort);
    // A protocol outside the table is left out altogether. That widens the match, whereas storing
    // "" would look for an item with an empty protocol.
    if (auto p = selected(protocolType_, kc::kSecAttrProtocolPrefix, kc::protocolNames()); !p.empty()) {
      q->setObject(platform::str(p), kc::kSecAttrProtocol);
    }
    if (auto a = selected(authenticationType_, kc::kSecAttrAuthenticationTypePrefix, kc::authenticationTypeNames());
        !a.empty()) {
      q->setObject(platform::str(a), kc::kSecAttrAuthenticationType);
    }
  }
  // The text the system shows if access to the item needs the user to authenticate.
  if (authenticationPrompt_) q->setObject(platform::str(*authenticationPrompt_), kc::kSecUseOperationPrompt);
  return q;
}

// Builds two kinds of dictionary. With a key it is a complete new item for SecItemAdd: class,
// service or server, account and value. Without one it holds only the attributes to change, as
// SecItemUpdate takes its search terms in a separate dictionary. Null means the access control
// could not be made, and the error is then stored.
Ref<MutableDictionary> KeyCoffer::attributesWithKey(const Key& key, const Ref<Data>& value, Ref<Error>* error) const {
  Ref<MutableDictionary> attributes = MutableDictionary::make();
  if (key) {
    attributes = query();
    attributes->setObject(platform::str(*key), kc::kSecAttrAccount);
  }
  attributes->setObject(value, kc::kSecValueData);
  const std::string accessible = accessibilityClass(accessibility_);
  // An access control object already includes the accessibility class, and the keychain doesn't
  // accept it together with kSecAttrAccessible, so exactly one of these branches may set its
  // attribute.
  if (authenticationPolicy_ != 0 && !accessible.empty()) {
    Ref<Error> creationError;
    auto control = kc::SecAccessControlCreateWithFlags(accessible, authenticationPolicy_, &creationError);
    if (creationError) {
      // This error comes from the keychain rather than from makeError, so it hasn't been logged
      // yet.
      platform::reportDiagnostic("error: [" + std::to_string(creationError->code()) + "] " +
                                 creationError->localizedDescription());
      store(error, creationError);
      return nullptr;
    }
    // Covers a null control that came without an error, so that a null return still leaves the
    // caller a reason.
    if (!control) {
      store(error, unexpectedError(localized(kUnexpected)));
      return nullptr;
    }
    attributes->setObject(control, kc::kSecAttrAccessControl);
  } else if (!accessible.empty()) {
    attributes->setObject(platform::str(accessible), kc::kSecAttrAccessible);
  }
  // For an add this overwrites the "any" value that query() put under the same key; for an update
  // it sets the item's flag to this object's setting.
  attributes->setObject(platform::boolean(synchronizable_), kc::kSecAttrSynchronizable);
  return attributes;
}

// --- Reads -----------------------------------------------------------------------------------------

Ref<Data> KeyCoffer::dataForKey(const Key& key, Ref<Error>* error) {
  if (!key) {
    store(error, argumentError(localized(kKeyMustNotBeNil)));
    return nullptr;
  }
  auto q = query();
  q->setObject(platform::str(kc::kSecMatchLimitOne), kc::kSecMatchLimit);
  q->setObject(platform::boolean(true), kc::kSecReturnData);
  q->setObject(platform::str(*key), kc::kSecAttrAccount);
  Id result;
  const auto status = kc::SecItemCopyMatching(*q, &result);
  // A missing item is a normal answer: it returns before the error is stored and before the budget
  // is touched.
  if (status == kc::errSecItemNotFound) return nullptr;
  auto data = platform::cast<Data>(result);
  // Success has to come with data. A success status with any other result is handled below as a
  // failure, with the unexpected error in place of a status.
  if (status == kc::errSecSuccess && data) return std::make_shared<Data>(data->bytes());

  store(error, status == kc::errSecSuccess ? unexpectedError(localized(kUnexpected)) : securityError(status));
  // One budget per object: each failure spends one; once it is spent the budget starts afresh.
  const int64_t remaining = remainingRetryTime_.fetch_sub(1);
  // fetch_sub returns the value before the subtraction. From a budget of 3, failures see 3, 2 and
  // 1 and retry, and the fourth sees 0 and gives up: four queries in all. A read that fails twice
  // and then succeeds leaves 1 for the next read, since only running out restores the budget.
  if (remaining >= 1) return dataForKey(key, error);
  remainingRetryTime_.store(kRetryBudget);
  return nullptr;
}

KeyCoffer::Text KeyCoffer::stringForKey(const Key& key, Ref<Error>* error) {
  auto data = dataForKey(key, error);
  // Nullopt here covers both a missing item and a failed read; only the error tells them apart.
  if (!data) return std::nullopt;
  std::string text(data->bytes().begin(), data->bytes().end());
  if (!platform::isValidUTF8(text)) {
    // The rejected text is still a copy of the stored secret, so its buffer is cleared before
    // being given up. Undecodable data isn't retried, as the read itself succeeded.
    kc::clearBuffer(text);
    store(error, conversionError(localized(kDataToString)));
    return std::nullopt;
  }
  return text;
}

bool KeyCoffer::contains(const Key& key) const {
  if (!key) return false;
  auto q = query();
  q->setObject(platform::str(*key), kc::kSecAttrAccount);
  // A null result pointer asks for the status alone. Any status but success gives false, so a
  // failed query looks the same as a missing item.
  return kc::SecItemCopyMatching(*q, nullptr) == kc::errSecSuccess;
}

// --- Writes and removals ---------------------------------------------------------------------------

bool KeyCoffer::setData(const Ref<Data>& value, const Key& key, const ItemAttributes& extra, Ref<Error>* error) {
  if (!key) {
    store(error, argumentError(localized(kKeyMustNotBeNil)));
    return false;
  }
  // A null value means removal, and the extra attributes are then ignored.
  if (!value) return removeItemForKey(key, error);

  auto probe = query();
  probe->setObject(platform::str(*key), kc::kSecAttrAccount);
  // The probe only asks whether the item exists. Without this flag, a protected item could bring
  // up an authentication prompt before the write has begun.
  probe->setObject(platform::boolean(true), kc::kSecUseNoAuthenticationUI);
  const auto probed = kc::SecItemCopyMatching(*probe, nullptr);

  // errSecInteractionNotAllowed also proves existence: the keychain found the item but would have
  // needed the user to open it. Treating it as missing would lead to an add that fails as a
  // duplicate.
  const bool update = probed == kc::errSecSuccess || probed == kc::errSecInteractionNotAllowed;
  // With any other status it is unknown whether the item exists, so nothing is written.
  if (!update && probed != kc::errSecItemNotFound) {
    store(error, securityError(probed));
    return false;
  }
  Ref<Error> attributeError;
  // Nullopt in place of the key selects the form without search terms, which an update needs.
  auto attributes = attributesWithKey(update ? std::nullopt : key, value, &attributeError);
  if (!attributes) {
    const long long code = attributeError ? attributeError->code() : kUnexpectedErrorCode;
    platform::reportDiagnostic("error: [" + std::to_string(code) + "] " + localized(kUnexpected));
    store(error, attributeError);
    return false;
  }
  // Extras that aren't given are left out rather than cleared, so an update keeps the label or
  // comment already stored.
  if (extra.genericAttribute) attributes->setObject(platform::dataOf(*extra.genericAttribute), kc::kSecAttrGeneric);
  if (extra.label) attributes->setObject(platform::str(*extra.label), kc::kSecAttrLabel);
  if (extra.comment) attributes->setObject(platform::str(*extra.comment), kc::kSecAttrComment);

  kc::OSStatus status;
  if (update) {
    // Built anew instead of reusing the probe, which carries the flag that forbids authentication.
    auto match = query();
    match->setObject(platform::str(*key), kc::kSecAttrAccount);
    status = kc::SecItemUpdate(*match, *attributes);
  } else {
    status = kc::SecItemAdd(*attributes, nullptr);
  }
  if (status == kc::errSecSuccess) return true;
  store(error, securityError(status));
  return false;
}

bool KeyCoffer::updateData(const Key& key, const std::function<Ref<Data>(const Ref<Data>&)>& change, Ref<Error>* error) {
  if (!key) {
    store(error, argumentError(localized(kKeyMustNotBeNil)));
    return false;
  }
  // Collects errors from the read, the write and the lock; the caller's pointer is set only at the
  // end.
  Ref<Error> failure;
  // The lock is named after the place and the key: service "app" with key "token" gives
  // "app/token". The access group isn't part of the name, so objects that differ only there wait
  // for each other.
  const bool changed = kc::changeItem((server_ ? server_->absoluteString() : service_) + "/" + *key, [&] {
    // Not found reads as null without an error; a read that failed must not become a write.
    auto current = dataForKey(key, &failure);
    // Both tests are needed. A read that succeeded on a retry leaves failure set but has a value,
    // and goes on. Null with failure set stops here, even if the last try found no item after an
    // earlier one failed.
    if (!current && failure) return false;
    Ref<Data> made = change(current);
    // The value handed back as it was handed over: already so, nothing to write.
    if (made == current) return true;
    // The test above compares pointers, so a new object with equal bytes is still written. A null
    // result for an existing item reaches setData and removes it.
    return setData(made, key, &failure);
  }, &failure);
  // Stored only on failure, so an error left by a retried read doesn't reach a caller whose change
  // succeeded.
  if (!changed) store(error, failure);
  return changed;
}

bool KeyCoffer::setString(const Text& value, const Key& key, const ItemAttributes& extra, Ref<Error>* error) {
  if (!value) return removeItemForKey(key, error);
  // Text is stored as its bytes, which is why the same item can be read through either dataForKey
  // or stringForKey. A nil key is caught in setData, or in the removal above.
  return setData(platform::dataOf(*value), key, extra, error);
}

bool KeyCoffer::removeItemForKey(const Key& key, Ref<Error>* error) {
  if (!key) {
    store(error, argumentError(localized(kKeyMustNotBeNil)));
    return false;
  }
  auto q = query();
  // This term confines the delete to one key; without it the query would match the whole service
  // or server.
  q->setObject(platform::str(*key), kc::kSecAttrAccount);
  const auto status = kc::SecItemDelete(*q);
  if (status == kc::errSecSuccess || status == kc::errSecItemNotFound) return true;
  store(error, securityError(status));
  return false;
}

// Deletes with the bare query, so it takes whatever matches the service and group, or the server
// attributes, including items written through other objects. An internet object with no server has
// only its class to narrow the delete.
bool KeyCoffer::removeAllItems(Ref<Error>* error) {
  const auto status = kc::SecItemDelete(*query());
  if (status == kc::errSecSuccess || status == kc::errSecItemNotFound) return true;
  store(error, securityError(status));
  return false;
}

// --- Listing ---------------------------------------------------------------------------------------

Ref<Array> KeyCoffer::items() const { return copyAll(query(), true); }

// prettify turns null into an empty array, so a keychain failure looks like "no items" here. Call
// items() to tell the two apart.
Ref<Array> KeyCoffer::allItems() const { return prettify(itemClass_, items()); }

Ref<Array> KeyCoffer::allKeys() const {
  auto keys = platform::marr();
  if (auto pretty = allItems()) {
    for (const Id& item : *pretty) {
      // Entries without an account have no "key" and are skipped, so the result can be shorter
      // than allItems().
      if (auto key = platform::cast<Dictionary>(item)->objectForKey("key")) keys->addObject(key);
    }
  }
  return keys;
}

// Works only on its arguments, so stored and freshly copied arrays are treated alike. Elements
// that aren't dictionaries are dropped, and a null input gives an empty array.
Ref<Array> KeyCoffer::prettify(int64_t itemClass, const Ref<Array>& items) {
  auto out = platform::marr();
  if (!items) return out;
  // The class comes from the caller, not from the items, and decides which place names are copied:
  // it must be the class the items were listed with.
  const bool internet = itemClass == kItemClassInternetPassword;
  for (const Id& element : *items) {
    auto raw = platform::cast<Dictionary>(element);
    if (!raw) continue;
    auto item = MutableDictionary::make();
    auto copyIf = [&](const char* rawKey, const char* name) {
      if (auto value = raw->objectForKey(rawKey)) item->setObject(value, name);
    };
    item->setObject(platform::str(internet ? "InternetPassword" : "GenericPassword"), "class");
    if (internet) {
      copyIf(kc::kSecAttrServer, "server");
      copyIf(kc::kSecAttrProtocol, "protocol");
      copyIf(kc::kSecAttrAuthenticationType, "authenticationType");
    } else {
      copyIf(kc::kSecAttrService, "service");
      copyIf(kc::kSecAttrAccessGroup, "accessGroup");
    }
    copyIf(kc::kSecAttrAccount, "key");
    // The value is a secret: its presence is shown, never its bytes.
    if (raw->objectForKey(kc::kSecValueData)) item->setObject(platform::str(kRedacted), "value");
    copyIf(kc::kSecAttrAccessible, "accessibility");
    copyIf(kc::kSecAttrSynchronizable, "synchronizable");
    out->addObject(item);
  }
  return out;
}

// Queries by class alone, with no service or server, so the listing isn't tied to one object.
// Values are loaded, but prettify replaces them before they are returned.
Ref<Array> KeyCoffer::allItemsWithItemClass(int64_t itemClass) {
  auto q = MutableDictionary::make();
  q->setObject(platform::str(itemClassName(itemClass)), kc::kSecClass);
  return prettify(itemClass, copyAll(q, true));
}

Ref<Array> KeyCoffer::allKeysWithItemClass(int64_t itemClass) {
  auto q = MutableDictionary::make();
  q->setObject(platform::str(itemClassName(itemClass)), kc::kSecClass);
  auto out = platform::marr();
  // Asks for attributes only, since the entries built below never mention the value.
  auto found = copyAll(q, false);
  if (!found) return out;
  const bool internet = itemClass == kItemClassInternetPassword;
  for (const Id& element : *found) {
    auto raw = platform::cast<Dictionary>(element);
    if (!raw) continue;
    auto entry = MutableDictionary::make();
    // Unlike prettify, a missing attribute becomes "" here, so each entry has both names. textOf
    // also turns an account stored as bytes into text.
    entry->setObject(platform::str(textOf(raw->objectForKey(kc::kSecAttrAccount)).value_or("")), "key");
    const char* place = internet ? kc::kSecAttrServer : kc::kSecAttrService;
    entry->setObject(platform::str(textOf(raw->objectForKey(place)).value_or("")), internet ? "server" : "service");
    out->addObject(entry);
  }
  return out;
}

std::string KeyCoffer::description() const {
  auto pretty = allItems();
  if (!pretty || pretty->empty()) return "()";
  std::string text = "(\n";
  for (const Id& item : *pretty) text += "    " + item->descriptionWithIndent(0);
  return text + ")";
}

std::string KeyCoffer::debugDescription() const {
  auto raw = items();
  // Keeps a keychain failure distinct from an empty list, which description() cannot do.
  if (!raw) return "(null)";
  auto shown = platform::marr();
  for (const Id& element : *raw) {
    auto item = platform::cast<Dictionary>(element);
    if (!item) continue;
    // Redaction works on a mutable copy, leaving the listed dictionary as it was. Items without a
    // value stay without one.
    auto copy = platform::cast<MutableDictionary>(item->mutableCopy());
    if (copy->objectForKey(kc::kSecValueData)) copy->setObject(platform::str(kRedacted), kc::kSecValueData);
    shown->addObject(copy);
  }
  return shown->descriptionWithIndent(0);
}

// --- Class convenience forms -----------------------------------------------------------------------

KeyCoffer::Text KeyCoffer::stringForKey(const Key& key, const Text& service, const Text& accessGroup,
                                        Ref<Error>* error) {
  // Checked before the object is made, so a nil key doesn't resolve the default service.
  if (!key) {
    store(error, argumentError(localized(kKeyMustNotBeNil)));
    return std::nullopt;
  }
  return keyChainStoreWithService(service, accessGroup)->stringForKey(key, error);
}

Ref<Data> KeyCoffer::dataForKey(const Key& key, const Text& service, const Text& accessGroup, Ref<Error>* error) {
  if (!key) {
    store(error, argumentError(localized(kKeyMustNotBeNil)));
    return nullptr;
  }
  return keyChainStoreWithService(service, accessGroup)->dataForKey(key, error);
}

bool KeyCoffer::setData(const Ref<Data>& value, const Key& key, const Text& service, const Text& accessGroup,
                        const std::optional<std::string>& genericAttribute, Ref<Error>* error) {
  if (!key) {
    store(error, argumentError(localized(kKeyMustNotBeNil)));
    return false;
  }
  // The new object has default settings: accessible after first unlock, no policy, not
  // synchronizable. The braces fill the generic attribute, label and comment in field order.
  return keyChainStoreWithService(service, accessGroup)
      ->setData(value, key, ItemAttributes{genericAttribute, std::nullopt, std::nullopt}, nullptr);
}

bool KeyCoffer::setString(const Text& value, const Key& key, const Text& service, const Text& accessGroup,
                          const std::optional<std::string>& genericAttribute, Ref<Error>* error) {
  // Must come before the conversion below, which dereferences the value.
  if (!value) return removeItemForKey(key, service, accessGroup, error);
  return setData(platform::dataOf(*value), key, service, accessGroup, genericAttribute, error);
}

bool KeyCoffer::removeItemForKey(const Key& key, const Text& service, const Text& accessGroup, Ref<Error>* error) {
  if (!key) {
    store(error, argumentError(localized(kKeyMustNotBeNil)));
    return false;
  }
  return keyChainStoreWithService(service, accessGroup)->removeItemForKey(key, error);
}

// Needs no key, and a nil service means the default one: calling it with two nils clears the
// default service's items.
bool KeyCoffer::removeAllItemsForService(const Text& service, const Text& accessGroup, Ref<Error>* error) {
  return keyChainStoreWithService(service, accessGroup)->removeAllItems(error);
}

// --- Shared web credentials ------------------------------------------------------------------------

std::optional<std::string> KeyCoffer::sharedWebCredentialDomain() const {
  // Only the server constructor sets server_, so an object bound to a service has no domain.
  if (!server_) return std::nullopt;
  auto host = server_->host();
  // An empty host counts as none, so the callers report an argument error instead of asking for
  // credentials of "".
  if (!host || host->empty()) return std::nullopt;
  return host;
}

void KeyCoffer::requestSharedWebCredential(const Text& domain, const Text& account,
                                           const CredentialsCompletion& completion) const {
  // The callback captures a copy of completion and not this object, so it stays valid even if it
  // runs after the call has returned or the object is gone.
  kc::SecRequestSharedWebCredential(domain, account, [completion](Ref<Array> credentials, Ref<Error> error) {
    // Finding no credential is an ordinary outcome and isn't logged, but the error still goes to
    // the completion.
    if (error && error->code() != kc::errSecItemNotFound) {
      platform::reportDiagnostic("error: [" + std::to_string(error->code()) + "] " + error->localizedDescription());
    }
    // The completion gets an array even on failure, empty when there are no credentials.
    auto out = platform::marr();
    if (credentials) {
      for (const Id& element : *credentials) {
        auto credential = platform::cast<Dictionary>(element);
        if (!credential) continue;
        auto entry = MutableDictionary::make();
        if (auto v = credential->objectForKey(kc::kSecAttrServer)) entry->setObject(v, "server");
        if (auto v = credential->objectForKey(kc::kSecAttrAccount)) entry->setObject(v, "account");
        // The password is passed on in the clear, unlike in the item listings, so these entries
        // must not be logged.
        if (auto v = credential->objectForKey(kc::kSecSharedPassword)) entry->setObject(v, "password");
        out->addObject(entry);
      }
    }
    if (completion) completion(out, error);
  });
}

namespace {
// Looks at the first credential only. An empty list, a first element that isn't a dictionary, or a
// missing entry gives nullopt.
KeyCoffer::Text firstText(const Ref<Array>& credentials, const char* name) {
  if (!credentials || credentials->empty()) return std::nullopt;
  auto first = platform::cast<Dictionary>(credentials->firstObject());
  return first ? textOf(first->objectForKey(name)) : std::nullopt;
}
}  // namespace

void KeyCoffer::sharedPassword(const std::function<void(Text, Text, Ref<Error>)>& completion) const {
  auto domain = sharedWebCredentialDomain();
  if (!domain) {
    // Without a domain the completion runs at once, before this method returns; callers must be
    // ready for that.
    if (completion) completion(std::nullopt, std::nullopt, argumentError(localized(kServerMustNotBeNil)));
    return;
  }
  requestSharedWebCredential(domain, std::nullopt, [completion](Ref<Array> credentials, Ref<Error> error) {
    // Account and password are both taken from the first entry, so they belong together even when
    // several credentials come back.
    if (completion) completion(firstText(credentials, "account"), firstText(credentials, "password"), error);
  });
}

void KeyCoffer::sharedPasswordForAccount(const std::string& account,
                                         const std::function<void(Text, Ref<Error>)>& completion) const {
  auto domain = sharedWebCredentialDomain();
  if (!domain) {
    if (completion) completion(std::nullopt, argumentError(localized(kServerMustNotBeNil)));
    return;
  }
  // Passing the account narrows the request, so only the password needs to be handed back.
  requestSharedWebCredential(domain, account, [completion](Ref<Array> credentials, Ref<Error> error) {
    if (completion) completion(firstText(credentials, "password"), error);
  });
}

void KeyCoffer::setSharedPassword(const Text& password, const std::string& account,
                                  const std::function<void(Ref<Error>)>& completion) const {
  auto domain = sharedWebCredentialDomain();
  if (!domain) {
    if (completion) completion(argumentError(localized(kServerMustNotBeNil)));
    return;
  }
  // A nullopt password is passed through as it is: this is how removeSharedPasswordForAccount asks
  // for removal.
  kc::SecAddSharedWebCredential(*domain, account, password, [completion](Ref<Error> error) {
    if (completion) completion(error);
  });
}

Ref<String> KeyCoffer::generatePassword() { return kc::SecCreateSharedWebCredentialPassword(); }

// --- Error builders --------------------------------------------------------------------------------

Ref<Error> KeyCoffer::argumentError(const std::string& message) {
  return makeError(kArgumentErrorCode, message, "error: ");
}
Ref<Error> KeyCoffer::conversionError(const std::string& message) {
  return makeError(kConversionErrorCode, message, "error: ");
}
Ref<Error> KeyCoffer::unexpectedError(const std::string& message) {
  return makeError(kUnexpectedErrorCode, message, "error: ");
}
Ref<Error> KeyCoffer::securityError(int32_t status) {
  // A keychain whose files cannot be used has named the file and the reason on its own line (for
  // a container root of no use, the root's line): the status adds nothing to it.
  const bool told = (status == kc::errSecIO || status == kc::errSecDiskFull) && kc::storage::reportedInCall();
  // A null prefix silences only the log line; the returned error still carries the status as its
  // code.
  return makeError(status, localized(kSecurity), told ? nullptr : "OSStatus error: ");
}
