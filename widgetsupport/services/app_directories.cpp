// The app's directories over the platform file system (platform/files/file_system.h) and the
// subdirectory helper of foundation/bundle_helpers.h; background removal on platform/dispatch.
#include "widgetsupport/services/app_directories.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "foundation/bundle_helpers.h"
#include "platform/app/container_folders.h"
#include "platform/base/mutex.h"
#include "platform/files/directory_stream.h"
#include "platform/files/file_system.h"
#include "platform/objects/text_trim.h"
#include "platform/objects/uuid.h"

namespace widgetsupport {
namespace fs = platform::fs;
namespace {

// Builds the app's directory paths and removes items from disk. A per-user location takes its name
// from this table, which must keep the order of the enum in the header, then passes through
// _QMDirectory, which checks the pk, to QMDirectory, which creates the folder. trashItemAtPath
// moves a directory into the recycle bin and queues its deletion; other items it removes on the
// spot. Both ways end in QMRemovalManager and its recursive walk, removeTolerantly.
constexpr const char* kLocationNames[] = {"Uploads",              "ImpressionTrackers",
                                          "Drafts",               "Drafts/DraftPreviews",
                                          "RecentlyPostedDrafts", "RecentlyPostedDrafts/DraftPreviews"};

// The type of the entry `path` names (not of a link's target), from its parent's listing.
int entryType(const std::string& path) {
  auto stream = fs::DirectoryStream::open(fs::deletingLastPathComponent(path));
  const std::string name = fs::lastPathComponent(path);
  // Unknown stands both for a parent that cannot be opened and for a name it does not list;
  // callers cannot tell the two apart.
  if (!stream) return fs::kEntryUnknown;
  while (auto entry = stream->next())
    if (entry->name == name) return entry->type;
  return fs::kEntryUnknown;
}

// The walk goes depth first, so the first error is the underlying cause; the failures of the
// parent directories, which are then not empty, only follow from it.
void keepFirst(platform::Ref<platform::Error>& first, const platform::Ref<platform::Error>& error) {
  if (!first) first = error;
}

// Removes what it can of the tree at `path` (of entry type `type`); true when all of it went.
bool removeTolerantly(const std::string& path, int type, platform::Ref<platform::Error>& firstError) {
  platform::Ref<platform::Error> error;
  // An unknown type takes this branch too, so a missing path is reported through the error of
  // removeItem.
  if (type != fs::kEntryDirectory) {
    if (fs::removeItem(path, &error)) return true;
    keepFirst(firstError, error);
    return false;
  }
  auto stream = fs::DirectoryStream::open(path);
  // A directory that cannot be listed is not given up yet: if it is empty, the removal below can
  // still succeed.
  if (stream) {
    while (auto entry = stream->next()) {
      // "." is the directory itself and ".." its parent; following them would recurse without end
      // or leave the tree.
      if (entry->name == "." || entry->name == "..") continue;
      // The result can be dropped: an entry that stays makes the removal of this directory fail,
      // and firstError already holds the reason.
      removeTolerantly(fs::appendPathComponent(path, entry->name), entry->type, firstError);
    }
  }
  if (fs::removeEmptyDirectory(path, &error)) return true;
  keepFirst(firstError, error);
  return false;
}

platform::Mutex& recycleBinMutex() {
  static platform::Mutex mutex;
  return mutex;
}

}  // namespace

std::string QMTemporaryDirectory() { return foundation::findOrCreateSubDirectory("Temporary", fs::cachesDirectory()); }

platform::Ref<platform::URL> uniqueTemporaryFileWithExtension(std::string_view extension) {
  // Checked before any folder is created. The ASCII ranges do not depend on the locale: "mp4"
  // passes, "tar.gz" and an empty extension do not.
  const bool usable = !extension.empty() && extension.size() <= 16 &&
                      std::all_of(extension.begin(), extension.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                      });
  if (!usable) return nullptr;
  static const std::string processFolder = platform::newUUIDString();
  const std::string videos = foundation::findOrCreateSubDirectory("Videos", QMTemporaryDirectory());
  const std::string folder = foundation::findOrCreateSubDirectory(processFolder, videos);
  std::string name = platform::newUUIDString();
  // A UUID text has 36 characters; without its four hyphens 32 are left.
  std::erase(name, '-');
  // No separator is added between folder and name, so `folder` has to end in "/".
  return platform::URL::withString("file://" + folder + platform::asciiLowercase(name) + "." + std::string(extension), true);
}

std::string QMDirectoryPath() { return fs::applicationSupportDirectory() + "/"; }

std::string QMDirectory(const std::string& name) {
  const std::string path = fs::appendPathComponent(fs::applicationSupportDirectory(), name);
  if (fs::createDirectory(path, true)) return path;
  // The fallback does not contain `name`, so callers with different names then get the same
  // folder.
  return fs::temporaryDirectory();
}

bool isUsablePathUserPk(const std::string& pk) {
  if (pk.empty() || pk.size() > 64) return false;
  for (char c : pk) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> _QMDirectory(const std::string& name, const std::string& pk) {
  if (!isUsablePathUserPk(pk)) return std::nullopt;
  // The suffix lands on the last path component only: "Drafts/DraftPreviews" with pk "42" becomes
  // "Drafts/DraftPreviews_42", which is not inside "Drafts_42".
  return QMDirectory(name + "_" + pk);
}

std::optional<std::string> QMDirectoryPathLocation(long location, const std::string& pk) {
  // 5 is the last index of kLocationNames; a new location needs the enum, the table and this bound
  // changed together.
  if (location < 0 || location > 5) return std::nullopt;
  return _QMDirectory(kLocationNames[location], pk);
}

QMRemovalManager& QMRemovalManager::defaultManager() {
  // Never deleted, so removals still queued while the process exits find a live manager.
  static QMRemovalManager* const manager = new QMRemovalManager();
  return *manager;
}

bool QMRemovalManager::removeItemAtPath(const std::string& path, platform::Ref<platform::Error>* error) const {
  platform::Ref<platform::Error> firstError;
  // A symbolic link is removed as itself: only an entry that is a directory is walked.
  const bool removed = removeTolerantly(path, entryType(path), firstError);
  // Success writes null, which clears an error left in the caller's variable by an earlier call.
  if (error) *error = removed ? nullptr : firstError;
  return removed;
}

bool QMRemovalManager::removeItemAtURL(const platform::URL& url, platform::Ref<platform::Error>* error) const {
  auto path = platform::filePathOfURL(url);
  if (!path) {
    if (error) *error = platform::Error::make("NSCocoaErrorDomain", 4, {});  // NSFileNoSuchFileError
    return false;
  }
  return removeItemAtPath(*path, error);
}

bool QMDirectoryCleaner::trashItemAtPath(const std::string& path, platform::Ref<platform::Error>* error) {
  return trashItemAtPath(path, error, platform::dispatch::globalQueue(platform::dispatch::QoS::Default));
}

bool QMDirectoryCleaner::trashItemAtPath(const std::string& path, platform::Ref<platform::Error>* error,
                                         const platform::dispatch::QueuePtr& removalQueue) {
  // The UUID keeps items of the same name apart in the bin, such as one directory trashed twice
  // before the first copy is deleted.
  const std::string uniqueName = fs::lastPathComponent(path) + "-" + platform::newUUIDString();
  std::string recycleBin;
  {
    // The lock covers finding and creating the bin, not the move; moves go to unique names and
    // need no ordering among themselves.
    platform::MutexLock lock(recycleBinMutex());
    recycleBin = QMTemporaryDirectory() + "qm-recycle-bin";
    (void)fs::createDirectory(recycleBin, true);  // a failure shows as a failed move below
  }
  const std::string destination = fs::appendPathComponent(recycleBin, uniqueName);
  bool isDirectory = false;
  // The parent's listing is asked as well, because a link whose target is gone still has an entry
  // there and has to be removed.
  if (!fs::fileExists(path, &isDirectory) && entryType(path) == fs::kEntryUnknown) {
    if (error) *error = nullptr;
    return true;
  }
  // Both tests are needed: a link to a directory is not itself an entry of directory type, so it
  // drops to the direct removal and its target stays where it is.
  if (isDirectory && entryType(path) == fs::kEntryDirectory) {
    if (!fs::moveItem(path, destination, error)) return false;
    // `destination` is captured by value, as the block may run after this call has returned. The
    // caller has already been told true, so an error here goes nowhere and what cannot be deleted
    // stays in the bin.
    removalQueue->async([destination] {
      platform::Ref<platform::Error> ignored;
      (void)QMRemovalManager::defaultManager().removeItemAtPath(destination, &ignored);
    });
    if (error) *error = nullptr;
    return true;
  }
  return QMRemovalManager::defaultManager().removeItemAtPath(path, error);
}

}  // namespace widgetsupport
