// Entries that a person or another process can plant in a container where a reader expects a
// regular file: a FIFO without a writer, a directory, a symbolic link to a sound file, a link to
// /dev/zero and a file one byte larger than the reader's cap. Each reader's tests run its read
// over every kind and check that it ends at once, having read nothing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace planted {

enum class Kind { fifo, directory, symlink, devZeroLink, oversized };
inline constexpr Kind kAll[] = {Kind::fifo, Kind::directory, Kind::symlink, Kind::devZeroLink, Kind::oversized};

inline const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::fifo: return "FIFO";
    case Kind::directory: return "directory";
    case Kind::symlink: return "symbolic link";
    case Kind::devZeroLink: return "/dev/zero link";
    case Kind::oversized: return "oversized file";
  }
  return "?";
}

/// Puts `kind` at `path`, whose folder exists and which does not. `sound` is what a regular file
/// there would hold: the symbolic link points to a file beside it with those bytes, and the
/// oversized file starts with them and is `cap` + 1 bytes long (sparse beyond).
inline void plant(Kind kind, const std::string& path, std::string_view sound, uint64_t cap) {
  bool ok = false;
  switch (kind) {
    case Kind::fifo: ok = ::mkfifo(path.c_str(), 0600) == 0; break;
    case Kind::directory: ok = ::mkdir(path.c_str(), 0700) == 0; break;
    case Kind::devZeroLink: ok = ::symlink("/dev/zero", path.c_str()) == 0; break;
    case Kind::symlink:
    case Kind::oversized: {
      const std::string file = kind == Kind::symlink ? path + ".target" : path;
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ok = fd >= 0 && ::write(fd, sound.data(), sound.size()) == static_cast<ssize_t>(sound.size());
      if (ok && kind == Kind::oversized) ok = ::ftruncate(fd, static_cast<off_t>(cap + 1)) == 0;
      if (fd >= 0) ::close(fd);
      if (ok && kind == Kind::symlink) ok = ::symlink(file.c_str(), path.c_str()) == 0;
      break;
    }
  }
  if (!ok) throw std::runtime_error("cannot plant " + std::string(nameOf(kind)) + " at " + path);
}

/// Ends the test process (SIGALRM) when a read blocks for `seconds`: a reader that waits for a
/// FIFO's writer fails the run instead of hanging it.
class HangGuard {
 public:
  explicit HangGuard(unsigned seconds = 20) { ::alarm(seconds); }
  ~HangGuard() { ::alarm(0); }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
};

}  // namespace planted
