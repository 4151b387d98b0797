// The store of delivered attachments; the layout and its bound are described in
// delivered_attachments.h.
#include "platform/notifications/delivered_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <algorithm>
#include <map>
#include <vector>

#include "platform/app/container.h"
#include "platform/files/file_coordinator.h"
#include "platform/files/file_ops.h"
#include "platform/files/file_system.h"
#include "platform/process/diagnostics.h"

namespace platform {

namespace {

std::string describeError(const Ref<Error>& error) { return error ? error->localizedDescription() : "unknown error"; }

// Drops an attachment the store could not take: its file goes too, so nothing stays behind.
void giveUp(const NotificationAttachment& attachment, const std::string& why) {
  (void)fs::removeItem(attachment.path());
  reportDiagnostic("notifications: the attachment " + attachment.path() + " was not delivered: " + why);
}

// Makes what `path` holds reach the disk: a file's bytes (its writer may have left them to the
// system's writeback), or a folder's entries (`folder`: its names). False only when the fsync
// itself failed: a disk that could not write a file's bytes back may have dropped them, so that
// file is no longer whole. A folder's failed sync, and a file that cannot be opened for one, leave
// the moved files in place and named by the content: they only lose the promise that a power cut
// right after keeps them, so that is not told apart.
bool syncToDisk(const std::string& path, bool folder) {
  const FileOps& ops = fileOps();
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : O_NONBLOCK);
  const int fd = ops.open(AT_FDCWD, path.c_str(), flags, 0);
  if (fd < 0) return true;
  const bool synced = ops.fsync(fd) == 0;
  (void)ops.close(fd);
  return synced;
}

// A name for `name` that no entry of `folder` has yet: the name itself, else "<n>-<name>".
std::string freeTarget(const std::string& folder, const std::string& name) {
  std::string target = fs::appendPathComponent(folder, name);
  struct stat st {};
  for (int n = 1; ::lstat(target.c_str(), &st) == 0; ++n) {
    target = fs::appendPathComponent(folder, std::to_string(n) + "-" + name);
  }
  return target;
}

// The store's relative path inside the application container.
constexpr const char* kStorePath = "Library/Notifications/Attachments";

// Makes the folder `relative` inside `container`, one component after the other, each a real
// folder: an entry that is anything else (a symbolic link above all, which would take the files
// and the pruning's deletions out of the container) fails it. The container itself is taken as
// the system gives it.
bool makeRealFolder(const std::string& container, const std::string& relative, Ref<Error>* error) {
  std::string path = container;
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    path = fs::appendPathComponent(path, relative.substr(start, slash - start));
    start = slash + 1;
    if (fileOps().mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      const int failure = errno;
      if (error) *error = Error::withDescription(fs::kPOSIXErrorDomain, failure, "cannot make " + path);
      return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (error) *error = Error::withDescription(fs::kPOSIXErrorDomain, ENOTDIR, path + " is not a folder of the container");
      return false;
    }
  }
  return true;
}

// Whether the entry `path` is a notification folder as the store makes them: a real folder of
// this user holding regular files only. Nothing else is ever pruned.
bool isStoreFolder(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  auto names = fs::contentsOfDirectory(path);
  if (!names) return false;
  for (const std::string& name : *names) {
    struct stat entry {};
    if (::lstat(fs::appendPathComponent(path, name).c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return false;
  }
  return true;
}

// Removes the oldest notification folders until kDeliveredNotificationsKept remain, the folder
// `current` (just delivered into) among them. Entries that are not the store's own folders
// (isStoreFolder) are left alone. Runs under the store's coordination lock.
void pruneStore(const std::string& store, const std::string& current) {
  auto names = fs::contentsOfDirectory(store);
  if (!names) return;
  struct Folder {
    struct timespec modified;
    std::string name;
  };
  std::vector<Folder> others;
  for (const std::string& name : *names) {
    if (name == current) continue;
    struct stat st {};
    const std::string path = fs::appendPathComponent(store, name);
    if (::lstat(path.c_str(), &st) != 0 || !isStoreFolder(path, st)) continue;
    others.push_back({st.st_mtim, name});
  }
  if (others.size() < kDeliveredNotificationsKept) return;
  // Newest first; equal times by name, so every process removes the same ones.
  std::sort(others.begin(), others.end(), [](const Folder& a, const Folder& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.name > b.name;
  });
  for (size_t i = kDeliveredNotificationsKept - 1; i < others.size(); ++i) {
    Ref<Error> error;
    if (!fs::removeItem(fs::appendPathComponent(store, others[i].name), &error)) {
      reportDiagnostic("notifications: an old delivered attachment folder stays: " + describeError(error));
    }
  }
}

}  // namespace

std::string deliveredAttachmentsDirectory() {
  return fs::appendPathComponent(Container::applicationContainerPath(), kStorePath);
}

Ref<NotificationContent> takeOverDeliveredAttachments(const std::string& requestIdentifier,
                                                      const Ref<NotificationContent>& content) {
  if (!content || content->attachments().empty()) return content;
  const std::string store = deliveredAttachmentsDirectory();
  const std::string folderName = fs::escapedFileName(requestIdentifier);
  std::vector<Ref<NotificationAttachment>> moved;
  Ref<Error> error;
  bool ran = false;
  if (!folderName.empty() && makeRealFolder(Container::applicationContainerPath(), kStorePath, &error)) {
    (void)coordinateWriting(
        store,
        [&] {
          ran = true;
          const std::string folder = fs::appendPathComponent(store, folderName);
          if (!makeRealFolder(store, folderName, &error)) {
            for (const auto& attachment : content->attachments()) giveUp(*attachment, describeError(error));
            return;
          }
          // One file named by two attachments is moved once; both then name the moved file.
          std::map<std::string, std::string> movedPaths;
          for (const auto& attachment : content->attachments()) {
            auto known = movedPaths.find(attachment->path());
            if (known == movedPaths.end()) {
              // The bytes reach the disk before the file's name in the store does: a disk may
              // write the move first, and a power cut then would leave an empty file there.
              if (!syncToDisk(attachment->path(), false)) {
                giveUp(*attachment, "cannot sync it (its bytes may be lost)");
                continue;
              }
              const std::string target = freeTarget(folder, fs::lastPathComponent(attachment->path()));
              Ref<Error> moveError;
              if (!fs::moveItem(attachment->path(), target, &moveError)) {
                giveUp(*attachment, describeError(moveError));
                continue;
              }
              // Private to the user, as every file of the container (the extension may have
              // written it with another mode).
              (void)::fchmodat(AT_FDCWD, target.c_str(), 0600, 0);
              known = movedPaths.emplace(attachment->path(), target).first;
            }
            moved.push_back(
                std::make_shared<NotificationAttachment>(attachment->identifier(), known->second, attachment->type()));
          }
          if (moved.empty()) {
            (void)fs::removeEmptyDirectory(folder);
          } else {
            // The folder's time orders the store. Set from the fine clock: the file system's own
            // stamps are coarse (a few ms), and deliveries that close together would tie.
            struct timespec times[2] = {{0, UTIME_OMIT}, {}};
            ::clock_gettime(CLOCK_REALTIME, &times[1]);
            (void)::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW);
            // The content handed back names the moved files: they, and the request's folder in
            // the store, last through a power cut from here on.
            (void)syncToDisk(folder, true);
            (void)syncToDisk(store, true);
          }
          pruneStore(store, folderName);
        },
        &error);
  }
  if (!ran) {
    const std::string why = folderName.empty() ? "the request has no identifier" : describeError(error);
    for (const auto& attachment : content->attachments()) giveUp(*attachment, why);
  }
  auto kept = cast<MutableNotificationContent>(content->mutableCopy());
  kept->setAttachments(std::move(moved));
  return cast<NotificationContent>(kept->copy());
}

void discardAttachmentFiles(const Ref<NotificationContent>& content) {
  if (!content) return;
  for (const auto& attachment : content->attachments()) (void)fs::removeItem(attachment->path());
}

}  // namespace platform
