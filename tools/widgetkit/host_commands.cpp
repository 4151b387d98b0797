// widgetkit's host-service commands: the application badge (track, set, read), the packed
// operating-system build code, base-36 encoding, unique temporary file names and the analytics
// strings of the block entry points.
//
// The badge and temp-file commands play the host application ("com.dravik.lumora", the
// Lumora.app folder the build puts beside the tool) or, with --extension, Glancewell's extension
// inside it; KV_MAIN_BUNDLE, when set, names the main bundle instead. Either way the badge values
// land in the device defaults of the app group "group.com.dravik.lumora".
#include "host_commands.h"

#include "command_support.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/app/container_stores.h"
#include "platform/app/device.h"
#include "platform/cli/tool_main.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/queue.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/notifications/user_notification_center.h"
#include "platform/process/process_info.h"
#include "platform/url/url.h"
#include "session/device_defaults.h"
#include "widgetsupport/host/application_badging.h"
#include "widgetsupport/host/block_entry_points.h"
#include "widgetsupport/services/app_directories.h"
#include "widgetsupport/services/string_extensions.h"

// The extern declaration in host_commands.h gives this const pointer external linkage, which lets
// main.cpp append the text to its own usage. The limits quoted here (0 to 35, 1 to 16 characters)
// are repeated in the refusal messages below and must change together with them.
const char* const kHostUsage = R"(
Host-service commands (the badge and temp-file commands play the host application Lumora, or with
a leading --extension its Glancewell extension; KV_MAIN_BUNDLE names another main bundle):
  badge track --badge N [--payload JSON]
                          stores N as the application badge and the payload's "bc" text (a JSON
                          object of counts) as the badge context and the direct ("di"),
                          direct-open ("dt_open") and E2EE ("dt_e2ee") counts, as a
                          notification arrival does; prints the stored values as JSON
  badge set N [--clear] [--os VERSION] [--os-build BUILD]
                          sets the application badge to N (with --clear, clears the badge and the
                          delivered notifications; N must then be 0) on the system VERSION /
                          BUILD (defaults: KV_OS_VERSION, KV_OS_BUILD); prints
                          {"path":"modern|legacy","badgeCount":C,"stored":{...}}; a change that
                          fails (the legacy path in an extension) stores nothing and exits 1
  badge read              the stored badge values as JSON
  os-build-code BUILD     the packed build code (such as 20A360) as 0x followed by 16 hex digits
  base36-encode NUMBER    NUMBER (its leading integer, as a signed 64-bit value) in base 36
  temp-file EXTENSION...  one unique temporary file path per extension, all in this process's
                          folder; an extension must be 1 to 16 ASCII letters or digits
  block-entry N           the analytics string of block entry point N (0 to 35)
)";

namespace {

using platform::Ref;

// Both paths are joined to the tool's own bundle path by chooseMainBundle. The extension lies
// inside the application's folder, so a single folder beside the tool serves both roles.
constexpr const char* kHostBundleFolder = "Lumora.app";
constexpr const char* kExtensionBundleFolder = "Lumora.app/PlugIns/Glancewell.appex";

// Strict base-10 parse of a signed 64-bit integer, shared by the badge counts and block-entry.
// std::from_chars skips no white space and takes no plus sign, and the end check refuses
// leftovers: "-3" gives -3, while "+3", " 3" and "3x" fail. For "3x" *out has already become 3, so
// read it only after a true result.
bool parseBadgeCount(const std::string& text, int64_t* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// The main bundle the badge and temp-file commands run in (before anything reads it).
void chooseMainBundle(bool extension) {
  // Presence alone decides: a variable set to empty text also keeps the folders below from being
  // chosen.
  if (std::getenv(platform::Bundle::kMainBundleEnvironmentVariable)) return;
  // Read before the override is set, while the main bundle still stands for the tool itself.
  const std::string toolFolder = platform::Bundle::mainBundle()->bundlePath();
  platform::Bundle::setMainBundlePath(platform::fs::appendPathComponent(
      toolFolder, extension ? kExtensionBundleFolder : kHostBundleFolder));
}

// Reads the values back through QMApplicationBadging's getters instead of echoing the arguments,
// so the three badge commands report what the defaults hold.
Ref<platform::Dictionary> storedValues(const widgetsupport::QMApplicationBadging::Defaults& defaults) {
  using widgetsupport::QMApplicationBadging;
  // May be null. The entry below then holds a JSON null, which keeps the key in the output instead
  // of dropping it.
  auto context = QMApplicationBadging::lastSetBadgeContext(defaults);
  return platform::Dictionary::make({
      {platform::str(widgetsupport::kQMLastSetApplicationBadgeKey),
       platform::Number::withLongLong(QMApplicationBadging::lastSetBadgeValue(defaults))},
      {platform::str(widgetsupport::kQMLastSetApplicationBadgeContextKey),
       context ? platform::Id(context) : platform::Id(platform::null())},
      {platform::str(widgetsupport::kQMLastSetDirectBadgeKey),
       platform::Number::withLongLong(QMApplicationBadging::lastSetDirectBadge(defaults))},
      {platform::str(widgetsupport::kQMLastSetDirectOpenBadgeKey),
       platform::Number::withLongLong(QMApplicationBadging::lastSetDirectOpenBadge(defaults))},
      {platform::str(widgetsupport::kQMLastSetDirectE2EEBadgeKey),
       platform::Number::withLongLong(QMApplicationBadging::lastSetDirectE2EEBadge(defaults))},
  });
}

// Sorted keys make the output the same for equal contents, whatever order the dictionary was built
// in.
std::string json(const platform::Id& object) {
  return platform::JSONSerialization::stringWithJSONObject(object, platform::JSONSerialization::kWritingSortedKeys);
}

// The device defaults the badge commands use, or null without an app group, reported with its
// cause: a container root that cannot be used, else the main bundle without an identifier.
widgetsupport::QMApplicationBadging::Defaults badgeDefaults() {
  // A null result has already been explained on stderr, so the callers just return 1 without a
  // message of their own.
  auto defaults = widgetsupport::QMApplicationBadging::deviceDefaults();
  if (!defaults) {
    const std::string line = platform::containerStoreFailureLine(
        platform::Container::rootPath(), "no app group (the main bundle has no identifier)");
    std::fprintf(stderr, "widgetkit: badge: %s\n", line.c_str());
  }
  return defaults;
}

// Every write made so far reached the defaults file.
bool flushed(const widgetsupport::QMApplicationBadging::Defaults& defaults) {
  // The wait is bounded: when it gives up, the command fails instead of hanging or reporting
  // values that are not yet in the file.
  if (defaults->waitForQueuedWrites(10'000'000'000ULL)) return true;
  std::fprintf(stderr, "widgetkit: badge: the values did not reach the device defaults\n");
  return false;
}

// Checks the operands and options completely before it opens the defaults, so a usage error stores
// nothing. The payload is optional and goes on as null when it is not given.
int badgeTrack(const std::vector<std::string>& args, const CommandLine& line) {
  std::optional<int64_t> badge;
  Ref<platform::Dictionary> payload;
  // args starts with the two command words "badge" and "track", so a third element is an operand.
  if (args.size() > 2) return usageError("badge track: unexpected argument " + args[2]);  // it takes no operand
  // Each --badge given is checked and the last one counts: "--badge 3 --badge 5" tracks 5, while
  // "--badge x --badge 5" is refused.
  for (const GivenOption* given : line.each("--badge")) {
    int64_t n;
    if (!parseBadgeCount(*given->value, &n)) return usageError("--badge must be an integer, not '" + *given->value + "'");
    badge = n;
  }
  for (const GivenOption* given : line.each("--payload")) {
    // The cast leaves null for valid JSON of another kind, such as [1], so one test below covers
    // that case too.
    payload = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(*given->value));
    if (!payload) return usageError("--payload must be a JSON object, not '" + *given->value + "'");
  }
  if (!badge) return usageError("badge track needs --badge N");
  auto defaults = badgeDefaults();
  if (!defaults) return 1;
  widgetsupport::QMApplicationBadging::trackBadgeValues(defaults, *badge, payload);
  // Comes before the printing, so values that did not reach the file give exit status 1 and no
  // JSON.
  if (!flushed(defaults)) return 1;
  std::printf("%s\n", json(storedValues(defaults)).c_str());
  return 0;
}

// Puts the requested system in place, starts the asynchronous badge change, waits for its
// completion and then reports. args must hold both command words, since the operands are taken
// from its third element on.
int badgeSet(const std::vector<std::string>& args, const CommandLine& line) {
  std::optional<int64_t> count;
  const bool clear = line.has("--clear");
  const std::vector<std::string> operands(args.begin() + 2, args.end());
  for (const GivenOption* given : line.each("--os")) {
    const std::string& value = *given->value;
    platform::OperatingSystemVersion version;
    if (!platform::ProcessInfo::parseVersion(value, version)) return usageError("--os must be a system version, not '" + value + "'");
    // Changes the version for the whole process, so it has to happen before the badge change and
    // the usesModernPath call below.
    platform::ProcessInfo::setOperatingSystemVersion(version);
  }
  for (const GivenOption* given : line.each("--os-build")) {
    const std::string& value = *given->value;
    // A packed code of 0 stands for text that is no build code. What the device receives is the
    // text itself, not the packed code.
    if (widgetsupport::QMOperatingSystemBuildCode(value) == 0) return usageError("--os-build must be a build code, not '" + value + "'");
    platform::Device::setOperatingSystemBuild(value);
  }
  if (operands.size() > 1) return usageError("badge set: unexpected argument " + operands[1]);
  if (!operands.empty()) {
    int64_t n;
    if (!parseBadgeCount(operands[0], &n)) return refuse("the badge must be an integer: " + operands[0]);
    count = n;
  }
  if (!count) return usageError("badge set needs N");
  // clearBadgeAndNotifications takes no count, so another N would be dropped silently. N is still
  // required with --clear and has to be 0.
  if (clear && *count != 0) return usageError("badge set --clear sets the badge to 0: N must be 0");
  auto defaults = badgeDefaults();
  if (!defaults) return 1;

  using widgetsupport::QMApplicationBadging;
  auto& center = platform::UserNotificationCenter::currentNotificationCenter();
  // Shared between this function and the completion, which may run on another thread. The
  // shared_ptr keeps it alive when the wait below times out and this frame is gone before the
  // completion runs.
  struct Outcome {
    std::atomic<bool> done{false};
    Ref<platform::Error> error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto done = [outcome](const Ref<platform::Error>& error) {
    // The error must be written before done is set: a thread that reads done as true then also
    // sees the finished error. With the two lines swapped, the reader could race with the
    // assignment.
    outcome->error = error;
    outcome->done = true;
    // Wakes the waiting main queue so that it looks at the done flag again.
    platform::dispatch::wakeMainQueue();
  };
  if (clear) {
    QMApplicationBadging::clearBadgeAndNotifications(nullptr, &center, defaults, done);
  } else {
    QMApplicationBadging::setApplicationBadge(nullptr, &center, defaults, *count, 0, 0, 0, nullptr, done);
  }
  if (!platform::dispatch::runMainQueueUntil([&] { return outcome->done.load(); }, 10'000'000'000ULL)) {
    return refuse("badge set: the badge change did not finish");
  }
  // The completion runs inside the queues' last blocks: let them finish before the tool ends.
  QMApplicationBadging::badgeCountUpdateQueue()->sync([] {});
  // An empty block passed to sync returns once it has had its turn on the queue, behind the blocks
  // already waiting there.
  QMApplicationBadging::sBadgingQueue()->sync([] {});
  center.callbackQueue()->sync([] {});
  if (outcome->error) return refuse("badge set: " + errorText(outcome->error.get()));
  if (!flushed(defaults)) return 1;
  // Chooses where the count is read back: the notification center on the modern path, the
  // application's icon number on the legacy one. A center without a count is reported as 0.
  const bool modern = QMApplicationBadging::usesModernPath();
  const long long badgeCount = modern ? center.badgeCount().value_or(0)
                                      : platform::Application::shared().applicationIconBadgeNumber();
  auto report = platform::Dictionary::make({
      {platform::str("path"), platform::str(modern ? "modern" : "legacy")},
      {platform::str("badgeCount"), platform::Number::withLongLong(badgeCount)},
      {platform::str("stored"), storedValues(defaults)},
  });
  // json sorts the keys, so the line starts with badgeCount, followed by path and stored, whatever
  // the order above.
  std::printf("%s\n", json(report).c_str());
  return 0;
}

// Needs no flushed call, as it writes nothing.
int badgeRead(const std::vector<std::string>& args) {
  if (args.size() != 2) return usageError("badge read takes no arguments");
  auto defaults = badgeDefaults();
  if (!defaults) return 1;
  std::printf("%s\n", json(storedValues(defaults)).c_str());
  return 0;
}

}  // namespace

// Returning -1 lets toolMain offer the command to the next group, so a handled command must return
// 0 or more. The main bundle is chosen just for badge and temp-file; the other commands do not
// touch it.
int runHostCommand(const std::string& command, const std::vector<std::string>& args,
                   const CommandLine& line, bool extension) {
  if (command == "badge") {  // "badge track", "badge set" or "badge read"
    chooseMainBundle(extension);
    if (args[1] == "track") return badgeTrack(args, line);
    if (args[1] == "set") return badgeSet(args, line);
    // Whatever is neither "track" nor "set" lands here, so a new badge subcommand needs its own
    // test above this line.
    return badgeRead(args);
  }
  if (command == "os-build-code") {
    if (args.size() != 2) return usageError("os-build-code takes BUILD");
    const uint64_t code = widgetsupport::QMOperatingSystemBuildCode(args[1]);
    if (code == 0) return refuse("not a build code (digits, an upper-case letter, digits, a lower-case letter): " + args[1]);
    // The padding keeps leading zeros, so a small code still fills the promised 16 digits.
    std::printf("0x%016llx\n", static_cast<unsigned long long>(code));
    return 0;
  }
  if (command == "base36-encode") {
    if (args.size() != 2) return usageError("base36-encode takes NUMBER");
    std::printf("%s\n", widgetsupport::encodeBase36String(*platform::str(args[1]))->utf8().c_str());
    return 0;
  }
  if (command == "temp-file") {
    if (args.size() < 2) return usageError("temp-file takes one or more extensions");
    chooseMainBundle(extension);
    for (size_t i = 1; i < args.size(); ++i) {
      auto url = widgetsupport::uniqueTemporaryFileWithExtension(args[i]);
      // A refused extension and a URL without a file path both end as nullopt and share the
      // message below.
      const auto path = url ? platform::filePathOfURL(*url) : std::nullopt;
      if (!path) return refuse("an extension must be 1 to 16 ASCII letters or digits: \"" + args[i] + "\"");
      std::printf("%s\n", path->c_str());
    }
    return 0;
  }
  if (command == "block-entry") {
    int64_t raw;
    if (args.size() != 2) return usageError("block-entry takes N");
    // raw has no initial value; the conditional reads it only after a successful parse. Text that
    // is no integer and a number out of range, such as 36, both leave entry empty.
    const auto entry = parseBadgeCount(args[1], &raw) ? widgetsupport::QMBlockEntryPointFromRaw(raw) : std::nullopt;
    if (!entry) return refuse("block entry points are 0 to 35: " + args[1]);
    // The copy into std::string gives printf the terminated text that %s needs.
    std::printf("%s\n", std::string(widgetsupport::QMBlockingEnumsUtils::blockStringFrom(*entry)).c_str());
    return 0;
  }
  return -1;
}
