// Small process-wide routines kept with analytics that other components use too: the app-group
// identifiers and containers, the nil UUID, the operating-system version text, the web-view
// user-agent observer's installation and the background upload of a file.
//
// The app-group values come from foundation's app-group table (foundation/host_app_identity.h);
// each is worked out once per process and kept.
#pragma once

#include <functional>
#include <string_view>

#include "platform/objects/object.h"
#include "platform/url/url.h"
#include "platform/urlsession/url_session.h"

/// Once each: the identifier of the app group of key "developerAccount", "messagingStorage",
/// "workApps", and of "app" without and with its variant flag; nil when the process has no such
/// group (foundation's `KORUAppGroupIdentifierForKey` gives none).
[[nodiscard]] platform::Ref<platform::String> KORUAppGroupIdentifierDeveloperAccount();
[[nodiscard]] platform::Ref<platform::String> KORUAppGroupIdentifierMessagingStorage();
[[nodiscard]] platform::Ref<platform::String> KORUAppGroupIdentifierWorkApps();
[[nodiscard]] platform::Ref<platform::String> KORUAppGroupIdentifierApp();
[[nodiscard]] platform::Ref<platform::String> KORUAppGroupIdentifierAppVariant();

/// The shared container directory of a security application group as a "file://" URL ending in
/// "/"; nil when the group is not available to the process (no identifier, or one that names no
/// container: empty, with "/" or "..", too long).
[[nodiscard]] platform::Ref<platform::URL> KVAppGroupContainerURL(std::string_view groupIdentifier);
/// Once: the container URL of the family app group (nil without one).
[[nodiscard]] platform::Ref<platform::URL> KVFamilyAppGroupContainerURL();

/// The nil UUID "00000000-0000-0000-0000-000000000000", made once.
[[nodiscard]] const platform::Ref<platform::String>& KVNilUUID();

/// Once: "major.minor.patch" of the operating-system version, or "major.minor" when the patch
/// is 0 ("17.0", "16.4.1").
[[nodiscard]] const std::string& KVOperatingSystemVersionText();
/// The text rule behind it, for any version.
[[nodiscard]] std::string KVOperatingSystemVersionTextOf(long long major, long long minor, long long patch);

/// The operating system is older than 17.0.
[[nodiscard]] bool KVIsSystemVersionBelow17();
/// Below 17.0 the phone installs an observer of the stored web user agent. Builds for this system
/// have no web view, so there is nothing to observe and nothing is installed on any version.
void KVInstallWebViewUserAgentObserver();

/// Completion of a background upload: response body (null), response, error.
using KVBackgroundUploadCompletion = platform::URLSessionDataTask::Completion;
/// Makes an upload task on the process-wide background session (analytics' background upload
/// session) whose body is the file at
/// `fileURL` (a "file" URL or a path), with `completion` as the task's completion, and then
/// deletes the file, which the task has read. Returns the task, not resumed; null (and the file
/// kept) when the task cannot be made, `error` then saying why.
[[nodiscard]] platform::Ref<platform::URLSessionRequestTask> KVStartBackgroundFileUpload(
    platform::URLRequest request, std::string_view fileURL, KVBackgroundUploadCompletion completion,
    platform::Ref<platform::Error>* error = nullptr);
