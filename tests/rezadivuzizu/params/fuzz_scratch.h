// A scratch folder per fuzzing process ("$TMPDIR/rvz-<name>-<pid>/"), removed at exit together
// with the files the target names.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace fuzz_scratch {

/// Never destroyed, so the exit handler can still use them.
inline std::vector<std::string>& filesToRemove() {
  static auto* files = new std::vector<std::string>;
  return *files;
}

inline const std::string& dir(const char* name, std::initializer_list<const char*> files) {
  static const std::string* path = [&] {
    const char* tmp = std::getenv("TMPDIR");
    auto* p = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/rvz-" + name + "-" +
                              std::to_string(::getpid()) + "/");
    ::mkdir(p->c_str(), 0700);
    for (const char* f : files) filesToRemove().push_back(*p + f);
    filesToRemove().push_back(*p);  // last: the folder, once empty
    std::atexit([] {
      for (const auto& f : filesToRemove()) std::remove(f.c_str());
    });
    return p;
  }();
  return *path;
}

}  // namespace fuzz_scratch
