// Runs a Python 3 snippet over an archive, so tests can check that property-list readers other
// than ours open what the archiver writes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/objects/object.h"

namespace platformtest {

// Runs `script` with the archive's file as argv[1] (no file when `archive` is null); returns what
// it prints.
inline std::string runPython(const std::string& script, const platform::Data* archive = nullptr) {
  std::filesystem::path file = std::filesystem::temp_directory_path() /
                               ("plist_python_" + std::to_string(::getpid()) + ".plist");
  if (archive) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive->bytes().data()), static_cast<std::streamsize>(archive->length()));
  }
  std::string command = "python3 -c '" + script + "' " + file.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  std::filesystem::remove(file);
  return output;
}

}  // namespace platformtest
