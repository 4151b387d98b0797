// File reads, atomic writes, directories and the well-known container directories. Writes and
// directory creation go through the FileOps table so that tests can make them fail.
#include "platform/core/file_system.h"

#include <dirent.h>
#include <cstdio>  // renameat2
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/core/container.h"
#include "platform/core/file_ops.h"
#include "platform/core/uuid.h"

namespace platform {

// --- The system-call table --------------------------------------------------------------------

namespace {

int sysOpen(const char* path, int flags, unsigned mode) { return ::open(path, flags, static_cast<mode_t>(mode)); }
long sysRead(int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }
long sysWrite(int fd, const void* buffer, size_t length) { return ::write(fd, buffer, length); }
int sysFsync(int fd) { return ::fsync(fd); }
int sysClose(int fd) { return ::close(fd); }
int sysRename(const char* from, const char* to) { return ::rename(from, to); }
int sysUnlink(const char* path) { return ::unlink(path); }
int sysMkdir(const char* path, unsigned mode) { return ::mkdir(path, static_cast<mode_t>(mode)); }

const FileOps kSystemOps{sysOpen, sysRead, sysWrite, sysFsync, sysClose, sysRename, sysUnlink, sysMkdir};
std::atomic<const FileOps*> gOps{&kSystemOps};

}  // namespace

const FileOps& systemFileOps() { return kSystemOps; }
const FileOps& fileOps() { return *gOps.load(std::memory_order_acquire); }
void setFileOpsForTesting(const FileOps* ops) { gOps.store(ops ? ops : &kSystemOps, std::memory_order_release); }

namespace fs {

namespace {

bool fail(Ref<Error>* error, int code, const std::string& what) {
  if (error) {
    *error = Error::make(kPOSIXErrorDomain, code,
                         dict({{Error::kLocalizedDescriptionKey, what + ": " + std::strerror(code)}}));
  }
  return false;
}

// Writes all of `bytes`; a short write continues, an error or a zero-byte write fails.
bool writeAll(const FileOps& ops, int fd, std::string_view bytes, int& err) {
  size_t done = 0;
  while (done < bytes.size()) {
    long n = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The temporary file name of an atomic write of a file named `name`; see writeFile.
std::string temporaryNamePrefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::mutex gExcludedMutex;
std::set<std::string>& excludedPaths() {
  static auto* paths = new std::set<std::string>();  // leaked: used until exit
  return *paths;
}

std::string containerSubdirectory(std::string_view relative) {
  std::string path = appendPathComponent(Container::applicationContainerPath(), relative);
  (void)createDirectory(path, true);
  return path;
}

}  // namespace

std::optional<std::string> readFile(const std::string& path, Ref<Error>* error) {
  const FileOps& ops = fileOps();
  int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    fail(error, errno, "cannot open " + path);
    return std::nullopt;
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    long n = ops.read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ops.close(fd);
      fail(error, err, "cannot read " + path);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ops.close(fd);
  return out;
}

bool writeFile(const std::string& path, std::string_view bytes, bool atomically, Ref<Error>* error, unsigned mode) {
  const FileOps& ops = fileOps();
  if (!atomically) {
    int fd = ops.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(error, errno, "cannot open " + path);
    int err = 0;
    bool ok = writeAll(ops, fd, bytes, err);
    if (ops.close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    return ok || fail(error, err, "cannot write " + path);
  }

  // Same directory as the target so that the rename stays on one file system.
  std::string dir = deletingLastPathComponent(path);
  std::string tempName = temporaryNamePrefix(lastPathComponent(path)) + newUUIDString();
  std::string temp = appendPathComponent(dir, tempName);
  int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(error, errno, "cannot create " + temp);
  int err = 0;
  const char* step = "write";
  bool ok = writeAll(ops, fd, bytes, err);
  if (ok && ops.fsync(fd) != 0) {
    ok = false;
    err = errno;
    step = "fsync";
  }
  if (ops.close(fd) != 0 && ok) {
    ok = false;
    err = errno;
    step = "close";
  }
  if (ok && ops.rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
    step = "rename";
  }
  if (!ok) {
    ops.unlink(temp.c_str());
    return fail(error, err, std::string("cannot ") + step + " " + path);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = ops.open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd >= 0) {
    (void)ops.fsync(dfd);
    ops.close(dfd);
  }
  return true;
}

std::string currentDirectoryPath() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

size_t removeAbandonedTemporaryFiles(const std::string& path) {
  const std::string dir = deletingLastPathComponent(path);
  const std::string prefix = temporaryNamePrefix(lastPathComponent(path));
  auto names = contentsOfDirectory(dir.empty() ? "." : dir);
  if (!names) return 0;
  size_t removed = 0;
  for (const std::string& name : *names) {
    if (name.size() != prefix.size() + 36 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!isUUIDText(std::string_view(name).substr(prefix.size()))) continue;
    if (fileOps().unlink(appendPathComponent(dir, name).c_str()) == 0) ++removed;
  }
  return removed;
}

bool createDirectory(const std::string& path, bool intermediates, Ref<Error>* error, unsigned mode) {
  if (path.empty()) return fail(error, ENOENT, "cannot create an unnamed directory");
  bool isDir = false;
  if (fileExists(path, &isDir)) return isDir || fail(error, EEXIST, "not a directory: " + path);
  if (intermediates) {
    std::string parent = deletingLastPathComponent(path);
    if (!parent.empty() && parent != path && !createDirectory(parent, true, error, mode)) return false;
  }
  if (fileOps().mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return fail(error, errno, "cannot create directory " + path);
  return true;
}

bool fileExists(const std::string& path, bool* isDirectory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool removeItem(const std::string& path, Ref<Error>* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(error, errno, "cannot remove " + path);
  if (S_ISDIR(st.st_mode)) {
    auto names = contentsOfDirectory(path, error);
    if (!names) return false;
    for (const std::string& name : *names)
      if (!removeItem(appendPathComponent(path, name), error)) return false;
    if (::rmdir(path.c_str()) != 0) return fail(error, errno, "cannot remove " + path);
    return true;
  }
  if (fileOps().unlink(path.c_str()) != 0) return fail(error, errno, "cannot remove " + path);
  return true;
}

bool writeNewFile(const std::string& path, std::string_view bytes, Ref<Error>* error, unsigned mode) {
  const FileOps& ops = fileOps();
  const std::string temp =
      appendPathComponent(deletingLastPathComponent(path), temporaryNamePrefix(lastPathComponent(path)) + newUUIDString());
  int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(error, errno, "cannot create " + temp);
  int err = 0;
  const char* step = "write";
  bool ok = writeAll(ops, fd, bytes, err);
  if (ops.close(fd) != 0 && ok) {
    ok = false;
    err = errno;
    step = "close";
  }
  if (ok && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (ok) {
    err = errno;
    step = "move into place";
    // File systems without the no-replace move: a hard link refuses an existing name just as well.
    if (err == EINVAL) {
      if (::link(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
      }
    } else {
      ok = false;
    }
  }
  ops.unlink(temp.c_str());  // the leftover after a link or a failure
  return ok || fail(error, err, std::string("cannot ") + step + " " + path);
}

std::optional<FileStatus> fileStatus(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStatus{S_ISREG(st.st_mode),
                    static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Ref<Error>* error) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    fail(error, errno, "cannot list " + path);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

std::string appendPathComponent(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out.back() != '/') out.push_back('/');
  return out + std::string(b);
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string pathExtension(std::string_view path) {
  std::string last = lastPathComponent(path);
  size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return last.substr(dot + 1);
}

std::vector<std::string> searchPathForDirectoriesInDomains(SearchPathDirectory directory) {
  std::string container = Container::applicationContainerPath();
  switch (directory) {
    case SearchPathDirectory::Documents: return {appendPathComponent(container, "Documents")};
    case SearchPathDirectory::Caches: return {appendPathComponent(container, "Library/Caches")};
    case SearchPathDirectory::ApplicationSupport:
      return {appendPathComponent(container, "Library/Application Support")};
  }
  return {};
}

std::string temporaryDirectory() { return containerSubdirectory("tmp") + "/"; }
std::string documentsDirectory() { return containerSubdirectory("Documents"); }
std::string cachesDirectory() { return containerSubdirectory("Library/Caches"); }
std::string applicationSupportDirectory() { return containerSubdirectory("Library/Application Support"); }

void setExcludedFromBackup(const std::string& path, bool excluded) {
  static constexpr const char* kAttribute = "user.kv.exclude_from_backup";
  {
    std::lock_guard<std::mutex> lock(gExcludedMutex);
    if (excluded) {
      excludedPaths().insert(path);
    } else {
      excludedPaths().erase(path);
    }
  }
  // Best effort: some file systems (tmpfs without user xattrs) refuse; the record above holds.
  if (excluded) {
    (void)::setxattr(path.c_str(), kAttribute, "1", 1, 0);
  } else {
    (void)::removexattr(path.c_str(), kAttribute);
  }
}

bool isExcludedFromBackup(const std::string& path) {
  std::lock_guard<std::mutex> lock(gExcludedMutex);
  return excludedPaths().count(path) != 0;
}

}  // namespace fs
}  // namespace platform
