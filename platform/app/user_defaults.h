// User defaults (`NSUserDefaults`): the standard domain of this program and named suites, each
// kept as ONE property-list file (a dictionary of string keys) inside a container:
//
//   suite "group.<...>"  → <app-group container>/Library/Preferences/<suite>.plist
//   other suites         → <own container>/Library/Preferences/<suite>.plist
//   standard domain      → <own container>/Library/Preferences/<bundle identifier>.plist
//
// Suite names are escaped into file names ("/", "%", control bytes and a leading "." become
// %XX); keys are never used as file names.
//
// Consistency: every write (set/remove) rereads the file under an exclusive lock on
// "<file>.lock", applies the change and replaces the file atomically (temporary file, rename;
// not fsynced, as the platform's store writes in the background), so another process that
// reads afterwards sees it and concurrent writers of different keys do not lose each other's
// changes. A write that would leave the file's bytes unchanged (the
// value is already stored) does not replace it; when the file's status shows it as last read, a
// set or removal that changes nothing neither takes the lock nor reads the file. Temporary files left by writers that were killed
// mid-write are removed under that lock by the next write. Each suite is read and parsed once per
// process and kept in memory: a read looks only at the file's status (inode, size, modification
// and change times), and reads and parses the file again only when that changed, so writes by
// other processes show up on the next read (synchronize() looks the same way). A process that
// reads many keys in a short run may let a read trust a status checked less than an interval ago
// (setStatusCheckInterval, none by default): another process's change then shows up within that
// interval, and at once at synchronize() or a write, which always look. A write reads
// the file under the lock (parsing it only when its bytes are not those last seen). Instances of
// one suite in a process share that state; all calls are thread-safe.
//
// Files are binary property lists, as the platform writes them, so keys and values may hold any
// text (NUL and control characters included); setFileFormat(XML) writes XML where XML can carry
// the suite and binary otherwise. Both forms are read, and python's plistlib reads both.
//
// Failure: a missing, truncated or corrupt file reads as empty and the next write replaces it.
// A file that exists but cannot be read (permissions, an I/O error) is never taken for empty:
// reads keep what they last read, and writes leave it alone. A write that fails (its lock file
// cannot be opened or locked, an unreadable file, disk full, a failed rename) leaves the file as it was, keeps the change pending in this
// process (reads still see it), reports one diagnostic line (diagnostics.h), and the next write
// or synchronize() retries. Apart from a corrupt file (whose keys cannot be read back anyway), no
// key is removed except by removeObjectForKey / setObject(null).
// Nothing here throws except setObject with a value that is not a property list (a programmer
// error: any text, number, date, data, array or dictionary of text keys is stored).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/property_list.h"
#include "platform/objects/object.h"

namespace platform {

class UserDefaults {
 public:
  /// The shared standard-domain instance (`standardUserDefaults`).
  [[nodiscard]] static Ref<UserDefaults> standard();
  /// A new instance for a suite (`initWithSuiteName:`); null for an empty name or
  /// "NSGlobalDomain". Cheap: state is shared with other instances of the suite.
  [[nodiscard]] static Ref<UserDefaults> suite(std::string_view name);
  /// Form of the files written from now on (binary unless set; XML falls back to binary for a
  /// suite that XML cannot carry; both forms are read).
  static void setFileFormat(PropertyListSerialization::Format format);
  /// How long a read may trust the suite file's status as last checked, process-wide (0, the
  /// default: every read looks at it). Writes, `update` and `synchronize` always look.
  static void setStatusCheckInterval(std::chrono::nanoseconds interval);
  /// Forgets cached and pending state of every suite and the standard instance (tests that
  /// move the container root call this).
  static void resetForTesting();

  [[nodiscard]] const std::string& suiteName() const { return name_; }
  [[nodiscard]] const std::string& filePath() const;

  // Reading: the stored value, else the registered default, else none.
  [[nodiscard]] Id objectForKey(std::string_view key) const;
  /// `objectForKey` of each of `keys` in one look at the file (one status check for all).
  [[nodiscard]] std::vector<Id> objectsForKeys(std::initializer_list<std::string_view> keys) const;
  /// A String; a Number reads as its stringValue.
  [[nodiscard]] Ref<String> stringForKey(std::string_view key) const;
  [[nodiscard]] Ref<Array> arrayForKey(std::string_view key) const;
  [[nodiscard]] Ref<Dictionary> dictionaryForKey(std::string_view key) const;
  [[nodiscard]] Ref<Data> dataForKey(std::string_view key) const;
  /// An Array whose elements are all Strings, else null.
  [[nodiscard]] Ref<Array> stringArrayForKey(std::string_view key) const;
  // Numbers of any kind convert; text reads by the String prefix rules ("YES"/"true" are true
  // for boolForKey); anything else gives 0 / false.
  [[nodiscard]] long long integerForKey(std::string_view key) const;
  [[nodiscard]] double doubleForKey(std::string_view key) const;
  [[nodiscard]] float floatForKey(std::string_view key) const;
  [[nodiscard]] bool boolForKey(std::string_view key) const;

  /// Stores an immutable deep copy; null removes. Throws Exception (kInvalidArgumentException)
  /// when `value` is not a property list.
  void setObject(const Id& value, std::string_view key);
  void setBool(bool value, std::string_view key) { setObject(boolean(value), key); }
  void setInteger(long long value, std::string_view key) { setObject(num(value), key); }
  void setDouble(double value, std::string_view key) { setObject(num(value), key); }
  void setString(std::string_view value, std::string_view key) { setObject(str(std::string(value)), key); }
  void removeObjectForKey(std::string_view key);

  /// Values used when nothing is stored (`registerDefaults:`); kept in memory, per suite.
  void registerDefaults(const Dictionary& defaults);
  /// Registered defaults overlaid by the stored values.
  [[nodiscard]] Ref<Dictionary> dictionaryRepresentation() const;
  /// One atomic read-modify-write of the suite: `change` is given the suite's stored values as
  /// they are now (reread under the suite's file lock, this process's pending changes applied)
  /// and changes them; what it set or removed is written before the lock is released, so no
  /// other process's update of the same keys falls in between. Returns false when the write
  /// failed (the changes are then pending, as for setObject), and when the suite's lock or file
  /// could not be had: `change` is then not run at all. `change` runs under the suite's
  /// locks: it must not call this suite's instances. Throws like setObject for a value that is
  /// not a property list.
  bool update(const std::function<void(MutableDictionary& suite)>& change);
  /// Writes pending changes (after a failed write) and rereads the file when it changed. False
  /// when a pending change still cannot be written (reported as a diagnostic line).
  bool synchronize();

  struct Store;
  UserDefaults(std::string name, std::shared_ptr<Store> store);

 private:
  std::string name_;
  std::shared_ptr<Store> store_;
};

}  // namespace platform
