// What the file layer's own sources share (file_*.cpp, temporary_file.cpp); not for its users.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/files/file_ops.h"
#include "platform/objects/object.h"

namespace platform::fs::internal {

/// Sets `error` to an error in the POSIX domain with `code` and the text `what`; false.
bool fail(Ref<Error>* error, int code, const std::string& what);
/// `fail` with the error of the call that just failed: errno is read before anything else, so the
/// text's parts (joined in order) are put together only after it; building them first may change
/// errno (an allocation that found no memory at first sets ENOMEM even when it then succeeds).
bool failWithErrno(Ref<Error>* error, std::initializer_list<std::string_view> what);
/// Writes all of `bytes` to `fd`; a short write continues, an error or a zero-byte write fails
/// with `err`.
bool writeAll(const FileOps& ops, int fd, std::string_view bytes, int& err);
/// The start of the temporary names of a file named `name` (".<name>.tmp-"; a UUID follows).
std::string temporaryNamePrefix(std::string_view name);
/// Makes the names given in the folder `dir` (relative to `dirFd`) durable: 0, or the error of
/// the open or fsync that failed (a file system that cannot sync a folder, EINVAL or EROFS, is no
/// failure). A failure leaves every complete file in place under its name.
int syncFolder(const FileOps& ops, int dirFd, const std::string& dir);
/// One path component that names an entry of a folder (not the folder itself or its parent).
bool isEntryName(std::string_view name);

}  // namespace platform::fs::internal
