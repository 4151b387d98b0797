// Sharewell's entry point. It plays the operating system's part for the share extension: builds
// the request's input items from a share manifest (or from --item arguments) as the host app's
// share sheet would, creates the principal view controller, presents it, runs the main queue
// until the extension completes or cancels the request (or the budget runs out) and prints what
// happened as one JSON object:
//
//   {"completed":true,"opened":["lumora://create?is_share_extension=true"],"cancelled":null,
//    "composition":"<path of saved_composition>","entries":2}
//
// "cancelled" is null or {"domain","code","description"}; "composition" is the composition
// file's path (null without an app-group container); "entries" the number of entries in that
// file after the run (null when there is none or it cannot be read).
//
//   sharewell [--container-root DIR] [--budget S] (--manifest FILE | - | --item TYPE=VALUE...)
//
// Exit status: 0 completed; 1 unreadable or malformed manifest; 2 bad arguments; 3 cancelled with
// an error; 4 the budget (default 30 s) ran out first: the extension is then told its time is up
// and saves the items it has finished (at most 5 s more), naming each other one on standard error.
//
// The budget counts from the start: reading the manifest and the bytes of "TYPE:data=PATH" items
// takes from it too, and every such read is bounded by what is left (a FIFO or pipe nobody writes
// cannot hold the run past it), as are the extension's own loads. Items that the extension leaves
// out are named on standard error ("item N left out: ..."); the others are saved all the same.
// An item that cannot be had at all (a missing or unreadable file, a text that is no URL) is one
// of them: it is handed over as an item whose load fails, so one rule holds for every item.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/bundle_helpers.h"
#include "platform/app/container.h"
#include "platform/app/container_stores.h"
#include "platform/codable/codable.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/expiring_activity.h"
#include "platform/dispatch/queue.h"
#include "platform/extensions/extension_context.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/process/diagnostics.h"
#include "platform/process/process_settings.h"
#include "platform/process/resource_exhaustion.h"
#include "programs/extension_process.h"
#include "programs/program_arguments.h"
#include "share/sharewell_cache.h"
#include "share/sharewell_root_view_controller.h"

namespace {

using platform::Id;
using platform::Ref;
namespace dispatch = platform::dispatch;

constexpr double kDefaultBudgetSeconds = 30.0;
// After the budget, the most the extension is given to save what it has finished.
constexpr double kExpirySaveSeconds = 5.0;
// A share manifest names files for large items; the manifest itself stays small.
constexpr size_t kMaxManifestBytes = 64u << 20;
// The bytes of one "TYPE:data=PATH" item.
constexpr size_t kMaxItemBytes = 64u << 20;

constexpr const char* kUsage =
    "usage: sharewell [--container-root DIR] [--budget S] (--manifest FILE | - | --item TYPE=VALUE...)\n"
    "Shares items with the share extension as a host app's share sheet would, and prints what the\n"
    "extension did as JSON: {\"completed\",\"opened\",\"cancelled\",\"composition\",\"entries\"}.\n"
    "  --manifest FILE   the share: {\"inputItems\":[{\"attachments\":[{\"public.url\":\"https://...\",\n"
    "                    \"public.plain-text\":\"...\"},{\"public.image\":{\"file\":\"a.jpg\",\"delayMs\":40}}]}]}\n"
    "                    (a value {\"data\":\"<base64>\"} hands bytes; relative files are read from\n"
    "                    the manifest's folder)\n"
    "  -                 read the manifest from standard input\n"
    "  --item TYPE=VALUE one attachment of one type (repeatable); image and movie values are file\n"
    "                    paths, TYPE:data=PATH hands the file's bytes\n"
    "  --budget S        seconds before the run is given up, reading the input included (default 30);\n"
    "                    then what the extension has finished is saved (within 5 s more) and each\n"
    "                    other item named on standard error\n"
    "  --container-root DIR  the container root (default $KV_CONTAINER_ROOT, then ~/.kv-container)\n"
    "A URL is read as an IRI: characters a URL does not allow are percent-encoded as UTF-8.\n"
    "Items that cannot be read or used (a missing or unreadable file, a text that is no URL) are\n"
    "left out, each named on one line of standard error (\"item N left out: ...\", N counting\n"
    "attachments from 0); the others are saved and the exit status stays 0.\n"
    "Exit status: 0 completed (items left out included), 1 unreadable or malformed manifest,\n"
    "2 bad arguments, 3 cancelled with an error, 4 the budget ran out.\n";

int usageError(const std::string& message) { return printUsageError("sharewell", message); }

struct Options {
  double budgetSeconds = kDefaultBudgetSeconds;
  std::optional<std::string> manifest;  // a path, or "-" for standard input
  std::vector<std::string> items;       // TYPE=VALUE
};

/// Reads the command line as runTool read it: its options (the last of a repeated one winning;
/// every --item), then its operands, of which only "-" is one.
std::optional<Options> parseArguments(const CommandLine& line, int& exitCode) {
  Options options;
  auto takeManifest = [&](const std::string& path) {
    if (options.manifest) {
      exitCode = usageError("one manifest at a time");
      return false;
    }
    options.manifest = path;
    return true;
  };
  for (const GivenOption* budget : line.each("--budget")) {
    std::optional<double> seconds = secondsArgument(budget->name, *budget->value, usageError, exitCode);
    if (!seconds) return std::nullopt;
    options.budgetSeconds = *seconds;
  }
  for (const GivenOption* manifest : line.each("--manifest")) {
    if (!nonEmptyArgument(manifest->name, *manifest->value, usageError, exitCode)) return std::nullopt;
  }
  if (const GivenOption* manifest = line.last("--manifest")) takeManifest(*manifest->value);
  for (const std::string& value : line.all("--item")) {
    if (value.find('=') == std::string::npos || value.front() == '=') {
      exitCode = usageError("--item takes TYPE=VALUE, not '" + value + "'");
      return std::nullopt;
    }
    options.items.push_back(value);
  }  // --container-root: taken before (programOptions)
  for (const std::string& operand : line.operands) {
    if (operand != "-") {
      exitCode = usageError("unexpected operand '" + operand + "'");
      return std::nullopt;
    }
    if (!takeManifest(operand)) return std::nullopt;
  }
  if (options.manifest && !options.items.empty()) {
    exitCode = usageError("give either a manifest or --item arguments, not both");
    return std::nullopt;
  }
  if (!options.manifest && options.items.empty()) {
    exitCode = usageError("nothing to share: give --manifest FILE, - or --item TYPE=VALUE");
    return std::nullopt;
  }
  return options;
}

/// A manifest that cannot be turned into the request; exit status 1.
struct InputError {
  std::string message;
};

/// One item that cannot be made (a path that is no file URL, a text that is no URL even as an
/// IRI, a file whose bytes cannot be read). The sheet offers it all the same, as an item whose
/// load fails with this message, so the extension leaves it out with one line and saves the
/// others, as it does with every item it cannot use.
struct ItemError {
  std::string message;
};

/// The budget ran out while the input was read; exit status 4.
struct OutOfTime {
  std::string message;
};

/// Shared bytes from `path` (or standard input for "-"), within what is left of the budget: a
/// regular file is checked against the cap and read whole (one that changes while it is read is
/// unreadable), a FIFO or socket is read as its bytes come, and a device is refused before anything
/// is read (/dev/zero gives bytes without end; a terminal is read through "-").
std::string readInput(const std::string& path, const std::string& name, size_t maxBytes, const BudgetDeadline& deadline) {
  const bool fromStandardInput = path == "-";
  Ref<platform::Error> error;
  std::optional<std::string> bytes;
  if (fromStandardInput) {
    bytes = platform::fs::readFile(
        path, {.maxBytes = maxBytes, .regularOnly = false, .deadlineNanos = deadline.left(), .descriptor = fileno(stdin)},
        &error);
  } else {
    struct stat status {};
    bytes = platform::fs::readFile(path, {.maxBytes = maxBytes, .status = &status}, &error);
    const bool stream = S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
    if (!bytes && (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))) {
      throw InputError{name + ": a device, not a file or a stream"};
    }
    if (!bytes && stream) {
      error = nullptr;
      bytes = platform::fs::readFile(path, {.maxBytes = maxBytes, .regularOnly = false, .deadlineNanos = deadline.left()},
                                     &error);
    }
  }
  const long long code = error ? error->code() : 0;
  if (!bytes && code == ETIMEDOUT) throw OutOfTime{name + ": no end of its bytes within the budget"};
  if (!bytes && fromStandardInput && code == EFBIG)
    throw InputError{name + ": larger than the " + std::to_string(maxBytes >> 20) + " MB allowed"};
  if (!bytes) throw InputError{name + ": cannot read: " + (error ? error->localizedDescription() : "unknown error")};
  return std::move(*bytes);
}

std::string absolutePath(const std::string& path, const std::string& base) {
  if (!path.empty() && path.front() == '/') return path;
  return platform::fs::appendPathComponent(base, path);
}

bool conforms(const std::string& type, const char* parent) { return platform::typeConformsTo(type, parent); }

/// What the host sheet offers for a text value of `type`: a URL for URL types, a file URL for
/// images and movies (whose values name files), text otherwise. A URL is read as an IRI, as the
/// sheets of other apps hand links typed or pasted by people: characters a URL does not allow
/// (non-ASCII letters, spaces) are percent-encoded, as UTF-8.
/// A text value already read into a string object is offered as that object, not a copy: a
/// long shared text is held once by the sheet.
Id itemForText(const std::string& type, const Ref<platform::String>& text, const std::string& base) {
  if (conforms(type, platform::kUTTypeImage) || conforms(type, platform::kUTTypeMovie)) {
    Ref<platform::URL> url = foundation::QMFileURLWithPath(absolutePath(text->utf8(), base));
    if (!url) throw ItemError{"not a usable file path: " + text->utf8()};
    return url;
  }
  if (conforms(type, platform::kUTTypeURL)) {
    Ref<platform::URL> url = platform::URL::withString(text->utf8(), true);
    if (!url) throw ItemError{"not a URL: " + text->utf8()};
    return url;
  }
  return text;
}

Ref<platform::Data> fileBytes(const std::string& path, const BudgetDeadline& deadline) {
  try {
    const std::string bytes = readInput(path, path, kMaxItemBytes, deadline);
    return std::make_shared<platform::Data>(bytes.data(), bytes.size());
  } catch (const InputError& e) {
    throw ItemError{e.message};
  }
}

/// Registers what `make` gives under `type`, or, when it throws ItemError, an item whose load
/// fails with that message.
template <typename Make>
void offerItem(platform::ItemProvider& provider, const std::string& type, uint64_t delayNanos, const Make& make) {
  try {
    provider.registerItem(type, make(), delayNanos);
  } catch (const ItemError& e) {
    provider.registerFailingItem(
        type, platform::Error::withDescription(platform::kItemProviderErrorDomain, platform::kItemProviderUnavailableCoercionError, e.message),
        delayNanos);
  }
}

/// One attachment of a manifest: every member is one registered type.
Ref<platform::ItemProvider> providerFromManifest(const Ref<platform::Dictionary>& attachment, const std::string& base) {
  auto provider = platform::ItemProvider::make();
  std::optional<InputError> failure;
  attachment->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool& stop) {
    const std::string type = platform::cast<platform::String>(key)->utf8();
    try {
      if (auto text = platform::cast<platform::String>(value)) {
        offerItem(*provider, type, 0, [&] { return itemForText(type, text, base); });
        return;
      }
      auto offer = platform::cast<platform::Dictionary>(value);
      if (!offer) throw InputError{type + ": a value is text or an object with \"file\" or \"data\""};
      uint64_t delayNanos = 0;
      if (Id delay = offer->objectForKey("delayMs")) {
        auto ms = platform::cast<platform::Number>(delay);
        if (!ms || ms->isBool() || !(ms->doubleValue() >= 0 && ms->doubleValue() <= 3.6e6)) {
          throw InputError{type + ": \"delayMs\" is a number of milliseconds from 0 to 3600000"};
        }
        delayNanos = static_cast<uint64_t>(ms->doubleValue() * 1e6);
      }
      auto file = platform::cast<platform::String>(offer->objectForKey("file"));
      auto data = platform::cast<platform::String>(offer->objectForKey("data"));
      if ((file != nullptr) == (data != nullptr)) throw InputError{type + ": give exactly one of \"file\" and \"data\""};
      std::optional<std::vector<uint8_t>> bytes;
      if (data) {
        bytes = platform::base64Decode(data->utf8());
        if (!bytes) throw InputError{type + ": \"data\" is not padded Base64"};
      }
      offerItem(*provider, type, delayNanos, [&]() -> Id {
        if (data) return std::make_shared<platform::Data>(std::move(*bytes));
        Ref<platform::URL> url = foundation::QMFileURLWithPath(absolutePath(file->utf8(), base));
        if (!url) throw ItemError{"not a usable file path: " + file->utf8()};
        return url;
      });
    } catch (const InputError& e) {
      failure = e;
      stop = true;
    }
  });
  if (failure) throw *failure;
  return provider;
}

/// The input items of a manifest. An input item that is not an object is handed over as it is
/// (a host may pass items of other kinds); "attachments" absent means no attachment list. The
/// manifest is read where it stands and its longest text keeps the manifest's memory: a shared
/// text of any size the manifest takes is held once, from here to the composition written.
Ref<platform::Array> inputItemsFromManifest(std::string bytes, const std::string& name, const std::string& base) {
  platform::JSONTree tree;
  auto manifest = tree.assignInPlace(std::move(bytes)) ? platform::cast<platform::Dictionary>(tree.releaseAsObject())
                                                         : nullptr;
  if (!manifest) throw InputError{name + ": not a share manifest (a JSON object with \"inputItems\")"};
  Id listed = manifest->objectForKey("inputItems");
  if (!listed) return std::make_shared<platform::Array>();
  auto items = platform::cast<platform::Array>(listed);
  if (!items) throw InputError{name + ": \"inputItems\" is a list"};
  std::vector<Id> result;
  for (const Id& item : *items) {
    auto object = platform::cast<platform::Dictionary>(item);
    if (!object) {
      result.push_back(item);
      continue;
    }
    Id attachments = object->objectForKey("attachments");
    if (!attachments) {
      result.push_back(std::make_shared<platform::ExtensionItem>(std::nullopt));
      continue;
    }
    auto list = platform::cast<platform::Array>(attachments);
    if (!list) throw InputError{name + ": \"attachments\" is a list"};
    std::vector<Ref<platform::ItemProvider>> providers;
    for (const Id& attachment : *list) {
      auto members = platform::cast<platform::Dictionary>(attachment);
      if (!members) throw InputError{name + ": each attachment is an object of type identifiers"};
      providers.push_back(providerFromManifest(members, base));
    }
    result.push_back(std::make_shared<platform::ExtensionItem>(std::move(providers)));
  }
  return std::make_shared<platform::Array>(std::move(result));
}

/// One input item with one single-type attachment per --item.
Ref<platform::Array> inputItemsFromArguments(const std::vector<std::string>& items, const std::string& base,
                                             const BudgetDeadline& deadline) {
  std::vector<Ref<platform::ItemProvider>> providers;
  for (const std::string& argument : items) {
    const size_t equals = argument.find('=');
    std::string type = argument.substr(0, equals);
    const std::string value = argument.substr(equals + 1);
    auto provider = platform::ItemProvider::make();
    constexpr std::string_view kDataSuffix = ":data";
    if (type.size() > kDataSuffix.size() && type.compare(type.size() - kDataSuffix.size(), kDataSuffix.size(), kDataSuffix) == 0) {
      type.resize(type.size() - kDataSuffix.size());
      offerItem(*provider, type, 0, [&]() -> Id { return fileBytes(absolutePath(value, base), deadline); });
    } else {
      offerItem(*provider, type, 0, [&] { return itemForText(type, platform::str(value), base); });
    }
    providers.push_back(std::move(provider));
  }
  return std::make_shared<platform::Array>(std::vector<Id>{std::make_shared<platform::ExtensionItem>(std::move(providers))});
}

std::string json(const Id& value) {
  return platform::JSONSerialization::stringWithJSONObject(
      value, platform::JSONSerialization::kWritingFragmentsAllowed | platform::JSONSerialization::kWritingWithoutEscapingSlashes |
                 platform::JSONSerialization::kWritingSortedKeys);
}

/// Whether the run's end has been claimed: by the main thread once the request ended or its wait
/// ran out, or by the budget's watch while the main thread was still at work. The first claims it,
/// prints the report and ends the process; the other never reports.
std::atomic<bool> gEndClaimed{false};

/// Prints what happened and ends the process: with the outcome's status, or with 4 when the
/// request did not end within the budget. Every call here is safe from any thread (the context and
/// the application are thread-safe, the file is read by its path), so the budget's watch may print
/// while the main thread is still inside a step of the extension's own.
[[noreturn]] void reportAndEnd(const platform::ExtensionContext& context, const std::optional<std::string>& compositionPath,
                               bool ended, double budgetSeconds) {
  std::string cancelled = "null";
  if (Ref<platform::Error> error = context.cancellationError()) {
    cancelled = json(platform::dict({{"domain", error->domain()},
                                     {"code", platform::num(error->code())},
                                     {"description", error->localizedDescription()}}));
    // A container root that cannot be used is what the cancellation comes from: its line (the
    // root and the reason, as every program tells it) stands in place of the error's.
    platform::reportContainerStoreFailure(
        compositionPath.value_or(platform::Container::rootPath()),
        "the request was cancelled: " + error->domain() + " error " + std::to_string(error->code()) + ": " +
            error->localizedDescription());
  }
  std::vector<Id> opened;
  for (const std::string& url : platform::Application::shared().openedURLs()) opened.push_back(platform::str(url));
  const auto outcome = context.outcome();
  std::string composition = "null";
  std::string entries = "null";
  if (compositionPath) {
    composition = json(platform::str(*compositionPath));
    // Counted in pieces: a composition of many photos is never read whole.
    Ref<platform::Error> readError;
    if (std::optional<size_t> count = LMRSharewellCache::countCompositionEntries(*compositionPath, &readError)) {
      entries = std::to_string(*count);
    } else {
      platform::reportRefusedRead(*compositionPath, readError);
    }
  }
  std::printf("{\"completed\":%s,\"opened\":%s,\"cancelled\":%s,\"composition\":%s,\"entries\":%s}\n",
              outcome == platform::ExtensionContext::Outcome::Completed ? "true" : "false",
              json(std::make_shared<platform::Array>(std::move(opened))).c_str(), cancelled.c_str(), composition.c_str(),
              entries.c_str());
  if (!ended) {
    std::fprintf(stderr, "sharewell: the request did not end within %g s\n", budgetSeconds);
    endExtensionProcess(4);
  }
  endExtensionProcess(outcome == platform::ExtensionContext::Outcome::Completed ? 0 : 3);
}

// The program once runTool has answered --help.
int programMain(std::chrono::steady_clock::time_point started) {
  int exitCode = 0;
  std::optional<Options> options =
      programOptions(usageError, parseArguments, exitCode);
  if (!options) return exitCode;

  if (!registryExportsVisible("sharewell")) return 1;

  const BudgetDeadline deadline(started, options->budgetSeconds);
  // A lock another process holds (the share cache's folders, a defaults suite) is waited for only
  // until a little before the budget ends: the share's work that needs it is left out and named.
  platform::endLockWaitsWithinBudget(started, options->budgetSeconds);
  Ref<platform::Array> inputItems;
  try {
    if (options->manifest) {
      const bool fromStandardInput = *options->manifest == "-";
      const std::string name = fromStandardInput ? "standard input" : *options->manifest;
      std::string bytes = readInput(*options->manifest, name, kMaxManifestBytes, deadline);
      const std::string base = fromStandardInput ? platform::fs::currentDirectoryPath()
                                                 : platform::fs::deletingLastPathComponent(absolutePath(*options->manifest, platform::fs::currentDirectoryPath()));
      inputItems = inputItemsFromManifest(std::move(bytes), name, base);
    } else {
      inputItems = inputItemsFromArguments(options->items, platform::fs::currentDirectoryPath(), deadline);
    }
  } catch (const InputError& e) {
    std::fprintf(stderr, "sharewell: %s\n", e.message.c_str());
    return 1;
  } catch (const OutOfTime& e) {
    std::fprintf(stderr, "sharewell: %s (%g s)\n", e.message.c_str(), options->budgetSeconds);
    return 4;
  }

  // The system's part: the extension main creates the principal class and presents it with the
  // request; the main thread then runs the main queue until the request ends. The system ends an
  // extension that overruns its time whatever it is doing: at the end of the budget a watch tells
  // the extension its time is up (its expiring activity saves what has finished), gives it at
  // most kExpirySaveSeconds for that, and ends the process, also when the main thread is inside
  // one long step (without a thread for the watch, the main thread keeps the budget between the
  // steps it runs); any work still under way is abandoned with the process (a movie copy has no
  // name until it is complete, the composition is replaced whole or not at all).
  const std::optional<std::string> compositionPath = LMRSharewellCache::compositionFileURL();
  auto context = platform::ExtensionContext::make(inputItems);
  context->setOutcomeObserver([] { dispatch::wakeMainQueue(); });
  // The watch owns what it uses (the context is shared, the rest copied): it outlives this frame
  // should the main thread leave it first, by a return or an exception.
  const auto expireAndReport = [context, compositionPath, budget = options->budgetSeconds](
                                   const std::function<void()>& expire,
                                   const std::function<void(std::chrono::steady_clock::time_point)>& waitForSaves) {
    // Whether the request ended within the budget; one that ends while the extension saves what it
    // has finished did not.
    const bool endedInTime = context->outcome() != platform::ExtensionContext::Outcome::Pending;
    expire();
    waitForSaves(std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kExpirySaveSeconds)));
    if (!gEndClaimed.exchange(true)) {
      platform::endingOnLackOfMemory([&] { reportAndEnd(*context, compositionPath, endedInTime, budget); });
    }
  };
  bool watching = true;
  try {
    std::thread([expireAndReport, end = deadline.end()] {
      std::this_thread::sleep_until(end);
      if (gEndClaimed.load()) return;
      // The expiry's save runs here: the pool may have no thread for it, nor the main thread a
      // moment, within the time given (a thread limit, one long step on the main thread).
      expireAndReport([] { platform::expireActivitiesOnThisThread(); }, [](std::chrono::steady_clock::time_point saveEnd) {
        while (platform::activeExpiringActivityCount() > 0 && std::chrono::steady_clock::now() < saveEnd) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the watch (a thread limit): the main thread keeps the budget itself, between
    // the steps of the share, which it may be running one after another for want of threads.
    watching = false;
  }
  std::shared_ptr<LMRSharewellRootViewController> controller = LMRSharewellRootViewController::make();
  platform::presentExtensionViewController(controller, context);
  // A request that does not end within the budget is the watch's to end: the main thread runs the
  // main queue until then, and with it what the pool has no thread for (the expiring activity's
  // save among them).
  const bool ended = dispatch::runMainQueueUntil(
      [&] { return context->outcome() != platform::ExtensionContext::Outcome::Pending; },
      watching ? dispatch::kWaitForever : deadline.left());
  if (!ended && !gEndClaimed.load()) {
    // The activities are expired from a block of the main queue, which takes their saves.
    expireAndReport([] { dispatch::mainQueue()->async([] { (void)platform::expireActivities(); }); },
                    [](std::chrono::steady_clock::time_point saveEnd) {
                      const auto left =
                          std::chrono::duration_cast<std::chrono::nanoseconds>(saveEnd - std::chrono::steady_clock::now());
                      (void)dispatch::runMainQueueUntil([] { return platform::activeExpiringActivityCount() == 0; },
                                                        static_cast<uint64_t>(std::max<int64_t>(left.count(), 0)));
                    });
  }
  // A request that ends once the deadline has passed is the watch's to end too: it judges whether
  // the request ended in time (not when it ends while the extension saves).
  const bool pastDeadline = watching && std::chrono::steady_clock::now() >= deadline.end();
  if (pastDeadline || gEndClaimed.exchange(true)) {
    for (;;) (void)dispatch::runMainQueueUntil([] { return false; });  // the watch is ending the process
  }
  reportAndEnd(*context, compositionPath, ended, options->budgetSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();  // the budget's start
  // What holds for the whole process, and why: platform/process/process_settings.h.
  platform::applyProcessSettings({.oneAllocatorArena = true, .retainFreedMemory = true});
  return runTool("sharewell", kUsage, argc, argv, [&] { return programMain(started); });
}
