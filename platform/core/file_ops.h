// The table of system calls through which the platform layer writes files. Production uses the
// system's; tests install a table that fails the Nth fsync or cuts a write short, and then check
// that nothing was lost (see file_system.h for the writers that go through it).
#pragma once

#include <cstddef>

namespace platform {

struct FileOps {
  int (*open)(const char* path, int flags, unsigned mode);
  long (*read)(int fd, void* buffer, size_t length);
  long (*write)(int fd, const void* buffer, size_t length);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, unsigned mode);
};

/// The system's own calls.
[[nodiscard]] const FileOps& systemFileOps();
/// The table in use.
[[nodiscard]] const FileOps& fileOps();
/// Replaces the table (null restores the system's). The table must outlive its use; swap it
/// only while no other thread writes files.
void setFileOpsForTesting(const FileOps* ops);

}  // namespace platform
