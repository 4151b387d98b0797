// The program's diagnostics: the one place where the platform layer and the components above
// it report a failure that they absorb (a user-defaults write that could not be made, an event
// that could not be stored) so that it is not silent. Each report is one line on standard
// error, "<program>: <text>", written with a single system call so that lines of concurrent
// threads never interleave.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

/// Reports one line (a trailing newline is added; newlines inside `text` become spaces).
void reportDiagnostic(std::string_view text);

/// Sends the lines to `sink` instead of standard error (an empty function restores it). For
/// tests; swap it only while no other thread reports.
void setDiagnosticSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace platform
