#include "tests/platform/files/file_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform::testing {

namespace {

// --- The durable state of a folder tree -------------------------------------------------------

// One file, folder or link as the disk holds it durably. Entries name nodes by index, so a file
// keeps its durable bytes when its name moves, and a new file that gets the inode number of a
// removed one is a node of its own.
struct Node {
  enum Type { file, directory, link } type = file;
  unsigned mode = 0600;
  std::string bytes;                    // a file's durable bytes; a link's target
  std::map<std::string, int> entries;   // a folder's durable names
};

using InodeKey = std::pair<dev_t, ino_t>;

InodeKey keyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Reads what `fd` holds now, from its start, without moving its position. A descriptor opened
// for writing only is opened again for reading through /proc.
bool currentBytes(int fd, std::string& out) {
  out.clear();
  int readable = fd;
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
      return n == 0;
    }
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

std::vector<std::string> entryNames(int dirFd) {
  std::vector<std::string> names;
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
  std::sort(names.begin(), names.end());
  return names;
}

void removeTree(int dirFd) {
  for (const std::string& name : entryNames(dirFd)) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        removeTree(sub);
        ::close(sub);
      }
      (void)::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    } else {
      (void)::unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

// A parent folder and the last name of `path` (relative to `dir`).
struct Place {
  struct stat parent {};
  std::string name;
  bool found = false;
};

Place placeOf(int dir, const char* path) {
  Place place;
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  place.name = slash == std::string::npos ? text : text.substr(slash + 1);
  place.found = !place.name.empty() && ::fstatat(dir, parent.c_str(), &place.parent, 0) == 0;
  return place;
}

// A change the disk may or may not hold after a cut: a file's bytes or length, a folder's name.
struct Change {
  enum Kind { bytes, length, name, rename } kind = bytes;
  int node = -1;        // the file written or resized; the file or folder named (-1: a removal)
  off_t offset = 0;     // where the bytes go; the new length
  std::string data;     // the bytes
  int folder = -1;      // the folder of the name; a rename's source folder
  std::string entry;    // the name; a rename's source name
  int toFolder = -1;    // a rename's target folder and name
  std::string toEntry;
};

void resizeTo(std::string& bytes, off_t length) { bytes.resize(static_cast<size_t>(std::max<off_t>(length, 0)), '\0'); }

void apply(std::vector<Node>& nodes, const Change& change, size_t keepBytes) {
  switch (change.kind) {
    case Change::bytes: {
      std::string& bytes = nodes[static_cast<size_t>(change.node)].bytes;
      const size_t at = static_cast<size_t>(change.offset);
      if (bytes.size() < at + keepBytes) bytes.resize(at + keepBytes, '\0');
      bytes.replace(at, keepBytes, change.data, 0, keepBytes);
      break;
    }
    case Change::length:
      resizeTo(nodes[static_cast<size_t>(change.node)].bytes, change.offset);
      break;
    case Change::name: {
      auto& entries = nodes[static_cast<size_t>(change.folder)].entries;
      if (change.node < 0) {
        entries.erase(change.entry);
      } else {
        entries[change.entry] = change.node;
      }
      break;
    }
    case Change::rename: {
      auto& from = nodes[static_cast<size_t>(change.folder)].entries;
      if (auto at = from.find(change.entry); at != from.end() && at->second == change.node) from.erase(at);
      nodes[static_cast<size_t>(change.toFolder)].entries[change.toEntry] = change.node;
      break;
    }
  }
}

struct Recorder {
  std::string root;
  int rootNode = -1;
  std::vector<Node> nodes;       // the durable state
  std::vector<Change> unsynced;  // the changes since, in order
  std::map<InodeKey, int> live;  // the node each inode on the disk stands for now

  bool active() const { return rootNode >= 0; }

  void reset() {
    root.clear();
    rootNode = -1;
    nodes.clear();
    unsynced.clear();
    live.clear();
  }

  int add(Node node, const struct stat& st) {
    node.mode = st.st_mode & 07777;
    nodes.push_back(std::move(node));
    const int id = static_cast<int>(nodes.size()) - 1;
    live[keyOf(st)] = id;
    return id;
  }

  int nodeOf(const struct stat& st) const {
    const auto known = live.find(keyOf(st));
    return known == live.end() ? -1 : known->second;
  }

  int nodeOfDescriptor(int fd) const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? nodeOf(st) : -1;
  }

  // The entry `name` of `dirFd` as it stands now, taken as durable (a tree found at the start, or
  // a file made by a call that bypassed the layer).
  int walk(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (auto known = live.find(keyOf(st)); known != live.end()) return known->second;
    Node node;
    if (S_ISDIR(st.st_mode)) {
      node.type = Node::directory;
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
      target.resize(n > 0 ? static_cast<size_t>(n) : 0);
      node.bytes = target;
      return add(std::move(node), st);
    }
    if (S_ISREG(st.st_mode)) {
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
    reset();
    root = path;
    rootNode = walk(AT_FDCWD, path);
  }

  // --- The changes the calls make, recorded as the disk would get them ----------------------------

  // A file or folder a call just made, named `place` (no name: an unnamed file): nothing of it is
  // durable yet.
  void created(const struct stat& st, const Place* place) {
    if (!active()) return;
    Node node;
    node.type = S_ISDIR(st.st_mode) ? Node::directory : Node::file;
    const int id = add(std::move(node), st);
    if (place) named(*place, id);
  }

  void named(const Place& place, int node) {
    if (!active() || !place.found) return;
    const int folder = nodeOf(place.parent);
    if (folder < 0) return;
    Change change;
    change.kind = Change::name;
    change.folder = folder;
    change.entry = place.name;
    change.node = node;
    unsynced.push_back(std::move(change));
  }

  void renamed(const Place& from, const Place& to, const struct stat& st) {
    if (!active() || !from.found || !to.found) return;
    const int node = nodeOf(st), folder = nodeOf(from.parent), toFolder = nodeOf(to.parent);
    if (node < 0 || folder < 0 || toFolder < 0) return;
    Change change;
    change.kind = Change::rename;
    change.node = node;
    change.folder = folder;
    change.entry = from.name;
    change.toFolder = toFolder;
    change.toEntry = to.name;
    unsynced.push_back(std::move(change));
  }

  void wrote(int fd, off_t offset, std::string bytes) {
    if (bytes.empty()) return;
    Change change;
    change.kind = Change::bytes;
    change.offset = offset;
    change.data = std::move(bytes);
    changedFile(fd, std::move(change));
  }

  void resized(int fd, off_t length) {
    Change change;
    change.kind = Change::length;
    change.offset = length;
    changedFile(fd, std::move(change));
  }

  // A change of the file open as `fd`, when it is in the recorded tree.
  void changedFile(int fd, Change change) {
    if (!active()) return;
    change.node = nodeOfDescriptor(fd);
    if (change.node >= 0) unsynced.push_back(std::move(change));
  }

  // `fd` was synced: a file's bytes, or a folder's names, are durable now.
  void synced(int fd) {
    if (!active()) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const int id = nodeOf(st);
    if (id < 0) return;  // outside the recorded tree
    if (S_ISDIR(st.st_mode)) {
      std::map<std::string, int> entries;
      for (const std::string& name : entryNames(fd))
        if (const int child = walk(fd, name); child >= 0) entries[name] = child;
      nodes[static_cast<size_t>(id)].entries = std::move(entries);
      // The folder's names are on the disk; a move from or into another folder still needs that
      // folder's sync for its name there.
      std::vector<Change> rest;
      for (Change& change : unsynced) {
        if (change.kind == Change::name && change.folder == id) continue;
        if (change.kind == Change::rename && (change.folder == id || change.toFolder == id)) {
          if (change.folder == change.toFolder) continue;
          Change side;
          side.kind = Change::name;
          const bool sourceSynced = change.folder == id;
          side.folder = sourceSynced ? change.toFolder : change.folder;
          side.entry = sourceSynced ? change.toEntry : change.entry;
          side.node = sourceSynced ? change.node : -1;
          rest.push_back(std::move(side));
          continue;
        }
        rest.push_back(std::move(change));
      }
      unsynced = std::move(rest);
    } else if (S_ISREG(st.st_mode)) {
      std::string bytes;
      if (currentBytes(fd, bytes)) nodes[static_cast<size_t>(id)].bytes = std::move(bytes);
      forgetBytes(id);
    }
    nodes[static_cast<size_t>(id)].mode = st.st_mode & 07777;
  }

  // The file's unsynced bytes are gone (a failed fsync dropped them); it holds `length` bytes, the
  // durable ones and zeros past them.
  void lostBytes(int fd, off_t length) {
    if (!active()) return;
    const int id = nodeOfDescriptor(fd);
    if (id < 0) return;
    forgetBytes(id);
    if (static_cast<size_t>(length) != nodes[static_cast<size_t>(id)].bytes.size()) resized(fd, length);
  }

  void forgetBytes(int id) {
    unsynced.erase(std::remove_if(unsynced.begin(), unsynced.end(),
                                  [id](const Change& change) {
                                    return (change.kind == Change::bytes || change.kind == Change::length) &&
                                           change.node == id;
                                  }),
                   unsynced.end());
  }

  // --- Views and the cut ----------------------------------------------------------------------

  // The durable tree as path -> (type, bytes), paths relative to the root.
  void durableView(int id, const std::string& prefix, std::map<std::string, std::pair<int, std::string>>& out) const {
    for (const auto& [name, child] : nodes[static_cast<size_t>(id)].entries) {
      const Node& node = nodes[static_cast<size_t>(child)];
      const std::string path = prefix + name;
      out[path] = {node.type, node.type == Node::directory ? std::string() : node.bytes};
      if (node.type == Node::directory) durableView(child, path + "/", out);
    }
  }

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

  std::vector<std::string> unsyncedPaths() const {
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
      if (d == durable.end() || c == current.end() || d->second != c->second) paths.push_back(path);
    }
    return paths;
  }

  // Makes the entries of the folder `id` of `state` in `dirFd`; `made` keeps where each file went,
  // so a second name of one file is a link again.
  static void materialise(const std::vector<Node>& state, int id, int dirFd, const std::string& path,
                          std::map<int, std::string>& made) {
    for (const auto& [name, child] : state[static_cast<size_t>(id)].entries) {
      const Node& node = state[static_cast<size_t>(child)];
      const std::string childPath = path + "/" + name;
      if (node.type == Node::directory) {
        if (::mkdirat(dirFd, name.c_str(), 0700) != 0) continue;
        const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        materialise(state, child, sub, childPath, made);
        (void)::fchmod(sub, node.mode);
        ::close(sub);
      } else if (node.type == Node::link) {
        (void)::symlinkat(node.bytes.c_str(), dirFd, name.c_str());
      } else if (auto first = made.find(child); first != made.end()) {
        (void)::link(first->second.c_str(), childPath.c_str());
      } else {
        const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        size_t done = 0;
        while (done < node.bytes.size()) {
          const ssize_t n = ::write(fd, node.bytes.data() + done, node.bytes.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        (void)::fchmod(fd, node.mode);
        ::close(fd);
        made[child] = childPath;
      }
    }
  }

  // The tree as the disk holds it after a cut: the durable state with, when `random` is given, a
  // random part of the unsynced changes on it, each kept or dropped on its own (so a rename may
  // land without the bytes written before it), a write also cut short at a sector's end, the
  // sector after that (as far as the write reached) then garbled or not. The sectors garbled.
  int cut(std::mt19937* random) {
    if (!active()) return 0;
    int garbled = 0;
    std::vector<Node> state = nodes;
    for (const Change& change : unsynced) {
      if (!random) break;
      const unsigned pick = (*random)() % 4;
      if (change.kind != Change::bytes) {
        if (pick % 2 == 0) apply(state, change, 0);
        continue;
      }
      const size_t size = change.data.size();
      if (pick == 1 || pick == 2) {
        apply(state, change, size);
      } else if (pick == 3) {
        constexpr size_t kSector = 512;
        const size_t kept = std::min(size, kSector * ((*random)() % (size / kSector + 1)));
        apply(state, change, kept);
        // The sector being written when the power went: every byte of it other than what was
        // meant, as a disk that lost power mid-sector may leave it.
        if (kept < size && (*random)() % 2 == 1) {
          Change garbage = change;
          garbage.offset += static_cast<off_t>(kept);
          garbage.data = change.data.substr(kept, std::min(kSector, size - kept));
          for (char& byte : garbage.data) byte = static_cast<char>(byte ^ static_cast<char>(1 + (*random)() % 255));
          apply(state, garbage, garbage.data.size());
          ++garbled;
        }
      }
    }
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return garbled;
    removeTree(fd);
    std::map<int, std::string> made;
    materialise(state, rootNode, fd, root, made);
    ::close(fd);
    start(root);
    return garbled;
  }
};

// --- The layer's state ------------------------------------------------------------------------

// What one installed layer plans and records. Reset when a layer is installed and when it goes.
struct Plan {
  bool installed = false;
  int counts[kFileCallKinds] = {};
  int total = 0;
  std::vector<FileCall> history;
  // The rows of planned failures, each with the matching calls it still lets through.
  struct Row {
    FileFailure failure;
    int remaining = 0;
    bool fired = false;
  };
  std::vector<Row> rows;
  bool fired = false;
  std::optional<FileCall> firedCall;
  // The tests' hooks by kind: before the call, after it.
  std::vector<std::function<void(const FileCallInfo&)>> hooks[2][kFileCallKinds];
  size_t writeLimit = 0;
  // The disk's choices.
  unsigned seed = 0;
  std::mt19937 random;
  // The bytes each file written through the layer held at its last sync (or when first written):
  // what a failed fsync leaves of it.
  std::map<InodeKey, std::string> syncedBytes;
  // Power.
  Recorder recorder;
  int garbled = 0;  // sectors the cuts garbled
  int cutIn = 0;  // calls left before a planned cut (0: none planned)
  bool off = false;
  bool cut = false;
};

// Never freed: a call that took the layer's table just before the layer went (a thread of the code
// under test) still finds its state, and goes through to the system.
struct State {
  std::mutex mutex;
  Plan plan;
};

State& state() {
  static State* s = new State();
  return *s;
}

void cutNow(Plan& p) {
  p.garbled += p.recorder.cut(p.seed != 0 ? &p.random : nullptr);
  p.syncedBytes.clear();  // every file holds what the disk had
}

// Runs the tests' hooks for the call (before it, or after it with its result), with no lock held.
void runHooks(const FileCallInfo& info, bool after) {
  std::vector<std::function<void(const FileCallInfo&)>> hooks;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.plan.installed) return;
    hooks = s.plan.hooks[after ? 1 : 0][static_cast<int>(info.kind)];
  }
  for (const auto& hook : hooks) hook(info);
}

// Counts the call and tells the error it fails with (0: it goes through).
int enter(const FileCallInfo& info) {
  runHooks(info, false);
  State& s = state();
  std::lock_guard lock(s.mutex);
  Plan& p = s.plan;
  if (!p.installed) return 0;
  const FileCall kind = info.kind;
  ++p.counts[static_cast<int>(kind)];
  ++p.total;
  p.history.push_back(kind);
  if (p.cutIn > 0 && --p.cutIn == 0) {
    cutNow(p);
    p.off = p.cut = true;
  }
  if (p.off) return EIO;
  int err = 0;
  for (Plan::Row& row : p.rows) {
    const FileFailure& f = row.failure;
    if ((f.kind && *f.kind != kind) || (f.when && !f.when(info))) continue;
    if (row.fired) {
      if (f.andLater && err == 0) err = f.errorNumber;
      continue;
    }
    if (--row.remaining > 0) continue;
    row.fired = true;
    if (!p.fired) {
      p.fired = true;
      p.firedCall = kind;
    }
    if (err == 0) err = f.errorNumber;
  }
  return err;
}

// Runs the hooks after a call that reached the system; the call's errno stays as it set it.
void after(FileCallInfo info, long result) {
  const int err = errno;
  info.result = result;
  runHooks(info, true);
  errno = err;
}

template <FileCall Kind, typename R>
R failed(int err) {
  errno = err;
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
template <FileCall Kind, typename R, typename... A, R (*FileOps::*Member)(A...)>
struct Entry<Kind, Member> {
  static R call(A... args) {
    FileCallInfo info{.kind = Kind};
    if constexpr (sizeof...(A) > 0) {
      if constexpr (std::is_same_v<std::tuple_element_t<0, std::tuple<A...>>, int>) info.fd = std::get<0>(std::tuple<A...>(args...));
    }
    if (const int err = enter(info)) {
      if constexpr (Kind == FileCall::close) (void)(systemFileOps().*Member)(args...);
      return failed<Kind, R>(err);
    }
    const R result = (systemFileOps().*Member)(args...);
    if constexpr (std::is_pointer_v<R>) {
      after(info, result == MAP_FAILED ? -1 : 0);
    } else {
      after(info, static_cast<long>(result));
    }
    return result;
  }
};

// Runs `record` on the plan under the lock, while a layer is installed.
template <typename F>
void record(F&& f) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.plan.installed) f(s.plan);
}

// Keeps what the regular file `fd` holds before a call changes it, unless its last sync is kept
// already: a failed fsync puts it back.
void beforeChange(int fd) {
  record([fd](Plan& p) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || p.syncedBytes.count(keyOf(st))) return;
    std::string bytes;
    if (currentBytes(fd, bytes)) p.syncedBytes[keyOf(st)] = std::move(bytes);
  });
}

// A failed fsync of `fd`: the file's unsynced bytes are lost, as a disk that could not write them
// back loses them. It reads back as at its last sync, at that length (even seeds) or at its
// length now with zeros past the old end (odd seeds).
void loseUnsyncedBytes(Plan& p, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto kept = p.syncedBytes.find(keyOf(st));
  if (kept == p.syncedBytes.end()) return;  // nothing written through the layer since
  std::string bytes = kept->second;
  if (p.seed % 2 == 1 && static_cast<size_t>(st.st_size) > bytes.size()) resizeTo(bytes, st.st_size);
  const int writable = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_CLOEXEC);
  if (writable < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(writable, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  (void)::ftruncate(writable, static_cast<off_t>(bytes.size()));
  ::close(writable);
  p.recorder.lostBytes(fd, static_cast<off_t>(bytes.size()));
  kept->second = std::move(bytes);
}

int recordedOpen(int dir, const char* path, int flags, unsigned mode) {
  const FileCallInfo info{.kind = FileCall::open, .fd = dir, .path = path, .flags = flags};
  if (const int err = enter(info)) return failed<FileCall::open, int>(err);
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const bool truncates = !unnamed && (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY;
  struct stat before {};
  const bool existed = !unnamed && ::fstatat(dir, path, &before, 0) == 0;
  if (existed && truncates && S_ISREG(before.st_mode)) {
    const int old = ::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (old >= 0) {
      beforeChange(old);
      ::close(old);
    }
  }
  const int fd = systemFileOps().open(dir, path, flags, mode);
  if (fd < 0) {
    const int err = errno;
    after(info, fd);
    errno = err;
    return fd;
  }
  record([&](Plan& p) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (unnamed || ((flags & O_CREAT) != 0 && !existed)) {
      if (S_ISREG(st.st_mode)) p.syncedBytes[keyOf(st)].clear();
      const Place place = unnamed ? Place{} : placeOf(dir, path);
      p.recorder.created(st, unnamed ? nullptr : &place);
    } else if (truncates && S_ISREG(st.st_mode)) {
      p.recorder.resized(fd, 0);
    }
  });
  after(info, fd);
  return fd;
}

int recordedMkdir(const char* path, unsigned mode) {
  const FileCallInfo info{.kind = FileCall::mkdir, .path = path};
  if (const int err = enter(info)) return failed<FileCall::mkdir, int>(err);
  const int rc = systemFileOps().mkdir(path, mode);
  if (rc == 0) {
    record([&](Plan& p) {
      struct stat st {};
      const Place place = placeOf(AT_FDCWD, path);
      if (::stat(path, &st) == 0) p.recorder.created(st, &place);
    });
  }
  after(info, rc);
  return rc;
}

int recordedFsync(int fd) {
  const FileCallInfo info{.kind = FileCall::fsync, .fd = fd};
  if (const int err = enter(info)) {
    record([&](Plan& p) {
      if (!p.off) loseUnsyncedBytes(p, fd);
    });
    return failed<FileCall::fsync, int>(err);
  }
  const int rc = systemFileOps().fsync(fd);
  if (rc == 0) {
    record([&](Plan& p) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) p.syncedBytes.erase(keyOf(st));
      p.recorder.synced(fd);
    });
  }
  after(info, rc);
  return rc;
}

long limitedWrite(int fd, const void* buffer, size_t length) {
  const FileCallInfo info{.kind = FileCall::write, .fd = fd, .buffer = buffer};
  if (const int err = enter(info)) return failed<FileCall::write, long>(err);
  size_t limit = 0;
  record([&](Plan& p) { limit = p.writeLimit; });
  if (limit > 0) length = std::min(length, limit);
  beforeChange(fd);
  const long n = systemFileOps().write(fd, buffer, length);
  if (n > 0) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= n) {
      record([&](Plan& p) {
        p.recorder.wrote(fd, end - n, std::string(static_cast<const char*>(buffer), static_cast<size_t>(n)));
      });
    }
  }
  after(info, n);
  return n;
}

long recordedWriteAt(int fd, const struct iovec* parts, int count, off_t offset) {
  const FileCallInfo info{.kind = FileCall::writeAt, .fd = fd};
  if (const int err = enter(info)) return failed<FileCall::writeAt, long>(err);
  beforeChange(fd);
  const long n = systemFileOps().writeAt(fd, parts, count, offset);
  if (n > 0) {
    std::string bytes;
    for (int i = 0; i < count && bytes.size() < static_cast<size_t>(n); ++i) {
      const size_t take = std::min(parts[i].iov_len, static_cast<size_t>(n) - bytes.size());
      bytes.append(static_cast<const char*>(parts[i].iov_base), take);
    }
    record([&](Plan& p) { p.recorder.wrote(fd, offset, std::move(bytes)); });
  }
  after(info, n);
  return n;
}

int recordedFtruncate(int fd, off_t length) {
  const FileCallInfo info{.kind = FileCall::ftruncate, .fd = fd};
  if (const int err = enter(info)) return failed<FileCall::ftruncate, int>(err);
  beforeChange(fd);
  const int rc = systemFileOps().ftruncate(fd, length);
  if (rc == 0) record([&](Plan& p) { p.recorder.resized(fd, length); });
  after(info, rc);
  return rc;
}

int recordedAllocate(int fd, off_t offset, off_t length) {
  const FileCallInfo info{.kind = FileCall::allocate, .fd = fd};
  if (const int err = enter(info)) return failed<FileCall::allocate, int>(err);
  beforeChange(fd);
  const int rc = systemFileOps().allocate(fd, offset, length);
  if (rc == 0) {
    record([&](Plan& p) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) p.recorder.resized(fd, st.st_size);
    });
  }
  after(info, rc);
  return rc;
}

int recordedRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  const FileCallInfo info{.kind = FileCall::renameat2, .fd = fromDir, .path = from, .target = to, .flags = flags};
  if (const int err = enter(info)) return failed<FileCall::renameat2, int>(err);
  struct stat moved {};
  const bool found = ::fstatat(fromDir, from, &moved, AT_SYMLINK_NOFOLLOW) == 0;
  const Place source = placeOf(fromDir, from);
  const int rc = systemFileOps().renameat2(fromDir, from, toDir, to, flags);
  if (rc == 0 && found) {
    record([&](Plan& p) { p.recorder.renamed(source, placeOf(toDir, to), moved); });
  }
  after(info, rc);
  return rc;
}

int recordedLink(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const FileCallInfo info{.kind = FileCall::linkat, .fd = fromDir, .path = from, .target = to, .flags = flags};
  if (const int err = enter(info)) return failed<FileCall::linkat, int>(err);
  struct stat linked {};
  const bool found = (flags & AT_EMPTY_PATH) != 0 && *from == '\0'
                         ? ::fstat(fromDir, &linked) == 0
                         : ::fstatat(fromDir, from, &linked, (flags & AT_SYMLINK_FOLLOW) != 0 ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  const int rc = systemFileOps().linkat(fromDir, from, toDir, to, flags);
  if (rc == 0 && found) {
    record([&](Plan& p) {
      const int node = p.recorder.nodeOf(linked);
      if (node >= 0) p.recorder.named(placeOf(toDir, to), node);
    });
  }
  after(info, rc);
  return rc;
}

int recordedUnlink(int dir, const char* path, int flags) {
  const FileCallInfo info{.kind = FileCall::unlinkat, .fd = dir, .path = path, .flags = flags};
  if (const int err = enter(info)) return failed<FileCall::unlinkat, int>(err);
  const Place place = placeOf(dir, path);
  const int rc = systemFileOps().unlinkat(dir, path, flags);
  if (rc == 0) record([&](Plan& p) { p.recorder.named(place, -1); });
  after(info, rc);
  return rc;
}

long watchedRead(int fd, void* buffer, size_t length) {
  FileCallInfo info{.kind = FileCall::read, .fd = fd, .buffer = buffer};
  if (const int err = enter(info)) return failed<FileCall::read, long>(err);
  const long n = systemFileOps().read(fd, buffer, length);
  const int err = errno;
  after(info, n);
  errno = err;
  return n;
}

int watchedFstatat(int dir, const char* path, struct stat* status, int flags) {
  const FileCallInfo info{.kind = FileCall::fstatat, .fd = dir, .path = path, .flags = flags};
  if (const int err = enter(info)) return failed<FileCall::fstatat, int>(err);
  const int rc = systemFileOps().fstatat(dir, path, status, flags);
  const int err = errno;
  after(info, rc);
  errno = err;
  return rc;
}

template <FileCall Kind, auto Member>
constexpr auto entry = &Entry<Kind, Member>::call;

const FileOps kLayer{
    .open = recordedOpen,
    .read = watchedRead,
    .write = limitedWrite,
    .fsync = recordedFsync,
    .close = entry<FileCall::close, &FileOps::close>,
    .mmap = entry<FileCall::mmap, &FileOps::mmap>,
    .munmap = entry<FileCall::munmap, &FileOps::munmap>,
    .fstat = entry<FileCall::fstat, &FileOps::fstat>,
    .fstatat = watchedFstatat,
    .renameat2 = recordedRename,
    .linkat = recordedLink,
    .unlinkat = recordedUnlink,
    .mkdir = recordedMkdir,
    .flock = entry<FileCall::flock, &FileOps::flock>,
    .dup = entry<FileCall::dup, &FileOps::dup>,
    .ftruncate = recordedFtruncate,
    .lseek = entry<FileCall::lseek, &FileOps::lseek>,
    .fadvise = entry<FileCall::fadvise, &FileOps::fadvise>,
    .allocate = recordedAllocate,
    .recordLock = entry<FileCall::recordLock, &FileOps::recordLock>,
    .memoryFile = entry<FileCall::memoryFile, &FileOps::memoryFile>,
    .writeAt = recordedWriteAt,
    .readDirectory = entry<FileCall::readDirectory, &FileOps::readDirectory>,
};

}  // namespace

const char* fileCallName(FileCall kind) {
  static constexpr const char* kNames[kFileCallKinds] = {
      "open",      "read",    "write",  "fsync",    "close",      "mmap",       "munmap",  "fstat",
      "fstatat",   "renameat2", "linkat", "unlinkat", "mkdir",    "flock",      "dup",     "ftruncate",
      "lseek",     "fadvise", "allocate", "recordLock", "memoryFile", "writeAt", "readDirectory"};
  const int index = static_cast<int>(kind);
  return index >= 0 && index < kFileCallKinds ? kNames[index] : "?";
}

FileFaults::FileFaults() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.plan.installed) {
      std::fputs("FileFaults: one layer at a time\n", stderr);
      std::abort();
    }
    s.plan = Plan{};
    s.plan.installed = true;
  }
  setFileOpsForTesting(&kLayer);
}

FileFaults::~FileFaults() {
  setFileOpsForTesting(nullptr);
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.plan = Plan{};
}

int FileFaults::count(FileCall kind) const {
  std::lock_guard lock(state().mutex);
  return state().plan.counts[static_cast<int>(kind)];
}

int FileFaults::count() const {
  std::lock_guard lock(state().mutex);
  return state().plan.total;
}

std::vector<FileCall> FileFaults::history() const {
  std::lock_guard lock(state().mutex);
  return state().plan.history;
}

void FileFaults::resetCounts() {
  std::lock_guard lock(state().mutex);
  Plan& p = state().plan;
  std::fill(std::begin(p.counts), std::end(p.counts), 0);
  p.total = 0;
  p.history.clear();
}

void FileFaults::failNthCall(int n, int errorNumber, std::optional<FileCall> kind, bool andLater) {
  clearFailure();
  {
    std::lock_guard lock(state().mutex);
    state().plan.fired = false;
    state().plan.firedCall.reset();
  }
  if (n > 0) addFailure(FileFailure{.kind = kind, .n = n, .errorNumber = errorNumber, .andLater = andLater});
}

void FileFaults::addFailure(FileFailure row) {
  std::lock_guard lock(state().mutex);
  const int n = row.n;
  state().plan.rows.push_back(Plan::Row{.failure = std::move(row), .remaining = n});
}

bool FileFaults::fired() const {
  std::lock_guard lock(state().mutex);
  return state().plan.fired;
}

std::optional<FileCall> FileFaults::firedCall() const {
  std::lock_guard lock(state().mutex);
  return state().plan.firedCall;
}

void FileFaults::clearFailure() {
  std::lock_guard lock(state().mutex);
  state().plan.rows.clear();
}

void FileFaults::watch(FileCall kind, std::function<void(const FileCallInfo&)> hook, bool after) {
  std::lock_guard lock(state().mutex);
  state().plan.hooks[after ? 1 : 0][static_cast<int>(kind)].push_back(std::move(hook));
}

int FileFaults::garbledSectors() const {
  std::lock_guard lock(state().mutex);
  return state().plan.garbled;
}

void FileFaults::limitWrites(size_t bytes) {
  std::lock_guard lock(state().mutex);
  state().plan.writeLimit = bytes;
}

void FileFaults::setSeed(unsigned seed) {
  std::lock_guard lock(state().mutex);
  state().plan.seed = seed;
  state().plan.random.seed(seed);
}

void FileFaults::recordPowerLoss(const std::string& root) {
  std::lock_guard lock(state().mutex);
  state().plan.recorder.start(root);
}

std::vector<std::string> FileFaults::unsyncedPaths() const {
  std::lock_guard lock(state().mutex);
  return state().plan.recorder.unsyncedPaths();
}

void FileFaults::cutPower() {
  std::lock_guard lock(state().mutex);
  state().plan.cutIn = 0;
  cutNow(state().plan);
}

void FileFaults::cutPowerAtCall(int n) {
  std::lock_guard lock(state().mutex);
  state().plan.cutIn = std::max(n, 0);
  state().plan.cut = false;
}

bool FileFaults::powerCut() const {
  std::lock_guard lock(state().mutex);
  return state().plan.cut;
}

void FileFaults::powerOn() {
  std::lock_guard lock(state().mutex);
  state().plan.off = false;
  state().plan.cutIn = 0;
}

}  // namespace platform::testing
