// Read-only file descriptors and shared read-only memory maps of whole files, for readers that
// look at large files in place (RezadiVuzizu's value stores). Each call keeps the system's errno
// in its result, so callers can word their own diagnostics; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::fs {

/// Opens `path` read-only. Returns the descriptor, or -1 with `*errorNumber` set to errno.
[[nodiscard]] int openReadOnly(const std::string& path, int* errorNumber = nullptr);
/// The size of an open file, or -1 with `*errorNumber` set.
[[nodiscard]] int64_t fileSizeOf(int fd, int* errorNumber = nullptr);
/// Closes a descriptor; false with `*errorNumber` set when the close failed.
[[nodiscard]] bool closeDescriptor(int fd, int* errorNumber = nullptr);
/// Maps `length` bytes of `fd` from offset 0 read-only and shared (changes by other processes
/// are visible, no write access). Null with `*errorNumber` set on failure.
[[nodiscard]] const void* mapReadOnlyShared(int fd, size_t length, int* errorNumber = nullptr);
/// Removes a mapping made by mapReadOnlyShared; false with `*errorNumber` set on failure.
[[nodiscard]] bool unmap(const void* address, size_t length, int* errorNumber = nullptr);
/// The system's page size in bytes.
[[nodiscard]] size_t pageSize();
/// The system's text for an errno value.
[[nodiscard]] std::string errnoText(int errorNumber);

/// The status of a path as `ls -l` shows its first ten characters: "d" or "-", then r/w/x or "-"
/// for owner, group and other. Empty when the path does not exist (or cannot be examined).
[[nodiscard]] std::string fileModeString(const std::string& path);

}  // namespace platform::fs
