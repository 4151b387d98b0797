// `tessel script`: drives one consistency engine from a file of JSON operations, one per line, and
// prints what its subscribers are told; directly, or through a consistency service on executors
// of its own.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "tessel/consistency/engine.h"

namespace tesseltool {

// Runs every line of `script` against an engine made with `settings`, synchronously, writing one
// JSON line per delivered update, snapshot, prune that removed nodes, and flush to `out`. Blank
// lines are skipped. Throws std::runtime_error "LINE N: message" for the first malformed line
// (lines before it have run), and, after the last line, "the persistence file PATH was not
// written: REASON" for the first persist that could not write its file (a full disk).
void runScript(const std::string& script, const tessel::internal::EngineSettings& settings, std::ostream& out);

struct ServiceOptions {
  bool deferNotifications = false;  // the queue-delay rule
  int64_t latencyMs = 500;          // queue delay beyond which notifications are held back
  int32_t pruneInterval = 256;      // negative: never
};

// The same through a consistency service on its own serial executor, subscribers called on a
// second one. Lines are handed over as they are read; the output is written once both executors
// are idle. Adds {"op":"block","ms":N} and {"op":"critical","store":S}.
void runServiceScript(const std::string& script, const tessel::internal::EngineSettings& settings,
                      const ServiceOptions& options, std::ostream& out);

}  // namespace tesseltool
