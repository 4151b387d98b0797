// A writer for the kill test (defaults_kill_test.py): keeps writing new keys into two app-group
// suites that each carry a large value, and prints "ack <suite> <key>" once a key is on disk
// (synchronize answered true). The test kills it with SIGKILL in the middle of a write.
//
//   defaults_kill_writer <container root> <run tag>
#include <cstdio>
#include <string>

#include "platform/app/container.h"
#include "platform/app/user_defaults.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: defaults_kill_writer <container root> <run tag>\n");
    return 2;
  }
  platform::Container::setRootPath(argv[1]);
  const std::string tag = argv[2];
  const char* suites[] = {"group.kill.first", "group.kill.second"};
  // Large enough that a write takes a while, so that kills land inside one.
  const std::string ballast(300 * 1024, 'b');
  for (const char* name : suites) {
    auto defaults = platform::UserDefaults::suite(name);
    if (!defaults->objectForKey("ballast")) defaults->setObject(platform::dataOf(ballast), "ballast");
  }
  for (long i = 0;; ++i) {
    const char* name = suites[i % 2];
    auto defaults = platform::UserDefaults::suite(name);
    const std::string key = "k-" + tag + "-" + std::to_string(i);
    defaults->setObject(platform::str(key), key);
    if (defaults->synchronize()) {
      std::printf("ack %s %s\n", name, key.c_str());
      std::fflush(stdout);
    }
  }
}
