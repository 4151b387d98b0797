// The non-fatal assertion report writer; contract in non_fatal_assert_report.h.
#include "crashreporting/non_fatal_assert_report.h"

#include "platform/process/process_info.h"

using platform::Ref;
using platform::String;

namespace {

// A variable that is merely present is not enough: its text must read as true through boolValue. A
// missing one gives false.
bool environmentReadsTrue(const char* name) {
  auto value = platform::cast<String>(platform::ProcessInfo::environment()->objectForKey(platform::str(name)));
  return value && value->boolValue();
}

}  // namespace

Ref<String> writeNonFatalAssertReport(const std::shared_ptr<QMAssertInfo>& report,
                                      const QMBreakpadExceptionHandler& handler) {
  if (!report) return nullptr;
  // The cast gives null for a crash handler of another type, which ends here just like a missing
  // one.
  auto writer = platform::cast<KVBreakpadExceptionHandler>(handler.breakpadExceptionHandler());
  if (!writer || !writer->client()) return nullptr;
  // Test and debugging switches: assertions then leave no minidumps behind (crashes still do).
  if (environmentReadsTrue("KV_DISABLE_MINIDUMP_GENERATION_FOR_ASSERTIONS") ||
      environmentReadsTrue("KV_DISABLE_MINIDUMP_GENERATION")) {
    return nullptr;
  }

  // The parameters are copied so that the entries added below do not show up in the report's own
  // dictionary. Being set after the copy, they replace parameters of the same name.
  auto parameters = platform::MutableDictionary::make();
  if (report->parameters()) {
    report->parameters()->enumerateKeysAndObjects(
        [&](const platform::Id& key, const platform::Id& value, bool&) { parameters->setObject(value, key); });
  }
  if (report->message()) parameters->setObject(report->message(), platform::str("assert_message"));
  // The exact text matters: KVBreakpadCrashReport::isFatal compares this entry with "YES" and
  // treats anything else as a fatal crash.
  parameters->setObject(platform::str("YES"), platform::str("is_non_fatal"));
  auto written = writer->writeReport(*parameters, report->isQuickReport());
  if (!written) return nullptr;
  return platform::cast<String>(written->objectForKey(platform::str("BreakpadConfigFile")));
}
