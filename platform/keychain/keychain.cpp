// The keychain's item calls: attribute dictionaries in and out, matching, primary keys, access
// groups and lock states over the store of keychain_storage.h; and the struct wrappers.
#include "platform/keychain/keychain.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/app/bundle.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/keychain/keychain_storage.h"

namespace platform::keychain {

using storage::ItemClass;
using storage::Store;
using storage::StoredItem;

namespace {

// Turns attribute dictionaries into checked requests, runs them over the item lists of access
// groups and shapes what is returned. An item call asks the fault injector first, then parses,
// checks group and lock state, and works on a Store of its own; changes are made in that store's
// lists and written by its commit, so a return before the commit drops them. The struct wrappers
// build the same kind of dictionaries and take the same steps. Access groups, lock state and
// injector are process-wide settings behind one mutex, and the environment is consulted when
// groups or lock state have no override.
constexpr const char* kAccessibilityNames[] = {"WhenUnlocked", "AfterFirstUnlock", "WhenPasscodeSetThisDeviceOnly",
                                               "WhenUnlockedThisDeviceOnly", "AfterFirstUnlockThisDeviceOnly"};
// These are suffixes: isOneOf strips the constant's prefix before comparing, so a new protocol is
// added here without its prefix.
constexpr const char* kProtocolNames[] = {
    "FTP",  "FTPAccount", "HTTP", "IRC",  "NNTP",  "POP3",       "SMTP",       "SOCKS",    "IMAP", "LDAP",
    "AppleTalk", "AFP",   "Telnet", "SSH", "FTPS", "HTTPS",      "HTTPProxy",  "HTTPSProxy", "FTPProxy", "SMB",
    "RTSP", "RTSPProxy",  "DAAP", "EPPC", "NNTPS", "LDAPS",      "TelnetS",    "IRCS",     "POP3S"};
constexpr const char* kAuthenticationTypeNames[] = {"NTLM",      "MSN",        "DPA",      "RPA",
                                                    "HTTPBasic", "HTTPDigest", "HTMLForm", "Default"};
constexpr const char* kDefaultGroup = "default";

// Strips `prefix`, then looks for an exact, case-sensitive match among `names`. The prefix
// followed by "HTTPS" passes against the protocol names; the prefix alone leaves an empty text,
// which is in none of the tables.
bool isOneOf(std::string_view value, std::string_view prefix, std::span<const char* const> names) {
  if (!value.starts_with(prefix)) return false;
  value.remove_prefix(prefix.size());
  return std::any_of(names.begin(), names.end(), [&](const char* name) { return value == name; });
}

// The passcode class counts as when-unlocked too. An item with no protection at all gives false;
// addItem avoids storing one like that by filling in a default class.
bool isWhenUnlockedClass(const std::optional<std::string>& protection) {
  return protection && (*protection == kSecAttrAccessibleWhenUnlocked ||
                        *protection == kSecAttrAccessibleWhenUnlockedThisDeviceOnly ||
                        *protection == kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly);
}

// The text attributes, each stored in one member of StoredItem. Named ones take only the
// constants of their prefix.
struct TextAttribute {
  // One row drives four steps: parse fills the member, matches compares it, apply overwrites it
  // and attributesOf returns it under the same key.
  const char* key;
  std::optional<std::string> StoredItem::*member;
  // Set together with `names`; parse reads the prefix only when `names` is set, so a row with one
  // and not the other breaks that check.
  const char* prefix = nullptr;
  std::span<const char* const> (*names)() = nullptr;
};

// A row added here is parsed, matched, updated and returned without further code. The primary key
// and the internet-only checks name their members by hand, so an attribute that belongs to either
// needs a change there as well.
const TextAttribute kTextAttributes[] = {
    {kSecAttrService, &StoredItem::service},
    {kSecAttrAccount, &StoredItem::account},
    {kSecAttrLabel, &StoredItem::label},
    {kSecAttrComment, &StoredItem::comment},
    {kSecAttrGeneric, &StoredItem::generic},  // bytes: Data in results
    {kSecAttrServer, &StoredItem::server},
    {kSecAttrAccessible, &StoredItem::accessible, kSecAttrAccessiblePrefix, &accessibilityNames},
    {kSecAttrProtocol, &StoredItem::protocol, kSecAttrProtocolPrefix, &protocolNames},
    {kSecAttrAuthenticationType, &StoredItem::authenticationType, kSecAttrAuthenticationTypePrefix,
     &authenticationTypeNames},
};

// Null tells parse that the key is not a text attribute, and it goes on to the remaining keys.
const TextAttribute* textAttribute(std::string_view key) {
  for (const TextAttribute& attribute : kTextAttributes) {
    if (key == attribute.key) return &attribute;
  }
  return nullptr;
}

// --- Process settings --------------------------------------------------------------------------

struct Settings {
  // Guards the three settings below. Code here copies a setting out under the lock and uses the
  // copy after releasing it.
  platform::Mutex mutex;
  // Unset means no override. An empty list is an override too: it stops accessGroups from looking
  // at the environment or the bundle.
  std::optional<std::vector<std::string>> accessGroups;
  std::optional<LockState> lockState;
  std::function<OSStatus(Operation, const Dictionary&)> faultInjector;
};

Settings& settings() {
  // Allocated once and not deleted, so the settings and their mutex stay usable by code that still
  // runs while static objects are destroyed at exit.
  static auto* s = new Settings();
  return *s;
}

}  // namespace

// Splits on commas, trims spaces and drops empty parts: " a, ,b" gives "a" and "b". Names are not
// validated here; that is left to the calls that use them.
std::vector<std::string> parseAccessGroups(std::string_view text) {
  std::vector<std::string> groups;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) groups.emplace_back(part);
    // The last part has no comma after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return groups;
}

namespace {

// Every item call begins here.
OSStatus injectedStatus(Operation operation, const Dictionary& query) {
  // Comes before the injector, so a call the injector refuses has begun as far as the storage is
  // concerned.
  storage::beginCall();
  std::function<OSStatus(Operation, const Dictionary&)> injector;
  {
    platform::MutexLock lock(settings().mutex);
    // Copied under the lock and called after it is released, so an injector may itself use
    // functions that take the settings mutex, such as lockState or setFaultInjector.
    injector = settings().faultInjector;
  }
  // Callers go on only with errSecSuccess and hand back whatever else the injector returns. The
  // dictionary has not been parsed yet, so an injector can be given a malformed one.
  return injector ? injector(operation, query) : errSecSuccess;
}

// --- Attribute dictionaries --------------------------------------------------------------------

enum class Purpose { add, query, update };
// For a query, `unspecified` and `no` both select items that are not synchronizable. For an update
// they differ: `unspecified` keeps the item's flag and `no` clears it. parse yields `any` for
// queries alone.
enum class Sync { unspecified, no, yes, any };

// A dictionary checked and taken apart. Every attribute that is present must match (queries) or
// is written (adds and updates).
struct Request {
  // Set by parse for adds and queries, which fail without it; an update may not carry a class, so
  // there it stays empty.
  std::optional<ItemClass> itemClass;
  // Unset means no group was named: an add then uses the default group, a query searches several,
  // and an update leaves items where they are.
  std::optional<std::string> group;
  Sync sync = Sync::unspecified;
  StoredItem attributes;  // text, number and value attributes that were given
  bool hasAccessControl = false;
  bool matchAll = false;
  bool returnData = false;
  bool returnAttributes = false;
};

// Text and raw bytes are interchangeable as input, so a caller may give an attribute as String or
// Data. Another type gives nullopt, which parse turns into errSecParam.
std::optional<std::string> textOf(const Id& value) {
  if (auto text = cast<String>(value)) return text->utf8();
  if (auto data = cast<Data>(value)) return std::string(data->bytes().begin(), data->bytes().end());
  return std::nullopt;
}

// Takes numbers as well as booleans, so 1 works as a flag, whereas parse's `integer` refuses a
// boolean for a numeric attribute.
std::optional<bool> boolOf(const Id& value) {
  auto number = cast<Number>(value);
  if (!number) return std::nullopt;
  return number->boolValue();
}

// Fills `request` key by key and stops at the first bad one with errSecParam. On failure the
// request may be half filled, so callers must drop it. Checks that depend on several keys come
// after the loop, because the enumeration order should not matter.
OSStatus parse(const Dictionary& dictionary, Purpose purpose, Request& request) {
  OSStatus status = errSecSuccess;
  dictionary.enumerateKeysAndObjects([&](const Id& keyObject, const Id& value, bool& stop) {
    auto keyText = cast<String>(keyObject);
    if (!keyText) {
      status = errSecParam;
      stop = true;
      return;
    }
    const std::string& key = keyText->utf8();
    auto fail = [&] {
      status = errSecParam;
      stop = true;
    };
    auto text = [&](std::optional<std::string>& target) {
      std::optional<std::string> t = textOf(value);
      if (!t) return fail();
      target = std::move(t);
    };
    auto integer = [&](std::optional<int64_t>& target) {
      auto n = cast<Number>(value);
      if (!n || n->isBool()) return fail();
      target = n->longLongValue();
    };
    // Refused in an update's attributes even when false, since an update returns no items.
    auto flag = [&](bool& target) {
      std::optional<bool> b = boolOf(value);
      if (!b || purpose == Purpose::update) return fail();
      target = *b;
    };
    StoredItem& a = request.attributes;
    if (key == kSecClass) {
      auto t = cast<String>(value);
      // The class is part of what identifies an item, so an update cannot change it.
      if (purpose == Purpose::update || !t) return fail();
      if (t->utf8() == kSecClassGenericPassword) {
        request.itemClass = ItemClass::genericPassword;
      } else if (t->utf8() == kSecClassInternetPassword) {
        request.itemClass = ItemClass::internetPassword;
      } else {
        fail();
      }
    } else if (key == kSecAttrAccessGroup) {
      std::optional<std::string> group;
      text(group);
      // A value of the wrong type has already set the failure inside `text`, leaving `group`
      // empty; this test adds the check of the name itself.
      if (group && !storage::isValidGroupName(*group)) return fail();
      request.group = std::move(group);
    } else if (key == kSecAttrSynchronizable) {
      auto t = cast<String>(value);
      // The "any" constant counts in a query alone. In an add or update the same text falls
      // through to boolOf, which takes only numbers, and so fails.
      if (t && t->utf8() == kSecAttrSynchronizableAny && purpose == Purpose::query) {
        request.sync = Sync::any;
      } else if (std::optional<bool> b = boolOf(value)) {
        request.sync = *b ? Sync::yes : Sync::no;
      } else {
        fail();
      }
    } else if (const TextAttribute* attribute = textAttribute(key)) {
      // Named values come as text or, as the session store writes them, as its UTF-8 bytes.
      std::optional<std::string> given = textOf(value);
      // The prefix and the list are looked at only for rows with `names`; free text such as a
      // label or an account is taken as given, empty included.
      if (!given || (attribute->names && !isOneOf(*given, attribute->prefix, attribute->names()))) return fail();
      a.*(attribute->member) = std::move(given);
    } else if (key == kSecAttrPort) {
      integer(a.port);
    } else if (key == kSecAttrType) {
      integer(a.type);
    } else if (key == kSecAttrAccessControl) {
      auto control = cast<AccessControl>(value);
      // An access control can be written but not searched for, and its protection must be one of
      // the known accessibility names, as for a plain accessible attribute.
      if (!control || purpose == Purpose::query ||
          !isOneOf(control->protection(), kSecAttrAccessiblePrefix, accessibilityNames())) {
        return fail();
      }
      a.accessControlProtection = control->protection();
      a.accessControlFlags = control->flags();
      request.hasAccessControl = true;
    } else if (key == kSecValueData) {
      std::optional<std::string> bytes = textOf(value);
      // Queries cannot search by secret; the value is accepted for adds and updates.
      if (!bytes || purpose == Purpose::query) return fail();
      // The secret goes into SecretBytes before the plain string is cleared; in the other order
      // there would be nothing left to store.
      a.value = SecretBytes(*bytes);
      clearBuffer(*bytes);
    } else if (key == kSecMatchLimit) {
      auto t = cast<String>(value);
      if (!t || purpose == Purpose::update) return fail();
      if (t->utf8() == kSecMatchLimitAll) {
        // "One" is the default, so naming it changes nothing. The limit has to be one of the two
        // text constants: a number is refused.
        request.matchAll = true;
      } else if (t->utf8() != kSecMatchLimitOne) {
        fail();
      }
    } else if (key == kSecReturnData) {
      flag(request.returnData);
    } else if (key == kSecReturnAttributes) {
      flag(request.returnAttributes);
    } else if (key == kSecUseOperationPrompt || key == kSecUseNoAuthenticationUI || key == kSecUseAuthenticationUI) {
      // No authentication interface exists here; accepted so that callers' queries pass.
    } else {
      // An unknown key fails the whole call. Were it ignored, a mistyped attribute in a delete
      // query would widen the match and remove more items than the caller meant.
      fail();
    }
  });
  if (status != errSecSuccess) return status;
  // addItem and matches dereference the class without a check and rely on this line.
  if (purpose != Purpose::update && !request.itemClass) return errSecParam;
  const StoredItem& a = request.attributes;
  const bool internetOnly = a.server || a.port || a.protocol || a.authenticationType;
  // Cannot catch an update's attributes, which have no class of their own; SecItemUpdate repeats
  // the test with the class from its query.
  if (internetOnly && request.itemClass == ItemClass::genericPassword) return errSecParam;
  // An add yields a single item, so asking for all matches makes no sense there.
  if (purpose == Purpose::add && request.matchAll) return errSecParam;
  return errSecSuccess;
}

// Two attribute values are the same when equal, a missing one counting as empty.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.value_or(std::string()) == b.value_or(std::string());
}

// Whether two items of one group would collide. Service, account, class and the synchronizable
// flag count for both classes; internet passwords add server, port, protocol and authentication
// type. Two generic passwords that differ only in label collide, while a synchronizable and a
// plain one do not. The group is not compared, so callers must pass items of the same group.
bool samePrimaryKey(const StoredItem& a, const StoredItem& b) {
  if (a.itemClass != b.itemClass || a.synchronizable != b.synchronizable || !sameText(a.service, b.service) ||
      !sameText(a.account, b.account)) {
    return false;
  }
  if (a.itemClass == ItemClass::genericPassword) return true;
  return sameText(a.server, b.server) && a.port.value_or(0) == b.port.value_or(0) &&
         sameText(a.protocol, b.protocol) && sameText(a.authenticationType, b.authenticationType);
}

// Tests one item against what the query names; the group is settled earlier, by which lists
// findMatches walks. Needs a query that parse accepted, because the class is dereferenced.
bool matches(const StoredItem& item, const Request& query) {
  if (item.itemClass != *query.itemClass) return false;
  switch (query.sync) {
    case Sync::unspecified:
    // A query that does not mention synchronization therefore misses synchronizable items; it has
    // to ask for "any" to see both kinds.
    case Sync::no:
      if (item.synchronizable) return false;
      break;
    case Sync::yes:
      if (!item.synchronizable) return false;
      break;
    case Sync::any: break;
  }
  const StoredItem& q = query.attributes;
  for (const TextAttribute& attribute : kTextAttributes) {
    // An attribute the query leaves out is not compared. One given as empty is: account "" matches
    // items with an empty account or none, not those with a name.
    if (q.*attribute.member && !sameText(q.*attribute.member, item.*attribute.member)) return false;
  }
  if (q.port && *q.port != item.port.value_or(0)) return false;
  if (q.type && *q.type != item.type.value_or(0)) return false;
  return true;
}

// Writes the given attributes over an item's.
void apply(StoredItem& item, const Request& change) {
  const StoredItem& c = change.attributes;
  for (const TextAttribute& attribute : kTextAttributes) {
    if (c.*attribute.member) item.*attribute.member = c.*attribute.member;
  }
  if (c.port) item.port = c.port;
  if (c.type) item.type = c.type;
  // When a change gives both an access control and a plain class, the access control is kept,
  // because this branch is taken first.
  if (change.hasAccessControl) {
    item.accessControlProtection = c.accessControlProtection;
    item.accessControlFlags = c.accessControlFlags;
  } else if (c.accessible) {
    item.accessControlProtection.reset();  // a plain class replaces an access control
    item.accessControlFlags.reset();
  }
  if (c.value) item.value = c.value;
  // With `unspecified` the item keeps its flag, so an ordinary update does not turn a
  // synchronizable item into a plain one.
  if (change.sync == Sync::yes || change.sync == Sync::no) item.synchronizable = change.sync == Sync::yes;
}

// Builds the dictionary a caller sees. The group is a parameter because it comes from the list the
// item was found in. Attributes the item lacks are left out, and so is the secret unless
// `withData` asks for it.
Ref<Dictionary> attributesOf(const StoredItem& item, const std::string& group, bool withData) {
  auto out = MutableDictionary::make();
  out->setObject(str(item.itemClass == ItemClass::genericPassword ? kSecClassGenericPassword : kSecClassInternetPassword),
                 kSecClass);
  out->setObject(str(group), kSecAttrAccessGroup);
  out->setObject(boolean(item.synchronizable), kSecAttrSynchronizable);
  for (const TextAttribute& attribute : kTextAttributes) {
    const std::optional<std::string>& value = item.*attribute.member;
    if (!value) continue;
    // Given back as Data whatever type it was stored from; the other rows of the table come back
    // as text.
    if (attribute.member == &StoredItem::generic) {
      out->setObject(dataOf(std::string_view(*value)), attribute.key);
    } else {
      out->setObject(str(*value), attribute.key);
    }
  }
  if (item.port) out->setObject(num(static_cast<long long>(*item.port)), kSecAttrPort);
  if (item.type) out->setObject(num(static_cast<long long>(*item.type)), kSecAttrType);
  if (item.accessControlProtection) {
    out->setObject(std::make_shared<AccessControl>(*item.accessControlProtection, item.accessControlFlags.value_or(0)),
                   kSecAttrAccessControl);
  }
  if (withData && item.value) out->setObject(dataOf(item.value->view()), kSecValueData);
  return out;
}

// The return flags choose the shape: neither gives null, data alone gives Data (empty for an item
// without a value), and attributes give a dictionary that also holds the data when both are set.
// `found` must not be empty, as the single result reads its front.
Id resultOf(const std::vector<std::pair<std::string, const StoredItem*>>& found, const Request& query) {
  if (!query.returnData && !query.returnAttributes) return nullptr;
  auto one = [&](const std::string& group, const StoredItem& item) -> Id {
    if (query.returnAttributes) return attributesOf(item, group, query.returnData);
    return dataOf(item.value ? item.value->view() : std::string_view());
  };
  if (!query.matchAll) return one(found.front().first, *found.front().second);
  // With the "all" limit the result is an array even for one match, so callers can rely on the
  // type.
  auto array = std::make_shared<MutableArray>();
  for (const auto& [group, item] : found) array->addObject(one(group, *item));
  return array;
}

bool groupAllowed(const std::string& group) {
  const std::vector<std::string> declared = accessGroups();
  // Declaring no groups means no restriction: every group is then allowed.
  return declared.empty() || std::find(declared.begin(), declared.end(), group) != declared.end();
}

// The groups a query looks in: the one it names, else every declared group, else every group file.
OSStatus groupsToSearch(const Request& query, Store& store, std::vector<std::string>& groups) {
  if (query.group) {
    if (!groupAllowed(*query.group)) return errSecMissingEntitlement;
    groups = {*query.group};
    return errSecSuccess;
  }
  groups = accessGroups();
  if (groups.empty()) groups = store.groupsOnDisk();
  // A declared group with an unusable name is skipped, so one bad entry does not fail queries over
  // the others. A group named in the query was already checked by parse.
  std::erase_if(groups, [](const std::string& g) { return !storage::isValidGroupName(g); });
  return errSecSuccess;
}

// Where each match lives: its group and index there.
using Matches = std::vector<std::pair<std::string, size_t>>;

// Collects matches group by group with rising indexes, an order removeMatches and SecItemUpdate
// depend on. It gathers them regardless of the match limit, which SecItemCopyMatching applies
// afterwards. Success means at least one match.
OSStatus findMatches(const Request& query, Store& store, Matches& found) {
  if (store.status() != errSecSuccess) return store.status();
  std::vector<std::string> groups;
  if (OSStatus status = groupsToSearch(query, store, groups); status != errSecSuccess) return status;
  for (const std::string& group : groups) {
    std::vector<StoredItem>* items = store.items(group);
    // One group that cannot be loaded fails the whole search; carrying on would pass off a partial
    // result as complete.
    if (!items) return errSecIO;
    for (size_t i = 0; i < items->size(); ++i) {
      if (matches((*items)[i], query)) found.emplace_back(group, i);
    }
  }
  return found.empty() ? errSecItemNotFound : errSecSuccess;
}

// The common opening of every call: the store, and the before-first-unlock refusal.
OSStatus lockRefusal() { return lockState() == LockState::beforeFirstUnlock ? errSecInteractionNotAllowed : errSecSuccess; }

// What every query call checks before it touches a file: the group it names, and the lock.
OSStatus queryRefusal(const Request& query) {
  // The group comes before the lock, so an undeclared group gives errSecMissingEntitlement
  // whatever the lock state.
  if (query.group && !groupAllowed(*query.group)) return errSecMissingEntitlement;
  return lockRefusal();
}

// While locked, matches of a when-unlocked class refuse the whole call.
OSStatus lockedMatchRefusal(Store& store, const Matches& found) {
  // Before the first unlock, lockRefusal has already ended the call, so `locked` is the one state
  // left to handle here.
  if (lockState() != LockState::locked) return errSecSuccess;
  for (const auto& [group, index] : found) {
    if (isWhenUnlockedClass((*store.items(group))[index].protection())) return errSecInteractionNotAllowed;
  }
  return errSecSuccess;
}

// Takes the matches out of their groups (last first, so the indexes stay right).
void removeMatches(Store& store, const Matches& found) {
  // With A B C D and matches at 1 and 3, D goes first and then B. Removing B first would shift D
  // to index 2 and leave 3 past the end.
  for (auto match = found.rbegin(); match != found.rend(); ++match) {
    std::vector<StoredItem>& items = *store.items(match->first);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(match->second));
    store.changed(match->first);
  }
}

// Adds `item` to `group`; with `replace`, an item of the same primary key is replaced instead of
// refusing the add as a duplicate.
OSStatus addItem(const Request& request, bool replace, Id* result) {
  // With declared groups "g1" and "g2" and none named, the item goes to "g1"; with none declared,
  // to "default".
  const std::string group = request.group.value_or(defaultAccessGroup());
  // Repeated here because the default group comes from settings, the environment or the bundle and
  // has not been through parse.
  if (!storage::isValidGroupName(group)) return errSecParam;
  if (!groupAllowed(group)) return errSecMissingEntitlement;
  StoredItem item = request.attributes;
  item.itemClass = *request.itemClass;
  item.synchronizable = request.sync == Sync::yes;
  // Gives each new item a protection class, so the locked checks have something to judge. The
  // default is the strict one: such an item cannot be added or read while locked.
  if (!item.accessible && !item.accessControlProtection) item.accessible = kSecAttrAccessibleWhenUnlocked;
  // Both lock checks on the new item come before the store is opened, so a refused add touches no
  // file.
  if (OSStatus status = lockRefusal(); status != errSecSuccess) return status;
  if (lockState() == LockState::locked && isWhenUnlockedClass(item.protection())) return errSecInteractionNotAllowed;
  Store store;
  if (store.status() != errSecSuccess) return store.status();
  std::vector<StoredItem>* items = store.items(group);
  if (!items) return errSecIO;
  auto existing = std::find_if(items->begin(), items->end(), [&](const StoredItem& i) { return samePrimaryKey(i, item); });
  if (existing != items->end() && !replace) return errSecDuplicateItem;
  // Replacing destroys the old item, so its own class counts as well: while locked, a
  // when-unlocked item cannot be overwritten by one of a looser class.
  if (existing != items->end() && lockState() == LockState::locked && isWhenUnlockedClass(existing->protection())) {
    return errSecInteractionNotAllowed;
  }
  // Built now because `item` is moved into the list just below and would be empty afterwards. It
  // is handed out only once the commit has succeeded.
  Id shaped = result ? resultOf({{group, &item}}, request) : nullptr;
  if (existing != items->end()) {
    *existing = std::move(item);
  } else {
    items->push_back(std::move(item));
  }
  store.changed(group);
  const OSStatus status = store.commit();
  if (result && status == errSecSuccess) *result = std::move(shaped);  // nothing for a failed add
  return status;
}

}  // namespace

// --- Names ---------------------------------------------------------------------------------------

std::span<const char* const> accessibilityNames() { return kAccessibilityNames; }
std::span<const char* const> protocolNames() { return kProtocolNames; }
std::span<const char* const> authenticationTypeNames() { return kAuthenticationTypeNames; }

// --- Item calls ----------------------------------------------------------------------------------

OSStatus SecItemAdd(const Dictionary& attributes, Id* result) {
  // Cleared first, so a caller finds null after a failure and not a leftover from an earlier call.
  if (result) *result = nullptr;
  if (OSStatus status = injectedStatus(Operation::add, attributes); status != errSecSuccess) return status;
  Request request;
  if (OSStatus status = parse(attributes, Purpose::add, request); status != errSecSuccess) return status;
  if (request.sync == Sync::any) return errSecParam;
  // Without `replace`, an item with the same primary key makes the add fail with
  // errSecDuplicateItem; `save` passes true.
  return addItem(request, false, result);
}

OSStatus SecItemCopyMatching(const Dictionary& query, Id* result) {
  if (result) *result = nullptr;
  if (OSStatus status = injectedStatus(Operation::copyMatching, query); status != errSecSuccess) return status;
  Request request;
  if (OSStatus status = parse(query, Purpose::query, request); status != errSecSuccess) return status;
  if (OSStatus status = queryRefusal(request); status != errSecSuccess) return status;
  Store store;
  Matches found;
  if (OSStatus status = findMatches(request, store, found); status != errSecSuccess) return status;
  // findMatches succeeded, so there is at least one match to keep. Trimming before the lock check
  // means only the returned item can refuse the call: of an after-first-unlock match followed by a
  // when-unlocked one, limit "one" returns the first, while limit "all" is refused.
  if (!request.matchAll) found.resize(1);
  if (OSStatus status = lockedMatchRefusal(store, found); status != errSecSuccess) return status;
  std::vector<std::pair<std::string, const StoredItem*>> items;
  // These pointers reach into the store's lists, so the store must outlive them and its lists must
  // not change until resultOf is done.
  for (const auto& [group, index] : found) items.emplace_back(group, &(*store.items(group))[index]);
  // A caller that passes no result still learns from the status whether a match exists.
  if (result) *result = resultOf(items, request);
  return errSecSuccess;
}

// Changes every match or none. The steps run in order: parse both dictionaries, find the matches,
// change copies of them, take the originals out, look for collisions, put the copies in and commit
// once. The match limit in the query has no effect.
OSStatus SecItemUpdate(const Dictionary& query, const Dictionary& attributesToUpdate) {
  // The injector is given the query and not the new attributes.
  if (OSStatus status = injectedStatus(Operation::update, query); status != errSecSuccess) return status;
  Request request, change;
  if (OSStatus status = parse(query, Purpose::query, request); status != errSecSuccess) return status;
  if (OSStatus status = parse(attributesToUpdate, Purpose::update, change); status != errSecSuccess) return status;
  if (change.sync == Sync::any || change.returnData || change.returnAttributes) return errSecParam;
  const bool internetOnly = change.attributes.server || change.attributes.port || change.attributes.protocol ||
                            change.attributes.authenticationType;
  if (internetOnly && request.itemClass == ItemClass::genericPassword) return errSecParam;
  // Moving items needs access to the target group as well as to the groups searched.
  if (change.group && !groupAllowed(*change.group)) return errSecMissingEntitlement;
  if (OSStatus status = queryRefusal(request); status != errSecSuccess) return status;
  const bool locked = lockState() == LockState::locked;
  Store store;
  Matches found;
  if (OSStatus status = findMatches(request, store, found); status != errSecSuccess) return status;
  if (OSStatus status = lockedMatchRefusal(store, found); status != errSecSuccess) return status;

  // The changed items, taken out of their groups, then checked against what stays before any
  // file is written: an update either applies to every match or to none.
  std::vector<std::pair<std::string, StoredItem>> updated;
  for (const auto& [group, index] : found) {
    // A copy, so the store's lists stay untouched while later matches can still refuse the update.
    StoredItem item = (*store.items(group))[index];
    apply(item, change);
    // lockedMatchRefusal judged the old class; this judges the new one, so a locked device does
    // not let an item move into a when-unlocked class.
    if (locked && isWhenUnlockedClass(item.protection())) return errSecInteractionNotAllowed;
    updated.emplace_back(change.group.value_or(group), std::move(item));
  }
  // With the originals gone, an item whose key does not change cannot be taken for a duplicate of
  // itself.
  removeMatches(store, found);
  for (size_t i = 0; i < updated.size(); ++i) {
    const auto& [group, item] = updated[i];
    std::vector<StoredItem>* items = store.items(group);
    // The target group may not have been among those searched, so this can be its first load, and
    // it can fail.
    if (!items) return errSecIO;
    auto same = [&item = item](const StoredItem& other) { return samePrimaryKey(other, item); };  // clang 14 cannot capture a binding
    if (std::any_of(items->begin(), items->end(), same)) return errSecDuplicateItem;
    // Changed items can also collide with one another. Setting the account to "x" on two generic
    // passwords of one service and group passes the test against the remaining items, but the
    // second equals the first in `updated` and the update is refused.
    for (size_t j = 0; j < i; ++j) {
      if (updated[j].first == group && same(updated[j].second)) return errSecDuplicateItem;
    }
  }
  // Items stay in their place when their group does not change.
  for (size_t i = 0; i < found.size(); ++i) {
    auto& [group, item] = updated[i];
    std::vector<StoredItem>& items = *store.items(group);
    const bool sameGroup = group == found[i].first;
    // Going in ascending order restores the places: A B C D with matches 1 and 3 is down to A C; B
    // goes in at 1, giving A B C, then D at 3. An item that changes group goes to the end.
    const size_t at = sameGroup ? std::min(found[i].second, items.size()) : items.size();
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    store.changed(group);
  }
  return store.commit();
}

// Removes every match, with no regard to the match limit, so a query naming just a class empties
// that class in all the groups it searches.
OSStatus SecItemDelete(const Dictionary& query) {
  if (OSStatus status = injectedStatus(Operation::remove, query); status != errSecSuccess) return status;
  Request request;
  if (OSStatus status = parse(query, Purpose::query, request); status != errSecSuccess) return status;
  // A delete has no result to return, so asking for one is an error.
  if (request.returnData || request.returnAttributes) return errSecParam;
  if (OSStatus status = queryRefusal(request); status != errSecSuccess) return status;
  Store store;
  Matches found;
  if (OSStatus status = findMatches(request, store, found); status != errSecSuccess) return status;
  if (OSStatus status = lockedMatchRefusal(store, found); status != errSecSuccess) return status;
  removeMatches(store, found);
  return store.commit();
}

// --- Access control and shared web credentials ---------------------------------------------------

bool AccessControl::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const AccessControl*>(&other);
  return o && o->protection_ == protection_ && o->flags_ == flags_;
}

// Mixes the same two fields isEqual compares, so equal objects hash alike; a field added to one
// has to be added to both.
size_t AccessControl::hash() const { return std::hash<std::string>()(protection_) ^ static_cast<size_t>(flags_); }

std::string AccessControl::descriptionWithIndent(unsigned) const {
  return "<AccessControl protection: " + protection_ + ", flags: " + std::to_string(flags_) + ">";
}

// Creates nothing: the result is null and the error, when wanted, is errSecUnimplemented. The
// arguments are not looked at.
Ref<AccessControl> SecAccessControlCreateWithFlags(std::string_view, uint64_t, Ref<Error>* error) {
  if (error) *error = errorForStatus(errSecUnimplemented);
  return nullptr;
}

void SecRequestSharedWebCredential(const std::optional<std::string>&, const std::optional<std::string>&,
                                   const std::function<void(Ref<Array>, Ref<Error>)>& completion) {
  // Runs inside the call, on the caller's thread, so a caller must not hold a lock the completion
  // needs.
  if (completion) completion(nullptr, errorForStatus(errSecUnimplemented));
}

void SecAddSharedWebCredential(const std::string&, const std::string&, const std::optional<std::string>&,
                               const std::function<void(Ref<Error>)>& completion) {
  if (completion) completion(errorForStatus(errSecUnimplemented));
}

Ref<String> SecCreateSharedWebCredentialPassword(Ref<Error>* error) {
  if (error) *error = errorForStatus(errSecUnimplemented);
  return nullptr;
}

// --- Process settings ----------------------------------------------------------------------------

void setAccessGroups(std::optional<std::vector<std::string>> groups) {
  platform::MutexLock lock(settings().mutex);
  settings().accessGroups = std::move(groups);
}

// The first source that applies wins: the override, then the environment variable, then the
// bundle's Info dictionary. An empty result means nothing is declared, which groupAllowed reads as
// no restriction. Nothing is cached, so a change takes effect at the next call.
std::vector<std::string> accessGroups() {
  {
    platform::MutexLock lock(settings().mutex);
    if (settings().accessGroups) return *settings().accessGroups;
  }
  if (const char* env = std::getenv(kAccessGroupsEnvironmentVariable)) {
    std::vector<std::string> groups = parseAccessGroups(env);
    // A variable with no names in it, such as " , ", counts as unset and the bundle is asked.
    if (!groups.empty()) return groups;
  }
  std::vector<std::string> groups;
  if (auto array = cast<Array>(Bundle::mainBundle()->objectForInfoDictionaryKey("keychain-access-groups"))) {
    for (size_t i = 0; i < array->count(); ++i) {
      // Entries that are not text, or are empty, are skipped.
      if (auto group = cast<String>(array->objectAtIndex(i)); group && !group->utf8().empty()) {
        groups.push_back(group->utf8());
      }
    }
  }
  return groups;
}

std::string defaultAccessGroup() {
  std::vector<std::string> groups = accessGroups();
  return groups.empty() ? std::string(kDefaultGroup) : groups.front();
}

// The comparison is exact: "Locked" or a trailing space gives nullopt, which lockState treats as
// an unknown state.
std::optional<LockState> parseLockState(std::string_view text) {
  if (text == "unlocked") return LockState::unlocked;
  if (text == "locked") return LockState::locked;
  if (text == "before-first-unlock") return LockState::beforeFirstUnlock;
  return std::nullopt;
}

// Lets a caller check the variable up front and word the problem itself. An empty text means there
// is none; an unset or empty variable is fine and stands for unlocked.
std::string lockStateEnvironmentProblem() {
  const char* state = std::getenv(kLockStateEnvironmentVariable);
  if (!state || !*state || parseLockState(state)) return {};
  return std::string(kLockStateEnvironmentVariable) + ": unknown state \"" + state +
         "\" (unlocked, locked, before-first-unlock)";
}

// Passing nullopt drops the override and hands the decision back to the environment variable.
void setLockState(std::optional<LockState> state) {
  platform::MutexLock lock(settings().mutex);
  settings().lockState = state;
}

// The override wins over the environment. The value is read afresh at each call, so two readings
// within one operation can differ if another thread sets it in between.
LockState lockState() {
  {
    platform::MutexLock lock(settings().mutex);
    if (settings().lockState) return *settings().lockState;
  }
  const char* env = std::getenv(kLockStateEnvironmentVariable);
  if (!env || !*env) return LockState::unlocked;
  if (std::optional<LockState> state = parseLockState(env)) return *state;
  static std::atomic<bool> reported{false};
  // exchange lets one thread through, so a bad variable is reported once per process and not at
  // each item call.
  if (!reported.exchange(true)) {
    storage::report(std::string("keychain: ") + kLockStateEnvironmentVariable + ": unknown state \"" + env +
                    "\", read as before-first-unlock");
  }
  // An unreadable setting takes the strictest state, in which lockRefusal turns calls away, so a
  // typo cannot open the keychain.
  return LockState::beforeFirstUnlock;
}

// True maps to beforeFirstUnlock and not to `locked`, so items of the after-first-unlock classes
// are refused too. Either value overrides the environment.
void setDeviceLocked(bool locked) { setLockState(locked ? LockState::beforeFirstUnlock : LockState::unlocked); }

bool isDeviceLocked() { return lockState() != LockState::unlocked; }

void setDiagnosticsHandler(std::function<void(std::string_view line)> handler) {
  storage::setReportHandler(std::move(handler));
}

// An empty function removes the injector. A call that has already copied the old one may still run
// it.
void setFaultInjector(std::function<OSStatus(Operation, const Dictionary&)> injector) {
  platform::MutexLock lock(settings().mutex);
  settings().faultInjector = std::move(injector);
}

// --- Struct wrappers -----------------------------------------------------------------------------

namespace {

Ref<MutableDictionary> genericQuery(std::string_view accessGroup, const Query& query) {
  auto dictionary = MutableDictionary::make();
  dictionary->setObject(str(kSecClassGenericPassword), kSecClass);
  dictionary->setObject(str(std::string(accessGroup)), kSecAttrAccessGroup);
  // Without this key a query would see plain items alone; the wrappers look at both kinds.
  dictionary->setObject(str(kSecAttrSynchronizableAny), kSecAttrSynchronizable);
  // A field left unset widens the match: a query with neither service nor account covers every
  // generic password in the group.
  if (query.service) dictionary->setObject(str(*query.service), kSecAttrService);
  if (query.account) dictionary->setObject(str(*query.account), kSecAttrAccount);
  return dictionary;
}

}  // namespace

// Adds the item or replaces the one with the same service and account. The old item is replaced
// whole, so attributes it had that `item` does not give are lost. No synchronizable key is set, so
// the new item is a plain one and a synchronizable twin is left alone.
OSStatus save(std::string_view accessGroup, const GenericPasswordItem& item) {
  if (!storage::isValidGroupName(accessGroup)) return errSecParam;
  auto attributes = MutableDictionary::make();
  attributes->setObject(str(kSecClassGenericPassword), kSecClass);
  attributes->setObject(str(std::string(accessGroup)), kSecAttrAccessGroup);
  attributes->setObject(str(item.service), kSecAttrService);
  if (item.account) attributes->setObject(str(*item.account), kSecAttrAccount);
  if (item.generic) attributes->setObject(dataOf(std::string_view(*item.generic)), kSecAttrGeneric);
  if (item.accessible) attributes->setObject(str(*item.accessible), kSecAttrAccessible);
  if (item.value) attributes->setObject(dataOf(item.value->view()), kSecValueData);
  // Done here because this path skips SecItemAdd, which cannot ask addItem to replace.
  if (OSStatus status = injectedStatus(Operation::add, *attributes); status != errSecSuccess) return status;
  Request request;
  // Going through parse checks the accessibility name just as for a caller's own dictionary.
  if (OSStatus status = parse(*attributes, Purpose::add, request); status != errSecSuccess) return status;
  return addItem(request, true, nullptr);
}

// Reads one item through SecItemCopyMatching and unpacks it. `result` is written only on success;
// a null one makes this a test for existence.
OSStatus copyMatching(std::string_view accessGroup, const Query& query, GenericPasswordItem* result) {
  if (!storage::isValidGroupName(accessGroup)) return errSecParam;
  auto dictionary = genericQuery(accessGroup, query);
  // Both flags are needed: attributes make the result a dictionary, and data puts the secret in
  // it.
  dictionary->setObject(boolean(true), kSecReturnAttributes);
  dictionary->setObject(boolean(true), kSecReturnData);
  Id found;
  const OSStatus status = SecItemCopyMatching(*dictionary, &found);
  auto attributes = cast<Dictionary>(found);
  if (status != errSecSuccess || !result || !attributes) return status;
  auto text = [&](const char* key) { return textOf(attributes->objectForKey(std::string_view(key))); };
  GenericPasswordItem item;
  item.service = text(kSecAttrService).value_or("");
  item.account = text(kSecAttrAccount);
  item.generic = text(kSecAttrGeneric);
  item.accessible = text(kSecAttrAccessible);
  // An item stored without a value has no such key, so `value` stays unset, which differs from an
  // empty secret.
  if (std::optional<std::string> value = text(kSecValueData)) {
    item.value = SecretBytes(*value);
    clearBuffer(*value);
  }
  *result = std::move(item);
  return errSecSuccess;
}

// With no account in the query, this removes every account of the service in that group.
OSStatus remove(std::string_view accessGroup, const Query& query) {
  if (!storage::isValidGroupName(accessGroup)) return errSecParam;
  return SecItemDelete(*genericQuery(accessGroup, query));
}

Ref<Error> errorForStatus(OSStatus status) { return Error::make(kOSStatusErrorDomain, status); }

std::optional<SecretBytes> readSecretFromStandardInput(Ref<Error>* error) {
  std::optional<std::string> value =
      fs::readFile("standard input", {.maxBytes = kMaxSecretBytes, .descriptor = STDIN_FILENO, .secret = true}, error);
  if (!value) return std::nullopt;
  // Drops one line ending, so piped input works: "pw\r\n" becomes "pw", while "pw\n\n" keeps its
  // first newline. Empty input gives an empty secret; nullopt is kept for a failed read.
  if (!value->empty() && value->back() == '\n') value->pop_back();
  if (!value->empty() && value->back() == '\r') value->pop_back();
  SecretBytes secret(*value);
  clearBuffer(*value);
  return secret;
}

}  // namespace platform::keychain
