// Containers: where the stand-in operating system keeps each process's files and each app
// group's shared files. One root directory holds them all:
//
//   <root>/Shared/AppGroup/<group identifier>/      shared by every program of the group
//   <root>/Data/Application/<bundle identifier>/    this program's own (Documents, Library, tmp)
//
// The root is, in order: the value set by setRootPath() or given as the "--container-root" argument
// (its caller reads the command line and hands the value to setRootFromArgument),
// the environment variable KV_CONTAINER_ROOT, else "$HOME/.kv-container" (or
// "/tmp/kv-container-<uid>" without a home), so programs run with no set-up. A named root (the
// first two) is used as named; a default one only when it is a real folder of this user's that no
// one else can write to (defaultRootProblem, container_stores.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Container {
 public:
  static constexpr const char* kRootEnvironmentVariable = "KV_CONTAINER_ROOT";
  static constexpr const char* kRootArgument = "--container-root";

  static void setRootPath(std::string path);
  /// Sets the root from every value of "--container-root" given, in order (the last wins; none
  /// given: the root untouched). An empty one, wherever it stands, leaves the root as it was and
  /// is answered with the usage error every program and tool tells for it, quoting the value: the
  /// run would otherwise quietly use (and write into) the default root instead of the one meant.
  [[nodiscard]] static std::optional<std::string> setRootFromArguments(const std::vector<std::string>& values);
  [[nodiscard]] static std::string rootPath();
  /// Why the root cannot hold containers, as one line naming it ("the container root PATH cannot
  /// be used: REASON"): it is no folder, or it cannot be made. Nothing while it is a folder. A
  /// store that cannot make its folder reports this line in place of its own, so a root that is
  /// of no use is told once, with its path, however many stores meet it.
  [[nodiscard]] static std::optional<std::string> unusableRootReason();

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

/// A container root of a run's own, for a tool whose command must leave nothing stored: the folder
/// "<prefix>.<UUID>" (mode 0700) in $TMPDIR, else /tmp, set as the root (Container::setRootPath)
/// and removed with all it holds when this is destroyed. Not `ready()` when the folder cannot be
/// made; the root is then left as it was.
class TemporaryContainerRoot {
 public:
  explicit TemporaryContainerRoot(std::string_view prefix);
  ~TemporaryContainerRoot();
  TemporaryContainerRoot(const TemporaryContainerRoot&) = delete;
  TemporaryContainerRoot& operator=(const TemporaryContainerRoot&) = delete;
  [[nodiscard]] bool ready() const { return !path_.empty(); }
  /// When not ready: the folder it could not be made in, and why.
  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  std::string path_;
  std::string problem_;
};

}  // namespace platform
