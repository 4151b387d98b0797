// kvanalytics env; contract in env_command.h.
#include "tools/kvanalytics/env_command.h"

#include <cstdio>
#include <optional>

#include "analytics/environment_values.h"
#include "analytics/locale_language_identifiers.h"
#include "analytics/shared_routines.h"
#include "foundation/ordered_dictionary.h"
#include "foundation/process_environment.h"
#include "localisation/i18n_context.h"
#include "platform/cli/tool_main.h"
#include "platform/formats/json.h"
#include "session/deviceid/family_device_id.h"
#include "tools/kvanalytics/store_commands.h"

namespace {

// Gathers the values one process reports with its events and prints them as one JSON object. The
// language code is settled first, since the identifiers are looked up by it; the rest is read
// afresh and put in an ordered dictionary. Values that may be missing pass through orNull, so
// their keys stay in the output as JSON null.
platform::Id orNull(const platform::Id& value) { return value ? value : platform::null(); }

}  // namespace

int envCommand(const CommandLine& line) {
  std::optional<std::string> code;
  for (const GivenOption* locale : line.each("--locale")) {  // of --locale given twice, the last
    code = *locale->value;
    if (code->empty()) return usageError("--locale needs a code, not ''");
  }
  // Without a code: the locale code of the language this process speaks.
  if (!code) code = KORUI18NContext::currentContext()->kvLocaleString();

  // A code without an entry leaves this null, as does having no code at all; the member is then
  // written as an empty array, not as null.
  platform::Id identifiers = code ? KVLocaleLanguageIdentifiers()->objectForKey(platform::str(*code)) : nullptr;
  auto out = KORUMutableOrderedDictionary::dictionaryWithCapacity(6);
  out->setObject(orNull(KVAppVersionAndBuild()), "app_version_and_build");
  out->setObject(orNull(foundation::KVAppBuildNumber()), "app_build_number");
  out->setObject(platform::str(KVOperatingSystemVersionText()), "os_version_text");
  out->setObject(identifiers ? identifiers : platform::arr(), "language_identifiers");
  out->setObject(platform::boolean(KVAnalyticsAdvertisingIdentifierAllowed()), "advertising_identifier_allowed");
  out->setObject(orNull(KVFamilyDeviceIDAppDeviceIDBackupKey()), "family_backup_key");
  auto data = platform::JSONSerialization::dataWithJSONObject(out, platform::JSONSerialization::kWritingWithoutEscapingSlashes);
  if (!data) {
    std::fprintf(stderr, "kvanalytics: the values cannot be written as JSON\n");
    return 1;
  }
  // Standard output is buffered, so a full disk or closed pipe may show only at the flush, whose
  // result sets the exit status.
  std::fwrite(data->bytes().data(), 1, data->length(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
