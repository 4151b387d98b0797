// The rate limiter; contracts in ratelimiter.h.
#include "rezadivuzizu/storage/ratelimiter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/objects/uuid.h"
#include "rezadivuzizu/storage/file_blob.h"
#include "rezadivuzizu/storage/logger.h"

namespace rezadivuzizu {

namespace {

constexpr const char* kCallPath = "KVRezadiVuzizuRatelimiter::check";
// The file holds one decimal time stamp (at most 20 characters); a larger one is not read.
constexpr uint64_t kMaxTimestampFileBytes = 4096;

/// A minimal-standard generator seeded from the kernel's random device, reduced modulo its
/// modulus (a seed below 2 becomes 1: the generator needs a non-zero state).
std::minstd_rand seededGenerator() {
  uint64_t seed = platform::randomSeed() % std::minstd_rand::modulus;
  return std::minstd_rand(static_cast<std::minstd_rand::result_type>(seed < 2 ? 1 : seed));
}

/// The process-wide generator of `sampleOneIn`, created once; draws take its lock, since rate
/// limiters of several readers may sample at once.
struct SharedGenerator {
  platform::Mutex mutex;
  std::minstd_rand generator KV_GUARDED_BY(mutex){seededGenerator()};
};
SharedGenerator& sharedGenerator() {
  static auto* shared = new SharedGenerator;
  return *shared;
}

}  // namespace

KVRezadiVuzizuRatelimiter::KVRezadiVuzizuRatelimiter(std::shared_ptr<KVRezadiVuzizuErrorLogger> logger)
    : logger_(std::move(logger)) {}

KVRezadiVuzizuRatelimiter::~KVRezadiVuzizuRatelimiter() = default;

int64_t KVRezadiVuzizuRatelimiter::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t KVRezadiVuzizuRatelimiter::parseTimestamp(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

bool KVRezadiVuzizuRatelimiter::writeTimestamp(const std::string& path, int64_t time, const char* what) {
  platform::Ref<platform::Error> error;
  (void)platform::fs::removeAbandonedTemporaryFiles(path);  // of writers killed midway
  errno = 0;
  if (platform::fs::writeFile(path, std::to_string(time), /*atomically=*/true, &error, 0600)) return true;
  int code = errno;
  if (error && error->domain() == platform::fs::kPOSIXErrorDomain) code = static_cast<int>(error->code());
  if (logger_) logger_->logError("CannotWriteFileError", kCallPath, what + platform::fs::errnoText(code));
  return false;
}

bool KVRezadiVuzizuRatelimiter::check(const std::string& path, int64_t periodSeconds) {
  if (periodSeconds < kMinimumPeriod) return false;
  const int64_t current = now();
  if (!fileExists(path, nullptr)) {
    std::minstd_rand generator = seededGenerator();
    std::uniform_int_distribution<int64_t> back(0, periodSeconds);
    writeTimestamp(path, current - back(generator), "Failed to set initial timestamp:");
    return false;
  }
  if (periodSeconds >= kSamplingPeriodUnit) {
    int64_t n = std::min<int64_t>(periodSeconds / kSamplingPeriodUnit, UINT32_MAX);
    if (!sampleOneIn(static_cast<uint32_t>(n))) return false;
  }
  std::string text;
  errno = 0;
  if (!readFileToString(&text, path, kMaxTimestampFileBytes, nullptr) || text.empty()) {
    int code = errno;
    if (logger_) logger_->logError("CannotReadFileError", kCallPath, "Failed to read the file: " + platform::fs::errnoText(code));
    return false;
  }
  const int64_t stored = parseTimestamp(text);
  if (stored < kEarliestTimestamp || stored > current) {
    if (logger_) {
      logger_->logError(stored > current ? "TimestampTooFarError" : "TimestampTruncatedError", kCallPath,
                        "Timestamp rejected");
    }
    writeTimestamp(path, current, "Failed to fix timestamp:");
    return false;
  }
  // Compared as a difference: stored + period could overflow for a huge period.
  if (current - stored >= periodSeconds) return writeTimestamp(path, current, "Failed to set current timestamp:");
  return false;
}

bool KVRezadiVuzizuRatelimiter::sampleOneIn(uint32_t n) {
  if (n <= 1) return true;
  SharedGenerator& shared = sharedGenerator();
  platform::MutexLock lock(shared.mutex);
  return std::uniform_int_distribution<uint32_t>(1, n)(shared.generator) == 1;
}

}  // namespace rezadivuzizu
