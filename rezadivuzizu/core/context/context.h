// A unit's context: typed reads for one unit over its value store and overrides table. For every
// read it decides where the value comes from (override, server value or the caller's default),
// reports that as a value-source code when asked, and logs exposures and parameter accesses
// through the unit's logger.
//
// Class tree: KVRezadiVuzizuContextV2 → KVRezadiVuzizuContextBase →
// KVRezadiVuzizuContextInternalApi → IKVRezadiVuzizuContext. The base implements the typed getters
// from the read and info operations that V2 implements.
//
// Info word of a slot (uint32, from the value store; 0xFFFFFF11 when the store or the word is
// missing, and for stable specifiers, whose slot bits mean nothing):
//   bits 0 and 4 (mask 0x11): value state: 0x00 server value, 0x01 server returned null,
//                             0x10 null with an empty unit id, 0x11 no server value
//   bits 1-2: exposure kinds; reads and manual exposures log only when one is set
//   bit 3:    stack-trace request (bit 7 of the logging flags)
//   bit 6:    advanced logging
//   bits 8-31: index of the parameter's logging id in the store's list
//
// Threads: any. A context never changes after construction and takes no lock of its own; the
// store is read through a plain pointer, the overrides table locks only for its own lookups (and
// not at all while it holds no override), and the weak logger and listener are promoted only when
// an info word carries an exposure kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rezadivuzizu/core/specifier.h"
#include "rezadivuzizu/storage/logger.h"

namespace rezadivuzizu {

class KVRezadiVuzizuOverridesTable;
class KVRezadiVuzizuValueStore;

/// The typed reads every caller may use. Reads never throw: any failure gives the default.
class IKVRezadiVuzizuContext {
 public:
  virtual ~IKVRezadiVuzizuContext() = default;

  [[nodiscard]] virtual bool getBool(uint64_t specifier, bool defaultValue) = 0;
  [[nodiscard]] virtual int64_t getInt64(uint64_t specifier, int64_t defaultValue) = 0;
  [[nodiscard]] virtual std::string getString(uint64_t specifier, const std::string& defaultValue) = 0;
  [[nodiscard]] virtual double getDouble(uint64_t specifier, double defaultValue) = 0;
  /// With options: honours isIgnoreOverride and isWithoutLogging, and writes valueSource when
  /// isRequestForValueSource is set (a stable specifier always writes 14).
  [[nodiscard]] virtual bool getBool(uint64_t specifier, bool defaultValue, apiOptions& options) = 0;
  [[nodiscard]] virtual int64_t getInt64(uint64_t specifier, int64_t defaultValue, apiOptions& options) = 0;
  [[nodiscard]] virtual double getDouble(uint64_t specifier, double defaultValue, apiOptions& options) = 0;
  [[nodiscard]] virtual std::string getString(uint64_t specifier, const std::string& defaultValue,
                                              apiOptions& options) = 0;
  /// Log neither exposure nor access.
  [[nodiscard]] virtual bool getBoolWithoutLogging(uint64_t specifier, bool defaultValue) = 0;
  [[nodiscard]] virtual int64_t getInt64WithoutLogging(uint64_t specifier, int64_t defaultValue) = 0;
  [[nodiscard]] virtual std::string getStringWithoutLogging(uint64_t specifier, const std::string& defaultValue) = 0;
  [[nodiscard]] virtual double getDoubleWithoutLogging(uint64_t specifier, double defaultValue) = 0;
};

/// Logging, tiers and store facts, for the facade's protocol and the debugging paths.
class KVRezadiVuzizuContextInternalApi : public IKVRezadiVuzizuContext {
 public:
  /// A manual exposure ("man") when the parameter's info word carries an exposure kind.
  virtual void logExposure(uint64_t specifier) = 0;
  /// The parameter's logging id; empty without store.
  [[nodiscard]] virtual std::string getLoggingID(uint64_t specifier) = 0;
  /// Bits 0-1: the info word's exposure kinds; bit 7: its stack-trace request.
  [[nodiscard]] virtual uint8_t getLoggingFlags(uint64_t specifier) = 0;
  /// Whether the unit has a readable value store.
  [[nodiscard]] virtual bool hasValidConfig() const = 0;
  [[nodiscard]] virtual bool wantsStackTrace(uint8_t loggingFlags) const = 0;
  /// A string override (a null one included) or a server value.
  [[nodiscard]] virtual bool hasValue(uint64_t specifier) = 0;
  /// 255 for a stable specifier, without store, or when the slot has no tier.
  [[nodiscard]] virtual uint8_t getTier(uint64_t specifier) = 0;
  /// 0x7FFFFFFF without store; 0 for a key the store does not know.
  [[nodiscard]] virtual int32_t getEpVersion(uint32_t configKey) = 0;
  [[nodiscard]] virtual int32_t getStoreField22() = 0;
  [[nodiscard]] virtual std::string getAppVersion() = 0;
  [[nodiscard]] virtual int64_t getCacheTimestamp() = 0;
  [[nodiscard]] virtual uint64_t getPayloadSize() = 0;
  [[nodiscard]] virtual bool isAdvancedLoggingEnabled(uint64_t specifier) = 0;

 protected:
  /// Called when an exposure's logging flags ask for a stack trace; empty: none is captured.
  std::function<std::string()> stackTraceProvider_;
};

/// The typed getters, built on the read and info operations below.
class KVRezadiVuzizuContextBase : public KVRezadiVuzizuContextInternalApi {
 public:
  bool getBool(uint64_t s, bool d) override;
  int64_t getInt64(uint64_t s, int64_t d) override;
  std::string getString(uint64_t s, const std::string& d) override;
  double getDouble(uint64_t s, double d) override;
  bool getBool(uint64_t s, bool d, apiOptions& o) override;
  int64_t getInt64(uint64_t s, int64_t d, apiOptions& o) override;
  double getDouble(uint64_t s, double d, apiOptions& o) override;
  std::string getString(uint64_t s, const std::string& d, apiOptions& o) override;
  bool getBoolWithoutLogging(uint64_t s, bool d) override;
  int64_t getInt64WithoutLogging(uint64_t s, int64_t d) override;
  std::string getStringWithoutLogging(uint64_t s, const std::string& d) override;
  double getDoubleWithoutLogging(uint64_t s, double d) override;
  [[nodiscard]] bool wantsStackTrace(uint8_t loggingFlags) const override { return (loggingFlags & 0x80) != 0; }
  bool hasValue(uint64_t s) override;
  uint8_t getTier(uint64_t s) override;

  /// The default unless the specifier is a local one of the read's value type on a unit with
  /// store; bool: bit 7 of the data byte when its value state is 0x00. A value whose info word
  /// carries an exposure kind is logged: as an exposure ("auto"), or, with `withoutLogging`, as an
  /// access without exposure.
  [[nodiscard]] virtual bool readBool(uint64_t s, bool d, bool withoutLogging) = 0;
  [[nodiscard]] virtual int64_t readInt64(uint64_t s, int64_t d, bool withoutLogging) = 0;
  [[nodiscard]] virtual std::string readString(uint64_t s, const std::string& d, bool withoutLogging) = 0;
  [[nodiscard]] virtual double readDouble(uint64_t s, double d, bool withoutLogging) = 0;
  [[nodiscard]] virtual uint8_t getTierOfLocal(uint64_t s) = 0;
  /// Value state 0x00.
  [[nodiscard]] virtual bool isServerValue(uint64_t s) = 0;
  /// Value state other than 0x11.
  [[nodiscard]] virtual bool hasServerEntry(uint64_t s) = 0;
  /// Value state 0x10.
  [[nodiscard]] virtual bool isNullWithEmptyUnitId(uint64_t s) = 0;

 protected:
  explicit KVRezadiVuzizuContextBase(std::shared_ptr<KVRezadiVuzizuOverridesTable> overridesTable)
      : overridesTable_(std::move(overridesTable)) {}

  std::shared_ptr<KVRezadiVuzizuOverridesTable> overridesTable_;  ///< may be empty
};

class KVRezadiVuzizuContextV2 final : public KVRezadiVuzizuContextBase {
 public:
  /// A store that did not verify counts as none (reads give source 4). Logger and listener are
  /// held weakly: once they are gone reads still answer and log nothing.
  KVRezadiVuzizuContextV2(std::shared_ptr<KVRezadiVuzizuValueStore> valueStore,
                          std::shared_ptr<KVRezadiVuzizuOverridesTable> overridesTable,
                          const std::shared_ptr<KVRezadiVuzizuLogger>& logger,
                          const std::shared_ptr<KVRezadiVuzizuExposureListener>& exposureListener = nullptr,
                          std::function<std::string()> stackTraceProvider = {});
  ~KVRezadiVuzizuContextV2() override;
  KVRezadiVuzizuContextV2(const KVRezadiVuzizuContextV2&) = delete;
  KVRezadiVuzizuContextV2& operator=(const KVRezadiVuzizuContextV2&) = delete;

  void logExposure(uint64_t s) override;
  std::string getLoggingID(uint64_t s) override;
  uint8_t getLoggingFlags(uint64_t s) override;
  [[nodiscard]] bool hasValidConfig() const override { return valueStore_ != nullptr; }
  int32_t getEpVersion(uint32_t configKey) override;
  int32_t getStoreField22() override;
  std::string getAppVersion() override;
  int64_t getCacheTimestamp() override;
  uint64_t getPayloadSize() override;
  bool isAdvancedLoggingEnabled(uint64_t s) override;

  bool readBool(uint64_t s, bool d, bool withoutLogging) override;
  int64_t readInt64(uint64_t s, int64_t d, bool withoutLogging) override;
  std::string readString(uint64_t s, const std::string& d, bool withoutLogging) override;
  double readDouble(uint64_t s, double d, bool withoutLogging) override;
  uint8_t getTierOfLocal(uint64_t s) override;
  bool isServerValue(uint64_t s) override { return (infoWord(s) & 0x11u) == 0; }
  bool hasServerEntry(uint64_t s) override { return (infoWord(s) & 0x11u) != 0x11u; }
  bool isNullWithEmptyUnitId(uint64_t s) override { return (infoWord(s) & 0x11u) == 0x10u; }

  /// The slot's info word for the specifier's value type (layout at the top of this file).
  [[nodiscard]] uint32_t infoWord(uint64_t s) const;

 private:
  /// Runs the exposure step of a read whose info word carries an exposure kind.
  void logRead(uint32_t info, uint64_t s, bool withoutLogging) const;

  class StackTraceAdapter;

  std::shared_ptr<KVRezadiVuzizuValueStore> valueStoreOwner_;
  const KVRezadiVuzizuValueStore* valueStore_ = nullptr;  ///< every read goes through this pointer
  std::unique_ptr<StackTraceAdapter> stackTraceAdapter_;
  /// The store (as exposure source), the weak listener and logger, the stack-trace adapter.
  KVRezadiVuzizuExposureContext exposure_;
};

}  // namespace rezadivuzizu
