// The identifier of the app group named "app": the group whose user defaults and container the
// extensions share with their host application. Readers of shared defaults (the notification
// service's trackers) open `platform::UserDefaults::suite(mainAppGroupIdentifier())` on every
// access, so the value is all they keep.
#pragma once

#include <string>

/// "group." followed by the host application's bundle identifier, which is the main bundle's
/// identifier cut to its first three dot-separated components (an extension's identifier is the
/// host's plus one component, e.g. "com.example.app.Pushmend"); "" when the main bundle has no
/// identifier (there is then no app group, and readers use the standard defaults). Read afresh
/// on each call; any thread.
///
/// This derivation covers the applications this build ships in; the app-group object with the
/// per-product exclusion and mapping tables will answer instead once it exists.
[[nodiscard]] std::string mainAppGroupIdentifier();
