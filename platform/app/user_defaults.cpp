// User defaults: one shared Store per suite file in this process, kept for the process's life,
// write-through under a file lock; reads reuse the parsed suite while the file's status (identity,
// size, change time) is what it was when it was last read or written. The contract is in
// user_defaults.h.
#include "platform/app/user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/app/container_stores.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/files/locked_change.h"
#include "platform/objects/deep_copy.h"
#include "platform/objects/text_trim.h"
#include "platform/process/diagnostics.h"

namespace platform {

struct UserDefaults::Store {
  platform::Mutex mutex;
  std::string path;
  // The file as last read or written, and its parsed dictionary (empty when corrupt).
  bool haveCache = false;
  std::string cachedBytes;
  Ref<Dictionary> disk = dict();
  // Whether `disk` encodes to `cachedBytes` in the format `encodedFormat` (none: not asked since
  // they were last set), so that a run of writes that change nothing encodes the suite once.
  std::optional<PropertyListSerialization::Format> encodedFormat;
  bool encodesToCachedBytes = false;
  // The file's stamp taken before `cachedBytes` were read or right after they were written:
  // while the file still has it, `disk` is what the file holds and a read needs no file access.
  // None when the file's status could not be had: then it is read every time.
  std::optional<fs::FileStamp> stamp;
  // Whether `stamp` was settled when taken before a read (fs::fileStampOfStatus): then any change
  // since moves the file's stamp, and a locked write that finds the stamp unchanged needs not read
  // the file again. False for the stamp taken after a write of this process.
  bool stampSettled = false;
  // When the file was last seen to have `stamp` (steady clock, nanoseconds; 0: never).
  int64_t stampCheckedAt = 0;
  // Changes not yet on disk, oldest first: a value, or null for a removal.
  std::vector<std::pair<Id, Id>> pending;
  Ref<MutableDictionary> registered = mdict();
};

namespace {

// Binary, as the platform writes preferences: it holds any text, and python's plistlib reads it.
std::atomic<PropertyListSerialization::Format> gFormat{PropertyListSerialization::Format::Binary};
// How long a read trusts a checked status (nanoseconds; 0: it always looks).
std::atomic<int64_t> gStatusCheckInterval{0};

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Registry {
  platform::Mutex mutex;
  // Kept for the process's life: a suite is opened anew on each use (`initWithSuiteName:`), and
  // its file is read and parsed once, not once per instance.
  std::map<std::string, std::shared_ptr<UserDefaults::Store>> stores;
  // Each suite name's store under the container root and main bundle it was opened with: opening
  // a suite again finds its store without working its path out, and creating its folder, anew.
  std::map<std::string, std::shared_ptr<UserDefaults::Store>> byName;
  Ref<UserDefaults> standard;
};

Registry& registry() {
  static auto* r = new Registry();  // leaked: used until exit
  return *r;
}

std::string preferencesPathFor(std::string_view suiteName) {
  std::string base;
  if (suiteName.substr(0, 6) == "group." && Container::isValidIdentifier(suiteName)) {
    if (auto group = Container::containerPathForGroup(suiteName)) base = *group;
  }
  if (base.empty()) base = Container::applicationContainerPath();
  return fs::appendPathComponent(fs::appendPathComponent(base, "Library/Preferences"),
                                 fs::escapedFileName(suiteName) + ".plist");
}

std::string standardName() {
  std::string id = Bundle::mainBundle()->bundleIdentifier();
  return Container::isValidIdentifier(id) ? id : "main";
}

std::shared_ptr<UserDefaults::Store> storeFor(const std::string& path) {
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  if (auto existing = r.stores[path]) return existing;
  auto store = std::make_shared<UserDefaults::Store>();
  store->path = path;
  r.stores[path] = store;
  return store;
}

Ref<Dictionary> parse(const std::string& bytes) {
  if (bytes.empty()) return dict();
  auto root = cast<Dictionary>(PropertyListSerialization::propertyListWithData(bytes));
  return root ? root : dict();
}

// All helpers below run with the store's mutex held.

// The largest suite file read: the host app's suites hold a few hundred keys (tens of KiB).
constexpr uint64_t kMaxSuiteFileBytes = 4 << 20;

// The file's bytes: "" when it does not exist yet, nullopt (with `error`) when it exists but
// cannot be read (permissions, an I/O error; a FIFO, a link or a file above the cap, refused by
// the bounded read and reported here), which must never be taken for an empty suite.
std::optional<std::string> readSuiteFile(const std::string& path, Ref<Error>* error) {
  Ref<Error> readError;
  std::optional<std::string> bytes =
      fs::readFile(path, {.maxBytes = kMaxSuiteFileBytes, .finalLink = fs::FinalLink::refuse}, &readError);
  if (!bytes) reportRefusedRead(path, readError);
  if (error) *error = readError;
  if (!bytes && error && readError && readError->code() == ENOENT) return std::string();
  return bytes;
}

// Brings `disk` up to the file: read only when its stamp changed since it was last read or
// written (another process wrote it), parsed only when its bytes differ from those last seen.
// A read (`mayTrust`) skips even the status check while the last one is younger than the
// configured interval.
void refresh(UserDefaults::Store& s, bool mayTrust = false) {
  const int64_t interval = gStatusCheckInterval.load(std::memory_order_relaxed);
  const int64_t now = interval > 0 ? steadyNow() : 0;
  if (mayTrust && interval > 0 && s.haveCache && s.stamp && s.stampCheckedAt != 0 && now - s.stampCheckedAt < interval)
    return;
  // Taken before the read: a change that lands between the two only makes the next read look again.
  bool settled = false;
  std::optional<fs::FileStamp> stamp = fs::fileStamp(s.path, &settled);
  if (s.haveCache && stamp && s.stamp && *stamp == *s.stamp) {
    s.stampCheckedAt = now;
    return;
  }
  s.stampCheckedAt = 0;
  Ref<Error> error;
  std::optional<std::string> bytes = readSuiteFile(s.path, &error);
  // An unreadable file keeps what was last read: its keys are still there, only hidden.
  if (!bytes) return;
  s.stamp = stamp;
  s.stampSettled = stamp && settled;
  if (stamp) s.stampCheckedAt = now;
  if (s.haveCache && *bytes == s.cachedBytes) return;
  s.disk = parse(*bytes);
  s.cachedBytes = std::move(*bytes);
  s.encodedFormat.reset();
  s.haveCache = true;
}

Ref<MutableDictionary> applyPending(const Dictionary& base, const UserDefaults::Store& s) {
  auto merged = cast<MutableDictionary>(base.mutableCopy());
  for (const auto& [key, value] : s.pending) merged->setOrRemove(value, key);
  return merged;
}

std::string reason(const Ref<Error>& error) { return error ? error->localizedDescription() : "unknown error"; }

// The suite as the configured form, or as binary when XML cannot carry some text or date.
Ref<Data> encode(const Id& suite, Ref<Error>* error) {
  auto format = gFormat.load();
  Ref<Data> bytes = PropertyListSerialization::dataWithPropertyList(suite, format, error);
  if (!bytes && format == PropertyListSerialization::Format::XML)
    bytes = PropertyListSerialization::dataWithPropertyList(suite, PropertyListSerialization::Format::Binary, error);
  return bytes;
}

// Writes the pending changes over the file's current content. On any failure the file keeps
// its content, the changes stay pending (reads see them) and one diagnostic line says why; the
// next write or synchronize() tries again.
// With `change`, it is also given the suite as it is now under the lock (pending changes applied)
// and what it changes joins the pending changes, so a failed write keeps it like any other.
bool flush(UserDefaults::Store& s, const std::function<void(MutableDictionary&)>* change = nullptr) {
  if (s.pending.empty() && !change) return true;
  // A root that is of no use fails every suite alike: its own line says it once for all.
  auto failed = [&](const std::string& why) {
    reportContainerStoreFailure(s.path, "user defaults: changes to " + s.path + " are kept in memory, not written: " + why);
    return false;
  };
  // One locked change of the file (fs::changeFile): without the lock nothing is written, since
  // another writer's change between this reread and the rename would be lost while both reported
  // it saved; the suite's folder is made when it has none. Reread under the lock so that other
  // writers' changes to other keys survive. A file that exists but cannot be read is not empty:
  // writing now would wipe its keys. Bytes as last seen need no second parse, and a file whose
  // stamp is the settled one taken before they were read holds them still: no second read either.
  std::optional<fs::FileStamp> stamp;
  bool unchanged = false;
  bool nothingToWrite = false;
  std::optional<std::string> encodeFailure;
  std::string current;
  std::string text;
  Ref<MutableDictionary> merged;
  fs::FileChangeOptions options{.maxBytes = kMaxSuiteFileBytes, .mode = 0600, .sync = fs::WriteSync::deferred};
  options.knownBytes = [&]() -> std::optional<std::string> {
    stamp = fs::fileStamp(s.path);
    unchanged = s.haveCache && s.stampSettled && stamp && s.stamp && *stamp == *s.stamp;
    return unchanged ? std::optional<std::string>(s.cachedBytes) : std::nullopt;
  };
  // Under the lock no other writer has replaced it since.
  options.written = [&] { stamp = fs::fileStamp(s.path); };
  Ref<Error> error;
  const bool done = fs::changeFile(s.path, options, [&](const std::optional<std::string>& found) -> fs::FileChange {
    current = found.value_or(std::string());
    const bool seen = s.haveCache && current == s.cachedBytes;
    merged = applyPending(seen ? *s.disk : *parse(current), s);
    if (change) {
      const Ref<Dictionary> before = cast<Dictionary>(merged->copy());
      (*change)(*merged);
      std::vector<std::pair<Id, Id>> changes;
      before->enumerateKeysAndObjects([&](const Id& key, const Id&, bool&) {
        if (!merged->objectForKey(key)) changes.emplace_back(key, nullptr);
      });
      merged->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
        Id old = before->objectForKey(key);
        if (old && old->isEqual(*value)) return;
        if (!isKind<String>(key) || !PropertyListSerialization::isValidPropertyList(value))
          throw Exception(kInvalidArgumentException, "Attempt to insert non-property list object " + describe(value) +
                                                         " for key " + describe(key));
        changes.emplace_back(key, deepImmutableCopy(value));
      });
      if (changes.empty() && s.pending.empty()) {
        nothingToWrite = true;
        return fs::FileChange::keep();
      }
      for (auto& c : changes) s.pending.push_back(std::move(c));
    }
    Ref<Error> encodeError;
    Ref<Data> bytes = encode(merged, &encodeError);
    if (!bytes) {
      encodeFailure = reason(encodeError);
      return fs::FileChange::keep();
    }
    text.assign(bytes->bytes().begin(), bytes->bytes().end());
    // A change that leaves the file's bytes as they are (a value stored again) writes nothing.
    // The replacement is atomic but not fsynced: the platform's defaults store writes in the
    // background too, and a process started after this one returns reads the new file either way.
    return text == current ? fs::FileChange::keep() : fs::FileChange::write(text);
  }, &error);
  if (!done) {
    reportRefusedRead(s.path, error);
    return failed(reason(error));
  }
  if (nothingToWrite) return true;
  if (encodeFailure) {
    // Values are checked on the way in, so this means a change that can never be stored: drop
    // it rather than let it hold back every later change of the suite.
    std::erase_if(s.pending, [](const auto& change) {
      return change.second && !PropertyListSerialization::isValidPropertyList(change.second);
    });
    return failed(*encodeFailure);
  }
  // The stamp before an unchanged file's reread (none made) stays as settled as it was.
  s.stampSettled = s.stampSettled && unchanged && text == current;
  s.stamp = stamp;
  s.stampCheckedAt = stamp && gStatusCheckInterval.load(std::memory_order_relaxed) > 0 ? steadyNow() : 0;
  s.pending.clear();
  s.disk = cast<Dictionary>(merged->copy());
  s.cachedBytes = std::move(text);
  s.encodedFormat.reset();
  s.haveCache = true;
  return true;
}

// True when the file, as it is now, already holds `value` for `key` (absent for a removal) and a
// write would leave its bytes as they are: the write is then done without taking the lock and
// reading the file again, which is the same as the write landing just before any change another
// process makes after this look. Only for an existing file whose status was read (a missing file
// is created by a write), whose bytes are those the suite encodes to (a corrupt file, or one in
// the other format, is replaced by a write), with nothing pending from a failed write.
bool alreadyStored(UserDefaults::Store& s, const Id& key, const Id& value) {
  if (!s.pending.empty()) return false;
  const auto holds = [&] {
    const Id current = s.disk->objectForKey(key);
    return current && value ? current->isEqual(*value) : !(current || value);
  };
  // A value the suite as last read does not hold is written (the write rereads the file under
  // the lock): the file's status is looked at only to confirm a value it seems to hold.
  if (s.haveCache && !holds()) return false;
  refresh(s);
  if (!s.haveCache || !s.stamp || !s.stamp->present) return false;
  if (!holds()) return false;
  const PropertyListSerialization::Format format = gFormat.load();
  if (s.encodedFormat != format) {
    Ref<Error> error;
    Ref<Data> bytes = encode(applyPending(*s.disk, s), &error);
    s.encodesToCachedBytes =
        bytes && std::string_view(reinterpret_cast<const char*>(bytes->bytes().data()), bytes->bytes().size()) == s.cachedBytes;
    s.encodedFormat = format;
  }
  return s.encodesToCachedBytes;
}

// Keys are text: looked up as text, without making a String of each.
Id lookupRefreshed(UserDefaults::Store& s, std::string_view key) {
  for (auto it = s.pending.rbegin(); it != s.pending.rend(); ++it) {
    const String* pendingKey = it->first ? asText(*it->first) : nullptr;
    if (pendingKey != nullptr && pendingKey->utf8() == key) return it->second;
  }
  if (Id v = s.disk->objectForKey(key)) return v;
  return s.registered->objectForKey(key);
}

Id lookup(UserDefaults::Store& s, std::string_view key) {
  refresh(s, true);
  return lookupRefreshed(s, key);
}

}  // namespace

UserDefaults::UserDefaults(std::string name, std::shared_ptr<Store> store)
    : name_(std::move(name)), store_(std::move(store)) {}

Ref<UserDefaults> UserDefaults::standard() {
  Registry& r = registry();
  {
    platform::MutexLock lock(r.mutex);
    if (r.standard) return r.standard;
  }
  std::string name = standardName();
  auto made = std::make_shared<UserDefaults>(name, storeFor(preferencesPathFor(name)));
  platform::MutexLock lock(r.mutex);
  if (!r.standard) r.standard = made;
  return r.standard;
}

Ref<UserDefaults> UserDefaults::suite(std::string_view name) {
  if (name.empty() || name == "NSGlobalDomain") return nullptr;
  std::string n(name);
  const std::string root = Container::rootPath();
  const std::string bundle = Bundle::mainBundle()->bundleIdentifier();
  std::string key;
  key.reserve(root.size() + bundle.size() + n.size() + 2);
  key.append(root).append(1, '\0').append(bundle).append(1, '\0').append(n);
  Registry& r = registry();
  {
    platform::MutexLock lock(r.mutex);
    if (auto found = r.byName.find(key); found != r.byName.end()) {
      return std::make_shared<UserDefaults>(std::move(n), found->second);
    }
  }
  auto store = storeFor(preferencesPathFor(n));
  {
    platform::MutexLock lock(r.mutex);
    r.byName.emplace(std::move(key), store);
  }
  return std::make_shared<UserDefaults>(n, store);
}

void UserDefaults::setFileFormat(PropertyListSerialization::Format format) { gFormat.store(format); }

void UserDefaults::setStatusCheckInterval(std::chrono::nanoseconds interval) {
  gStatusCheckInterval.store(std::max<int64_t>(0, interval.count()));
}

void UserDefaults::resetForTesting() {
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  r.stores.clear();
  r.byName.clear();
  r.standard = nullptr;
}

const std::string& UserDefaults::filePath() const { return store_->path; }

Id UserDefaults::objectForKey(std::string_view key) const {
  platform::MutexLock lock(store_->mutex);
  return lookup(*store_, key);
}

std::vector<Id> UserDefaults::objectsForKeys(std::initializer_list<std::string_view> keys) const {
  std::vector<Id> values;
  values.reserve(keys.size());
  platform::MutexLock lock(store_->mutex);
  refresh(*store_, true);
  for (std::string_view key : keys) values.push_back(lookupRefreshed(*store_, key));
  return values;
}

Ref<String> UserDefaults::stringForKey(std::string_view key) const {
  Id v = objectForKey(key);
  if (auto s = cast<String>(v)) return s;
  if (auto n = cast<Number>(v)) return str(n->stringValue());
  return nullptr;
}

Ref<Array> UserDefaults::arrayForKey(std::string_view key) const { return cast<Array>(objectForKey(key)); }
Ref<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const { return cast<Dictionary>(objectForKey(key)); }
Ref<Data> UserDefaults::dataForKey(std::string_view key) const { return cast<Data>(objectForKey(key)); }

Ref<Array> UserDefaults::stringArrayForKey(std::string_view key) const {
  auto a = arrayForKey(key);
  if (!a) return nullptr;
  for (const Id& item : *a)
    if (!isKind<String>(item)) return nullptr;
  return a;
}

long long UserDefaults::integerForKey(std::string_view key) const {
  Id v = objectForKey(key);
  if (auto n = cast<Number>(v)) return n->longLongValue();
  if (auto s = cast<String>(v)) return s->longLongValue();
  return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
  Id v = objectForKey(key);
  if (auto n = cast<Number>(v)) return n->doubleValue();
  if (auto s = cast<String>(v)) return s->doubleValue();
  return 0;
}

float UserDefaults::floatForKey(std::string_view key) const { return static_cast<float>(doubleForKey(key)); }

bool UserDefaults::boolForKey(std::string_view key) const {
  Id v = objectForKey(key);
  if (auto n = cast<Number>(v)) return n->boolValue();
  if (auto s = cast<String>(v)) {
    if (equalsIgnoringASCIICase(s->utf8(), "yes") || equalsIgnoringASCIICase(s->utf8(), "true")) return true;
    return s->longLongValue() != 0;
  }
  return false;
}

void UserDefaults::setObject(const Id& value, std::string_view key) {
  Id k = str(std::string(key));
  Id stored;
  if (value) {
    if (!PropertyListSerialization::isValidPropertyList(value))
      throw Exception(kInvalidArgumentException, "Attempt to insert non-property list object " + describe(value) +
                                                     " for key " + std::string(key));
    stored = deepImmutableCopy(value);
  }
  platform::MutexLock lock(store_->mutex);
  if (alreadyStored(*store_, k, stored)) return;
  store_->pending.emplace_back(std::move(k), std::move(stored));
  (void)flush(*store_);
}

void UserDefaults::removeObjectForKey(std::string_view key) { setObject(nullptr, key); }

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  platform::MutexLock lock(store_->mutex);
  for (const auto& [k, v] : defaults.entries()) store_->registered->setObject(deepImmutableCopy(v), k);
}

Ref<Dictionary> UserDefaults::dictionaryRepresentation() const {
  platform::MutexLock lock(store_->mutex);
  refresh(*store_, true);
  auto merged = cast<MutableDictionary>(store_->registered->mutableCopy());
  merged->addEntriesFromDictionary(*applyPending(*store_->disk, *store_));
  return cast<Dictionary>(merged->copy());
}

bool UserDefaults::update(const std::function<void(MutableDictionary& suite)>& change) {
  platform::MutexLock lock(store_->mutex);
  return flush(*store_, &change);
}

bool UserDefaults::synchronize() {
  platform::MutexLock lock(store_->mutex);
  bool ok = flush(*store_);
  refresh(*store_);
  return ok;
}

}  // namespace platform
