// crashreport: installs the crash handler as Pushmend does and makes it write a report.
//
//   crashreport [--container-root DIR] [--host HOST] crash KIND [--annotate K=V]... [--metadata K=V]...
//   crashreport [--container-root DIR] [--host HOST] assert MESSAGE [K=V]...
//
// Exit status: 0 success; 1 no crash handler, or no report written; 2 usage errors. `crash` does
// not return: the process dies of the chosen signal after the handler wrote its report.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/crash_annotation_broadcaster.h"
#include "crashreporting/crash_annotations.h"
#include "networking/qm_user_agent.h"
#include "notificationservice/load_startup.h"
#include "platform/core/container.h"
#include "registry/socket_records.h"
#include "tools/crash_kinds.h"
#include "tools/tool_main.h"

namespace {

constexpr const char* kUsage = R"(usage: crashreport [--container-root DIR] [--host HOST] COMMAND ...
Installs the crash handler as Pushmend does (its registry and load-time start-up) and has it write
a report into the minidump folder ("Breakpad" in the "app" group's container).

Commands:
  crash KIND [--annotate K=V]... [--metadata K=V]...
                 annotates through the annotation entry point (mode 1) and through the shared
                 handler's set-metadata (the expensive-write path), then crashes; KIND is segv,
                 abort, fpe, ill, trap or stack-overflow
  assert MESSAGE [K=V]...
                 writes a non-fatal assertion report with the pairs as its parameters and prints
                 the report configuration's path (nothing, and exit status 1, when none is written)

Options:
  --container-root DIR   the container root (default $KV_CONTAINER_ROOT)
  --host HOST            the web host the upload URL is built on (set before anything else)

Exit status: 0 success; 1 no crash handler or no report; 2 usage errors.
)";

std::pair<std::string, std::string> splitPair(const std::string& text, const char* what) {
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) throw UsageError{std::string(what) + " needs K=V, got '" + text + "'"};
  return {text.substr(0, equals), text.substr(equals + 1)};
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Queued work (counters, annotations) may still hold process-wide objects: no destructors.
  std::_Exit(status);
}

}  // namespace

// The frame that debuggers must show in the crash's backtrace (external, never inlined).
extern "C" [[gnu::noinline]] void crashreportCrashHere(const char* kind) { crash_kinds::crashOfKind(kind); }

int main(int argc, char** argv) {
  return runTool("crashreport", kUsage, argc, argv, [&]() -> int {
    if (!platform::Container::configureFromArguments(argc, argv)) {
      throw UsageError{"--container-root needs a directory (a non-empty path)"};
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> host;
    size_t at = 0;
    while (at < args.size() && args[at].rfind("--", 0) == 0) {
      if (args[at] == "--host") {
        if (at + 1 >= args.size()) throw UsageError{"--host needs a value"};
        host = args[at + 1];
        if (!QMHalvernURLBuilder::isValidHost(*host)) throw UsageError{"--host needs a host name, got '" + *host + "'"};
        at += 2;
      } else {
        throw UsageError{"unknown option '" + args[at] + "'"};
      }
    }
    if (at >= args.size()) throw UsageError{"a command is needed"};
    const std::string command = args[at++];
    std::vector<std::string> rest(args.begin() + static_cast<long>(at), args.end());

    if (command == "crash") {
      if (rest.empty()) throw UsageError{"crash needs a KIND"};
      const std::string kind = rest[0];
      if (!crash_kinds::isCrashKind(kind)) throw UsageError{"unknown crash kind '" + kind + "'"};
      std::vector<std::pair<std::string, std::string>> annotations, metadata;
      for (size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] != "--annotate" && rest[i] != "--metadata") throw UsageError{"unexpected argument '" + rest[i] + "'"};
        if (i + 1 >= rest.size()) throw UsageError{rest[i] + " needs K=V"};
        auto pair = splitPair(rest[i + 1], rest[i].c_str());
        (rest[i] == "--annotate" ? annotations : metadata).push_back(std::move(pair));
        ++i;
      }
      if (host) QMHalvernURLBuilder::sharedInstance().setHost(*host);
      KVNotificationServiceLoadStartup();
      if (!KVExtensionExceptionHandler::sharedExtensionExceptionhandler()->handler()) {
        std::fputs("crashreport: no crash handler is installed (is KV_DISABLE_BREAKPAD set?)\n", stderr);
        finish(1);
      }
      for (const auto& [key, value] : annotations) KVCrashAnnotationBroadcast(key, value, 1);
      using SetMetadata = void(const std::string&, const std::optional<std::string>&);
      auto records = socketRecords<FunctionPairRecord>(0x4D2AC9B2);
      for (const auto& [key, value] : metadata) {
        if (!records.empty()) XPluginsInvokeFunctionIndex<SetMetadata>(records.front().first, key, std::optional<std::string>(value));
      }
      std::fflush(stdout);
      crashreportCrashHere(kind.c_str());
      std::fputs("crashreport: the crash did not happen\n", stderr);
      finish(1);
    }
    if (command == "assert") {
      if (rest.empty()) throw UsageError{"assert needs a MESSAGE"};
      auto parameters = platform::MutableDictionary::make();
      for (size_t i = 1; i < rest.size(); ++i) {
        auto [key, value] = splitPair(rest[i], "a parameter");
        parameters->setObject(platform::str(value), key);
      }
      if (host) QMHalvernURLBuilder::sharedInstance().setHost(*host);
      KVNotificationServiceLoadStartup();
      auto handler = KVExtensionExceptionHandler::sharedExtensionExceptionhandler();
      auto report = QMAssertInfo::make(platform::str(rest[0]), parameters, true);
      auto path = handler->writeNonFatalAssertReport(report);
      (void)KVBreakpadExceptionHandler::waitForCounterUpdates(5'000'000'000ull);
      if (!path) {
        std::fputs("crashreport: no report was written\n", stderr);
        finish(1);
      }
      std::printf("%s\n", path->utf8().c_str());
      finish(0);
    }
    throw UsageError{"unknown command '" + command + "'"};
  });
}
