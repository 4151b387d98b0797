// url-transfer: the URL session's transfer process (platform/urlsession/transfer_process.h), started
// by a session for each of its data and download tasks.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/cli/tool_main.h"
#include "platform/urlsession/transfer_process.h"

namespace {

// Turns a command line into one TransferProgramRequest and hands it to runTransferProgram, whose
// result becomes the exit status. Each option that takes a value goes through option(), which
// prints the usage error itself, so toolMain only has to stop with status 2 when it gets nothing
// back. The parsers seconds() and count() refuse bad text by returning nullopt, and the request is
// filled only after the required options have passed.
const char* const kName = "url-transfer";

// The 86400 here and in the texts passed to option() repeats the bound that seconds() enforces, so
// they must change together.
const char* const kUsage =
    "usage: url-transfer --url URL --idle-seconds S --total-seconds S --max-bytes N --max-redirects N\n"
    "                    [--content-coding] [--body-fd N]\n"
    "Fetches URL under the URL session's rules (https only, certificates verified; the test\n"
    "switches of a test run as in any session) and writes its response, body and end to standard\n"
    "output as the URL session's records, for the process that started it. Run by the URL session,\n"
    "not by hand.\n"
    "  --idle-seconds S    fail when no byte moves for S seconds (above 0, at most 86400)\n"
    "  --total-seconds S   fail when the whole transfer, redirects included, takes longer\n"
    "  --max-bytes N       fail when the body is larger than N bytes\n"
    "  --max-redirects N   fail on the redirect past N\n"
    "  --content-coding    ask for the body content-coded and hand it over decoded\n"
    "  --body-fd N         write the body into open descriptor N (a download's file), not\n"
    "                      as records\n"
    "Exit status: 0 when the end was written (whatever it says), 2 usage, 1 otherwise.\n";

/// The last value of option `name`, each value given checked by `read` (nullopt: refused, `takes`
/// words what it takes); nullopt, told, when one is refused or none is given.
template <typename T, typename Read>
std::optional<T> option(const char* name, const char* takes, Read read) {
  std::optional<T> out;
  for (const GivenOption* given : toolCommandLine().each(name)) {
    // An option given without a value is read as empty text, which the readers used here refuse.
    out = read(given->value.value_or(""));
    if (!out) {
      printUsageError(kName, std::string(name) + " takes " + takes + ", not '" + given->value.value_or("") + "'");
      return std::nullopt;
    }
  }
  // Without this message a missing option would end the program with status 2 and no explanation.
  if (toolCommandLine().each(name).empty()) printUsageError(kName, std::string(name) + " is needed");
  return out;
}

std::optional<double> seconds(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // A stop before the terminator means trailing text, so "5s" is refused while "1.5" passes. The
  // range is tested in negated form because NaN fails every comparison and is thus refused too.
  if (text.empty() || *end != '\0' || !(value > 0 && value <= 86400)) return std::nullopt;
  return value;
}

std::optional<unsigned long long> count(const std::string& text) {
  // Eighteen digits stay below the 64-bit limit of about 1.8e19, so stoull cannot throw for
  // overflow. The digit check also keeps out "-1", which stoull would wrap to a huge number.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(text);
}

int toolMain() {
  if (!toolCommandLine().operands.empty()) return printUsageError(kName, "no operand is taken");
  platform::urlsession_internal::TransferProgramRequest request;
  const auto url = option<std::string>("--url", "a URL", [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  });
  if (!url) return 2;
  const auto idle = option<double>("--idle-seconds", "seconds above 0, at most 86400", seconds);
  if (!idle) return 2;
  const auto total = option<double>("--total-seconds", "seconds above 0, at most 86400", seconds);
  if (!total) return 2;
  const auto bytes = option<unsigned long long>("--max-bytes", "a whole number", count);
  if (!bytes) return 2;
  const auto redirects = option<unsigned long long>("--max-redirects", "a whole number", count);
  if (!redirects) return 2;
  // The URL may carry what only its owner should read (a signed address): it leaves the process
  // list as soon as it is read, as a tool's secrets do.
  blankProcessArgument(*url);
  request.url = *url;
  request.idleSeconds = *idle;
  request.totalSeconds = *total;
  request.maximumBytes = static_cast<size_t>(*bytes);
  // Capped before the cast, so that the value fits even a 32-bit long: 5000000000 becomes 1000000.
  request.maximumRedirects = static_cast<long>(std::min<unsigned long long>(*redirects, 1000000));
  request.contentCoding = toolCommandLine().has("--content-coding");
  // Tested first because option() treats absence as an error, while this option may be left out.
  if (!toolCommandLine().each("--body-fd").empty()) {
    const auto descriptor = option<unsigned long long>("--body-fd", "a descriptor number", [](const std::string& text) {
      const auto number = count(text);
      // Accepts up to 1048576, which keeps the later cast to int lossless.
      return number && *number <= 1u << 20 ? number : std::nullopt;
    });
    if (!descriptor) return 2;
    request.bodyFile = static_cast<int>(*descriptor);
  }
  return platform::urlsession_internal::runTransferProgram(request);
}

}  // namespace

int main(int argc, char** argv) {
  return runTool(kName, kUsage, argc, argv, [] { return toolMain(); });
}
