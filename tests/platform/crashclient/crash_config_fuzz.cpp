// libFuzzer target: a report configuration file left by an earlier run is hostile input. Parsing
// must give a dictionary or nothing, never crash, and keep memory bounded by the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/crashclient/crash_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char dir[] = "/tmp/crash-config-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    return std::string(dir) + "/Config-fuzz";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto result = BreakpadParseConfiguration(path);
  // A parsed file is deleted; a refused one stays.
  if (result && access(path.c_str(), F_OK) == 0) std::abort();
  unlink(path.c_str());
  return 0;
}
