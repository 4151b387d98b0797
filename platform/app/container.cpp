// Container roots and directories: the stand-in for the platform's app sandbox and app-group
// containers. The layout is documented in container.h.
#include "platform/app/container.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/app/bundle.h"
#include "platform/app/container_stores.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/objects/uuid.h"
#include "platform/process/diagnostics.h"
#include "platform/process/process_exit.h"

namespace platform {

namespace {

platform::Mutex gRootMutex;
std::string& configuredRoot() {
  static auto* root = new std::string();  // leaked: read until exit
  return *root;
}

// `path` from the root of the file system: a relative one is taken from the current folder.
std::string wholePath(std::string path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  return error ? path : (current / path).string();
}

// The root taken when none was named (set, given as "--container-root" or in KV_CONTAINER_ROOT):
// "$HOME/.kv-container", or "/tmp/kv-container-<uid>" without a home; nothing when one was named.
std::optional<std::string> defaultRoot() {
  {
    platform::MutexLock lock(gRootMutex);
    if (!configuredRoot().empty()) return std::nullopt;
  }
  if (const char* value = std::getenv(Container::kRootEnvironmentVariable); value && *value) return std::nullopt;
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::appendPathComponent(wholePath(home), ".kv-container");
  }
  return "/tmp/kv-container-" + std::to_string(::getuid());
}

}  // namespace

void Container::setRootPath(std::string path) {
  path = wholePath(std::move(path));
  platform::MutexLock lock(gRootMutex);
  configuredRoot() = std::move(path);
}

std::optional<std::string> Container::setRootFromArguments(const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    if (value.empty()) return std::string(kRootArgument) + " needs a folder's path, not ''";
  }
  if (!values.empty()) setRootPath(values.back());
  return std::nullopt;
}

std::string Container::rootPath() {
  {
    platform::MutexLock lock(gRootMutex);
    if (!configuredRoot().empty()) return configuredRoot();
  }
  if (const char* env = std::getenv(kRootEnvironmentVariable); env && *env) return wholePath(env);
  const std::string root = *defaultRoot();
  // The default root is looked at (and made) the first time something asks for the root, not when
  // the arguments are read: a command that stores nothing neither makes nor needs it, and one whose
  // arguments are refused is told so before the root is judged. A root that cannot be used ends
  // the run before anything is read or written in it.
  static std::once_flag checked;
  std::call_once(checked, [&] {
    if (std::optional<std::string> problem = defaultRootProblem(root, ::getuid())) {
      reportDiagnostic(*problem);
      exitProcess(1);  // asked for on any thread
    }
  });
  return root;
}

std::optional<std::string> defaultRootProblem(const std::string& path, unsigned uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return "the container root " + path + " cannot be used: " + std::strerror(errno);
    // Made private; one that appears meanwhile (EEXIST) is looked at like any other.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return "the container root " + path + " cannot be used: " + std::strerror(errno);
    }
    if (::lstat(path.c_str(), &st) != 0) return "the container root " + path + " cannot be used: " + std::strerror(errno);
  }
  const char* why = !S_ISDIR(st.st_mode)           ? "it is not a folder"
                    : st.st_uid != uid             ? "it belongs to another user"
                    : (st.st_mode & 022) != 0      ? "others than its owner can write to it"
                                                   : nullptr;
  if (why == nullptr) return std::nullopt;
  return "the container root " + path + " cannot be used: " + why + " (set HOME, " + Container::kRootEnvironmentVariable +
         " or " + Container::kRootArgument + " to use another)";
}

std::optional<std::string> Container::unusableRootReason() {
  const std::string root = rootPath();
  Ref<Error> error;
  if (fs::createDirectory(root, true, &error)) return std::nullopt;
  bool isDirectory = false;
  const std::string why = fs::fileExists(root, &isDirectory) && !isDirectory ? std::strerror(ENOTDIR)
                          // A part of the path that is a file in the way of a folder.
                          : error && error->code() == EEXIST ? std::strerror(ENOTDIR)
                          : error && error->code() != 0 ? std::strerror(static_cast<int>(error->code()))
                                                        : "it cannot be made";
  return "the container root " + root + " cannot be used: " + why;
}

std::string containerStoreFailureLine(const std::string& path, std::string line) {
  const std::string root = Container::rootPath();
  const bool inRoot =
      path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/' || root.ends_with('/'));
  if (!inRoot) return line;
  return unusableContainerRootLine().value_or(std::move(line));
}

std::optional<std::string> unusableContainerRootLine() {
  if (std::optional<std::string> problem = Container::unusableRootReason()) return problem;
  const std::string root = Container::rootPath();
  if (::access(root.c_str(), W_OK | X_OK) != 0) return "the container root " + root + " cannot be used: " + std::strerror(errno);
  return std::nullopt;
}

bool reportUnusableContainerRoot() {
  std::optional<std::string> line = unusableContainerRootLine();
  if (line) reportDiagnostic(*line);
  return line.has_value();
}

void reportContainerStoreFailure(const std::string& path, std::string line) {
  reportDiagnostic(containerStoreFailureLine(path, std::move(line)));
}

bool Container::isValidIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 255 || identifier == ".") return false;
  if (identifier.find('/') != std::string_view::npos) return false;
  if (identifier.find("..") != std::string_view::npos) return false;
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
  if (!isValidIdentifier(name)) name = "main";
  return fs::appendPathComponent(fs::appendPathComponent(rootPath(), "Data/Application"), name);
}

std::string Container::applicationContainerPath() {
  std::string path = applicationContainerLocation();
  (void)fs::createDirectory(path, true);
  return path;
}

TemporaryContainerRoot::TemporaryContainerRoot(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp && *tmp ? tmp : "/tmp";
  std::string path = fs::appendPathComponent(folder, std::string(prefix) + "." + newUUIDString());
  // The name is new (a random UUID): nothing of another run or user is taken over.
  Ref<Error> error;
  if (fs::fileStatus(path) || !fs::createDirectory(path, false, &error)) {
    // The folder and the system's reason, without the made-up name that was not made.
    const int code = error ? static_cast<int>(error->code()) : 0;
    problem_ = "cannot make a temporary container in " + folder + (code > 0 ? ": " + std::string(std::strerror(code)) : "");
    return;
  }
  path_ = std::move(path);
  Container::setRootPath(path_);
}

TemporaryContainerRoot::~TemporaryContainerRoot() {
  if (!path_.empty()) (void)fs::removeItem(path_);
}

}  // namespace platform
