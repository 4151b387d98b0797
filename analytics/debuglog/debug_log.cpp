// Analytics directory and dictionary debug log; contracts in debug_log.h.
#include "analytics/debuglog/debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/app/bundle.h"
#include "platform/app/container_folders.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/process/process_info.h"
#include "registry/socket_records.h"

std::string KVAnalyticsDirectoryPath() {
  static const std::string path = [] {
    std::string name = platform::Bundle::mainBundle()->bundleIdentifier();
    if (name.empty()) name = platform::ProcessInfo::processName();
    const std::string directory = platform::fs::appendPathComponent(
        platform::fs::appendPathComponent(platform::fs::applicationSupportLocation(), name), "analytics");
    // Made with its missing parents. A directory that cannot be made shows as failed writes of its
    // files later; the path stays.
    (void)platform::fs::createDirectory(directory, /*intermediates=*/true);
    platform::fs::setExcludedFromBackup(directory, true);
    return directory;
  }();
  return path;
}

bool KVAnalyticsDebugEnabled() {
  // Programs without the socket in their registry (tools, tests) take the environment switch.
  auto sink = socketRecordsIfDeclared<CounterSinkRecord>(0x35F04654);
  if (!sink.empty()) return XPluginsInvokeFunctionIndex<bool()>(sink.front().debugEnabled);
  const char* on = std::getenv(kKVAnalyticsDebugLogEnvironmentVariable);
  return on != nullptr && std::strcmp(on, "1") == 0;
}

void KVAnalyticsDebugLog(const std::function<platform::Ref<platform::Dictionary>()>& dictionary, bool /*verbose*/) {
  if (!dictionary || !KVAnalyticsDebugEnabled()) return;
  const platform::Ref<platform::Dictionary> value = dictionary();
  if (!value || !platform::JSONSerialization::isValidJSONObject(value)) return;
  const std::string line = platform::JSONSerialization::stringWithJSONObject(value) + "\n";
  // One write per line, so lines of concurrent callers do not interleave.
  static platform::Mutex mutex;
  platform::MutexLock lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}
