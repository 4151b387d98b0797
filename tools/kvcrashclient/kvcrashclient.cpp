// kvcrashclient: the crash-reporting client (platform/crashclient) from the command line.
//
// Exit status: 0 on success; 1 when the client or a file fails ("kvcrashclient: ..." on standard
// error); 2 for usage errors. `crash` does not return: the process dies of the chosen signal.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/tool_main.h"
#include "platform/crashclient/crash_client.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/formats/json.h"
#include "platform/process/diagnostics.h"
#include "tools/crash_kinds.h"

namespace {

constexpr const char* kUsage = R"(usage: kvcrashclient COMMAND ...

Commands:
  crash DIR KIND [--upload K=V]... [--key K=V]...
                 creates a client writing into DIR, sets the upload parameters and plain keys,
                 and crashes; KIND is segv, abort, fpe, ill or stack-overflow
  report DIR [--upload K=V]...
                 writes a report of the running thread and prints its dictionary as JSON
  pending DIR    prints the names of the pending report configurations, one per line
  parse FILE     prints the report configuration FILE as a JSON object (FILE is kept)
  sigterm DIR [--exit-on-sigterm]
                 creates a client, prints "ready" and waits for a signal; with the switch, a
                 SIGTERM ends the process with status 0 and writes no report
  --help         this text
)";

struct Pair {
  std::string key, value;
};

// Splits at the first "=", so "k=a=b" gives the key "k" and the value "a=b". "k=" gives an empty
// value and "=v" an empty key; text without "=" throws, which ends the command as a usage error.
Pair splitPair(const std::string& option, const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) throw UsageError{option + " needs K=V, got '" + text + "'"};
  return {text.substr(0, eq), text.substr(eq + 1)};
}

struct Options {
  std::vector<std::string> positional;
  // Lists rather than maps: the order given and repeated keys are kept, and the command decides
  // what a repeat means.
  std::vector<Pair> uploads, keys;
  bool exitOnSigterm = false;
};

/// The command's operands and its options as runTool read them (every --upload and --key).
Options parseOptions(const CommandLine& line) {
  Options o;
  o.positional = line.operands;
  o.exitOnSigterm = line.has("--exit-on-sigterm");
  for (const std::string& value : line.all("--upload")) o.uploads.push_back(splitPair("--upload", value));
  for (const std::string& value : line.all("--key")) o.keys.push_back(splitPair("--key", value));
  return o;
}

// On failure it has already printed the reason and returns null, so callers just return 1 and
// print nothing more.
BreakpadRef createClient(const std::string& dir, bool exitOnSigterm) {
  auto config = platform::MutableDictionary::make();
  config->setObject(platform::str(dir), "BreakpadMinidumpLocation");
  // The host is under the reserved .invalid domain, which is meant never to resolve, so reports
  // have no real destination.
  config->setObject(platform::str("https://crash.invalid/crash_logs/"), "BreakpadURL");
  config->setObject(platform::str("kvcrashclient"), "BreakpadProduct");
  config->setObject(platform::str("dev"), "BreakpadVersion");
  config->setObject(platform::num(1), "BreakpadInProcess");
  // Set to "YES" for the sigterm command's switch alone; the other commands pass false.
  config->setObject(platform::str(exitOnSigterm ? "YES" : "NO"), "BreakpadServerParameterPrefix_enable_exit_on_sigterm");
  config->setObject(platform::str("YES"), "BreakpadServerParameterPrefix_enable_stack_overflow_checks");
  // The client tells on its own line why it cannot use the folder: that line is the tool's one.
  std::vector<std::string> told;
  platform::setDiagnosticSink([&told](std::string_view line) { told.emplace_back(line); });
  BreakpadRef ref = BreakpadCreate(*config);
  // The sink holds a reference to the local `told`, so it must be removed before this function
  // returns. Lines collected during a successful creation are dropped, and after a failure the
  // last one is shown.
  platform::setDiagnosticSink(nullptr);
  if (!ref) std::cerr << (told.empty() ? "kvcrashclient: cannot create a crash client for " + dir : told.back()) << "\n";
  return ref;
}

}  // namespace

// The frame that debuggers must show in the crash's backtrace (external, never inlined).
extern "C" [[gnu::noinline]] void kvcrashclientCrashHere(const char* kind) { crash_kinds::crashOfKind(kind); }

namespace {

// Gives any value as text: strings unchanged, data byte by byte, other objects by their
// description, and null as empty text.
std::string jsonText(const platform::Id& value) {
  if (auto s = platform::cast<platform::String>(value)) return s->utf8();
  if (auto d = platform::cast<platform::Data>(value)) {
    // Not UTF-8: each byte as its Latin-1 character, so nothing is lost in the output.
    std::string out;
    // A byte is taken as a code point, so 0xE9 becomes U+00E9 and is written as the two bytes C3
    // A9.
    for (uint8_t b : d->bytes()) platform::appendUtf8(out, b);
    return out;
  }
  return value ? value->description() : "";
}

// Rebuilds the dictionary with text for both keys and values, since JSON has no form for raw data.
// Sorted keys make the output the same from run to run.
void printJSON(const platform::Dictionary& dict) {
  auto out = platform::MutableDictionary::make();
  dict.enumerateKeysAndObjects([&](const platform::Id& k, const platform::Id& v, bool&) {
    out->setObject(platform::str(jsonText(v)), jsonText(k));
  });
  std::cout << platform::JSONSerialization::stringWithJSONObject(
                   out, platform::JSONSerialization::kWritingSortedKeys |
                            platform::JSONSerialization::kWritingWithoutEscapingSlashes)
            << "\n";
}

int run() {
  const CommandLine& line = toolCommandLine();
  if (line.command.empty()) throw UsageError{line.operands.empty() ? "missing command" : "the command comes before '--'"};
  const std::string& command = line.command[0];
  if (command == "crash") {
    Options o = parseOptions(line);
    if (o.positional.size() != 2) throw UsageError{"crash needs DIR and KIND"};
    const std::string& kind = o.positional[1];
    // "trap" is refused by name because the usage does not offer it, whatever the shared list of
    // kinds says. The check comes before the client is created, so a mistyped kind starts nothing
    // in DIR.
    if (!crash_kinds::isCrashKind(kind) || kind == "trap") {
      throw UsageError{"unknown crash kind '" + kind + "'"};
    }
    BreakpadRef ref = createClient(o.positional[0], false);
    if (!ref) return 1;
    // Parameters and keys must be on the client before the crash, as nothing after it runs. The
    // message and status below are reached only if the crash function returns.
    for (const Pair& p : o.uploads) BreakpadAddUploadParameter(ref, p.key, p.value);
    for (const Pair& p : o.keys) BreakpadSetKeyValue(ref, p.key, p.value);
    kvcrashclientCrashHere(kind.c_str());
    std::cerr << "kvcrashclient: the crash did not happen\n";
    return 1;
  }
  if (command == "report") {
    Options o = parseOptions(line);
    if (o.positional.size() != 1) throw UsageError{"report needs DIR"};
    BreakpadRef ref = createClient(o.positional[0], false);
    if (!ref) return 1;
    auto params = platform::MutableDictionary::make();
    // A dictionary keeps one value for each key, so of a repeated --upload the last one counts.
    for (const Pair& p : o.uploads) params->setObject(platform::str(p.value), p.key);
    auto result = BreakpadGenerateReport(ref, params.get());
    // Saved at once, because releasing the client and writing the message can both change errno.
    // Zero leaves the reason out of the message.
    const int reason = errno;
    // Released before the result is looked at, so success and failure share the one release.
    BreakpadRelease(ref);
    if (!result) {
      std::cerr << "kvcrashclient: cannot write a report in " << o.positional[0]
                << (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()) << "\n";
      return 1;
    }
    printJSON(*result);
    return 0;
  }
  if (command == "pending") {
    Options o = parseOptions(line);
    if (o.positional.size() != 1) throw UsageError{"pending needs DIR"};
    bool isDirectory = false;
    // Checked before a client is built on DIR, so a mistyped name or a plain file is reported as
    // such instead of being handed to the client.
    if (!platform::fs::fileExists(o.positional[0], &isDirectory) || !isDirectory) {
      std::cerr << "kvcrashclient: no such folder: " << o.positional[0] << "\n";
      return 1;
    }
    BreakpadRef ref = createClient(o.positional[0], false);
    if (!ref) return 1;
    for (const std::string& name : BreakpadCrashReportsToUpload(ref)) std::cout << name << "\n";
    BreakpadRelease(ref);
    return 0;
  }
  if (command == "parse") {
    Options o = parseOptions(line);
    if (o.positional.size() != 1) throw UsageError{"parse needs FILE"};
    const std::string& file = o.positional[0];
    // The parser deletes what it parsed: hand it a private copy, so the user's file stays. Read
    // through the one bounded read with the parser's own cap: a folder, a FIFO, a device or a
    // larger file is refused before a byte is read.
    platform::Ref<platform::Error> error;
    auto bytes = platform::fs::readFile(file, {.maxBytes = kBreakpadMaxConfigurationBytes}, &error);
    if (!bytes) {
      std::cerr << "kvcrashclient: " << (error ? error->localizedDescription() : "cannot read " + file) << "\n";
      return 1;
    }
    // mkstemp writes the final name over the X's, so this must be a writable array; afterwards it
    // holds the path that is parsed and removed.
    char copy[] = "/tmp/kvcrashclient-parse-XXXXXX";
    int fd = mkstemp(copy);
    // A short write counts as a failure too, since a truncated copy could be parsed as a different
    // configuration. With no descriptor the write is skipped.
    bool copied = fd >= 0 && write(fd, bytes->data(), bytes->size()) == static_cast<ssize_t>(bytes->size());
    // Kept before close and unlink, which may overwrite errno.
    const int copyError = errno;
    if (fd >= 0) close(fd);
    if (!copied) {
      // Without a descriptor mkstemp made no file, so there is nothing to remove.
      if (fd >= 0) unlink(copy);
      std::cerr << "kvcrashclient: cannot make a copy of " << file << " to parse: " << platform::fs::errnoText(copyError) << "\n";
      return 1;
    }
    auto result = BreakpadParseConfiguration(copy);
    // Clears up if the parser left the copy behind; if it is already gone the call fails
    // harmlessly and its result is ignored.
    unlink(copy);
    if (!result) {
      std::cerr << "kvcrashclient: " << file
                << ": not a report configuration (each entry a key line, a length line and that many bytes)\n";
      return 1;
    }
    printJSON(*result);
    return 0;
  }
  // sigterm, the last command
  Options o = parseOptions(line);
  if (o.positional.size() != 1) throw UsageError{"sigterm needs DIR"};
  BreakpadRef ref = createClient(o.positional[0], o.exitOnSigterm);
  if (!ref) return 1;
  // std::endl flushes, so a program reading this through a pipe sees "ready" at once and knows the
  // client is in place before it sends a signal.
  std::cout << "ready" << std::endl;
  // pause returns after a handler has run, so the loop goes back to waiting; the process ends when
  // a signal or its handler ends it.
  for (;;) pause();
}

}  // namespace

// run takes no arguments because it reads the parsed line through toolCommandLine, so it belongs
// inside runTool.
int main(int argc, char** argv) {
  return runTool("kvcrashclient", kUsage, argc, argv, [] { return run(); });
}
