// Where the running program's executable is, for the main bundle and the process name.
#pragma once

#include <string>

namespace platform {

/// The executable's path: from /proc, or, where /proc is not mounted, from the name the kernel
/// started the program with (the auxiliary vector's AT_EXECFN, else the program's first argument),
/// made absolute against the folder the process started in. Empty when none can be had.
[[nodiscard]] std::string executablePath();

}  // namespace platform
