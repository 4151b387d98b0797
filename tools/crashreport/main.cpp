// crashreport: installs the crash handler as Pushmend does and makes it write a report.
//
//   crashreport [--container-root DIR] [--host HOST] crash KIND [--annotate K=V]... [--metadata K=V]...
//   crashreport [--container-root DIR] [--host HOST] assert MESSAGE [K=V]...
//   crashreport [--container-root DIR] [--host HOST] pending [--background] [--wait SECONDS]
//
// Exit status: 0 success; 1 no crash handler, no report written, or a container root that cannot
// be used; 2 usage errors. `crash` does not return: the process dies of the chosen signal after
// the handler wrote its report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/crash_annotation_broadcaster.h"
#include "crashreporting/crash_annotations.h"
#include "crashreporting/pending_reports.h"
#include "networking/qm_user_agent.h"
#include "notificationservice/load_startup.h"
#include "platform/app/container.h"
#include "platform/app/container_stores.h"
#include "platform/cli/tool_main.h"
#include "platform/formats/json.h"
#include "registry/socket_records.h"
#include "tools/crash_kinds.h"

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
  pending [--background] [--wait SECONDS]
                 uploads the reports waiting in the minidump folder (to the upload URL on HOST),
                 applies the retention settings and prints one JSON line:
                 {"fatal":N,"uploaded":K,"kept":[configuration names left waiting],"last":NAME|null}
                 where "last" names the report kept as "last_breakpad_exception" by this run;
                 --background (or either background switch of the start-up configuration) sends
                 through the background session and decides a report's fate only when the server
                 has answered; the tool waits SECONDS (default 10) for those answers, and a
                 report still unanswered then stays for the next run

Options:
  --container-root DIR   the container root (default $KV_CONTAINER_ROOT, then ~/.kv-container)
  --host HOST            the web host the upload URL is built on (set before anything else)

Exit status: 0 success; 1 no crash handler, no report, or a container root that cannot be used
(its line alone); 2 usage errors.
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

/// Pushmend's load-time start-up, the upload host set first. A container root that cannot be used
/// ends the tool before it, on the root's line alone (status 1): no report could be written there,
/// nor any be found.
void startUp(const std::optional<std::string>& host) {
  if (platform::reportUnusableContainerRoot()) finish(1);
  if (host) QMHalvernURLBuilder::sharedInstance().setHost(*host);
  KVNotificationServiceLoadStartup();
}

}  // namespace

// The frame that debuggers must show in the crash's backtrace (external, never inlined).
extern "C" [[gnu::noinline]] void crashreportCrashHere(const char* kind) { crash_kinds::crashOfKind(kind); }

int main(int argc, char** argv) {
  return runTool("crashreport", kUsage, argc, argv, [&]() -> int {
    // The command as runTool read it: its operands and its options (--host given before the
    // command or among its options).
    const CommandLine& commandLine = toolCommandLine();
    if (auto bad = platform::Container::setRootFromArguments(commandLine.all(platform::Container::kRootArgument))) throw UsageError{*bad};
    std::optional<std::string> host;
    for (const GivenOption* given : commandLine.each("--host")) {
      host = *given->value;
      if (!QMHalvernURLBuilder::isValidHost(*host)) throw UsageError{"--host needs a host name, got '" + *host + "'"};
    }
    if (commandLine.command.empty()) throw UsageError{"a command is needed"};
    const std::string& command = commandLine.command[0];
    const std::vector<std::string>& operands = commandLine.operands;

    if (command == "crash") {
      std::optional<std::string> kind;
      std::vector<std::pair<std::string, std::string>> annotations, metadata;
      for (const std::string& value : commandLine.all("--annotate")) annotations.push_back(splitPair(value, "--annotate"));
      for (const std::string& value : commandLine.all("--metadata")) metadata.push_back(splitPair(value, "--metadata"));
      if (operands.size() > 1) throw UsageError{"unexpected argument '" + operands[1] + "'"};
      if (!operands.empty()) kind = operands[0];
      if (!kind) throw UsageError{"crash needs a KIND"};
      if (!crash_kinds::isCrashKind(*kind)) throw UsageError{"unknown crash kind '" + *kind + "'"};
      startUp(host);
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
      crashreportCrashHere(kind->c_str());
      std::fputs("crashreport: the crash did not happen\n", stderr);
      finish(1);
    }
    if (command == "assert") {
      const std::vector<std::string>& rest = operands;  // MESSAGE, then the K=V parameters
      if (rest.empty()) throw UsageError{"assert needs a MESSAGE"};
      auto parameters = platform::MutableDictionary::make();
      for (size_t i = 1; i < rest.size(); ++i) {
        auto [key, value] = splitPair(rest[i], "a parameter");
        parameters->setObject(platform::str(value), key);
      }
      startUp(host);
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
    // pending, the last command
    bool background = commandLine.has("--background");
    double waitSeconds = 10;
    if (!operands.empty()) throw UsageError{"pending takes no operand, not '" + operands.front() + "'"};
    for (const GivenOption* wait : commandLine.each("--wait")) {
      const std::string& text = *wait->value;
      char* end = nullptr;
      waitSeconds = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0' || !(waitSeconds >= 0 && waitSeconds <= 3600)) {
        throw UsageError{"--wait needs seconds between 0 and 3600, got '" + text + "'"};
      }
    }
    startUp(host);
    auto handler = KVExtensionExceptionHandler::sharedExtensionExceptionhandler()->handler();
    if (!handler) {
      std::fputs("crashreport: no crash handler is installed (is KV_DISABLE_BREAKPAD set?)\n", stderr);
      finish(1);
    }
    background = background || KVCrashBackgroundUploadsEnabled();
    auto sender = std::make_shared<KVBreakpadCrashReportSender>();
    auto run = KVProcessPendingCrashReports(
        handler.get(), *sender, KVCrashRetention::current(),
        [](const std::string& name, const platform::Ref<platform::Dictionary>& info) {
          auto path = platform::cast<platform::String>(info->objectForKey("config_path"));
          std::fprintf(stderr, "crashreport: dropped %s: %s\n", path ? path->utf8().c_str() : "?", name.c_str());
        },
        static_cast<double>(std::time(nullptr)), background);
    // Background uploads left running when the process ends keep their reports for the next run.
    if (background) (void)KVWaitForBackgroundCrashUploads(static_cast<uint64_t>(waitSeconds * 1e9));
    const KVPendingReportsOutcome outcome = KVPendingReportsSnapshot(run);
    std::string line = "{\"fatal\":" + std::to_string(outcome.fatal) + ",\"uploaded\":" +
                       std::to_string(outcome.uploaded) + ",\"kept\":[";
    bool first = true;
    for (const auto& name : BreakpadCrashReportsToUpload(handler->client())) {
      if (!first) line += ",";
      first = false;
      platform::JSONSerialization::appendStringLiteral(line, name);
    }
    line += "],\"last\":";
    if (outcome.last) {
      platform::JSONSerialization::appendStringLiteral(line, *outcome.last);
    } else {
      line += "null";
    }
    std::printf("%s}\n", line.c_str());
    finish(0);
  });
}
