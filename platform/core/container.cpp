// Container roots and directories: the stand-in for the platform's app sandbox and app-group
// containers. The layout is documented in container.h.
#include "platform/core/container.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/core/bundle.h"
#include "platform/core/file_system.h"
#include "platform/core/mutex.h"

namespace platform {

namespace {

// Builds container paths from one root that is worked out anew on each call, so a root set late
// moves only the paths asked for afterwards: it belongs before the first use of a container.
// Identifiers pass isValidIdentifier before they become a folder name under the root. gRootMutex
// guards the configured root alone.
platform::Mutex gRootMutex;
std::string& configuredRoot() {
  static auto* root = new std::string();  // leaked: read until exit
  return *root;
}

}  // namespace

void Container::setRootPath(std::string path) {
  platform::MutexLock lock(gRootMutex);
  configuredRoot() = std::move(path);
}

// Arguments that are kept move down over those taken out: {"p", "--container-root", "/x", "-v"}
// becomes {"p", "-v"} with argc 2. When the flag is repeated the last good value wins, but one bad
// use still makes the result false.
bool Container::configureFromArguments(int& argc, char** argv) {
  const size_t flagLength = std::strlen(kRootArgument);
  bool ok = true;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // An empty value is refused, never taken as "not given": the run would otherwise quietly
    // use (and write into) the default root instead of the one the caller meant.
    if (std::strncmp(arg, kRootArgument, flagLength) == 0 && arg[flagLength] == '=') {
      if (arg[flagLength + 1] == '\0') ok = false;
      else setRootPath(arg + flagLength + 1);
      continue;
    }
    if (std::strcmp(arg, kRootArgument) == 0) {
      if (i + 1 < argc && argv[i + 1][0] != '\0') {
        setRootPath(argv[++i]);
      } else {
        // An empty value is taken out with its flag, so it is not left behind as an argument of
        // the program.
        if (i + 1 < argc) ++i;
        ok = false;
      }
      continue;
    }
    argv[out++] = argv[i];
  }
  argc = out;
  argv[argc] = nullptr;
  return ok;
}

std::string Container::rootPath() {
  {
    platform::MutexLock lock(gRootMutex);
    if (!configuredRoot().empty()) return configuredRoot();
  }
  if (const char* env = std::getenv(kRootEnvironmentVariable); env && *env) return env;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::appendPathComponent(home, ".kv-container");
  return "/tmp/kv-container-" + std::to_string(::getuid());
}

std::optional<std::string> Container::unusableRootReason() {
  const std::string root = rootPath();
  Ref<Error> error;
  if (fs::createDirectory(root, true, &error)) return std::nullopt;
  // A plain file in the root's place is told as ENOTDIR, because createDirectory reports it as
  // EEXIST, whose text would not explain the trouble.
  bool isDirectory = false;
  const std::string why = fs::fileExists(root, &isDirectory) && !isDirectory ? std::strerror(ENOTDIR)
                          : error && error->code() != 0 ? std::strerror(static_cast<int>(error->code()))
                                                        : "it cannot be made";
  return "the container root " + root + " cannot be used: " + why;
}

bool Container::isValidIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 255 || identifier == ".") return false;
  if (identifier.find('/') != std::string_view::npos) return false;
  if (identifier.find("..") != std::string_view::npos) return false;
  // A NUL would end the path early once it is passed to the system as a C string.
  if (identifier.find('\0') != std::string_view::npos) return false;
  return true;
}

std::optional<std::string> Container::containerPathForGroup(std::string_view groupIdentifier) {
  if (!isValidIdentifier(groupIdentifier)) return std::nullopt;
  std::string path = fs::appendPathComponent(fs::appendPathComponent(rootPath(), "Shared/AppGroup"), groupIdentifier);
  if (!fs::createDirectory(path, true)) return std::nullopt;
  return path;
}

std::string Container::applicationContainerLocation() {
  std::string name = Bundle::mainBundle()->bundleIdentifier();
  // Programs without a valid identifier share the folder "main" under the same root.
  if (!isValidIdentifier(name)) name = "main";
  return fs::appendPathComponent(fs::appendPathComponent(rootPath(), "Data/Application"), name);
}

std::string Container::applicationContainerPath() {
  // The path is returned even when the folder could not be made; the caller meets the failure when
  // it uses the folder.
  std::string path = applicationContainerLocation();
  (void)fs::createDirectory(path, true);
  return path;
}

}  // namespace platform
