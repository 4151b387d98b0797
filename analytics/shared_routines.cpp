// Small shared routines; contracts in shared_routines.h.
#include "analytics/shared_routines.h"

#include <optional>
#include <string>

#include "analytics/extension_batch_upload.h"
#include "foundation/host_app_identity.h"
#include "platform/app/container.h"
#include "platform/files/file_system.h"
#include "platform/process/process_info.h"

using platform::Ref;

namespace {

// A key without a group becomes a null reference, which the accessors below keep like any other
// answer.
Ref<platform::String> groupIdentifier(std::string_view key, bool variant) {
  auto group = foundation::KORUAppGroupIdentifierForKey(key, variant);
  return group ? platform::str(group->identifier()) : nullptr;
}

}  // namespace

Ref<platform::String> KORUAppGroupIdentifierDeveloperAccount() {
  // The first call decides for the whole process: a null result is kept too, and the group is not
  // looked up again.
  static const auto* value = new Ref<platform::String>(groupIdentifier(foundation::kKORUAppGroupKeyDeveloperAccount, false));
  return *value;
}

Ref<platform::String> KORUAppGroupIdentifierMessagingStorage() {
  static const auto* value = new Ref<platform::String>(groupIdentifier(foundation::kKORUAppGroupKeyMessagingStorage, false));
  return *value;
}

Ref<platform::String> KORUAppGroupIdentifierWorkApps() {
  static const auto* value = new Ref<platform::String>(groupIdentifier(foundation::kKORUAppGroupKeyWorkApps, false));
  return *value;
}

Ref<platform::String> KORUAppGroupIdentifierApp() {
  static const auto* value = new Ref<platform::String>(groupIdentifier(foundation::kKORUAppGroupKeyApp, false));
  return *value;
}

Ref<platform::String> KORUAppGroupIdentifierAppVariant() {
  // This shares its key with `KORUAppGroupIdentifierApp` and differs in the variant flag alone, so
  // the two need separate statics.
  static const auto* value = new Ref<platform::String>(groupIdentifier(foundation::kKORUAppGroupKeyApp, true));
  return *value;
}

Ref<platform::URL> KVAppGroupContainerURL(std::string_view groupIdentifier) {
  std::optional<std::string> path = platform::Container::containerPathForGroup(groupIdentifier);
  if (!path) return nullptr;
  std::string text = "file://" + platform::percentEncode(*path, platform::CharacterSet::URLPathAllowed());
  // The final slash marks a directory. Without it, resolving a relative name against the URL would
  // replace the last component instead of adding to it.
  if (!text.ends_with('/')) text += '/';
  return platform::URL::withString(text);
}

Ref<platform::URL> KVFamilyAppGroupContainerURL() {
  static const auto* value = new Ref<platform::URL>([]() -> Ref<platform::URL> {
    // Without a family group the container lookup is skipped, and the null result is kept for the
    // process.
    auto identifier = foundation::KORUFamilyAppGroupIdentifier();
    return identifier ? KVAppGroupContainerURL(*identifier) : nullptr;
  }());
  return *value;
}

const Ref<platform::String>& KVNilUUID() {
  static const auto* value = new Ref<platform::String>(platform::str("00000000-0000-0000-0000-000000000000"));
  // The reference stays valid for the whole process because the object behind it is never freed.
  return *value;
}

std::string KVOperatingSystemVersionTextOf(long long major, long long minor, long long patch) {
  std::string text = std::to_string(major) + "." + std::to_string(minor);
  // Only a zero patch is dropped; a zero minor stays, so (18, 0, 2) gives "18.0.2" and (18, 0, 0)
  // gives "18.0".
  if (patch != 0) text += "." + std::to_string(patch);
  return text;
}

const std::string& KVOperatingSystemVersionText() {
  static const auto* text = new std::string([] {
    const platform::OperatingSystemVersion v = platform::ProcessInfo::operatingSystemVersion();
    return KVOperatingSystemVersionTextOf(v.majorVersion, v.minorVersion, v.patchVersion);
  }());
  return *text;
}

// The test negates "at least 17.0.0", so 16.7.9 answers true while 17.0.0 itself answers false.
bool KVIsSystemVersionBelow17() { return !platform::ProcessInfo::isOperatingSystemAtLeastVersion({17, 0, 0}); }

void KVInstallWebViewUserAgentObserver() {
  // The observer keeps the stored web user agent in step with the web view's; with no web view in
  // these programs there is nothing to observe.
}

Ref<platform::URLSessionRequestTask> KVStartBackgroundFileUpload(platform::URLRequest request, std::string_view fileURL,
                                                                 KVBackgroundUploadCompletion completion,
                                                                 Ref<platform::Error>* error) {
  std::optional<std::string> path = platform::filePathOfPathOrURL(fileURL);
  // On this path no task exists, so `completion` is not called; the caller learns of the failure
  // from the null result and `error`.
  if (!path) {
    if (error) *error = platform::Error::make("NSCocoaErrorDomain", 4, nullptr);  // no such file
    return nullptr;
  }
  // The file supplies the body, so one already set in the request is dropped.
  request.httpBody = nullptr;
  Ref<platform::URLSessionRequestTask> task =
      KVAnalyticsBackgroundUploadSession()->uploadTaskWithRequest(std::move(request), *path, std::move(completion), error);
  // The task read the body when it was made; a file it could not take stays where it is.
  if (task) (void)platform::fs::removeItem(*path);
  // The result of the deletion is ignored: a file that could not be removed does not cost the
  // caller the upload.
  return task;
}
