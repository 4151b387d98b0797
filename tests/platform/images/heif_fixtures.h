// The HEIF files of tests/platform/images/heif (scripts/lib/heif_files.py) and heif-convert's pixels
// beside them, for the tests that decode them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/// The bytes of the file `name` in KV_HEIF_FIXTURES, which the tests' build defines (empty when
/// missing).
inline std::vector<uint8_t> heifFixture(const std::string& name) {
  std::vector<uint8_t> bytes;
  if (FILE* file = std::fopen((std::string(KV_HEIF_FIXTURES) + "/" + name).c_str(), "rb")) {
    uint8_t buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
  }
  return bytes;
}
