// The composition cache's files: the directories in the "app" group's container and the atomic
// replacement of the composition file (see sharewell_cache.h for the layout and the crash rule).
// Entries and their JSON form are in sharewell_cache_model.cpp.
#include "share/sharewell_cache.h"

#include <set>

#include "foundation/host_app_identity.h"
#include "platform/core/diagnostics.h"
#include "platform/core/file_system.h"

using platform::Ref;

namespace {

/// The names (in the Videos directory) of the movie copies that `entries` point to.
std::set<std::string> namedMovieCopies(const LMRSharewellEntries& entries, const std::string& videosDirectory) {
  std::set<std::string> names;
  for (const Ref<LMRSharewellCacheModel>& entry : entries) {
    const Ref<platform::URL>& video = entry->videoUrl();
    if (!video || !video->scheme() || *video->scheme() != "file") continue;
    const std::string path = video->path();
    if (platform::fs::deletingLastPathComponent(path) == videosDirectory) {
      names.insert(platform::fs::lastPathComponent(path));
    }
  }
  return names;
}

/// Removes every entry of the Videos directory that `keep` does not name.
void removeMovieCopiesExcept(const std::set<std::string>& keep) {
  std::optional<std::string> videos = LMRSharewellCache::videosDirectoryURL();
  if (!videos) return;
  auto names = platform::fs::contentsOfDirectory(*videos);
  if (!names) return;
  for (const std::string& name : *names) {
    // Removal errors are ignored: the next run tries again.
    if (keep.count(name) == 0) (void)platform::fs::removeItem(platform::fs::appendPathComponent(*videos, name));
  }
}

}  // namespace

// --- Files ---------------------------------------------------------------------------------------

std::optional<std::string> LMRSharewellCache::compositionDirectoryURL() {
  Ref<foundation::KORUAppGroup> group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyApp);
  if (!group) return std::nullopt;
  // Always absolute, as the platform's container URL is: movie entries name their copies by file
  // URLs, and a container root given relative to the current directory must not make them
  // relative.
  std::string directory = group->containerPath();
  if (directory.empty() || directory.front() != '/') {
    directory = platform::fs::appendPathComponent(platform::fs::currentDirectoryPath(), directory);
  }
  for (const char* component : {"Library", "Caches", kDirectoryName}) {
    directory = platform::fs::appendPathComponent(directory, component);
  }
  // A creation error (a file in the way, no space) is left for the write to report.
  (void)platform::fs::createDirectory(directory, true);
  return directory;
}

std::optional<std::string> LMRSharewellCache::compositionFileURL() {
  std::optional<std::string> directory = compositionDirectoryURL();
  if (!directory) return std::nullopt;
  return platform::fs::appendPathComponent(*directory, kFileName);
}

std::optional<std::string> LMRSharewellCache::videosDirectoryURL() {
  std::optional<std::string> directory = compositionDirectoryURL();
  if (!directory) return std::nullopt;
  std::string videos = platform::fs::appendPathComponent(*directory, kVideosDirectoryName);
  (void)platform::fs::createDirectory(videos, true);
  return videos;
}

void LMRSharewellCache::clearComposition() {
  std::optional<std::string> file = compositionFileURL();
  if (!file) return;
  // No write of the file is under way: this run has not saved yet, and the system runs one share
  // at a time.
  (void)platform::fs::removeAbandonedTemporaryFiles(*file);
  // Copies the file in place does not name belong to no composition: a run killed after copying
  // its movies and before replacing the file made them. Without a file no copy is named. A file
  // that is not read here (larger than the cap, not a regular file, not a composition) may still
  // name every copy, and the host app may yet read it: all copies stay, and the save removes
  // those the new file does not name once it is in place.
  std::optional<LMRSharewellEntries> current;
  if (std::optional<platform::fs::FileStatus> status = platform::fs::fileStatus(*file)) {
    if (!status->isRegularFile || status->size > kMaxCompositionFileBytes) return;
    std::optional<std::string> bytes = platform::fs::readFile(
        *file, {.maxBytes = kMaxCompositionFileBytes, .finalLink = platform::fs::FinalLink::refuse});
    if (bytes) current = readComposition(*bytes);
    if (!current) return;
  } else {
    current.emplace();
  }
  std::optional<std::string> videos = videosDirectoryURL();
  if (!videos) return;
  removeMovieCopiesExcept(namedMovieCopies(*current, *videos));
}

void LMRSharewellCache::saveComposition(const LMRSharewellEntries& entries,
                                        const std::function<void(const Ref<platform::Error>&)>& completion) {
  std::optional<std::string> file = compositionFileURL();
  if (!file) {
    completion(platform::Error::make(kCreateWritePathErrorDomain, 0));
    return;
  }
  Ref<platform::Error> error;
  std::optional<std::string> bytes = platform::JSONEncoder::encodeArray(entries, &error);
  if (!bytes) {
    completion(error);
    return;
  }
  if (!platform::fs::writeFile(*file, *bytes, true, &error)) {
    completion(error);
    return;
  }
  // Only now that the new file is in place may the copies the old one named go.
  if (std::optional<std::string> videos = videosDirectoryURL()) {
    removeMovieCopiesExcept(namedMovieCopies(entries, *videos));
  }
  completion(nullptr);
}
