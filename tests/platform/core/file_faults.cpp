/*
 * Puts a layer between the platform's file code and the system that counts calls, makes chosen
 * ones fail, shortens writes and imitates a loss of power. Calls made through the table first pass
 * enter(), which decides whether they fail, and then go on to the system's own functions.
 * Successful opens, mkdirs and fsyncs also update a Recorder, a model of what the disk would still
 * hold after a power cut; cutting the power rewrites the real folder from that model. All of this
 * lives in one State behind one mutex, so only one FileFaults can exist at a time.
 */
#include "tests/platform/core/file_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace platform::testing {

namespace {

// --- The durable state of a folder tree -------------------------------------------------------

// One file, folder or link as the disk holds it durably. Entries name nodes by index, so a file
// keeps its durable bytes when its name moves, and a new file that gets the inode number of a
// removed one is a node of its own.
struct Node {
  // Files, folders and links are the only kinds modelled; sockets and FIFOs get no node.
  enum Type { file, directory, link } type = file;
  unsigned mode = 0600;
  std::string bytes;                    // a file's durable bytes; a link's target
  std::map<std::string, int> entries;   // a folder's durable names
};

using InodeKey = std::pair<dev_t, ino_t>;

// Inode numbers are unique only within one device, so the device is part of the key.
InodeKey keyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Reads what `fd` holds now, from its start, without moving its position. A descriptor opened
// for writing only is opened again for reading through /proc.
bool currentBytes(int fd, std::string& out) {
  out.clear();
  int readable = fd;
  // pread fails on a write-only descriptor. The /proc path leads to the open file itself, so this
  // works even when the file has no name or has been renamed.
  if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
    readable = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (readable < 0) return false;
  }
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(readable, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (readable != fd) ::close(readable);
      // Zero is the end of the file and means success. After a read error the result is false and
      // `out` may hold a part of the bytes.
      return n == 0;
    }
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

std::vector<std::string> entryNames(int dirFd) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir closes it, so the folder is
  // opened a second time. That leaves the caller's descriptor open and its position where it was.
  const int listing = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // Sorted, because readdir gives no fixed order. A folder that can't be opened gives an empty
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Empties the folder but keeps the folder itself. The names are collected before anything is
// removed, so the removals can't disturb the listing.
void removeTree(int dirFd) {
  for (const std::string& name : entryNames(dirFd)) {
    // Links are not followed: a link to a folder is unlinked as a name, and the folder it points
    // to is left alone.
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        // The content has to go first, since AT_REMOVEDIR works only on an empty folder.
        removeTree(sub);
        ::close(sub);
      }
      (void)::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    } else {
      (void)::unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

// Maps the inodes on the disk to durable nodes. Nodes are only appended until start() clears them,
// so an index stays valid while the vector grows. It calls the system directly and not through the
// layer: its own work is neither counted nor failed, and it never re-enters the mutex its callers
// hold.
struct Recorder {
  std::string root;
  int rootNode = -1;
  std::vector<Node> nodes;
  std::map<InodeKey, int> live;  // the node each inode on the disk stands for now

  bool active() const { return rootNode >= 0; }

  int add(Node node, const struct stat& st) {
    node.mode = st.st_mode & 07777;
    nodes.push_back(std::move(node));
    const int id = static_cast<int>(nodes.size()) - 1;
    // Overwrites what an earlier file with the same inode number left here. The old node stays in
    // `nodes`, where a durable folder entry may still refer to it.
    live[keyOf(st)] = id;
    return id;
  }

  // The entry `name` of `dirFd` as it stands now, taken as durable (a tree found at the start, or
  // a file made by a call that bypassed the layer).
  int walk(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    // A known inode keeps its node and its durable bytes, whatever the file holds now. This is why
    // syncing a folder makes a new name durable but not unsynced content, and why two hard links
    // share one node.
    if (auto known = live.find(keyOf(st)); known != live.end()) return known->second;
    Node node;
    if (S_ISDIR(st.st_mode)) {
      node.type = Node::directory;
      // The folder is added before its children, and its entries are gathered in a local map and
      // stored by index. The recursive walks append to `nodes`, which can move the vector and
      // would leave a reference into it dangling.
      const int id = add(std::move(node), st);
      const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        std::map<std::string, int> entries;
        for (const std::string& entry : entryNames(sub))
          if (const int child = walk(sub, entry); child >= 0) entries[entry] = child;
        ::close(sub);
        nodes[static_cast<size_t>(id)].entries = std::move(entries);
      }
      return id;
    }
    if (S_ISLNK(st.st_mode)) {
      node.type = Node::link;
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
      // readlinkat writes no terminating NUL, so the returned count alone sets the length.
      target.resize(n > 0 ? static_cast<size_t>(n) : 0);
      node.bytes = target;
      return add(std::move(node), st);
    }
    if (S_ISREG(st.st_mode)) {
      // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since the stat.
      const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) {
        (void)currentBytes(fd, node.bytes);
        ::close(fd);
      }
      return add(std::move(node), st);
    }
    return -1;  // sockets, FIFOs: not kept
  }

  void start(const std::string& path) {
    // cut() passes `root` itself, and assigning a string to itself leaves it unchanged.
    root = path;
    nodes.clear();
    live.clear();
    rootNode = walk(AT_FDCWD, path);
  }

  // A file or folder a call just made: nothing of it is durable yet.
  void created(const struct stat& st) {
    // The node starts with no bytes or names, and no folder entry leads to it until its parent is
    // synced. A file that is created, written and synced is therefore still lost in a cut if its
    // folder never was.
    if (!active()) return;
    Node node;
    node.type = S_ISDIR(st.st_mode) ? Node::directory : Node::file;
    (void)add(std::move(node), st);
  }

  // `fd` was synced: a file's bytes, or a folder's names, are durable now.
  void synced(int fd) {
    if (!active()) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const auto known = live.find(keyOf(st));
    if (known == live.end()) return;  // outside the recorded tree
    const int id = known->second;
    if (S_ISDIR(st.st_mode)) {
      // The names are read afresh and replace the old map as a whole, so removals and renames
      // become durable here too. If "a" was written but not synced, syncing its folder keeps "a"
      // as an empty file.
      std::map<std::string, int> entries;
      for (const std::string& name : entryNames(fd))
        if (const int child = walk(fd, name); child >= 0) entries[name] = child;
      nodes[static_cast<size_t>(id)].entries = std::move(entries);
    } else if (S_ISREG(st.st_mode)) {
      std::string bytes;
      // If the bytes can't be read, the node keeps its former durable content.
      if (currentBytes(fd, bytes)) nodes[static_cast<size_t>(id)].bytes = std::move(bytes);
    }
    nodes[static_cast<size_t>(id)].mode = st.st_mode & 07777;
  }

  // The durable tree as path -> (type, bytes), paths relative to the root.
  void durableView(int id, const std::string& prefix, std::map<std::string, std::pair<int, std::string>>& out) const {
    for (const auto& [name, child] : nodes[static_cast<size_t>(id)].entries) {
      const Node& node = nodes[static_cast<size_t>(child)];
      const std::string path = prefix + name;
      // Folders carry an empty string, just as in currentView(), so that the two views can be
      // compared pair by pair. Modes are not part of either view.
      out[path] = {node.type, node.type == Node::directory ? std::string() : node.bytes};
      if (node.type == Node::directory) durableView(child, path + "/", out);
    }
  }

  // Gives the real tree in the same form as durableView(): no leading slash, links by their
  // target, and other kinds of entry left out.
  static void currentView(int dirFd, const std::string& prefix, std::map<std::string, std::pair<int, std::string>>& out) {
    for (const std::string& name : entryNames(dirFd)) {
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string path = prefix + name;
      if (S_ISDIR(st.st_mode)) {
        out[path] = {Node::directory, {}};
        const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          currentView(sub, path + "/", out);
          ::close(sub);
        }
      } else if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
        target.resize(n > 0 ? static_cast<size_t>(n) : 0);
        out[path] = {Node::link, target};
      } else if (S_ISREG(st.st_mode)) {
        std::string bytes;
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
          (void)currentBytes(fd, bytes);
          ::close(fd);
        }
        out[path] = {Node::file, bytes};
      }
    }
  }

  std::vector<std::string> unsynced() const {
    std::vector<std::string> paths;
    if (!active()) return paths;
    std::map<std::string, std::pair<int, std::string>> durable, current;
    durableView(rootNode, "", durable);
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      currentView(fd, "", current);
      ::close(fd);
    }
    std::set<std::string> all;
    for (const auto& entry : durable) all.insert(entry.first);
    for (const auto& entry : current) all.insert(entry.first);
    for (const std::string& path : all) {
      const auto d = durable.find(path);
      const auto c = current.find(path);
      // A path counts as unsynced when just one side has it or when its type or bytes differ.
      // After renaming "a" to "b" without syncing the folder, both names are listed: "a" is only
      // durable and "b" only current.
      if (d == durable.end() || c == current.end() || d->second != c->second) paths.push_back(path);
    }
    return paths;
  }

  // Makes the entries of the durable folder `id` in `dirFd`; `made` keeps where each file went, so
  // a second name of one file is a link again.
  void materialise(int id, int dirFd, const std::string& path, std::map<int, std::string>& made) const {
    for (const auto& [name, child] : nodes[static_cast<size_t>(id)].entries) {
      const Node& node = nodes[static_cast<size_t>(child)];
      const std::string childPath = path + "/" + name;
      if (node.type == Node::directory) {
        // Made with 0700 so that it can be filled even if its recorded mode forbids writing; the
        // real mode is set once the content is in.
        if (::mkdirat(dirFd, name.c_str(), 0700) != 0) continue;
        const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        materialise(child, sub, childPath, made);
        (void)::fchmod(sub, node.mode);
        ::close(sub);
      } else if (node.type == Node::link) {
        (void)::symlinkat(node.bytes.c_str(), dirFd, name.c_str());
      } else if (auto first = made.find(child); first != made.end()) {
        (void)::link(first->second.c_str(), childPath.c_str());
      } else {
        // O_EXCL fits because cut() has just emptied the folder, so the name must be new.
        const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        size_t done = 0;
        // One write may take only part of the bytes, so the loop goes on from what was accepted.
        while (done < node.bytes.size()) {
          const ssize_t n = ::write(fd, node.bytes.data() + done, node.bytes.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        (void)::fchmod(fd, node.mode);
        ::close(fd);
        // Kept by node index: the next entry that leads to the same node becomes a hard link to
        // this path instead of a second copy.
        made[child] = childPath;
      }
    }
  }

  void cut() {
    if (!active()) return;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The root folder stays in place and only its content is replaced, so its path and inode
    // remain the same.
    removeTree(fd);
    std::map<int, std::string> made;
    materialise(rootNode, fd, root, made);
    ::close(fd);
    // The rebuilt files have new inodes, which `live` doesn't know. Recording anew makes the
    // restored tree the durable state from which the next cut starts.
    start(root);
  }
};

// --- The layer's state ------------------------------------------------------------------------

struct State {
  // Guards the other fields, the recorder included. It is not recursive, so the recorded calls
  // take it only after enter() has let it go.
  std::mutex mutex;
  int counts[kFileCallKinds] = {};
  int total = 0;
  std::vector<FileCall> history;
  // The planned failure.
  bool planned = false;
  // Calls of the planned kind left before the failure, the failing one included.
  int remaining = 0;
  int errorNumber = EIO;
  std::optional<FileCall> kind;
  bool andLater = false;
  bool fired = false;
  std::optional<FileCall> firedCall;
  // The most bytes one write may take; 0 means no limit.
  size_t writeLimit = 0;
  // Power.
  Recorder recorder;
  int cutIn = 0;  // calls left before a planned cut (0: none planned)
  // While `off` is set, calls fail with EIO. `cut` remembers that a planned cut took place and
  // outlasts powerOn().
  bool off = false;
  bool cut = false;
};

State* gState = nullptr;
// Kept apart from gState so that a second layer is caught before it can replace the first one's
// state.
std::atomic<bool> gInstalled{false};

// Counts a call of `kind` and tells the error it fails with (0: it goes through).
int enter(FileCall kind) {
  State& s = *gState;
  std::lock_guard lock(s.mutex);
  // Counted before any decision, so failed calls are in the counts and the history as well.
  ++s.counts[static_cast<int>(kind)];
  ++s.total;
  s.history.push_back(kind);
  // With cutPowerAtCall(3), two calls go by; the third brings the count to zero, rewrites the tree
  // and itself fails with EIO.
  if (s.cutIn > 0 && --s.cutIn == 0) {
    s.recorder.cut();
    s.off = s.cut = true;
  }
  // This comes before the planned failure, so calls made while the power is off don't use up
  // `remaining`.
  if (s.off) return EIO;
  if (!s.planned) return 0;
  // Once fired, the plan lets calls through unless `andLater` is set; then those of the planned
  // kind, or of any kind if none was named, keep failing.
  if (s.fired) return s.andLater && (!s.kind || *s.kind == kind) ? s.errorNumber : 0;
  if (s.kind && *s.kind != kind) return 0;
  // A plan with n = 1 fails the first matching call, one with n = 3 the third. Calls of other
  // kinds returned above and don't count.
  if (--s.remaining > 0) return 0;
  s.fired = true;
  s.firedCall = kind;
  return s.errorNumber;
}

template <FileCall Kind, typename R>
R failed(int err) {
  errno = err;
  // A failure has to look the way callers expect of that call: mmap returns MAP_FAILED, fadvise
  // and allocate return the error number itself, and the rest return -1. errno is set in every
  // case.
  if constexpr (Kind == FileCall::mmap) {
    return MAP_FAILED;
  } else if constexpr (Kind == FileCall::fadvise || Kind == FileCall::allocate) {
    return err;
  } else {
    return static_cast<R>(-1);
  }
}

// The entry of `Kind`: counted and failed on demand, otherwise the system's.
template <FileCall Kind, auto Member>
struct Entry;
// Takes the member pointer's type apart to get the return and argument types, so `call` has
// exactly the signature of the table's slot.
template <FileCall Kind, typename R, typename... A, R (*FileOps::*Member)(A...)>
struct Entry<Kind, Member> {
  static R call(A... args) {
    if (const int err = enter(Kind)) {
      // A failed close still closes the descriptor, so that injected failures don't leak it.
      // failed() runs afterwards, so errno holds the planned error whatever the real close left
      // there.
      if constexpr (Kind == FileCall::close) (void)(systemFileOps().*Member)(args...);
      return failed<Kind, R>(err);
    }
    return (systemFileOps().*Member)(args...);
  }
};

int recordedOpen(int dir, const char* path, int flags, unsigned mode) {
  if (const int err = enter(FileCall::open)) return failed<FileCall::open, int>(err);
  // O_TMPFILE contains the O_DIRECTORY bit, so all its bits must match; a plain test for non-zero
  // would take a folder open for an unnamed file.
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  struct stat before {};
  // Has to be asked before the open, since afterwards a new file looks like an old one. An
  // existing file keeps its durable bytes even if this open truncates it.
  const bool existed = !unnamed && (flags & O_CREAT) != 0 && ::fstatat(dir, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = systemFileOps().open(dir, path, flags, mode);
  if (fd >= 0 && (unnamed || ((flags & O_CREAT) != 0 && !existed))) {
    struct stat st {};
    std::lock_guard lock(gState->mutex);
    if (::fstat(fd, &st) == 0) gState->recorder.created(st);
  }
  return fd;
}

int recordedMkdir(const char* path, unsigned mode) {
  if (const int err = enter(FileCall::mkdir)) return failed<FileCall::mkdir, int>(err);
  const int rc = systemFileOps().mkdir(path, mode);
  if (rc == 0) {
    struct stat st {};
    std::lock_guard lock(gState->mutex);
    if (::stat(path, &st) == 0) gState->recorder.created(st);
  }
  return rc;
}

int recordedFsync(int fd) {
  if (const int err = enter(FileCall::fsync)) return failed<FileCall::fsync, int>(err);
  const int rc = systemFileOps().fsync(fd);
  // Only a successful sync changes the model; after a failed one, a cut falls back to what was
  // durable before.
  if (rc == 0) {
    std::lock_guard lock(gState->mutex);
    gState->recorder.synced(fd);
  }
  return rc;
}

long limitedWrite(int fd, const void* buffer, size_t length) {
  if (const int err = enter(FileCall::write)) return failed<FileCall::write, long>(err);
  size_t limit;
  {
    std::lock_guard lock(gState->mutex);
    limit = gState->writeLimit;
  }
  // With a limit of 4, a write of 10 bytes takes 4 and returns 4, so the caller must loop. The
  // recorder isn't told, because written bytes become durable only in fsync.
  if (limit > 0) length = std::min(length, limit);
  return systemFileOps().write(fd, buffer, length);
}

template <FileCall Kind, auto Member>
constexpr auto entry = &Entry<Kind, Member>::call;

// Renames, links and unlinks need no recording of their own: the recorder reads a folder's names
// again when the folder is synced.
const FileOps kLayer{
    .open = recordedOpen,
    .read = entry<FileCall::read, &FileOps::read>,
    .write = limitedWrite,
    .fsync = recordedFsync,
    .close = entry<FileCall::close, &FileOps::close>,
    .mmap = entry<FileCall::mmap, &FileOps::mmap>,
    .munmap = entry<FileCall::munmap, &FileOps::munmap>,
    .fstat = entry<FileCall::fstat, &FileOps::fstat>,
    .fstatat = entry<FileCall::fstatat, &FileOps::fstatat>,
    .renameat2 = entry<FileCall::renameat2, &FileOps::renameat2>,
    .linkat = entry<FileCall::linkat, &FileOps::linkat>,
    .unlinkat = entry<FileCall::unlinkat, &FileOps::unlinkat>,
    .mkdir = recordedMkdir,
    .flock = entry<FileCall::flock, &FileOps::flock>,
    .dup = entry<FileCall::dup, &FileOps::dup>,
    .ftruncate = entry<FileCall::ftruncate, &FileOps::ftruncate>,
    .lseek = entry<FileCall::lseek, &FileOps::lseek>,
    .fadvise = entry<FileCall::fadvise, &FileOps::fadvise>,
    .allocate = entry<FileCall::allocate, &FileOps::allocate>,
    .recordLock = entry<FileCall::recordLock, &FileOps::recordLock>,
    .memoryFile = entry<FileCall::memoryFile, &FileOps::memoryFile>,
    .writeAt = entry<FileCall::writeAt, &FileOps::writeAt>,
    .readDirectory = entry<FileCall::readDirectory, &FileOps::readDirectory>,
};

}  // namespace

const char* fileCallName(FileCall kind) {
  // The names are looked up by the enum's value and must stand in the order of FileCall; a value
  // outside the range gives "?".
  static constexpr const char* kNames[kFileCallKinds] = {
      "open",      "read",    "write",  "fsync",    "close",      "mmap",       "munmap",  "fstat",
      "fstatat",   "renameat2", "linkat", "unlinkat", "mkdir",    "flock",      "dup",     "ftruncate",
      "lseek",     "fadvise", "allocate", "recordLock", "memoryFile", "writeAt", "readDirectory"};
  const int index = static_cast<int>(kind);
  return index >= 0 && index < kFileCallKinds ? kNames[index] : "?";
}

FileFaults::FileFaults() {
  // exchange() returns the earlier value, so exactly one of several constructors can get past
  // this.
  if (gInstalled.exchange(true)) {
    std::fputs("FileFaults: one layer at a time\n", stderr);
    std::abort();
  }
  // The state must exist before the table is switched, because the layer's entries use gState
  // unchecked.
  gState = new State();
  setFileOpsForTesting(&kLayer);
}

FileFaults::~FileFaults() {
  // The system's table is put back before the state goes. No call may still be running in the
  // layer at this point.
  setFileOpsForTesting(nullptr);
  delete gState;
  gState = nullptr;
  gInstalled = false;
}

int FileFaults::count(FileCall kind) const {
  std::lock_guard lock(gState->mutex);
  return gState->counts[static_cast<int>(kind)];
}

int FileFaults::count() const {
  std::lock_guard lock(gState->mutex);
  return gState->total;
}

std::vector<FileCall> FileFaults::history() const {
  std::lock_guard lock(gState->mutex);
  return gState->history;
}

// Leaves a planned failure or power cut as it is; those keep counters of their own.
void FileFaults::resetCounts() {
  std::lock_guard lock(gState->mutex);
  std::fill(std::begin(gState->counts), std::end(gState->counts), 0);
  gState->total = 0;
  gState->history.clear();
}

// Replaces any earlier plan and counts from now on: n = 2 with FileCall::fsync fails the second
// fsync from here. An n of zero or less plans nothing.
void FileFaults::failNthCall(int n, int errorNumber, std::optional<FileCall> kind, bool andLater) {
  std::lock_guard lock(gState->mutex);
  State& s = *gState;
  s.planned = n > 0;
  s.remaining = n;
  s.errorNumber = errorNumber;
  s.kind = kind;
  s.andLater = andLater;
  s.fired = false;
  s.firedCall.reset();
}

bool FileFaults::fired() const {
  std::lock_guard lock(gState->mutex);
  return gState->fired;
}

std::optional<FileCall> FileFaults::firedCall() const {
  std::lock_guard lock(gState->mutex);
  return gState->firedCall;
}

// fired() and firedCall() still answer for the plan that was dropped.
void FileFaults::clearFailure() {
  std::lock_guard lock(gState->mutex);
  gState->planned = false;
}

void FileFaults::limitWrites(size_t bytes) {
  std::lock_guard lock(gState->mutex);
  gState->writeLimit = bytes;
}

// Whatever lies under `root` now is taken as durable, so call this once the starting files are in
// place.
void FileFaults::recordPowerLoss(const std::string& root) {
  std::lock_guard lock(gState->mutex);
  gState->recorder.start(root);
}

std::vector<std::string> FileFaults::unsyncedPaths() const {
  std::lock_guard lock(gState->mutex);
  return gState->recorder.unsynced();
}

// Cuts at once and drops a planned cut. Later calls go on working, and powerCut() doesn't report
// it, because only a planned cut sets `off` and `cut`.
void FileFaults::cutPower() {
  std::lock_guard lock(gState->mutex);
  gState->cutIn = 0;
  gState->recorder.cut();
}

void FileFaults::cutPowerAtCall(int n) {
  std::lock_guard lock(gState->mutex);
  // Counts calls of every kind from now on; zero or less plans no cut.
  gState->cutIn = std::max(n, 0);
  gState->cut = false;
}

bool FileFaults::powerCut() const {
  std::lock_guard lock(gState->mutex);
  return gState->cut;
}

// Lets calls through again, on the tree as the cut left it. powerCut() stays true until another
// cut is planned.
void FileFaults::powerOn() {
  std::lock_guard lock(gState->mutex);
  gState->off = false;
  gState->cutIn = 0;
}

}  // namespace platform::testing
