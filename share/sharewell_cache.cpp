// The composition cache's files: the directories in the "app" group's container and the atomic
// replacement of the composition file (see sharewell_cache.h for the layout and the crash rule).
// Entries and their JSON form are in sharewell_cache_model.cpp.
#include "share/sharewell_cache.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "foundation/host_app_identity.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/files/lock_wait.h"
#include "platform/files/mapped_file.h"
#include "platform/objects/utf8.h"
#include "platform/process/diagnostics.h"

using platform::Ref;

namespace {

/// The pieces a composition is read and written in.
constexpr size_t kPieceBytes = 1 << 20;

/// The movie copies that `entries` name.
std::vector<Ref<platform::URL>> videoUrlsOf(const LMRSharewellEntries& entries) {
  std::vector<Ref<platform::URL>> urls;
  for (const Ref<LMRSharewellCacheModel>& entry : entries) {
    if (entry->videoUrl()) urls.push_back(entry->videoUrl());
  }
  return urls;
}

/// The names (in the Videos directory) of the movie copies among `videoUrls`.
std::set<std::string> namedMovieCopies(const std::vector<Ref<platform::URL>>& videoUrls, const std::string& videosDirectory) {
  std::set<std::string> names;
  for (const Ref<platform::URL>& video : videoUrls) {
    if (!video || !video->scheme() || *video->scheme() != "file") continue;
    const std::string path = video->path();
    if (platform::fs::deletingLastPathComponent(path) == videosDirectory) {
      names.insert(platform::fs::lastPathComponent(path));
    }
  }
  return names;
}

/// The movie copies this process made that no saved composition names yet, and the hold it keeps
/// on the Videos directory for them (a shared lock, one descriptor however many copies): taken
/// before the first copy has its name, released once every copy is saved or given up (gone).
/// While any share holds the directory, no clean-up removes a copy there.
class MovieCopyHold {
 public:
  static MovieCopyHold& shared() {
    static auto* hold = new MovieCopyHold();
    return *hold;
  }

  /// Holds `videos` for the copy `path` about to be made (waiting while a clean-up has the
  /// directory); false with `error` when it cannot be held. The wait for the directory's lock
  /// happens with no mutex held: a clean-up of another process may keep it for a while, and the
  /// threads of this one that only end a copy or save must not wait behind it.
  bool begin(const std::string& videos, const std::string& path, Ref<platform::Error>* error) KV_EXCLUDES(mutex_) {
    {
      const platform::MutexLock<platform::Mutex> guard(mutex_);
      if (fd_ >= 0) {
        copies_[path] = false;
        return true;
      }
    }
    int err = 0;
    const int taken = platform::fs::lockShared(videos, /*wait=*/true, &err);
    if (taken < 0) {
      if (error) {
        *error = platform::Error::withDescription(platform::fs::kPOSIXErrorDomain, err,
                                                  "cannot hold " + videos + ": " + platform::fs::lockRefusalReason(err));
      }
      return false;
    }
    const platform::MutexLock<platform::Mutex> guard(mutex_);
    if (fd_ < 0) {
      fd_ = taken;
    } else {
      // Another thread took the hold meanwhile: its shared lock covers this copy too (each
      // descriptor holds a lock of its own, so closing this one leaves that one in place).
      (void)platform::fs::closeDescriptor(taken);
    }
    copies_[path] = false;
    return true;
  }
  /// The copy `path` is made (`made`) or given up.
  void end(const std::string& path, bool made) KV_EXCLUDES(mutex_) {
    const platform::MutexLock<platform::Mutex> guard(mutex_);
    if (made) copies_[path] = true;
    else copies_.erase(path);
    releaseIfDone();
  }
  /// The copies a composition now in place names are saved; copies made and gone since are given up.
  void saved(const std::vector<Ref<platform::URL>>& videoUrls) KV_EXCLUDES(mutex_) {
    const platform::MutexLock<platform::Mutex> guard(mutex_);
    for (const Ref<platform::URL>& video : videoUrls) {
      if (video) copies_.erase(video->path());
    }
    releaseIfDone();
  }
  /// Drops copies made and gone since; whether copies are still held.
  bool holding() KV_EXCLUDES(mutex_) {
    const platform::MutexLock<platform::Mutex> guard(mutex_);
    releaseIfDone();
    return fd_ >= 0;
  }

 private:
  void releaseIfDone() KV_REQUIRES(mutex_) {
    std::erase_if(copies_, [](const auto& copy) { return copy.second && !platform::fs::fileExists(copy.first); });
    if (copies_.empty() && fd_ >= 0) {
      (void)platform::fs::closeDescriptor(fd_);
      fd_ = -1;
    }
  }

  // Guards the descriptor and the list of copies, which the threads of one share (copies made on
  // workers, the save) change together; never held across a wait for the directory's lock.
  platform::Mutex mutex_;
  int fd_ KV_GUARDED_BY(mutex_) = -1;
  std::map<std::string, bool> copies_ KV_GUARDED_BY(mutex_);  // path: made (else being made)
};

/// Removes every entry of the Videos directory that `keep` does not name, unless a share still at
/// work holds the directory (copies made for a composition it has not saved yet): then all stay
/// for a later clean-up.
void removeMovieCopiesExcept(const std::set<std::string>& keep) {
  std::optional<std::string> videos = LMRSharewellCache::videosDirectoryURL();
  if (!videos) return;
  if (MovieCopyHold::shared().holding()) return;
  int err = 0;
  const std::optional<platform::fs::ScopedExclusiveLock> alone =
      platform::fs::ScopedExclusiveLock::take(*videos, /*wait=*/false, &err);
  if (!alone) {
    if (err != EWOULDBLOCK) {
      platform::reportDiagnostic("the movie copies in " + *videos + " are not cleaned up: cannot lock it (" +
                                 platform::fs::errnoText(err) + ")");
    }
    return;
  }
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
  const std::string directory = platform::fs::deletingLastPathComponent(*file);
  int lockError = 0;
  const std::optional<platform::fs::ScopedExclusiveLock> lock =
      platform::fs::ScopedExclusiveLock::take(directory, /*wait=*/true, &lockError);
  if (!lock) {
    platform::reportDiagnostic("cannot lock " + directory + " (" + platform::fs::lockRefusalReason(lockError) +
                               "): what killed runs left stays");
    return;
  }
  // A write of the file another share has under way holds its temporary file: it is passed over.
  (void)platform::fs::removeAbandonedTemporaryFiles(*file);
  // With no movie copy there is nothing to remove, and the composition in place (a photo's entry
  // is some 3 MB of its text: a second share would read and parse it all first) is not read.
  const std::optional<std::vector<std::string>> copies =
      platform::fs::contentsOfDirectory(platform::fs::appendPathComponent(directory, kVideosDirectoryName));
  if (!copies || copies->empty()) return;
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
  removeMovieCopiesExcept(namedMovieCopies(videoUrlsOf(*current), *videos));
}

namespace {

/// Writes the composition that `produce` hands over (see LMRSharewellCache::saveComposition), then
/// removes the movie copies it does not name.
void saveProduced(const platform::fs::ByteProducer& produce, const std::vector<Ref<platform::URL>>& videoUrls,
                  const std::function<void(const Ref<platform::Error>&)>& completion) {
  std::optional<std::string> file = LMRSharewellCache::compositionFileURL();
  if (!file) {
    completion(platform::Error::make(LMRSharewellCache::kCreateWritePathErrorDomain, 0));
    return;
  }
  // The file and the copies change together, as one step for every share of the container, under
  // the composition directory's lock.
  int lockError = 0;
  const std::optional<platform::fs::ScopedExclusiveLock> lock =
      platform::fs::ScopedExclusiveLock::take(platform::fs::deletingLastPathComponent(*file), /*wait=*/true, &lockError);
  if (!lock) {
    completion(platform::Error::withDescription(
        platform::fs::kPOSIXErrorDomain, lockError,
        "cannot lock " + platform::fs::deletingLastPathComponent(*file) + ": " + platform::fs::lockRefusalReason(lockError)));
    return;
  }
  // A composition never names a copy that is gone: should one of this share's copies have been
  // removed (by hand, or by a share that did not see it held), the file in place stays.
  for (const Ref<platform::URL>& video : videoUrls) {
    if (!video || !video->scheme() || *video->scheme() != "file") continue;
    const std::string path = video->path();
    if (!platform::fs::fileExists(path)) {
      platform::reportDiagnostic("the composition was not saved: its movie copy " + path +
                                 " was removed by another share meanwhile; the other share's composition stays");
      completion(platform::Error::withDescription(platform::fs::kPOSIXErrorDomain, ENOENT,
                                                  "the movie copy " + path + " is gone"));
      return;
    }
  }
  Ref<platform::Error> error;
  if (!platform::fs::writeFile(*file, produce, &error)) {
    completion(error);
    return;
  }
  // Only now that the new file is in place may the copies the old one named go, and this share's
  // copies it names need no hold.
  MovieCopyHold::shared().saved(videoUrls);
  if (std::optional<std::string> videos = LMRSharewellCache::videosDirectoryURL()) {
    removeMovieCopiesExcept(namedMovieCopies(videoUrls, *videos));
  }
  completion(nullptr);
}

}  // namespace

void LMRSharewellCache::saveComposition(const LMRSharewellEntries& entries,
                                        const std::function<void(const Ref<platform::Error>&)>& completion) {
  // One entry's object at a time: the array's text is the objects joined, as the encoder writes
  // a list.
  Ref<platform::Error> encodeError;
  auto produce = [&](const platform::fs::ByteSink& sink) {
    if (!sink("[")) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
      std::optional<std::string> object = platform::JSONEncoder::encode(*entries[i], &encodeError);
      if (!object) return false;
      if ((i > 0 && !sink(",")) || !sink(*object)) return false;
    }
    return sink("]");
  };
  // An entry JSON cannot hold stops the write: the file in place stays, and the completion gets
  // the encoding error.
  saveProduced(produce, videoUrlsOf(entries), [&](const Ref<platform::Error>& error) {
    completion(encodeError ? encodeError : error);
  });
}

void LMRSharewellCache::saveComposition(const LMRSharewellEncodedEntries& entries,
                                        const std::function<void(const Ref<platform::Error>&)>& completion) {
  saveProduced([&](const platform::fs::ByteSink& sink) { return entries.writeArray(sink); }, entries.videoUrls(),
               completion);
}

bool LMRSharewellCache::makeMovieCopy(const std::string& source, const std::string& copy, Ref<platform::Error>* error) {
  // The Videos directory is held from before the copy has its name until a save names it: a
  // clean-up passes over a directory another share holds (removeMovieCopiesExcept).
  MovieCopyHold& hold = MovieCopyHold::shared();
  if (!hold.begin(platform::fs::deletingLastPathComponent(copy), copy, error)) return false;
  const bool made = platform::fs::copyItem(source, copy, error);
  hold.end(copy, made);
  return made;
}

// --- Entries encoded as they are made ------------------------------------------------------------

bool LMRSharewellEncodedEntries::append(const LMRSharewellCacheModel& entry, Ref<platform::Error>* error,
                                        uint64_t place) {
  std::optional<std::string> object = platform::JSONEncoder::encode(entry, error);
  if (!object) return false;
  if (!keep([&](const platform::fs::ByteSink& sink) { return sink(*object); }, place, error)) return false;
  if (entry.videoUrl()) videoUrls_.push_back(entry.videoUrl());
  return true;
}

bool LMRSharewellEncodedEntries::appendText(std::string_view utf8, Ref<platform::Error>* error, uint64_t place) {
  if (!platform::isValidUTF8(utf8)) {
    if (error) *error = platform::Error::withDescription(platform::fs::kPOSIXErrorDomain, EILSEQ, "the text is not UTF-8");
    return false;
  }
  // The object the encoder writes for a text entry, {"text":"..."}, its string escaped as the
  // writer escapes strings, a piece of about kPieceBytes at a time (never inside a character).
  return keep(
      [&](const platform::fs::ByteSink& sink) {
        if (!sink("{\"text\":\"")) return false;
        std::string piece;
        for (size_t at = 0; at < utf8.size();) {
          size_t end = std::min(utf8.size(), at + kPieceBytes);
          while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
          piece.clear();
          platform::JSONSerialization::appendStringLiteral(piece, utf8.substr(at, end - at));
          if (!sink(std::string_view(piece).substr(1, piece.size() - 2))) return false;
          at = end;
        }
        return sink("\"}");
      },
      place, error);
}

bool LMRSharewellEncodedEntries::keep(const std::function<bool(const platform::fs::ByteSink& sink)>& produce,
                                      uint64_t place, Ref<platform::Error>* error) {
  if (!scratchTried_) {
    scratchTried_ = true;
    if (std::optional<std::string> directory = LMRSharewellCache::compositionDirectoryURL()) {
      if (scratch_.openScratch(*directory)) scratchDirectory_ = *directory;
    }
  }
  uint64_t added = 0;
  int failure = 0;
  const size_t inMemoryBefore = inMemory_.size();
  auto sink = [&](std::string_view piece) {
    if (scratch_.isOpen()) {
      if (!scratch_.append(piece)) {
        failure = errno;  // the write's (a full disk, a file-size limit)
        return false;
      }
    } else {
      inMemory_ += piece;
    }
    added += piece.size();
    return true;
  };
  if (!produce(sink)) {
    // A scratch file that took part of the object takes nothing more (PieceFile), so no later
    // entry follows the part; what memory took is dropped.
    inMemory_.resize(inMemoryBefore);
    if (error) {
      *error = platform::Error::withDescription(
          platform::fs::kPOSIXErrorDomain, failure ? failure : EIO,
          "the scratch file of the composition in " + scratchDirectory_ + " takes no more" +
              (failure ? " (" + platform::fs::errnoText(failure) + ")" : std::string()));
    }
    return false;
  }
  kept_.push_back({place, bytes_, added});
  bytes_ += added;
  return true;
}

bool LMRSharewellEncodedEntries::writeArray(const platform::fs::ByteSink& sink) const {
  std::vector<const Kept*> order;
  order.reserve(kept_.size());
  for (const Kept& kept : kept_) order.push_back(&kept);
  std::stable_sort(order.begin(), order.end(), [](const Kept* a, const Kept* b) { return a->place < b->place; });
  if (!sink("[")) return false;
  std::string piece;
  for (const Kept* kept : order) {
    if (kept != order.front() && !sink(",")) return false;
    if (!scratch_.isOpen()) {
      if (!sink(std::string_view(inMemory_).substr(kept->offset, kept->length))) return false;
      continue;
    }
    const uint64_t end = kept->offset + kept->length;
    for (uint64_t offset = kept->offset; offset < end; offset += piece.size()) {
      if (!scratch_.read(offset, static_cast<size_t>(std::min<uint64_t>(kPieceBytes, end - offset)), piece) ||
          piece.empty() || !sink(piece)) {
        return false;
      }
    }
  }
  return sink("]");
}

// --- Counting a composition in pieces ------------------------------------------------------------

std::optional<size_t> LMRSharewellCache::countCompositionEntries(const std::string& path, Ref<platform::Error>* error) {
  platform::fs::PieceFile file;
  if (!file.openForReading(path, platform::fs::FinalLink::refuse, error)) return std::nullopt;
  auto notComposition = [&](const std::string& why) -> std::optional<size_t> {
    if (error) {
      *error = platform::Error::withDescription(platform::JSONSerialization::kErrorDomain, platform::kCoderReadCorruptError,
                                                path + " is no composition: " + why);
    }
    return std::nullopt;
  };
  // Where the reader is in the document: before the array, between its members, inside one.
  enum class At { start, memberOrEnd, member, separatorOrEnd, end } at = At::start;
  size_t count = 0;
  size_t depth = 0;  // open objects and arrays inside the current member
  bool inString = false;
  bool escaped = false;
  std::string piece;
  for (uint64_t offset = 0;; offset += piece.size()) {
    if (!file.read(offset, kPieceBytes, piece)) {
      if (error) *error = platform::Error::withDescription(platform::fs::kPOSIXErrorDomain, EIO, "cannot read " + path);
      return std::nullopt;
    }
    if (piece.empty()) break;
    for (char c : piece) {
      if (at == At::member) {
        if (inString) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            inString = false;
          } else if (static_cast<unsigned char>(c) < 0x20) {
            return notComposition("a control character inside a string");
          }
        } else if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) {
            if (c != '}') return notComposition("an entry that is no object");
            ++count;
            at = At::separatorOrEnd;
          }
        }
        continue;
      }
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      switch (at) {
        case At::start:
          if (c != '[') return notComposition("no array");
          at = At::memberOrEnd;
          break;
        case At::memberOrEnd:
          if (c == ']' && count == 0) {
            at = At::end;
            break;
          }
          [[fallthrough]];
        case At::member:
          if (c != '{') return notComposition("an entry that is no object");
          at = At::member;
          depth = 1;
          break;
        case At::separatorOrEnd:
          if (c == ',') {
            at = At::memberOrEnd;  // the next character that is no white space opens a member
          } else if (c == ']') {
            at = At::end;
          } else {
            return notComposition("entries not separated by commas");
          }
          break;
        case At::end:
          return notComposition("text after the array");
      }
    }
  }
  if (at != At::end) return notComposition("the array does not end");
  return count;
}

