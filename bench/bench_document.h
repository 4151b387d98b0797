// The input document of a benchmark that reads a generated file: the path in the environment
// variable `envName`, else build/bench/<fileName>, else <fileName> beside the benchmark program.
// "" when none of them can be read (the benchmark then skips with the generator's name).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

inline std::string loadDocument(const char* envName, const std::string& fileName) {
  std::string candidates[3];
  if (const char* env = std::getenv(envName)) candidates[0] = env;
  candidates[1] = "build/bench/" + fileName;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    candidates[2] = dir.substr(0, dir.rfind('/')) + "/" + fileName;
  }
  for (const std::string& path : candidates) {
    if (path.empty()) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  return "";
}

}  // namespace bench
