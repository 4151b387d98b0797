// The input of a reader that goes through it once (a decoder, a parser, a copy into a request
// body): a file named on a command line mapped read-only, standard input read whole. Through the
// one bounded read (file_system.h), under its caps and refusals, so a large file is never copied
// into the process's own memory before the work on it begins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/file_system.h"

namespace platform::fs {

/// The bytes of a file mapped (mapFile) or of a stream read whole (readFile). Movable, not
/// copyable; a map is unmapped when destroyed.
class FileContents {
 public:
  FileContents() = default;
  explicit FileContents(MappedFile mapped) : mapped_(std::move(mapped)) {}
  explicit FileContents(std::string read) : read_(std::move(read)) {}

  [[nodiscard]] std::string_view bytes() const {
    return mapped_.bytes().empty() ? std::string_view(read_) : mapped_.bytes();
  }
  /// The bytes as a string of their own, for a reader that works in its buffer (a stream's are
  /// moved out, a map's copied); the contents are left empty.
  [[nodiscard]] std::string takeBytes() && {
    std::string taken = mapped_.bytes().empty() ? std::move(read_) : std::string(mapped_.bytes());
    *this = FileContents();
    return taken;
  }

 private:
  MappedFile mapped_;
  std::string read_;
};

/// The open descriptor `limits.descriptor` (standard input, a pipe) read whole as a stream by
/// readFile; otherwise the file `path` mapped by mapFile: only a regular file, whatever
/// `limits.regularOnly` says (a folder, a FIFO, a device is refused, EINVAL, before a byte is
/// read), within `limits.maxBytes` (EFBIG). Nullopt with `error` saying why.
[[nodiscard]] std::optional<FileContents> mapOrReadFile(const std::string& path, const ReadLimits& limits,
                                                        Ref<Error>* error = nullptr);

/// mapOrReadFile of a tool's input argument within `maxBytes`: "-" is standard input (named so in
/// messages), anything else the path of a file.
[[nodiscard]] std::optional<FileContents> mapOrReadInput(const std::string& argument, uint64_t maxBytes,
                                                         Ref<Error>* error = nullptr);

}  // namespace platform::fs
