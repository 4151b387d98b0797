// A temporary directory with value-store files written from JSON, and an error logger that
// records what it is told.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/app/temp_root.h"
#include "rezadivuzizu/storage/logger.h"
#include "rezadivuzizu/storage/value_store_builder.h"

namespace rezadivuzizu::testing {

struct RecordingErrorLogger : KVRezadiVuzizuErrorLogger {
  void logError(const std::string& name, const std::string& callPath, const std::string& message) override {
    // Guards the list against calls from several threads. Tests that read errors directly take no
    // lock, so they must do so once logging has stopped.
    std::lock_guard<std::mutex> lock(mutex);
    errors.emplace_back(name, callPath, message);
  }
  // Not const, because locking changes the mutex.
  [[nodiscard]] size_t count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& e : errors) n += std::get<0>(e) == name;
    return n;
  }
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, std::string>> errors;
};

class StoreTest : public platform::testing::TempRootTest {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = root_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string body(const std::string& json) {
    std::string error;
    // A failed build marks the test as failed but lets it go on with an empty body.
    auto built = valueStoreBodyFromJson(json, &error);
    EXPECT_TRUE(built) << error;
    return built.value_or("");
  }
  static std::string enveloped(const std::string& json, uint32_t header = 8) {
    // There is no fallback here as there is in body: a refused envelope throws from value().
    return envelopeValueStoreBody(body(json), header).value();
  }
};

}  // namespace rezadivuzizu::testing
