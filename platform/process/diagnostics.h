// The program's diagnostics: the one place where the platform layer and the components above
// it report a failure that they absorb (a user-defaults write that could not be made, an event
// that could not be stored) so that it is not silent. Each report is one line on standard
// error, "<program>: <text>", written with a single system call so that lines of concurrent
// threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/objects/object.h"

namespace platform {

/// Reports one line (a trailing newline is added; newlines inside `text` become spaces). A line
/// already written in this process is not written again: a fault that every store meets (a
/// container root that is no folder, a full disk) reads once however often it is met.
void reportDiagnostic(std::string_view text);

/// Reports a file that a read refused for what it is (fs::isRefusal: not a regular file, a link,
/// larger than its reader's cap) as one line, the error's description, once per path and process,
/// since some readers read their file again and again. Any other failure (a missing file, a
/// permission, an I/O error) is the reader's to tell, and nothing is reported for it here.
void reportRefusedRead(const std::string& path, const Ref<Error>& error);

/// Sends the lines to `sink` instead of standard error (an empty function restores it), each
/// one as it is reported, repeats included: a tool that tells a failure on its own line takes
/// there the lines that say why. Swap it only while no other thread reports.
void setDiagnosticSink(std::function<void(std::string_view line)> sink);
/// The same, for tests.
inline void setDiagnosticSinkForTesting(std::function<void(std::string_view line)> sink) {
  setDiagnosticSink(std::move(sink));
}

}  // namespace platform
