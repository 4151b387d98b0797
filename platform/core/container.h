// Containers: where the stand-in operating system keeps each process's files and each app
// group's shared files. One root directory holds them all:
//
//   <root>/Shared/AppGroup/<group identifier>/      shared by every program of the group
//   <root>/Data/Application/<bundle identifier>/    this program's own (Documents, Library, tmp)
//
// The root is, in order: the value set by setRootPath() or the "--container-root" argument,
// the environment variable KV_CONTAINER_ROOT, else "$HOME/.kv-container" (or
// "/tmp/kv-container-<uid>" without a home), so programs run with no set-up. That last one lies
// in a folder every user can write to, so it is used only when it is a folder of this user that no
// one else can write to (made so when missing); a program meeting any other one there stops.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Container {
 public:
  static constexpr const char* kRootEnvironmentVariable = "KV_CONTAINER_ROOT";
  static constexpr const char* kRootArgument = "--container-root";

  /// A relative path is taken from the current folder now, so every path made from the root (and
  /// every line naming one) is whole.
  static void setRootPath(std::string path);
  /// Takes "--container-root=PATH" or "--container-root PATH" out of the arguments (argc and
  /// argv are updated) and sets the root from it. Returns false when the flag lacks a value or
  /// its value is empty (the root is then left as it was). When the root is the one taken without
  /// a home and it is not safe to use (sharedFallbackRootProblem), the process ends here with one
  /// line naming it and status 1: nothing is read from or written to it.
  [[nodiscard]] static bool configureFromArguments(int& argc, char** argv);
  [[nodiscard]] static std::string rootPath();
  /// Why the root cannot hold containers, as one line naming it ("the container root PATH cannot
  /// be used: REASON"): it is no folder, it cannot be made, or this user cannot write in it (a
  /// read-only file system, a permission). Nothing while it is a folder this user can write in. A
  /// store that cannot make its folder reports this line in place of its own, so a root that is
  /// of no use is told once, with its path, however many stores meet it.
  [[nodiscard]] static std::optional<std::string> unusableRootReason();
  /// `line`, a store's failure at `path`; or the root's line in its place when `path` is the root
  /// or lies in it and the root cannot be used.
  [[nodiscard]] static std::string storeFailureLine(const std::string& path, std::string line);
  /// Reports storeFailureLine as one diagnostic line.
  static void reportStoreFailure(const std::string& path, std::string line);
  /// Why `path`, a root in a folder that every user can write to, may not be used by the user
  /// `uid` ("the container root PATH cannot be used: REASON"): it is not a folder (a link to one
  /// included), or it belongs to another user, or others than its owner can write to it. A
  /// missing one is made, private. Nothing when it is safe. (The rule of ssh's and the runtime
  /// folders: whoever else could write there could plant the files that the programs read.)
  [[nodiscard]] static std::optional<std::string> sharedFallbackRootProblem(const std::string& path, unsigned uid);

  /// A group identifier names one directory: it must be non-empty, at most 255 bytes, and free
  /// of "/", "..", NUL, and may not be ".".
  [[nodiscard]] static bool isValidIdentifier(std::string_view identifier);
  /// The group's shared directory, created on first use; nullopt for an invalid identifier or
  /// when it cannot be created.
  [[nodiscard]] static std::optional<std::string> containerPathForGroup(std::string_view groupIdentifier);
  /// This program's own container (named by the main bundle's identifier, "main" without one),
  /// created on first use.
  [[nodiscard]] static std::string applicationContainerPath();
  /// Where applicationContainerPath is, without making it: for a caller that makes a folder inside
  /// it together with its missing parents (one look at the folder instead of two).
  [[nodiscard]] static std::string applicationContainerLocation();
};

}  // namespace platform
