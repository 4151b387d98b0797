// `KVRezadiVuzizuStartupConfigs`: the process-wide entry point for remote configuration. Its
// single instance reads, once, the host app's two dictionaries in the app group's user defaults
// (parameter values under "KVRezadiVuzizuStartupConfigs", overrides under
// "KVRezadiVuzizuStartupConfigsOverride"; each maps "<config>.<parameter>" to an entry whose "v"
// holds the value and "lid" the logging id) and the RezadiVuzizu directory of the shared container
// ("past-sessions.json" and one value-store directory per unit).
//
// Modes, chosen once at start-up:
//   dictionary  every typed read looks the name up in the override dictionary, then the values
//               dictionary.
//   reader      every typed read goes to the start-up config reader (core/context/
//               config_reader.h). Entered only when the dictionary switch
//               "mc_new_ssmc_replacement.enabled" is on, both start-up sockets are filled, a
//               RezadiVuzizu directory exists and "past-sessions.json" lists a well-formed session.
//               Start-up then sets up every listed unit (logger, value store from the unit
//               directory, overrides table, context, rate limiter, metadata), picks the name
//               translation (plain; through the units' parameter maps when a store's schema hash
//               differs from the compiled-in one and the map explains it; all parameters off when
//               it does not) and loads "mc_overrides.json" into the units' tables.
// Start-up never fails and reports nothing to its caller; no read reports an error: every
// failure returns the caller's default.
//
// Threads: reads from any thread. The override operations replace the override dictionary under
// a private mutex, so reads on other threads see either the old or the new dictionary.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"
#include "rezadivuzizu/core/context/config_reader.h"
#include "rezadivuzizu/core/specifier.h"
#include "rezadivuzizu/storage/logger.h"

/// One session of "past-sessions.json", in file order.
struct KVRezadiVuzizuPastSession {
  int32_t unitType = 0;
  std::string unitId;
  std::string deviceId;
  std::string schemaHash;
  friend bool operator==(const KVRezadiVuzizuPastSession&, const KVRezadiVuzizuPastSession&) = default;
};

/// A typed read's value and its value-source code (rezadivuzizu/core/specifier.h).
template <class T>
struct KVRezadiVuzizuRead {
  T value;
  int32_t source;
};

class KVRezadiVuzizuStartupConfigs final {
 public:
  /// The shared instance, started up on the first call (over the "app" group's user defaults and
  /// container, or the standard defaults and the Documents directory without that group); other
  /// callers wait for it. Never null, never freed.
  [[nodiscard]] static std::shared_ptr<KVRezadiVuzizuStartupConfigs> getInstance();
  /// A separately started-up object over the given defaults and container directory (none: the
  /// Documents directory): what `getInstance` does, for tools and tests that pick the container.
  [[nodiscard]] static std::shared_ptr<KVRezadiVuzizuStartupConfigs> startUp(
      platform::Ref<platform::UserDefaults> defaults, std::optional<std::string> containerPath);
  /// An object in reader mode over `reader`, which the caller has set up and frozen. The
  /// dictionaries are loaded from `defaults` as in `startUp`.
  [[nodiscard]] static std::shared_ptr<KVRezadiVuzizuStartupConfigs> withReader(
      platform::Ref<platform::UserDefaults> defaults,
      std::shared_ptr<rezadivuzizu::KVRezadiVuzizuStartupConfigReader> reader);

  // --- Start-up's results ---------------------------------------------------------------------

  [[nodiscard]] bool usesStartupConfigReader() const { return reader_ != nullptr; }
  /// The reader in reader mode, else null.
  [[nodiscard]] const std::shared_ptr<rezadivuzizu::KVRezadiVuzizuStartupConfigReader>& startupConfigReader() const {
    return reader_;
  }
  /// Every unit logger start-up created, in session order (units left empty included), for tools
  /// that show what the units logged.
  [[nodiscard]] const std::vector<std::shared_ptr<rezadivuzizu::KVRezadiVuzizuLogger>>& unitLoggers() const {
    return unitLoggers_;
  }
  /// The values as loaded; never null (empty when nothing is stored).
  [[nodiscard]] const platform::Ref<platform::Dictionary>& configValues() const { return values_; }
  /// The overrides as loaded or last rewritten; null after `clearOverrides`.
  [[nodiscard]] platform::Ref<platform::Dictionary> configValuesOverride() const;
  /// The RezadiVuzizu directory (ending in "/"), when start-up got as far as finding it.
  [[nodiscard]] const std::optional<std::string>& rezadiVuzizuDirectory() const { return directory_; }
  /// The well-formed sessions of "past-sessions.json" (empty when start-up stopped earlier).
  [[nodiscard]] const std::vector<KVRezadiVuzizuPastSession>& pastSessions() const { return sessions_; }
  /// Unit type → the schema hash compiled into the program, for the unit types of the sessions.
  [[nodiscard]] const std::map<int32_t, std::string>& expectedSchemaHashes() const { return expectedHashes_; }
  /// The client app code (0 when its socket is empty) and the logger universe it selects.
  [[nodiscard]] int32_t clientAppCode() const { return clientAppCode_; }
  [[nodiscard]] std::string_view universe() const { return clientAppCode_ == 7 ? "qm_ios" : "kv"; }

  /// The two user-defaults keys, built once per process: the base text, or base + "-" + app id
  /// when bit 0 of the first byte of socket 0x549DE9A0's first record is set.
  [[nodiscard]] static const std::string& valuesKey();
  [[nodiscard]] static const std::string& overridesKey();

  // --- Typed reads by name: the default on any failure ----------------------------------------

  [[nodiscard]] bool getBool_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name, bool defaultValue) const;
  [[nodiscard]] bool getBool_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name, apiOptions* options,
                                                                   bool defaultValue) const;
  [[nodiscard]] int64_t getInt64_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name,
                                                                       int64_t defaultValue) const;
  [[nodiscard]] int64_t getInt64_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name, apiOptions* options,
                                                                       int64_t defaultValue) const;
  [[nodiscard]] double getDouble_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name,
                                                                       double defaultValue) const;
  [[nodiscard]] double getDouble_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name, apiOptions* options,
                                                                       double defaultValue) const;
  [[nodiscard]] std::string getString_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name,
                                                                            const std::string& defaultValue) const;
  [[nodiscard]] std::string getString_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name, apiOptions* options,
                                                                            const std::string& defaultValue) const;
  // The same reads under the names used across products.
  [[nodiscard]] bool getBool_XStackIncompatibleButUsedAcrossKVAndQM(std::string_view name, bool defaultValue) const {
    return getBool_DoNotUseYouWillLikelyGetDefaultValues(name, defaultValue);
  }
  [[nodiscard]] int64_t getInt64_XStackIncompatibleButUsedAcrossKVAndQM(std::string_view name,
                                                                        int64_t defaultValue) const {
    return getInt64_DoNotUseYouWillLikelyGetDefaultValues(name, defaultValue);
  }
  [[nodiscard]] double getDouble_XStackIncompatibleButUsedAcrossKVAndQM(std::string_view name,
                                                                        double defaultValue) const {
    return getDouble_DoNotUseYouWillLikelyGetDefaultValues(name, defaultValue);
  }
  [[nodiscard]] std::string getString_XStackIncompatibleButUsedAcrossKVAndQM(std::string_view name,
                                                                             const std::string& defaultValue) const {
    return getString_DoNotUseYouWillLikelyGetDefaultValues(name, defaultValue);
  }

  /// The reads above with their value source: in dictionary mode 0 (SERVER), 1 (OVERRIDE), 6 (no
  /// entry or no "v") or 11 (a "v" of the wrong class); in reader mode what the reader wrote into
  /// the options record (without options: a fresh record asking for the source, 23 until written).
  [[nodiscard]] KVRezadiVuzizuRead<bool> readBool(std::string_view name, apiOptions* options, bool defaultValue) const;
  [[nodiscard]] KVRezadiVuzizuRead<int64_t> readInt64(std::string_view name, apiOptions* options,
                                                      int64_t defaultValue) const;
  [[nodiscard]] KVRezadiVuzizuRead<double> readDouble(std::string_view name, apiOptions* options,
                                                      double defaultValue) const;
  [[nodiscard]] KVRezadiVuzizuRead<std::string> readString(std::string_view name, apiOptions* options,
                                                           const std::string& defaultValue) const;

  // --- Reads by handle: the name through the specifier-name socket, then the read by name -----

  [[nodiscard]] bool getBool(mc_bool_param_t handle, bool defaultValue) const;
  [[nodiscard]] bool getBool(mc_bool_param_t handle, apiOptions* options, bool defaultValue) const;
  [[nodiscard]] int64_t getInt64(mc_long_param_t handle, int64_t defaultValue) const;
  [[nodiscard]] int64_t getInt64(mc_long_param_t handle, apiOptions* options, int64_t defaultValue) const;
  [[nodiscard]] double getDouble(mc_double_param_t handle, double defaultValue) const;
  [[nodiscard]] double getDouble(mc_double_param_t handle, apiOptions* options, double defaultValue) const;
  [[nodiscard]] std::string getString(mc_string_param_t handle, const std::string& defaultValue) const;
  [[nodiscard]] std::string getString(mc_string_param_t handle, apiOptions* options,
                                      const std::string& defaultValue) const;
  /// The name of a specifier through socket 0x4BD7698A; none when the socket is empty or the
  /// table does not know the specifier.
  [[nodiscard]] static std::optional<std::string> convertSpecifierToParamName(uint64_t specifier);
  /// The schema hash compiled into the program for a unit type, through socket 0x72F52519; none
  /// when the socket is empty.
  [[nodiscard]] static std::optional<std::string> expectedSchemaHash(int32_t unitType);
  /// The (local, stable) pair of a name through socket 0x20598FF6; {0, 0} when the socket is
  /// empty or the name unknown.
  [[nodiscard]] static mc_ssmc_specifier_t convertParamNameToSpecifiers(std::string_view name);

  // --- Parameter information (the dictionaries, in both modes) ---------------------------------

  /// The override entry for `name`, else the values entry, else null.
  [[nodiscard]] platform::Id getParamInfo(std::string_view name) const;
  [[nodiscard]] bool hasValue(std::string_view name) const { return getParamInfo(name) != nullptr; }
  [[nodiscard]] bool isOverrideValue(std::string_view name) const;
  /// The entry's "lid", or null.
  [[nodiscard]] platform::Id getLoggingID(std::string_view name) const;
  /// The values (not the overrides) as pretty-printed JSON; none when they cannot be written.
  [[nodiscard]] std::optional<std::string> toJSON() const;

  // --- Overrides, persisted under the override key of the app group's defaults -----------------

  /// Sets the entry {"v": value} for `name`, stores the overrides and reloads them, then tells
  /// the listener (name, "true" when the value's text is "1", else the value's text). False, with
  /// nothing changed, when `value` is null or not a property-list value. `written`, when given,
  /// tells whether the overrides reached the user-defaults file: a write that did not (a full disk)
  /// is said on one line by the user defaults and stays pending in this process, whose reads see it.
  bool setOverrideForParam(std::string_view name, const platform::Id& value, bool* written = nullptr);
  /// Removes the entry for `name`, stores and reloads the overrides, tells the listener (name,
  /// none). Whether the overrides reached the user-defaults file, as for setOverrideForParam.
  bool removeOverrideForParam(std::string_view name);
  /// Removes the override key; the listener is not told. Whether that reached the file.
  bool clearOverrides();
  using OverridesListener = std::function<void(const std::string& name, const std::optional<std::string>& value)>;
  /// Replaces any earlier listener; an empty function removes it.
  void setOverridesListener(OverridesListener listener);
  void removeOverridesListener() { setOverridesListener(nullptr); }

  /// "v" → text as the listener receives it: "true" for a value whose text is "1", else the
  /// value's text (numbers by their text, strings as they are, others by their description).
  [[nodiscard]] static std::string overrideValueText(const platform::Id& value);

  // --- Start-up's pieces, exposed for their tests ---------------------------------------------

  /// The unit directory's name relative to the RezadiVuzizu directory, with a trailing "/":
  /// "sessionless" for 1; the unit id for 2, 3 and 4; "u7" for 7; else "u<type>_<id>"; then
  /// "_<suffix>" when the suffix is not empty, ".data/".
  [[nodiscard]] static std::string unitDirectoryName(int32_t unitType, std::string_view unitId,
                                                     std::string_view suffix = {});
  /// The sessions of a past-sessions file; none when it cannot be opened, is not one JSON array
  /// (an empty document and trailing text are errors), is empty, or has an element that is not an
  /// object with "unit_type" a non-zero integer fitting 32 bits and "device_id", "unit_id" and
  /// "schema_hash" strings. Entries whose unit type is outside 1-7, or whose unit id (for the unit
  /// types that put it in a path) is not 1-64 of [A-Za-z0-9_-], are skipped; none when nothing is
  /// left.
  [[nodiscard]] static std::optional<std::vector<KVRezadiVuzizuPastSession>> readPastSessions(const std::string& path);

  /// Use the factories above.
  struct Private;
  explicit KVRezadiVuzizuStartupConfigs(const Private&);
  ~KVRezadiVuzizuStartupConfigs();

 private:
  struct Index;
  /// What reads look at: each name's override entry, else its values entry, with "v" classified
  /// once, so that a read is one hash probe under the lock, without making or casting objects.
  /// Rebuilt whenever the overrides change.
  [[nodiscard]] static std::shared_ptr<const Index> indexOf(const platform::Ref<platform::Dictionary>& values,
                                                            const platform::Ref<platform::Dictionary>& overrides);
  void loadDictionaries();
  void runStartUp(std::optional<std::string> containerPath);
  /// Steps after the sessions were read: units, translation, overrides; installs the reader.
  void startReader(uint32_t nameFunction);
  template <class T, class Convert>
  [[nodiscard]] KVRezadiVuzizuRead<T> dictionaryRead(std::string_view name, const T& defaultValue,
                                                     Convert convert) const;
  /// Sets {"v": value} for `name` (null: removes it) in the overrides stored now, read and written
  /// under the suite's lock, and makes what it wrote this process's copy; the caller holds
  /// `mutex_`. Whether the write reached the user-defaults file.
  bool changeOverrideLocked(std::string_view name, const platform::Id& value) KV_REQUIRES(mutex_);
  void tellListener(const std::string& name, const std::optional<std::string>& value) const;

  platform::Ref<platform::UserDefaults> defaults_;
  std::shared_ptr<rezadivuzizu::KVRezadiVuzizuStartupConfigReader> reader_;
  platform::Ref<platform::Dictionary> values_;  // fixed after start-up
  mutable platform::Mutex mutex_;
  platform::Ref<platform::Dictionary> overrides_ KV_GUARDED_BY(mutex_);
  std::shared_ptr<const Index> index_ KV_GUARDED_BY(mutex_);
  OverridesListener listener_ KV_GUARDED_BY(mutex_);
  std::optional<std::string> directory_;
  std::vector<KVRezadiVuzizuPastSession> sessions_;
  std::map<int32_t, std::string> expectedHashes_;
  int32_t clientAppCode_ = 0;
  std::vector<std::shared_ptr<rezadivuzizu::KVRezadiVuzizuLogger>> unitLoggers_;
};
