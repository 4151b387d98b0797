// `tessel script`: drives one consistency engine from a file of JSON operations, one per line, and
// prints what its subscribers are told.
#pragma once

#include <iosfwd>
#include <string>

#include "tessel/consistency/engine.h"

namespace tesseltool {

// Runs every line of `script` against an engine made with `settings`, synchronously, writing one
// JSON line per delivered update, snapshot, prune that removed nodes, and flush to `out`. Blank
// lines are skipped. Throws std::runtime_error "LINE N: message" for the first malformed line
// (lines before it have run).
void runScript(const std::string& script, const tessel::internal::EngineSettings& settings, std::ostream& out);

}  // namespace tesseltool
