// Coordinated writing through a lock file beside the item; contract in file_coordinator.h.
#include "platform/files/file_coordinator.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/file_ops.h"
#include "platform/files/lock_wait.h"

namespace platform {

bool coordinateWriting(const std::string& itemPath, const std::function<void()>& block, Ref<Error>* error) {
  const std::string lockPath = itemPath + kFileCoordinatorLockSuffix;
  auto fail = [&](const char* step, int code) {
    if (error) {
      *error = Error::make("NSPOSIXErrorDomain", code,
                           dict({{Error::kLocalizedDescriptionKey,
                                  std::string("cannot ") + step + " " + lockPath + ": " + fs::lockRefusalReason(code)}}));
    }
    return false;
  };
  const FileOps& ops = fileOps();
  int fd;
  while ((fd = ops.open(AT_FDCWD, lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) < 0 &&
         errno == EINTR) {
  }
  if (fd < 0) return fail("open", errno);
  if (const int err = fs::waitForLock(fd, LOCK_EX, lockPath); err != 0) {
    ops.close(fd);
    return fail("lock", err);
  }
  // Unlock also when the block throws, so a waiting writer is not left hanging.
  struct Release {
    int fd;
    ~Release() { fileOps().close(fd); }  // closing releases the lock
  } release{fd};
  if (block) block();
  return true;
}

}  // namespace platform
