// cdnkey: computes CDN cache keys with the generator the sessions use.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "networking/cdncachekey/cdn_cache_key.h"
#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"

namespace {

constexpr const char* kUsage =
    "Usage: cdnkey --config FILE [--sanitize] URL...\n"
    "       cdnkey --config FILE --parse\n"
    "       cdnkey --sanitize [--] TEXT...\n"
    "\n"
    "Reads the key configuration (JSON) from FILE ('-' for standard input; an empty file is the\n"
    "empty configuration) and prints one line per URL: its cache key, or the URL itself when no\n"
    "key can be made.\n"
    "\n"
    "  --parse      print the configuration's result code: 4 accepted, 3 empty, 2 unreadable,\n"
    "               1 allow-lists invalid, 0 back-end configs invalid or no client-only parameters\n"
    "  --sanitize   print each text with the values of sensitive query parameters masked\n"
    "  --           ends the options: the words after it are URLs (or TEXTs)\n"
    "  -h, --help   print this help\n"
    "\n"
    "Exit status: 0 on success, 1 when the configuration file cannot be read or (without --parse)\n"
    "is no configuration at all (result code 2), 2 on bad usage.\n";

// The most bytes of a configuration: the server's key configuration is a few kilobytes.
constexpr uint64_t kMaxConfigBytes = 1ull << 20;

// The configuration's text ("-": standard input) through the one bounded read: a folder, a FIFO, a
// device or a file over the cap is refused before a byte is read. Nullopt after one line on
// standard error naming the file and why.
std::optional<std::string> readConfig(const std::string& path) {
  platform::Ref<platform::Error> error;
  std::optional<std::string> text =
      path == "-" ? platform::fs::readFile("standard input", {.maxBytes = kMaxConfigBytes, .descriptor = STDIN_FILENO}, &error)
                  : platform::fs::readFile(path, {.maxBytes = kMaxConfigBytes}, &error);
  if (!text) {
    std::fprintf(stderr, "cdnkey: %s\n", error ? error->localizedDescription().c_str() : ("cannot read " + path).c_str());
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("cdnkey", kUsage, argc, argv, [&]() -> int {
    // The command line as runTool read it: the URLs (or TEXTs) are its operands.
    const CommandLine& line = toolCommandLine();
    const std::vector<std::string>& urls = line.operands;
    const bool parse = line.has("--parse");
    const bool sanitize = line.has("--sanitize");
    const bool haveConfig = line.has("--config");
    const std::string configPath = line.lastOr("--config", "");
    if (parse && sanitize) throw UsageError{"--parse and --sanitize cannot be combined"};
    if (parse && !urls.empty()) throw UsageError{"--parse takes no URLs"};
    if (!haveConfig && !sanitize) throw UsageError{"--config is required"};
    if (!parse && urls.empty()) throw UsageError{"no URL given"};

    if (sanitize) {
      for (const auto& url : urls) std::printf("%s\n", halvern::cdn_cache_key::sanitizeUrl(url).c_str());
      return 0;
    }

    const std::optional<std::string> configText = readConfig(configPath);
    if (!configText) return 1;
    halvern::cdn_cache_key::CacheKeyGenerator generator;
    const int code = halvern::cdn_cache_key::parseConfig(generator, *configText, true, true);
    if (parse) {
      std::printf("%d\n", code);
      return 0;
    }
    // Text that is no configuration at all (not JSON, or not of its shape) is refused rather than
    // giving every URL back as if no key were configured.
    if (code == halvern::cdn_cache_key::kUnreadable) {
      std::fprintf(stderr, "cdnkey: %s: not a key configuration (JSON with \"backendConfigs\")\n",
                   configPath == "-" ? "standard input" : configPath.c_str());
      return 1;
    }
    for (const auto& url : urls) {
      std::printf("%s\n", halvern::cdn_cache_key::generateCacheKey(generator, url, "").c_str());
    }
    return 0;
  });
}
