// RezadiVuzizu's global context: the engine's persistent key-value and version facade, over the
// context tracker (context_tracker.h). Keys are texts; a key or sub-key that is not valid UTF-8
// cannot be made into a text, and the operation then does nothing and answers 0, false or "".
// Thread safety is the tracker's: the context itself holds no state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace rezadivuzizu {

using KVRezadiVuzizuTextMap = std::map<std::string, std::string>;

class KVRezadiVuzizuGlobalContextBase {
 public:
  virtual ~KVRezadiVuzizuGlobalContextBase() = default;
  virtual void setLastSavedVersion(const std::string& version) = 0;
  virtual void setCurrentVersion(const std::string& version) = 0;
  [[nodiscard]] virtual std::string getLastSavedVersion() = 0;
  [[nodiscard]] virtual std::string getCurrentVersion() = 0;
  virtual void setString(const std::string& key, const std::string& value) = 0;
  virtual void setInteger(const std::string& key, long long value) = 0;
  virtual void setNumber(const std::string& key, int64_t value) = 0;
  virtual void setBool(const std::string& key, bool value) = 0;
  /// Merges `entries` into the dictionary under `key` (a new one when there is none); does
  /// nothing when `guardKey` is not empty and the stored dictionary already holds it. Entries
  /// whose key or value is not UTF-8 are skipped.
  virtual void mergeDict(const std::string& key, const KVRezadiVuzizuTextMap& entries, const std::string& guardKey) = 0;
  /// The same for the dictionary under `subKey` of the shared suite's dictionary under `key`.
  virtual void mergeDictInSharedSuite(const std::string& key, const std::string& subKey,
                                      const KVRezadiVuzizuTextMap& entries, const std::string& guardKey) = 0;
  virtual void remove(const std::string& key) = 0;
  virtual void removeAlias(const std::string& key) = 0;
  virtual void removeFromDictInSharedSuite(const std::string& key, const std::string& subKey) = 0;
  [[nodiscard]] virtual std::string getString(const std::string& key) = 0;
  [[nodiscard]] virtual long long getInteger(const std::string& key) = 0;
  /// A stored number, or a stored text read as a number (its leading integer); 0 otherwise.
  [[nodiscard]] virtual int64_t getNumber(const std::string& key) = 0;
  [[nodiscard]] virtual bool getBool(const std::string& key) = 0;
  /// dict[subKey] when it is a text.
  [[nodiscard]] virtual std::string getDictString(const std::string& key, const std::string& subKey) = 0;
  [[nodiscard]] virtual bool hasDictEntry(const std::string& key, const std::string& subKey) = 0;
  /// sharedSuiteDict[subKey][innerKey] when both levels have the right kind.
  [[nodiscard]] virtual std::string getDictInSharedSuiteString(const std::string& key, const std::string& subKey,
                                                               const std::string& innerKey) = 0;
  /// Every dictionary entry of the shared suite's dictionary under `key`, with its text entries.
  [[nodiscard]] virtual std::map<std::string, KVRezadiVuzizuTextMap> getDictInSharedSuite(const std::string& key) = 0;
  virtual void setSessionStartTime(const std::string& name, int32_t startType, int64_t time) = 0;
  virtual void clearSessionStartTime(const std::string& name) = 0;
  [[nodiscard]] virtual std::string getSessionStartTimesStr(const std::string& name) = 0;
};

class KVRezadiVuzizuGlobalContext final : public KVRezadiVuzizuGlobalContextBase {
 public:
  /// The process's one global context, created on first use and never destroyed.
  [[nodiscard]] static const std::shared_ptr<KVRezadiVuzizuGlobalContext>& shared();

  void setLastSavedVersion(const std::string& version) override;
  void setCurrentVersion(const std::string& version) override;
  std::string getLastSavedVersion() override;
  std::string getCurrentVersion() override;
  void setString(const std::string& key, const std::string& value) override;
  void setInteger(const std::string& key, long long value) override;
  void setNumber(const std::string& key, int64_t value) override;
  void setBool(const std::string& key, bool value) override;
  void mergeDict(const std::string& key, const KVRezadiVuzizuTextMap& entries, const std::string& guardKey) override;
  void mergeDictInSharedSuite(const std::string& key, const std::string& subKey, const KVRezadiVuzizuTextMap& entries,
                              const std::string& guardKey) override;
  void remove(const std::string& key) override;
  void removeAlias(const std::string& key) override;
  void removeFromDictInSharedSuite(const std::string& key, const std::string& subKey) override;
  std::string getString(const std::string& key) override;
  long long getInteger(const std::string& key) override;
  int64_t getNumber(const std::string& key) override;
  bool getBool(const std::string& key) override;
  std::string getDictString(const std::string& key, const std::string& subKey) override;
  bool hasDictEntry(const std::string& key, const std::string& subKey) override;
  std::string getDictInSharedSuiteString(const std::string& key, const std::string& subKey,
                                         const std::string& innerKey) override;
  std::map<std::string, KVRezadiVuzizuTextMap> getDictInSharedSuite(const std::string& key) override;
  void setSessionStartTime(const std::string& name, int32_t startType, int64_t time) override;
  void clearSessionStartTime(const std::string& name) override;
  std::string getSessionStartTimesStr(const std::string& name) override;
};

}  // namespace rezadivuzizu
