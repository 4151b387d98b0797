// The logging policy model: construction from the server's "perf" dictionary and keyed coding,
// with the legacy rate dictionary of older archives.
#include "perfmarkers/mrk_logging_policy_config.h"

#include "platform/formats/json.h"

namespace halvern::perflogger {

using platform::Id;
using platform::Ref;

// All nine parameters have the same type, so the compiler will not notice two swapped arguments.
// Keep the order here in step with the call in `from`.
Ref<KVMRKLoggingPolicyModel> KVMRKLoggingPolicyModel::make(Text version, Text checksum, Text ownerUserID,
                                                           Text samplingConfig, Text samplingPoliciesConfig,
                                                           Text metadataProviderConfig, Text pivotsConfig,
                                                           Text eventBlockListConfig, Text eventCrashResiliency) {
  auto model = std::make_shared<KVMRKLoggingPolicyModel>();
  model->version = std::move(version);
  model->checksum = std::move(checksum);
  model->ownerUserID = std::move(ownerUserID);
  model->JSONEncodedSamplingConfig = std::move(samplingConfig);
  model->JSONEncodedSamplingPoliciesConfig = std::move(samplingPoliciesConfig);
  model->JSONEncodedMetadataProviderConfig = std::move(metadataProviderConfig);
  model->JSONEncodedPivotsConfig = std::move(pivotsConfig);
  model->JSONEncodedEventBlockListConfig = std::move(eventBlockListConfig);
  model->JSONEncodedEventCrashResiliency = std::move(eventCrashResiliency);
  return model;
}

Ref<KVMRKLoggingPolicyModel> KVMRKLoggingPolicyModel::from(const platform::Dictionary& perf, Text version,
                                                           Text checksum, Text ownerUserID) {
  // A missing section and one of another type both become null. In updateWithModel a null section
  // leaves its table as it was, except for the blocklist, which is emptied.
  auto section = [&](const char* key) { return platform::cast<platform::String>(perf.objectForKey(key)); };
  return make(std::move(version), std::move(checksum), std::move(ownerUserID), section("sampling"),
              section("sampling_method"), section("metadata"), section("pivots"), section("event_blocklist"),
              section("crash_resiliency"));
}

Ref<KVMRKLoggingPolicyModel> KVMRKLoggingPolicyModel::fromConfigDictionary(const Ref<platform::Dictionary>& perf) {
  if (!perf) return nullptr;
  // The same dictionary supplies the version, the checksum and the six sections. A version or
  // checksum that is not a string becomes null, as a section does.
  return from(*perf, platform::cast<platform::String>(perf->objectForKey("version")),
              platform::cast<platform::String>(perf->objectForKey("checksum")), nullptr);
}

const foundation::FieldTable& KVMRKLoggingPolicyModel::fieldTable() const {
  using M = KVMRKLoggingPolicyModel;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The strings are the archive's keys: changing one would cut the field off from archives
  // already written, and the sampling key must also match the one registerForCoding tests for.
  static const auto table = foundation::FieldTable::of<M>({
      foundation::field("NSString*version", &M::version),
      foundation::field("NSString*checksum", &M::checksum),
      foundation::field("NSString*ownerUserID", &M::ownerUserID),
      foundation::field("NSString*JSONEncodedSamplingConfig", &M::JSONEncodedSamplingConfig),
      foundation::field("NSString*JSONEncodedSamplingPoliciesConfig", &M::JSONEncodedSamplingPoliciesConfig),
      foundation::field("NSString*JSONEncodedMetadataProviderConfig", &M::JSONEncodedMetadataProviderConfig),
      foundation::field("NSString*JSONEncodedPivotsConfig", &M::JSONEncodedPivotsConfig),
      foundation::field("NSString*JSONEncodedEventBlockListConfig", &M::JSONEncodedEventBlockListConfig),
      foundation::field("NSString*JSONEncodedEventCrashResiliency", &M::JSONEncodedEventCrashResiliency),
  });
  return table;
}

void KVMRKLoggingPolicyModel::registerForCoding() {
  static std::once_flag once;
  // Concurrent first callers wait here until the registration has finished, so on return the class
  // can be decoded whichever thread did the work.
  std::call_once(once, [] {
    platform::Value::registerForCoding();
    platform::CodingRegistry::registerClass(kClassName, "NSObject", [](const platform::Coder& coder) -> Id {
      auto model = std::make_shared<KVMRKLoggingPolicyModel>();
      // The ordinary fields are decoded first, so the legacy conversion below has the last word on
      // the sampling text.
      model->initWithCoder(coder);
      // Models stored before the sampling section was kept as text carry the rates as a
      // dictionary; its JSON becomes the sampling text.
      if (!coder.containsValueForKey("NSString*JSONEncodedSamplingConfig")) {
        // The legacy value may nest dictionaries, arrays, strings, numbers and nulls, so each of
        // those classes is named for the decoder. The cast leaves null if the outermost object is
        // not a dictionary.
        auto legacy = platform::cast<platform::Dictionary>(coder.decodeObjectOfClassesOrNull(
            {"NSDictionary", "NSString", "NSNumber", "NSArray", "NSNull"}, kLegacySamplingRatesKey));
        // Without a dictionary that can be written as JSON, the sampling text stays unset, and an
        // update from this model keeps the current rates.
        if (legacy && platform::JSONSerialization::isValidJSONObject(legacy)) {
          // From here on the old rates take the same path as the server's text: a legacy
          // dictionary {"3": 10} becomes JSON that mrkParseMarkerValueSection stores as 10 under
          // module key 196608.
          model->JSONEncodedSamplingConfig = platform::str(platform::JSONSerialization::stringWithJSONObject(legacy));
        }
      }
      return model;
    });
  });
}

}  // namespace halvern::perflogger
