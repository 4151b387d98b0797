// The app's directories: the temporary directory in Caches, Application Support and its named and
// per-user subdirectories; a removal manager that keeps going past items it cannot delete; and a
// recycle bin that takes a directory out of the way at once and deletes it in the background.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

namespace widgetsupport {

// --- NSFileManager(AppTemporaryFiles) -------------------------------------------------------

/// "<Caches>/Temporary/", found or created.
[[nodiscard]] std::string QMTemporaryDirectory();
/// `uniqueTemporaryFileWithExtension:`: the file URL of a new name (32 lower-case hexadecimal
/// digits of a random UUID, then "." and `extension`) in "<QMTemporaryDirectory>Videos/<process
/// UUID>/", a folder made once per process (upper-case UUID) and found or created here. The file
/// is not created. The extension is pasted into a path, so only 1 to 16 ASCII letters or digits
/// are taken; anything else gives null.
[[nodiscard]] platform::Ref<platform::URL> uniqueTemporaryFileWithExtension(std::string_view extension);
/// "<Application Support>/".
[[nodiscard]] std::string QMDirectoryPath();
/// "<Application Support>/<name>", found or created; the process temporary directory when it
/// cannot be created.
[[nodiscard]] std::string QMDirectory(const std::string& name);
/// Whether `pk` may name a per-user directory: 1 to 64 ASCII letters, digits, "_" or "-". A pk
/// comes from outside; anything else ("/", "..", an empty text) could name a folder outside the
/// app's own.
[[nodiscard]] bool isUsablePathUserPk(const std::string& pk);
/// QMDirectory of "<name>_<pk>"; nullopt for a pk that `isUsablePathUserPk` refuses.
[[nodiscard]] std::optional<std::string> _QMDirectory(const std::string& name, const std::string& pk);

/// The per-user directory locations and their names.
enum QMDirectoryPathLocation : int {
  kQMDirectoryUploads = 0,                     // "Uploads"
  kQMDirectoryImpressionTrackers = 1,          // "ImpressionTrackers"
  kQMDirectoryDrafts = 2,                      // "Drafts"
  kQMDirectoryDraftPreviews = 3,               // "Drafts/DraftPreviews"
  kQMDirectoryRecentlyPostedDrafts = 4,        // "RecentlyPostedDrafts"
  kQMDirectoryRecentlyPostedDraftPreviews = 5  // "RecentlyPostedDrafts/DraftPreviews"
};
/// `_QMDirectory` with the location's name; nullopt for a location outside 0 to 5 or a refused pk.
[[nodiscard]] std::optional<std::string> QMDirectoryPathLocation(long location, const std::string& pk);

// --- QMRemovalManager -----------------------------------------------------------------------

/// Removes files and directory trees, going on past entries it cannot delete, so as much as
/// possible is gone. A symbolic link is removed itself, never followed.
class QMRemovalManager {
 public:
  /// Created once per process.
  [[nodiscard]] static QMRemovalManager& defaultManager();
  /// True when nothing is left at `path`. Otherwise false, with the first failure in `error`
  /// (a missing path is such a failure); every other entry that could go is gone.
  [[nodiscard]] bool removeItemAtPath(const std::string& path, platform::Ref<platform::Error>* error) const;
  /// The same for a file URL; another URL is refused (false, with an error).
  [[nodiscard]] bool removeItemAtURL(const platform::URL& url, platform::Ref<platform::Error>* error) const;
};

// --- QMDirectoryCleaner ---------------------------------------------------------------------

class QMDirectoryCleaner {
 public:
  /// Puts the item at `path` out of the way. Nothing there: true. A directory is moved at once
  /// into "<QMTemporaryDirectory>qm-recycle-bin" under a unique name and deleted later on a
  /// global queue of default priority (true; a failed move gives false and its error). A file
  /// is removed at once (the removal's result and error).
  [[nodiscard]] static bool trashItemAtPath(const std::string& path, platform::Ref<platform::Error>* error);
  /// The same, with the background removal on `removalQueue` (tests hold it back to see the
  /// moment between the move and the removal).
  [[nodiscard]] static bool trashItemAtPath(const std::string& path, platform::Ref<platform::Error>* error,
                                            const platform::dispatch::QueuePtr& removalQueue);
};

}  // namespace widgetsupport
