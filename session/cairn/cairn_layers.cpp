/*
 * Carries reads, writes, removals and flushes of keyed values through chained layers down to
 * memory, user defaults or files. A write or flush takes its completion along: layers with one
 * layer below hand it down, while the two-layer kinds wrap it so that the first layer's result
 * decides the second step. Reads return the value directly and explain a null through an optional
 * error pointer. The attribution is passed along unchanged and the storing layers ignore it. The
 * dictionary and migrating layers lock the state that calls change; the other kinds set their
 * members at construction and leave them alone.
 */
#include "session/cairn/cairn_layers.h"

#include <cerrno>
#include <optional>
#include <string>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/objects/uuid.h"
#include "platform/process/diagnostics.h"
#include "platform/url/url.h"

using platform::cast;
using platform::Id;
using platform::Ref;
using ErrorRef = Ref<platform::Error>;

namespace {

/// `error` (or QMCairn 3 when null) with the key and a layer description added to its user info.
ErrorRef decorated(const ErrorRef& error, const Id& key, const std::string& layerDescription) {
  // Null stands for "no value", so a caller with no error at hand still produces a full one.
  const ErrorRef& base = error ? error : QMCairnNoValueError();
  auto userInfo = platform::MutableDictionary::make();
  // The old entries go in first so that the two below replace them. When the file layer's error
  // passes through the archiving layer, the result keeps the file layer's domain and code but
  // names the archiving layer.
  userInfo->addEntriesFromDictionary(*base->userInfo());
  // A null key, as in a flush, adds nothing; a key already recorded by a lower layer then stays.
  if (key) userInfo->setObject(key, kQMCairnErrorKey);
  userInfo->setObject(platform::str(layerDescription), kQMCairnErrorLayerDescription);
  return platform::Error::make(base->domain(), base->code(), userInfo);
}

ErrorRef cocoaError(long long code) { return platform::Error::make(kQMCairnCocoaErrorDomain, code); }

// Being noreturn, this lets the base operations that answer a value end without a return
// statement.
[[noreturn]] void unrecognized(const QMCairnLayer& layer, const char* selector) {
  throw platform::Exception(platform::kInvalidArgumentException,
                            "-[" + layer.className() + " " + selector + "]: unrecognized selector sent to instance");
}

/// The file a key names: a path, a "file" URL text or a file URL object.
std::optional<std::string> filePathOfKey(const Id& key) {
  // URL objects and text are told apart by type; a key of another type falls through to the end
  // and names no file.
  if (auto url = cast<platform::URL>(key)) return platform::filePathOfURL(*url);
  if (auto text = cast<platform::String>(key)) {
    // Empty text names no file, so it counts as an unusable key and never reaches the file system.
    if (text->empty()) return std::nullopt;
    return platform::filePathOfPathOrURL(text->utf8());
  }
  return std::nullopt;
}

}  // namespace

void QMCairnComplete(const QMCairnCompletion& completion, const ErrorRef& error) {
  if (completion) completion(error);
}

// --- Base ----------------------------------------------------------------------------------------

QMCairnLayer::QMCairnLayer(std::string identifier)
    : identifier_(identifier.empty() ? platform::newUUIDString() : std::move(identifier)) {}

// The indent is ignored: the text is the same at whatever depth it is asked for.
std::string QMCairnLayer::descriptionWithIndent(unsigned) const { return className() + "." + identifier_; }

ErrorRef QMCairnLayer::decorate(const ErrorRef& error, const Id& key) const { return decorated(error, key, description()); }

// Throws before the completion is touched, so a caller of a kind that lacks this operation gets an
// exception and no completion.
void QMCairnLayer::sendValue(const Id&, const Id&, const QMCairnAttributionRef&, QMCairnCompletion) {
  unrecognized(*this, "sendValue:forKey:attributedTo:completion:");
}
Id QMCairnLayer::receiveValueForKey(const Id&, const QMCairnAttributionRef&, ErrorRef*) {
  unrecognized(*this, "receiveValueForKey:attributedTo:error:");
}
bool QMCairnLayer::containsKey(const Id&, const QMCairnAttributionRef&) { unrecognized(*this, "containsKey:attributedTo:"); }
Ref<platform::Set> QMCairnLayer::allKeysAttributedTo(const QMCairnAttributionRef&) {
  unrecognized(*this, "allKeysAttributedTo:");
}
void QMCairnLayer::flushAttributedTo(const QMCairnAttributionRef&, QMCairnCompletion) {
  unrecognized(*this, "flushAttributedTo:completion:");
}

// --- Dictionary storing ------------------------------------------------------------------------

QMCairnDictionaryStoringLayer::QMCairnDictionaryStoringLayer(std::string identifier,
                                                             Ref<platform::MutableDictionary> dictionary)
    : QMCairnLayer(std::move(identifier)), cache_(dictionary ? std::move(dictionary) : platform::MutableDictionary::make()) {}

void QMCairnDictionaryStoringLayer::sendValue(const Id& value, const Id& key, const QMCairnAttributionRef&,
                                              QMCairnCompletion completion) {
  // A null key cannot index the dictionary. It fails the write here, before the lock is taken.
  if (!key) return QMCairnComplete(completion, decorate(cocoaError(kQMCairnFileWriteUnknownError), key));
  {
    platform::MutexLock lock(mutex_);
    // Covers both cases in one step under the lock: a value is stored, null drops the key.
    cache_->setOrRemove(value, key);
  }
  // Runs after the block above has released the mutex. The mutex is not the recursive kind, so a
  // completion that reads or writes this layer again on the same thread would otherwise wait for
  // itself.
  QMCairnComplete(completion, nullptr);
}

// A null key skips the lookup and ends as a missing value, unlike in sendValue, where it is a
// write error.
Id QMCairnDictionaryStoringLayer::receiveValueForKey(const Id& key, const QMCairnAttributionRef&, ErrorRef* error) {
  Id value;
  if (key) {
    platform::MutexLock lock(mutex_);
    value = cache_->objectForKey(key);
  }
  // Built only on a miss and only when asked for. On a hit *error is left as it was, so callers
  // must judge by the returned value or start from a null error.
  if (!value && error) *error = decorate(QMCairnNoValueError(), key);
  return value;
}

bool QMCairnDictionaryStoringLayer::containsKey(const Id& key, const QMCairnAttributionRef&) {
  if (!key) return false;
  platform::MutexLock lock(mutex_);
  return cache_->objectForKey(key) != nullptr;
}

Ref<platform::Set> QMCairnDictionaryStoringLayer::allKeysAttributedTo(const QMCairnAttributionRef&) {
  platform::MutexLock lock(mutex_);
  // The set is filled while the lock is held, so it shows the keys of one moment.
  return std::make_shared<platform::Set>(cache_->allKeys()->objects());
}

void QMCairnDictionaryStoringLayer::flushAttributedTo(const QMCairnAttributionRef&, QMCairnCompletion completion) {
  // The dictionary is the store itself and holds nothing back, so a flush has no work to do.
  QMCairnComplete(completion, nullptr);
}

void QMCairnDictionaryStoringLayer::addAllObjectsInDictionary(const platform::Dictionary& values,
                                                              const QMCairnAttributionRef&, QMCairnCompletion completion) {
  {
    platform::MutexLock lock(mutex_);
    cache_->addEntriesFromDictionary(values);
  }
  // Outside the lock for the same reason as in sendValue: the completion may call this layer
  // again.
  QMCairnComplete(completion, nullptr);
}

void QMCairnDictionaryStoringLayer::removeAllObjectsAttributedTo(const QMCairnAttributionRef&,
                                                                 QMCairnCompletion completion) {
  {
    platform::MutexLock lock(mutex_);
    cache_->removeAllObjects();
  }
  QMCairnComplete(completion, nullptr);
}

Ref<platform::Dictionary> QMCairnDictionaryStoringLayer::dictionaryRepresentationAttributedTo(
    const QMCairnAttributionRef&) const {
  platform::MutexLock lock(mutex_);
  // copy() answers an untyped object, so the cast gives the result its dictionary type back. Later
  // writes change the cache and not this copy.
  return cast<platform::Dictionary>(cache_->copy());
}

// --- User-defaults storing -----------------------------------------------------------------------

QMCairnUserDefaultsStoringLayer::QMCairnUserDefaultsStoringLayer(std::string identifier,
                                                                 Ref<platform::UserDefaults> userDefaults)
    : QMCairnLayer(std::move(identifier)), userDefaults_(std::move(userDefaults)) {}

void QMCairnUserDefaultsStoringLayer::sendValue(const Id& value, const Id& key, const QMCairnAttributionRef&,
                                                QMCairnCompletion completion) {
  auto text = cast<platform::String>(key);
  // User defaults are indexed by text. A key of another type, or null, fails the write before user
  // defaults are touched.
  if (!text) return QMCairnComplete(completion, decorate(cocoaError(kQMCairnFileWriteUnknownError), key));
  // Removal has its own call and must branch off here, before setObject is given a null.
  if (!value) {
    userDefaults_->removeObjectForKey(text->utf8());
    return QMCairnComplete(completion, nullptr);
  }
  try {
    userDefaults_->setObject(value, text->utf8());
  } catch (const platform::Exception&) {  // not a property list: nothing was stored
    return QMCairnComplete(completion, decorate(cocoaError(kQMCairnFileWriteUnknownError), key));
  }
  QMCairnComplete(completion, nullptr);
}

Id QMCairnUserDefaultsStoringLayer::receiveValueForKey(const Id& key, const QMCairnAttributionRef&, ErrorRef* error) {
  auto text = cast<platform::String>(key);
  // A key that is not text cannot have been written here, so reading it is an ordinary miss and
  // not a read error.
  Id value = text ? userDefaults_->objectForKey(text->utf8()) : nullptr;
  if (!value && error) *error = decorate(QMCairnNoValueError(), key);
  return value;
}

bool QMCairnUserDefaultsStoringLayer::containsKey(const Id& key, const QMCairnAttributionRef&) {
  auto text = cast<platform::String>(key);
  return text && userDefaults_->objectForKey(text->utf8()) != nullptr;
}

Ref<platform::Set> QMCairnUserDefaultsStoringLayer::allKeysAttributedTo(const QMCairnAttributionRef&) {
  return std::make_shared<platform::Set>(userDefaults_->dictionaryRepresentation()->allKeys()->objects());
}

void QMCairnUserDefaultsStoringLayer::flushAttributedTo(const QMCairnAttributionRef&, QMCairnCompletion completion) {
  // A write user defaults could not make (a full disk, a folder that cannot be made) is held in
  // memory for a retry: the flush tries it once more and tells when it still cannot be made,
  // rather than pass a value held in memory alone off as stored.
  if (!userDefaults_->synchronize()) {
    // A flush concerns no single key, so the error carries the layer's description and no key.
    return QMCairnComplete(completion, decorate(cocoaError(kQMCairnFileWriteUnknownError), nullptr));
  }
  QMCairnComplete(completion, nullptr);
}

// --- File storing --------------------------------------------------------------------------------

QMCairnFileManagerStoringLayer::QMCairnFileManagerStoringLayer(std::string identifier)
    : QMCairnLayer(std::move(identifier)) {}

void QMCairnFileManagerStoringLayer::sendValue(const Id& value, const Id& key, const QMCairnAttributionRef&,
                                               QMCairnCompletion completion) {
  auto path = filePathOfKey(key);
  auto data = cast<platform::Data>(value);
  // A null value passes this test because it means removal. A value that is present but not data
  // is turned away: text sent here directly fails, while the same text sent through an archiving
  // layer arrives as data.
  if (!path || (value && !data)) {
    return QMCairnComplete(completion, decorate(cocoaError(kQMCairnFileWriteUnknownError), key));
  }
  ErrorRef error;
  bool ok;
  if (!value) {
    // ENOENT turns the failed removal into success, so removing the same key twice completes
    // without an error both times. Other failures are reported below.
    ok = platform::fs::removeItem(*path, &error) || (error && error->code() == ENOENT);
  } else {
    // Data is set here: a null value took the branch above, and a value of another type has
    // already returned.
    const auto& bytes = data->bytes();
    (void)platform::fs::removeAbandonedTemporaryFiles(*path);  // of writers killed midway
    ok = platform::fs::writeFile(*path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                 /*atomically=*/true, &error);
  }
  // The file system's own error is preferred; the general write error only fills in when the call
  // failed without giving one.
  if (!ok) return QMCairnComplete(completion, decorate(error ? error : cocoaError(kQMCairnFileWriteUnknownError), key));
  QMCairnComplete(completion, nullptr);
}

Id QMCairnFileManagerStoringLayer::receiveValueForKey(const Id& key, const QMCairnAttributionRef&, ErrorRef* error) {
  auto path = filePathOfKey(key);
  // Stays null when the key names no file, as no read is tried; the general read error is used
  // then.
  ErrorRef readError;
  std::optional<std::string> bytes;
  // A stored value is one archived object; a file above the cap is refused, never read.
  constexpr uint64_t kMaxStoredValueFileBytes = 16 << 20;
  if (path) {
    // The cap is 16 << 20 = 16,777,216 bytes (16 MiB). A path whose last component is a link is
    // refused as well, so a key reads the file at its own path and not one it points to.
    bytes = platform::fs::readFile(
        *path, {.maxBytes = kMaxStoredValueFileBytes, .finalLink = platform::fs::FinalLink::refuse}, &readError);
    // Reporting does not replace the error: the caller still receives it through the block below.
    if (!bytes) platform::reportRefusedRead(*path, readError);
  }
  if (!bytes) {
    if (error) *error = decorate(readError ? readError : cocoaError(kQMCairnFileReadUnknownError), key);
    return nullptr;
  }
  // An empty file gets this far too, because an optional holding an empty string counts as set.
  // Only a failed read is answered with null.
  return platform::dataOf(std::string_view(*bytes));
}

bool QMCairnFileManagerStoringLayer::containsKey(const Id& key, const QMCairnAttributionRef&) {
  auto path = filePathOfKey(key);
  // Tests presence alone. A file above the read cap is contained, yet receiveValueForKey answers
  // null for it.
  return path && platform::fs::fileExists(*path);
}

Ref<platform::Set> QMCairnFileManagerStoringLayer::allKeysAttributedTo(const QMCairnAttributionRef&) {
  return std::make_shared<platform::Set>();
}

void QMCairnFileManagerStoringLayer::flushAttributedTo(const QMCairnAttributionRef&, QMCairnCompletion completion) {
  // sendValue finishes its file work before it completes, so no write is waiting here.
  QMCairnComplete(completion, nullptr);
}

// --- Key transforming ----------------------------------------------------------------------------

QMCairnKeyTransformingLayer::QMCairnKeyTransformingLayer(std::string identifier, Ref<QMCairnLayer> nextLayer,
                                                         KeyTransformer keyTransformer, AllKeysGetter allKeysGetter)
    : QMCairnLayer(std::move(identifier)),
      nextLayer_(std::move(nextLayer)),
      keyTransformer_(std::move(keyTransformer)),
      allKeysGetter_(std::move(allKeysGetter)) {}

void QMCairnKeyTransformingLayer::sendValue(const Id& value, const Id& key, const QMCairnAttributionRef& attribution,
                                            QMCairnCompletion completion) {
  // An empty transformer is treated as one that maps every key to null, so nothing gets through in
  // either direction.
  Id mapped = keyTransformer_ ? keyTransformer_(key) : nullptr;
  // Names the key the caller used, since there is no mapped one. Errors made further down carry
  // the mapped key instead, because the completion is handed on unwrapped.
  if (!mapped) return QMCairnComplete(completion, decorate(cocoaError(kQMCairnFileWriteUnknownError), key));
  nextLayer_->sendValue(value, mapped, attribution, std::move(completion));
}

Id QMCairnKeyTransformingLayer::receiveValueForKey(const Id& key, const QMCairnAttributionRef& attribution,
                                                   ErrorRef* error) {
  Id mapped = keyTransformer_ ? keyTransformer_(key) : nullptr;
  if (!mapped) {
    if (error) *error = decorate(QMCairnNoValueError(), key);
    return nullptr;
  }
  // The error pointer goes straight down, so a miss below is described by the lower layer and with
  // the mapped key.
  return nextLayer_->receiveValueForKey(mapped, attribution, error);
}

bool QMCairnKeyTransformingLayer::containsKey(const Id& key, const QMCairnAttributionRef& attribution) {
  Id mapped = keyTransformer_ ? keyTransformer_(key) : nullptr;
  return mapped && nextLayer_->containsKey(mapped, attribution);
}

// The next layer is not asked, because its keys are mapped ones and the transformer works in one
// direction only. The getter has to supply the keys; without a getter, or when it answers null,
// the set is empty.
Ref<platform::Set> QMCairnKeyTransformingLayer::allKeysAttributedTo(const QMCairnAttributionRef& attribution) {
  auto keys = allKeysGetter_ ? allKeysGetter_(attribution) : nullptr;
  return keys ? keys : std::make_shared<platform::Set>();
}

void QMCairnKeyTransformingLayer::flushAttributedTo(const QMCairnAttributionRef& attribution,
                                                    QMCairnCompletion completion) {
  nextLayer_->flushAttributedTo(attribution, std::move(completion));
}

// --- Single-value archiving ----------------------------------------------------------------------

const std::vector<std::string>& QMCairnSingleValueArchivingLayer::propertyListClasses() {
  // Built once, on first use, and shared by reference afterwards. This is the default list of what
  // unarchive accepts, so adding a name widens what stored data may turn into.
  static const std::vector<std::string> classes = {"NSString", "NSNumber", "NSData",
                                                   "NSDate",   "NSArray",  "NSDictionary"};
  return classes;
}

QMCairnSingleValueArchivingLayer::QMCairnSingleValueArchivingLayer(std::string identifier, Ref<QMCairnLayer> nextLayer,
                                                                   std::vector<std::string> allowedClasses)
    : QMCairnLayer(std::move(identifier)), nextLayer_(std::move(nextLayer)), allowedClasses_(std::move(allowedClasses)) {}

Ref<platform::Data> QMCairnSingleValueArchivingLayer::archive(const Id& value, ErrorRef* error) {
  return platform::KeyedArchiver::archivedDataWithRootObject(value, error);
}

Id QMCairnSingleValueArchivingLayer::unarchive(const platform::Data& data, const std::vector<std::string>& allowedClasses,
                                               ErrorRef* error) {
  return platform::KeyedUnarchiver::unarchivedObjectOfClasses(allowedClasses, data, error);
}

void QMCairnSingleValueArchivingLayer::sendValue(const Id& value, const Id& key, const QMCairnAttributionRef& attribution,
                                                 QMCairnCompletion completion) {
  // Passed on without archiving, because the storing layers remove a key only when they see a null
  // value.
  if (!value) return nextLayer_->sendValue(nullptr, key, attribution, std::move(completion));
  ErrorRef error;
  auto data = archive(value, &error);
  // Stops before the next layer is called, so a value that cannot be archived leaves the older
  // stored one in place.
  if (!data) return QMCairnComplete(completion, decorate(error ? error : cocoaError(kQMCairnFileWriteUnknownError), key));
  nextLayer_->sendValue(data, key, attribution, std::move(completion));
}

Id QMCairnSingleValueArchivingLayer::receiveValueForKey(const Id& key, const QMCairnAttributionRef& attribution,
                                                        ErrorRef* error) {
  ErrorRef lowerError;
  // A lower value that is not data is treated like a missing one. The lower layer reports no error
  // in that case (plain text in user defaults, for example), so the general read error is used.
  auto data = cast<platform::Data>(nextLayer_->receiveValueForKey(key, attribution, &lowerError));
  if (!data) {
    if (error) *error = decorate(lowerError ? lowerError : cocoaError(kQMCairnFileReadUnknownError), key);
    return nullptr;
  }
  ErrorRef decodeError;
  Id value = unarchive(*data, allowedClasses_, &decodeError);
  // Data that is present but cannot be decoded, or holds a class outside the allowed list, ends as
  // null with an error. containsKey still answers true for such a key, as it only asks the layer
  // below.
  if (!value && error) *error = decorate(decodeError ? decodeError : cocoaError(kQMCairnFileReadUnknownError), key);
  return value;
}

bool QMCairnSingleValueArchivingLayer::containsKey(const Id& key, const QMCairnAttributionRef& attribution) {
  return nextLayer_->containsKey(key, attribution);
}

Ref<platform::Set> QMCairnSingleValueArchivingLayer::allKeysAttributedTo(const QMCairnAttributionRef& attribution) {
  return nextLayer_->allKeysAttributedTo(attribution);
}

void QMCairnSingleValueArchivingLayer::flushAttributedTo(const QMCairnAttributionRef& attribution,
                                                         QMCairnCompletion completion) {
  nextLayer_->flushAttributedTo(attribution, std::move(completion));
}

// --- Async ----------------------------------------------------------------------------------------

QMCairnAsyncLayer::QMCairnAsyncLayer(std::string identifier, std::shared_ptr<QMWrappableScheduler> targetScheduler,
                                     std::string label, platform::dispatch::QueueAttributes attributes,
                                     Ref<QMCairnLayer> nextLayer)
    : QMCairnLayer(std::move(identifier)), nextLayer_(std::move(nextLayer)), targetScheduler_(std::move(targetScheduler)) {
  // The member is read on purpose: the parameter of the same name was moved from in the
  // initializer list and no longer holds the identifier.
  if (label.empty()) label = this->identifier();
  if (targetScheduler_) {
    // Work then runs through the caller's scheduler instead of a queue made by this layer.
    scheduler_ = targetScheduler_->schedulerWrapperWithLabel(label, attributes);
  } else {
    scheduler_ = makeQMQueueScheduler(platform::dispatch::Queue::create(label, attributes));
  }
}

// The empty label makes the main constructor fall back to the identifier. On a new concurrent
// queue calls may overlap, so the layer below must cope with parallel calls, and a read may
// overtake a write queued before it.
QMCairnAsyncLayer::QMCairnAsyncLayer(std::string identifier, std::shared_ptr<QMWrappableScheduler> targetScheduler,
                                     Ref<QMCairnLayer> nextLayer)
    : QMCairnAsyncLayer(std::move(identifier), std::move(targetScheduler), "",
                        platform::dispatch::QueueAttributes::concurrentQueue(), std::move(nextLayer)) {}

// Returns only after the block has run. The reads below rely on this, as their blocks write to
// local variables by reference.
void QMCairnAsyncLayer::runSynchronously(const std::function<void()>& block) {
  if (auto* synchronous = dynamic_cast<QMSynchronousScheduler*>(scheduler_.get())) {
    synchronous->scheduleSynchronously(block);
  } else {
    scheduler_->queue()->sync(block);
  }
}

void QMCairnAsyncLayer::sendValue(const Id& value, const Id& key, const QMCairnAttributionRef& attribution,
                                  QMCairnCompletion completion) {
  // Captures the next layer itself and not this object, so a queued write still happens, and still
  // completes, when this layer is released first. The lambda is mutable so that the completion can
  // be moved on.
  scheduler_->schedule([next = nextLayer_, value, key, attribution, completion = std::move(completion)]() mutable {
    next->sendValue(value, key, attribution, std::move(completion));
  });
}

Id QMCairnAsyncLayer::receiveValueForKey(const Id& key, const QMCairnAttributionRef& attribution, ErrorRef* error) {
  Id value;
  ErrorRef lowerError;
  // A local error is passed down so that the lower layer can always explain a miss, even when the
  // caller gave no pointer.
  runSynchronously([&] { value = nextLayer_->receiveValueForKey(key, attribution, &lowerError); });
  // Assigned on success as well, which clears an old error in the caller's variable. It is not
  // decorated again and keeps the lower layer's description.
  if (error) *error = lowerError;
  return value;
}

bool QMCairnAsyncLayer::containsKey(const Id& key, const QMCairnAttributionRef& attribution) {
  bool contains = false;
  runSynchronously([&] { contains = nextLayer_->containsKey(key, attribution); });
  return contains;
}

Ref<platform::Set> QMCairnAsyncLayer::allKeysAttributedTo(const QMCairnAttributionRef& attribution) {
  Ref<platform::Set> keys;
  runSynchronously([&] { keys = nextLayer_->allKeysAttributedTo(attribution); });
  return keys;
}

void QMCairnAsyncLayer::flushAttributedTo(const QMCairnAttributionRef& attribution, QMCairnCompletion completion) {
  // Queued like a write, so on a serial queue it starts after the writes scheduled before it:
  // write A, write B, flush run in that order.
  scheduler_->schedule([next = nextLayer_, attribution, completion = std::move(completion)]() mutable {
    next->flushAttributedTo(attribution, std::move(completion));
  });
}

// --- Read-ahead -------------------------------------------------------------------------------------

QMCairnCacheMultiplexingReadAheadLayer::QMCairnCacheMultiplexingReadAheadLayer(std::string identifier,
                                                                               Ref<QMCairnLayer> storingLayer,
                                                                               Ref<QMCairnLayer> cachingLayer)
    : QMCairnLayer(std::move(identifier)), storingLayer_(std::move(storingLayer)), cachingLayer_(std::move(cachingLayer)) {}

QMCairnCompletion QMCairnCacheMultiplexingReadAheadLayer::thenOnStoringLayer(
    const Id& key, QMCairnCompletion completion, std::function<void(QMCairnLayer&, QMCairnCompletion)> next) const {
  // Held weakly so that a pending completion does not keep this layer alive. shared_from_this
  // needs the layer to be owned by a shared pointer already.
  std::weak_ptr<const QMCairnCacheMultiplexingReadAheadLayer> weakSelf =
      std::static_pointer_cast<const QMCairnCacheMultiplexingReadAheadLayer>(shared_from_this());
  // The description is taken now, because the error for a vanished layer has to name it when there
  // is no object left to ask.
  return [weakSelf, goneDescription = description(), key, completion = std::move(completion),
          next = std::move(next)](const ErrorRef& error) {
    // The caching layer's error goes to the caller unchanged and the storing layer is not touched.
    if (error) return QMCairnComplete(completion, error);
    auto self = weakSelf.lock();
    if (!self) {  // the step below never happens: that is no success
      return QMCairnComplete(completion, decorated(cocoaError(kQMCairnFileWriteUnknownError), key, goneDescription));
    }
    // The locked pointer keeps this layer, and with it the storing layer, alive during the call.
    // The completion is copied, since a lambda that is not mutable cannot move from its captures.
    next(*self->storingLayer_, completion);
  };
}

void QMCairnCacheMultiplexingReadAheadLayer::sendValue(const Id& value, const Id& key,
                                                       const QMCairnAttributionRef& attribution,
                                                       QMCairnCompletion completion) {
  // The cache is written before the storing layer is tried. If the cache succeeds and the storing
  // layer fails, the caller gets the error while reads already answer the new value.
  cachingLayer_->sendValue(value, key, attribution,
                           thenOnStoringLayer(key, std::move(completion),
                                              [value, key, attribution](QMCairnLayer& storing, QMCairnCompletion done) {
                                                storing.sendValue(value, key, attribution, std::move(done));
                                              }));
}

Id QMCairnCacheMultiplexingReadAheadLayer::receiveValueForKey(const Id& key, const QMCairnAttributionRef& attribution,
                                                              ErrorRef* error) {
  // Without an error pointer the read goes straight through, so no error is built for nobody.
  if (!error) return cachingLayer_->receiveValueForKey(key, attribution, nullptr);
  ErrorRef cacheError;
  Id value = cachingLayer_->receiveValueForKey(key, attribution, &cacheError);
  // Set only on a miss; the "no value" error fills in when the cache gave no reason.
  if (!value) *error = cacheError ? cacheError : decorate(QMCairnNoValueError(), key);
  return value;
}

bool QMCairnCacheMultiplexingReadAheadLayer::containsKey(const Id& key, const QMCairnAttributionRef& attribution) {
  // Asks the same layer that reads use, so a key held by the storing layer alone is not contained.
  return cachingLayer_->containsKey(key, attribution);
}

Ref<platform::Set> QMCairnCacheMultiplexingReadAheadLayer::allKeysAttributedTo(const QMCairnAttributionRef& attribution) {
  return cachingLayer_->allKeysAttributedTo(attribution);
}

void QMCairnCacheMultiplexingReadAheadLayer::flushAttributedTo(const QMCairnAttributionRef& attribution,
                                                               QMCairnCompletion completion) {
  // Flushes in the order of the writes: when the cache's flush fails, the storing layer is not
  // flushed. The null key leaves errors made here without a key.
  cachingLayer_->flushAttributedTo(
      attribution, thenOnStoringLayer(nullptr, std::move(completion),
                                      [attribution](QMCairnLayer& storing, QMCairnCompletion done) {
                                        storing.flushAttributedTo(attribution, std::move(done));
                                      }));
}

// --- Value migrating ---------------------------------------------------------------------------------

QMCairnValueMigratingLayer::QMCairnValueMigratingLayer(std::string identifier, Ref<QMCairnLayer> fromLayer,
                                                       Ref<QMCairnLayer> toLayer)
    : QMCairnLayer(std::move(identifier)),
      fromLayer_(std::move(fromLayer)),
      toLayer_(std::move(toLayer)),
      migratedKeys_(std::make_shared<platform::MutableSet>()) {}

// mutex_ is held only for the lookup and released before the caller takes the key's lock. The
// order is therefore key lock first, then mutex_, and never the reverse, which keeps two threads
// from blocking each other.
std::shared_ptr<platform::RecursiveMutex> QMCairnValueMigratingLayer::lockForKey(const Id& key) {
  platform::MutexLock lock(mutex_);
  // A null key shares the slot of the null object. Slots are not removed, so one key gets the same
  // lock for as long as the layer lives.
  auto& slot = keyLocks_[key ? key : platform::null()];
  if (!slot) slot = std::make_shared<platform::RecursiveMutex>();
  return slot;
}

// The completion gets the result of the from-layer's step, not of the to-layer's. If the to-layer
// fails and the from-layer then accepts the value, the caller hears success, because reads will
// find the value there. A removal sends null to the from-layer in both cases.
void QMCairnValueMigratingLayer::write(const Id& value, const Id& key, const QMCairnAttributionRef& attribution,
                                       QMCairnCompletion completion) {
  toLayer_->sendValue(value, key, attribution,
                      [from = fromLayer_, value, key, attribution, completion = std::move(completion)](
                          const ErrorRef& error) mutable {
                        // Written: the from-layer's copy is stale. Not written: keep the value
                        // where it can still be read.
                        from->sendValue(error ? value : nullptr, key, attribution, std::move(completion));
                      });
}

void QMCairnValueMigratingLayer::sendValue(const Id& value, const Id& key, const QMCairnAttributionRef& attribution,
                                           QMCairnCompletion completion) {
  auto keyLock = lockForKey(key);
  // Held until both lower calls were made when the layers complete inline. A lower layer that
  // queues its work may finish after the lock is released.
  platform::MutexLock guard(*keyLock);
  write(value, key, attribution, std::move(completion));
}

Id QMCairnValueMigratingLayer::receiveValueForKey(const Id& key, const QMCairnAttributionRef& attribution,
                                                  ErrorRef* error) {
  auto keyLock = lockForKey(key);
  platform::MutexLock guard(*keyLock);
  // Asked first because a value left here by a failed write is newer than the to-layer's. No error
  // is requested, since a miss here is normal and the to-layer then decides the result.
  Id value = fromLayer_->receiveValueForKey(key, attribution, nullptr);
  if (!value) return toLayer_->receiveValueForKey(key, attribution, error);
  bool migrate = false;
  {
    platform::MutexLock lock(mutex_);
    // The key is marked before the migration is tried, and under the mutex, so one read starts it
    // and later ones only return the value. A null key is never marked or migrated.
    if (key && !migratedKeys_->containsObject(key)) {
      migratedKeys_->addObject(key);
      migrate = true;
    }
  }
  if (migrate) {
    // A failed migration leaves the value in the from-layer and is not retried in this process.
    toLayer_->sendValue(value, key, attribution, [from = fromLayer_, key, attribution](const ErrorRef& error) {
      if (!error) from->sendValue(nullptr, key, attribution, [](const ErrorRef&) {});
    });
  }
  // The value was found, whatever became of the migration, so an old error in the caller's
  // variable is cleared.
  if (error) *error = nullptr;
  return value;
}

bool QMCairnValueMigratingLayer::containsKey(const Id& key, const QMCairnAttributionRef& attribution) {
  // Takes no key lock. Asking the from-layer first suits the migration order: a value that leaves
  // it between the two checks has already been stored in the to-layer.
  return fromLayer_->containsKey(key, attribution) || toLayer_->containsKey(key, attribution);
}

Ref<platform::Set> QMCairnValueMigratingLayer::allKeysAttributedTo(const QMCairnAttributionRef& attribution) {
  auto keys = std::make_shared<platform::MutableSet>();
  // Same order as in containsKey, for the same reason. A key present in both layers counts once in
  // the union, and a null set is skipped.
  if (auto from = fromLayer_->allKeysAttributedTo(attribution)) keys->unionSet(*from);
  if (auto to = toLayer_->allKeysAttributedTo(attribution)) keys->unionSet(*to);
  return keys;
}

void QMCairnValueMigratingLayer::flushAttributedTo(const QMCairnAttributionRef& attribution,
                                                   QMCairnCompletion completion) {
  // Only the to-layer is flushed; values or removals the from-layer has not yet written out are
  // not pushed by this call.
  toLayer_->flushAttributedTo(attribution, std::move(completion));
}
