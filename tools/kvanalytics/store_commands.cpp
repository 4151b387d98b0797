/*
 * Runs the `store` commands against the unified event store and writes their results to standard
 * output, mostly as one JSON object per line. storeCommand pauses uploads first and then picks one
 * command. Each command opens the store inside a block on the analytics queue, copies what it
 * needs into a local Result, and prints after the block has returned. A store that does not open
 * ends in cannotOpen, which goes back to the queue for the reason. The chosen settings record is
 * process-wide state behind one accessor, and the dump reads rows by path without the open step.
 */
#include "tools/kvanalytics/store_commands.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "analytics/analytics_event.h"
#include "analytics/batch_payload.h"
#include "analytics/identities.h"
#include "analytics/store/unified_event_store.h"
#include "platform/app/container_stores.h"
#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"

namespace {

// Built at first use and never deleted, so the record can be reached during static initialization
// and at process exit. An empty optional means that no record was chosen.
std::optional<KVAnalyticsExperimentValues>& chosenSettings() {
  static auto* values = new std::optional<KVAnalyticsExperimentValues>();
  return *values;
}

// The exit status comes from the flush: the text sits in stdio's buffer until then, so output that
// the disk or pipe refuses at that point gives 1.
int printJSON(const platform::Id& object) {
  auto data = platform::JSONSerialization::dataWithJSONObject(object, platform::JSONSerialization::kWritingWithoutEscapingSlashes);
  if (!data) return failure("the result cannot be written as JSON");
  std::fwrite(data->bytes().data(), 1, data->length(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Runs `block` on the analytics queue and then lets the queue finish what it queued (the commit
// of an insert group).
template <class Block>
auto onAnalyticsQueue(Block block) {
  // Value-initialized here because the queue block returns nothing itself, so a block's result
  // type needs a default constructor. Capturing by reference is sound since sync returns after the
  // block has run.
  decltype(block()) result{};
  KVAnalyticsSharedQueue()->sync([&] { result = block(); });
  KVAnalyticsSharedQueue()->sync([] {});
  return result;
}

// The store's path, read on the analytics queue as every store call must be.
std::string storePath() {
  return onAnalyticsQueue([] { return KVAnalyticsUnifiedStorePath(); });
}

// Cuts at the first two commas, so the third part keeps further ones: "a,b,c,d" gives "a", "b" and
// "c,d". With fewer than two commas, as in "a,b", there is no result. Empty parts are let through,
// so ",," gives three empty strings.
std::optional<std::vector<std::string>> splitIdentities(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 2; ++i) {
    const size_t comma = text.find(',', start);
    if (comma == std::string::npos) return std::nullopt;
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

int openCommand() {
  struct Result {
    bool open = false;
    // Minus one stands for a count that was not read, since zero is the count of an empty store.
    long long version = -1, events = -1, uploads = -1;
  };
  Result r = onAnalyticsQueue([] {
    Result out;
    out.open = KVAnalyticsUnifiedStoreOpenIfNeeded();
    if (!out.open) return out;
    out.version = KVAnalyticsUnifiedStoreUserVersion();
    out.events = KVAnalyticsUnifiedStoreEventCount();
    out.uploads = KVAnalyticsUnifiedStoreUploadCount();
    return out;
  });
  // Called after the queue block has ended, because cannotOpen, like storePath below, makes its
  // own synchronous pass over the queue.
  if (!r.open) return cannotOpen();
  return printJSON(platform::mdict({{"path", storePath()},
                                    {"user_version", r.version},
                                    {"events", r.events},
                                    {"uploads", r.uploads}}));
}

// Checks every option and builds the event before it opens the store, so a usage error or a
// refused event returns without inserting a row.
int insertCommand(const std::vector<std::string>& operands, const CommandLine& line) {
  if (operands.size() != 1) return usageError("store insert needs one event name");
  KVStructuredLogEventMetadata metadata;
  metadata.timestamp = platform::Date::now()->timeIntervalSince1970();
  platform::Ref<platform::Dictionary> payload = platform::Dictionary::make();
  std::optional<std::vector<std::string>> identities;
  for (const GivenOption& given : line.given) {  // each in order: the last of a repeated one wins
    const std::string& option = given.name;
    if (!given.value) continue;  // (every option of insert takes a value)
    const std::string& value = *given.value;
    if (option == "--payload") {
      // The cast also turns away valid JSON of another kind: "[1]" parses to an array, not a
      // dictionary, and ends in the same usage error as broken text.
      payload = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(value));
      if (!payload) return usageError("--payload needs a JSON object, not '" + value + "'");
    } else if (option == "--identities") {
      identities = splitIdentities(value);
      if (!identities) return usageError("--identities needs APP,DEVICE,USER, not '" + value + "'");
    } else if (option == "--latency") {
      char* end = nullptr;
      errno = 0;
      const double seconds = std::strtod(value.c_str(), &end);
      // The whole text must be a number: "1.5s" stops at the "s". Empty text needs its own test,
      // since strtod then leaves `end` at the start, which is also the end. "1e999" sets errno,
      // which strtod does not clear itself, and "inf" and "nan" parse but are not finite.
      if (value.empty() || end != value.c_str() + value.size() || errno != 0 || !std::isfinite(seconds) || seconds < 0) {
        return usageError("--latency needs seconds, not '" + value + "'");
      }
      metadata.requestedLatency = seconds;
    }
  }
  if (identities) {
    metadata.serializedIdentities = {(*identities)[0], (*identities)[1], (*identities)[2]};
  } else {
    // The option replaces all three identities together; without it, all three come from the
    // running process.
    metadata.serializedIdentities = {KVAnalyticsAppIdentity(), KVAnalyticsDeviceIdentity(),
                                     KVAnalyticsCurrentSerializedUserIdentity()};
  }
  std::string refusal;
  auto event = KVAnalyticsEvent::withPayload(operands[0], payload, metadata, &refusal);
  if (!event) return failure("event refused: " + refusal);
  struct Result {
    bool open = false;
    // Stays 0 when nothing was inserted, which is reported below as a failure separate from a
    // store that did not open.
    long long rowId = 0;
  };
  Result r = onAnalyticsQueue([&] {
    Result out;
    out.open = KVAnalyticsUnifiedStoreOpenIfNeeded();
    if (out.open) out.rowId = KVAnalyticsUnifiedStoreInsertEvent(*event);
    return out;
  });
  if (!r.open) return cannotOpen();
  if (r.rowId == 0) return failure("the event was not stored (all three identities are needed)");
  return printJSON(platform::dict({{"row_id", r.rowId}}));
}

// Moves the waiting events into an upload and prints that upload's serialized text.
int fetchCommand() {
  struct Result {
    bool open = false;
    bool moved = false;
    platform::Ref<platform::String> payload;
  };
  Result r = onAnalyticsQueue([] {
    Result out;
    out.open = KVAnalyticsUnifiedStoreOpenIfNeeded();
    if (!out.open) return out;
    auto batches = KVAnalyticsUnifiedStoreFetchEventBatches(false);
    if (batches.empty()) {
      // Nothing to move counts as success: no payload is set, so the command prints nothing and
      // returns 0.
      out.moved = true;
      return out;
    }
    auto upload = KVAnalyticsMultiBatchUpload(batches, KVAnalyticsUnifiedStoreSettings(), KVAnalyticsDefaultEnvironmentFunctions());
    if (!upload) return out;
    out.moved = KVAnalyticsUnifiedStoreMoveEventsIntoUpload(batches, *upload);
    // Taken after the move has succeeded, so text is not printed for events that are still
    // waiting. A missing upload or a failed move leaves `moved` false.
    if (out.moved) out.payload = upload->serializedUploadString();
    return out;
  });
  if (!r.open) return cannotOpen();
  if (!r.moved) return failure("the events could not be moved into an upload");
  if (r.payload) {
    std::fputs(r.payload->utf8().c_str(), stdout);
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int purgeCommand() {
  struct Result {
    bool open = false;
    long long events = -1, uploads = -1;
  };
  Result r = onAnalyticsQueue([] {
    Result out;
    out.open = KVAnalyticsUnifiedStoreOpenIfNeeded();
    if (!out.open) return out;
    KVAnalyticsUnifiedStorePurgeAndTriggerUpload();
    // Counted after the purge and in the same block, so the figures show what it left behind.
    out.events = KVAnalyticsUnifiedStoreEventCount();
    out.uploads = KVAnalyticsUnifiedStoreUploadCount();
    return out;
  });
  if (!r.open) return cannotOpen();
  return printJSON(platform::dict({{"events", r.events}, {"uploads", r.uploads}}));
}

}  // namespace

// Reads the reason and the path in separate queue passes, so it belongs outside any queue block.
// Without a reason the message ends at the path, with no trailing colon.
int cannotOpen() {
  const std::string why = onAnalyticsQueue([] { return KVAnalyticsUnifiedStoreOpenFailure(); });
  const std::string path = storePath();
  platform::reportContainerStoreFailure(path, "the store cannot be opened: " + path + (why.empty() ? "" : ": " + why));
  return 1;
}

void kvanalyticsSetSettings(const KVAnalyticsExperimentValues& values) { chosenSettings() = values; }

bool kvanalyticsSettingsGiven() { return chosenSettings().has_value(); }

KVAnalyticsExperimentValues kvanalyticsSettingsOverride() {
  return chosenSettings() ? *chosenSettings() : KVAnalyticsMakeSharedDefaultExperimentValues();
}

void kvanalyticsHoldUploads() {
  // Set-up and pause share one block, and sync waits for it, so the pause holds before the caller
  // goes on to touch the store.
  KVAnalyticsSharedQueue()->sync([] {
    KVAnalyticsEnsureUploadSetUp();
    KVAnalyticsUploadTrigger().uploadsPaused = true;
  });
}

int storeCommand(const std::vector<std::string>& command, const std::vector<std::string>& operands,
                 const CommandLine& line) {
  // Done before the dispatch, so that insert, fetch and purge all run with uploads paused.
  kvanalyticsHoldUploads();
  if (command.size() > 1) return insertCommand(operands, line);  // "store insert", the one with options
  if (operands.empty()) return usageError("store needs open, insert, fetch or purge");
  const std::string& what = operands[0];
  if (operands.size() > 1) return usageError("store " + what + " takes no arguments");
  if (what == "open") return openCommand();
  if (what == "fetch") return fetchCommand();
  if (what == "purge") return purgeCommand();
  return usageError("unknown store command " + what);
}

bool dumpUnifiedStore() {
  const std::string path = storePath();
  // A database that does not exist yet has no rows to dump, which is success; the test keeps that
  // case apart from a failed read.
  if (!platform::fs::fileExists(path)) return true;
  std::string problem;
  // Rows are printed as they are read, so those before a failure are already on standard output
  // when false is returned. A row that cannot be printed does not change the result.
  const bool ok = KVAnalyticsUnifiedStoreReadRows(path, [](const platform::Ref<platform::Dictionary>& row) {
    (void)printJSON(row);
  }, &problem);
  if (!ok) std::fprintf(stderr, "kvanalytics: cannot read the store %s: %s\n", path.c_str(), problem.c_str());
  return ok;
}
