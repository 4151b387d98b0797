// What the stores of the container tell when they fail, and the check of the root taken when none
// was named (container.h). A container root that cannot be used fails every store in it alike: the
// root's own line is told in place of each store's, once, however many stores meet it.
#pragma once

#include <optional>
#include <string>

namespace platform {

/// `line`, a store's failure at `path`; or in its place the root's line ("the container root PATH
/// cannot be used: REASON") when `path` is the root or lies in it and the root cannot be used: it
/// is no folder, it cannot be made, or this user cannot write in it (a read-only file system, a
/// permission).
[[nodiscard]] std::string containerStoreFailureLine(const std::string& path, std::string line);
/// Reports containerStoreFailureLine as one diagnostic line (diagnostics.h).
void reportContainerStoreFailure(const std::string& path, std::string line);
/// The root's line when the container root cannot be used (as containerStoreFailureLine tells
/// it); nothing when it can.
[[nodiscard]] std::optional<std::string> unusableContainerRootLine();
/// For a tool's command whose work is to store something: when the container root cannot be used,
/// reports the root's line (diagnostics.h) and answers true; the command then does nothing and
/// ends with status 1, the root's line its only one, instead of failing store by store.
[[nodiscard]] bool reportUnusableContainerRoot();

/// Why `path`, a root that was not named ("$HOME/.kv-container", or "/tmp/kv-container-<uid>"
/// without a home, in the folder every user shares), may not be used by the user `uid` ("the
/// container root PATH cannot be used: REASON"): it is not a folder (a link to one included), it
/// belongs to another user, or others than its owner can write to it. A missing one is made,
/// private, in a folder that must be there. Nothing when it is safe. (The rule of ssh's and the
/// runtime folders: whoever else could write there could plant the files that the programs read.)
/// Container::rootPath ends the process with this line and status 1 when the default root is
/// not safe, the first time it is asked for, before anything is read from it or written to it. A root that was
/// named ("--container-root", KV_CONTAINER_ROOT) is used as named. A relative root (set or from
/// the environment) is taken from the current folder, so every path made from it, and every line
/// naming one, is whole.
[[nodiscard]] std::optional<std::string> defaultRootProblem(const std::string& path, unsigned uid);

}  // namespace platform
