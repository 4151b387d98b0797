// cdnkey: computes CDN cache keys with the generator the sessions use.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "networking/cdncachekey/cdn_cache_key.h"
#include "platform/core/tool_main.h"

namespace {

constexpr const char* kUsage =
    "Usage: cdnkey --config FILE [--sanitize] URL...\n"
    "       cdnkey --config FILE --parse\n"
    "       cdnkey --sanitize TEXT...\n"
    "\n"
    "Reads the key configuration (JSON) from FILE ('-' for standard input; an empty file is the\n"
    "empty configuration) and prints one line per URL: its cache key, or the URL itself when no\n"
    "key can be made.\n"
    "\n"
    "  --parse      print the configuration's result code: 4 accepted, 3 empty, 2 unreadable,\n"
    "               1 allow-lists invalid, 0 back-end configs invalid or no client-only parameters\n"
    "  --sanitize   print each text with the values of sensitive query parameters masked\n"
    "  -h, --help   print this help\n"
    "\n"
    "Exit status: 0 on success, 1 when the configuration file cannot be read, 2 on bad usage.\n";

std::string readAll(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

}  // namespace

int main(int argc, char** argv) {
  return runTool("cdnkey", kUsage, argc, argv, [&]() -> int {
    std::string configPath;
    bool haveConfig = false;
    bool parse = false;
    bool sanitize = false;
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--config") {
        if (i + 1 >= argc) throw UsageError{"--config needs a file name"};
        configPath = argv[++i];
        haveConfig = true;
      } else if (arg == "--parse") {
        parse = true;
      } else if (arg == "--sanitize") {
        sanitize = true;
      } else if (arg == "--") {
        for (++i; i < argc; ++i) urls.emplace_back(argv[i]);
      } else if (arg.size() > 1 && arg[0] == '-') {
        throw UsageError{"unknown option '" + arg + "'"};
      } else {
        urls.push_back(arg);
      }
    }
    if (parse && sanitize) throw UsageError{"--parse and --sanitize cannot be combined"};
    if (parse && !urls.empty()) throw UsageError{"--parse takes no URLs"};
    if (!haveConfig && !sanitize) throw UsageError{"--config is required"};
    if (!parse && urls.empty()) throw UsageError{"no URL given"};

    if (sanitize) {
      for (const auto& url : urls) std::printf("%s\n", halvern::cdn_cache_key::sanitizeUrl(url).c_str());
      return 0;
    }

    std::string configText;
    if (configPath == "-") {
      configText = readAll(std::cin);
    } else {
      std::ifstream file(configPath, std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "cdnkey: cannot read '%s'\n", configPath.c_str());
        return 1;
      }
      configText = readAll(file);
    }
    halvern::cdn_cache_key::CacheKeyGenerator generator;
    const int code = halvern::cdn_cache_key::parseConfig(generator, configText, true, true);
    if (parse) {
      std::printf("%d\n", code);
      return 0;
    }
    for (const auto& url : urls) {
      std::printf("%s\n", halvern::cdn_cache_key::generateCacheKey(generator, url, "").c_str());
    }
    return 0;
  });
}
