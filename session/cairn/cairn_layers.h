// Cairn layers: a store is a stack of layers, each with the same five operations. Storing layers
// keep values (in memory, in user defaults, in files); the others transform each call and pass it
// to the layer or layers below. Containers (cairn_container.h) talk only to the top layer.
//
// "Complete" means calling the completion with the result on the calling thread, unless a layer
// says otherwise (the async layer completes on its queue). A null value means removal. Every error
// a layer makes or forwards of its own carries the key and the layer's description
// ("<class>.<identifier>"); a missing value is the "no value" error (QMCairn 3) at the storing
// layer, and layers above pass it up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/queue_scheduler.h"
#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"
#include "session/cairn/cairn_container.h"

using QMCairnAttributionRef = platform::Ref<QMCairnAttribution>;

/// The layer contract. Each operation of this base class throws the platform's unrecognised
/// selector exception: a layer kind overrides all five.
class QMCairnLayer : public platform::Object {
 public:
  /// `identifier`: a UUID text (a new random one when empty).
  explicit QMCairnLayer(std::string identifier);

  [[nodiscard]] const std::string& identifier() const { return identifier_; }

  virtual void sendValue(const platform::Id& value, const platform::Id& key, const QMCairnAttributionRef& attribution,
                         QMCairnCompletion completion);
  [[nodiscard]] virtual platform::Id receiveValueForKey(const platform::Id& key, const QMCairnAttributionRef& attribution,
                                                        platform::Ref<platform::Error>* error);
  [[nodiscard]] virtual bool containsKey(const platform::Id& key, const QMCairnAttributionRef& attribution);
  [[nodiscard]] virtual platform::Ref<platform::Set> allKeysAttributedTo(const QMCairnAttributionRef& attribution);
  virtual void flushAttributedTo(const QMCairnAttributionRef& attribution, QMCairnCompletion completion);

  [[nodiscard]] std::string recursiveDescription() const { return description(); }
  [[nodiscard]] std::string className() const override { return "QMCairnLayer"; }
  /// "<class>.<identifier>".
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override;

  /// A new error with `error`'s domain and code (QMCairn 3 when null) and its user info plus the
  /// key and this layer's description.
  [[nodiscard]] platform::Ref<platform::Error> decorate(const platform::Ref<platform::Error>& error,
                                                        const platform::Id& key) const;

 private:
  const std::string identifier_;
};

/// Runs `completion` with `error` when it is set (an empty completion is no block).
void QMCairnComplete(const QMCairnCompletion& completion, const platform::Ref<platform::Error>& error);

/// Values in an in-memory dictionary under a private mutex.
class QMCairnDictionaryStoringLayer final : public QMCairnLayer {
 public:
  /// Adopts `dictionary` (starts empty when null).
  QMCairnDictionaryStoringLayer(std::string identifier, platform::Ref<platform::MutableDictionary> dictionary = nullptr);

  void sendValue(const platform::Id& value, const platform::Id& key, const QMCairnAttributionRef& attribution,
                 QMCairnCompletion completion) override;
  [[nodiscard]] platform::Id receiveValueForKey(const platform::Id& key, const QMCairnAttributionRef& attribution,
                                                platform::Ref<platform::Error>* error) override;
  [[nodiscard]] bool containsKey(const platform::Id& key, const QMCairnAttributionRef& attribution) override;
  [[nodiscard]] platform::Ref<platform::Set> allKeysAttributedTo(const QMCairnAttributionRef& attribution) override;
  void flushAttributedTo(const QMCairnAttributionRef& attribution, QMCairnCompletion completion) override;

  /// Merges every entry, then completes with null.
  void addAllObjectsInDictionary(const platform::Dictionary& values, const QMCairnAttributionRef& attribution,
                                 QMCairnCompletion completion);
  void removeAllObjectsAttributedTo(const QMCairnAttributionRef& attribution, QMCairnCompletion completion);
  /// A copy taken under the mutex.
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryRepresentationAttributedTo(
      const QMCairnAttributionRef& attribution) const;

  [[nodiscard]] std::string className() const override { return "QMCairnDictionaryStoringLayer"; }

 private:
  mutable platform::Mutex mutex_;
  platform::Ref<platform::MutableDictionary> cache_ KV_GUARDED_BY(mutex_);
};

/// Values in a user-defaults object; keys are text. A value that is not a property list fails
/// the write (NSCocoaErrorDomain 512) instead of throwing.
class QMCairnUserDefaultsStoringLayer final : public QMCairnLayer {
 public:
  QMCairnUserDefaultsStoringLayer(std::string identifier, platform::Ref<platform::UserDefaults> userDefaults);

  void sendValue(const platform::Id& value, const platform::Id& key, const QMCairnAttributionRef& attribution,
                 QMCairnCompletion completion) override;
  [[nodiscard]] platform::Id receiveValueForKey(const platform::Id& key, const QMCairnAttributionRef& attribution,
                                                platform::Ref<platform::Error>* error) override;
  [[nodiscard]] bool containsKey(const platform::Id& key, const QMCairnAttributionRef& attribution) override;
  [[nodiscard]] platform::Ref<platform::Set> allKeysAttributedTo(const QMCairnAttributionRef& attribution) override;
  void flushAttributedTo(const QMCairnAttributionRef& attribution, QMCairnCompletion completion) override;

  [[nodiscard]] std::string className() const override { return "QMCairnUserDefaultsStoringLayer"; }

 private:
  const platform::Ref<platform::UserDefaults> userDefaults_;
};

/// One file per key: keys are paths or file URLs, values are data. Files are written to a
/// temporary file and renamed over the old one, so a reader never sees half a value. Removing a
/// file that does not exist succeeds (the key holds no value either way).
class QMCairnFileManagerStoringLayer final : public QMCairnLayer {
 public:
  explicit QMCairnFileManagerStoringLayer(std::string identifier);

  void sendValue(const platform::Id& value, const platform::Id& key, const QMCairnAttributionRef& attribution,
                 QMCairnCompletion completion) override;
  [[nodiscard]] platform::Id receiveValueForKey(const platform::Id& key, const QMCairnAttributionRef& attribution,
                                                platform::Ref<platform::Error>* error) override;
  [[nodiscard]] bool containsKey(const platform::Id& key, const QMCairnAttributionRef& attribution) override;
  /// Always empty: files are not listed.
  [[nodiscard]] platform::Ref<platform::Set> allKeysAttributedTo(const QMCairnAttributionRef& attribution) override;
  void flushAttributedTo(const QMCairnAttributionRef& attribution, QMCairnCompletion completion) override;

  [[nodiscard]] std::string className() const override { return "QMCairnFileManagerStoringLayer"; }
};

/// Maps each key before passing the call below. A key the transformer answers null for is written
/// nowhere (NSCocoaErrorDomain 512), has no value (QMCairn 3) and is not contained.
class QMCairnKeyTransformingLayer final : public QMCairnLayer {
 public:
  using KeyTransformer = std::function<platform::Id(const platform::Id& key)>;
  using AllKeysGetter = std::function<platform::Ref<platform::Set>(const QMCairnAttributionRef& attribution)>;

  QMCairnKeyTransformingLayer(std::string identifier, platform::Ref<QMCairnLayer> nextLayer,
                              KeyTransformer keyTransformer, AllKeysGetter allKeysGetter);

  void sendValue(const platform::Id& value, const platform::Id& key, const QMCairnAttributionRef& attribution,
                 QMCairnCompletion completion) override;
  [[nodiscard]] platform::Id receiveValueForKey(const platform::Id& key, const QMCairnAttributionRef& attribution,
                                                platform::Ref<platform::Error>* error) override;
  [[nodiscard]] bool containsKey(const platform::Id& key, const QMCairnAttributionRef& attribution) override;
  [[nodiscard]] platform::Ref<platform::Set> allKeysAttributedTo(const QMCairnAttributionRef& attribution) override;
  void flushAttributedTo(const QMCairnAttributionRef& attribution, QMCairnCompletion completion) override;

  [[nodiscard]] std::string className() const override { return "QMCairnKeyTransformingLayer"; }

 private:
  const platform::Ref<QMCairnLayer> nextLayer_;
  const KeyTransformer keyTransformer_;
  const AllKeysGetter allKeysGetter_;
};

/// Archives each value alone (a keyed archive with the value under "root") and sends the data
/// below; reads unarchive it. Decoding accepts only the allowed classes, so a file or defaults
/// entry written by someone else can never make the store build an object of another class.
class QMCairnSingleValueArchivingLayer final : public QMCairnLayer {
 public:
  /// The property-list classes: text, numbers, data, dates, arrays and dictionaries.
  [[nodiscard]] static const std::vector<std::string>& propertyListClasses();

  QMCairnSingleValueArchivingLayer(std::string identifier, platform::Ref<QMCairnLayer> nextLayer,
                                   std::vector<std::string> allowedClasses = propertyListClasses());

  /// The archive of one value, or null with `error`.
  [[nodiscard]] static platform::Ref<platform::Data> archive(const platform::Id& value,
                                                             platform::Ref<platform::Error>* error);
  /// The root value of an archive when it is of an allowed class; else null with `error`.
  [[nodiscard]] static platform::Id unarchive(const platform::Data& data, const std::vector<std::string>& allowedClasses,
                                              platform::Ref<platform::Error>* error);

  void sendValue(const platform::Id& value, const platform::Id& key, const QMCairnAttributionRef& attribution,
                 QMCairnCompletion completion) override;
  [[nodiscard]] platform::Id receiveValueForKey(const platform::Id& key, const QMCairnAttributionRef& attribution,
                                                platform::Ref<platform::Error>* error) override;
  [[nodiscard]] bool containsKey(const platform::Id& key, const QMCairnAttributionRef& attribution) override;
  [[nodiscard]] platform::Ref<platform::Set> allKeysAttributedTo(const QMCairnAttributionRef& attribution) override;
  void flushAttributedTo(const QMCairnAttributionRef& attribution, QMCairnCompletion completion) override;

  [[nodiscard]] std::string className() const override { return "QMCairnSingleValueArchivingLayer"; }

 private:
  const platform::Ref<QMCairnLayer> nextLayer_;
  const std::vector<std::string> allowedClasses_;
};

/// Moves the layer below onto a queue of its own: writes and flushes are queued and complete on
/// that queue (from below); reads run synchronously on it, so on a serial queue a read after a
/// write sees the write.
class QMCairnAsyncLayer final : public QMCairnLayer {
 public:
  /// `label` empty: the identifier. With a target scheduler the layer's scheduler is that
  /// scheduler's wrapper with this label and these attributes; otherwise a new queue.
  QMCairnAsyncLayer(std::string identifier, std::shared_ptr<QMWrappableScheduler> targetScheduler, std::string label,
                    platform::dispatch::QueueAttributes attributes, platform::Ref<QMCairnLayer> nextLayer);
  /// No label, a concurrent queue.
  QMCairnAsyncLayer(std::string identifier, std::shared_ptr<QMWrappableScheduler> targetScheduler,
                    platform::Ref<QMCairnLayer> nextLayer);

  [[nodiscard]] platform::dispatch::QueuePtr queue() const { return scheduler_->queue(); }

  void sendValue(const platform::Id& value, const platform::Id& key, const QMCairnAttributionRef& attribution,
                 QMCairnCompletion completion) override;
  [[nodiscard]] platform::Id receiveValueForKey(const platform::Id& key, const QMCairnAttributionRef& attribution,
                                                platform::Ref<platform::Error>* error) override;
  [[nodiscard]] bool containsKey(const platform::Id& key, const QMCairnAttributionRef& attribution) override;
  [[nodiscard]] platform::Ref<platform::Set> allKeysAttributedTo(const QMCairnAttributionRef& attribution) override;
  void flushAttributedTo(const QMCairnAttributionRef& attribution, QMCairnCompletion completion) override;

  [[nodiscard]] std::string className() const override { return "QMCairnAsyncLayer"; }

 private:
  void runSynchronously(const std::function<void()>& block);

  const platform::Ref<QMCairnLayer> nextLayer_;
  const std::shared_ptr<QMWrappableScheduler> targetScheduler_;
  std::shared_ptr<QMScheduler> scheduler_;
};

/// Reads come from the caching layer only; writes go to the caching layer first and then to the
/// storing layer, which is never read. A write whose caching step completes after this layer is
/// gone reports an error (NSCocoaErrorDomain 512): the value was stored nowhere below.
class QMCairnCacheMultiplexingReadAheadLayer final : public QMCairnLayer {
 public:
  QMCairnCacheMultiplexingReadAheadLayer(std::string identifier, platform::Ref<QMCairnLayer> storingLayer,
                                         platform::Ref<QMCairnLayer> cachingLayer);

  void sendValue(const platform::Id& value, const platform::Id& key, const QMCairnAttributionRef& attribution,
                 QMCairnCompletion completion) override;
  [[nodiscard]] platform::Id receiveValueForKey(const platform::Id& key, const QMCairnAttributionRef& attribution,
                                                platform::Ref<platform::Error>* error) override;
  [[nodiscard]] bool containsKey(const platform::Id& key, const QMCairnAttributionRef& attribution) override;
  [[nodiscard]] platform::Ref<platform::Set> allKeysAttributedTo(const QMCairnAttributionRef& attribution) override;
  void flushAttributedTo(const QMCairnAttributionRef& attribution, QMCairnCompletion completion) override;

  [[nodiscard]] std::string className() const override { return "QMCairnCacheMultiplexingReadAheadLayer"; }

 private:
  /// A completion for the caching step: on success it runs `next` with the storing layer and the
  /// caller's completion; an error, or this layer gone by then, goes to the caller.
  [[nodiscard]] QMCairnCompletion thenOnStoringLayer(
      const platform::Id& key, QMCairnCompletion completion,
      std::function<void(QMCairnLayer& storing, QMCairnCompletion completion)> next) const;

  const platform::Ref<QMCairnLayer> storingLayer_;
  const platform::Ref<QMCairnLayer> cachingLayer_;
};

/// Moves values from one layer to another: writes go to the to-layer (and remove the key from the
/// from-layer); a read finds a value still in the from-layer, returns it and migrates it (once per
/// key and process, also when the migration fails). Reads and writes of one key hold that key's
/// lock from the read or write until the lower calls were made, so a migration never writes a
/// value read before a newer write of the same key.
class QMCairnValueMigratingLayer final : public QMCairnLayer {
 public:
  QMCairnValueMigratingLayer(std::string identifier, platform::Ref<QMCairnLayer> fromLayer,
                             platform::Ref<QMCairnLayer> toLayer);

  void sendValue(const platform::Id& value, const platform::Id& key, const QMCairnAttributionRef& attribution,
                 QMCairnCompletion completion) override;
  [[nodiscard]] platform::Id receiveValueForKey(const platform::Id& key, const QMCairnAttributionRef& attribution,
                                                platform::Ref<platform::Error>* error) override;
  [[nodiscard]] bool containsKey(const platform::Id& key, const QMCairnAttributionRef& attribution) override;
  [[nodiscard]] platform::Ref<platform::Set> allKeysAttributedTo(const QMCairnAttributionRef& attribution) override;
  void flushAttributedTo(const QMCairnAttributionRef& attribution, QMCairnCompletion completion) override;

  [[nodiscard]] std::string className() const override { return "QMCairnValueMigratingLayer"; }

 private:
  // Recursive: a lower layer that completes inline may run a completion that writes the same key
  // again on this thread.
  [[nodiscard]] std::shared_ptr<platform::RecursiveMutex> lockForKey(const platform::Id& key);
  void write(const platform::Id& value, const platform::Id& key, const QMCairnAttributionRef& attribution,
             QMCairnCompletion completion);

  const platform::Ref<QMCairnLayer> fromLayer_;
  const platform::Ref<QMCairnLayer> toLayer_;
  platform::Mutex mutex_;
  platform::Ref<platform::MutableSet> migratedKeys_ KV_GUARDED_BY(mutex_);
  std::unordered_map<platform::Id, std::shared_ptr<platform::RecursiveMutex>, platform::IdHash, platform::IdEqual>
      keyLocks_ KV_GUARDED_BY(mutex_);
};
