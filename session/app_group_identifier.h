// The identifier of the app group named "app": the group whose user defaults and container the
// extensions share with their host application. Readers of shared defaults (the notification
// service's trackers) open `platform::UserDefaults::suite(mainAppGroupIdentifier())` on every
// access, so the value is all they keep.
#pragma once

#include <string>

/// The identifier of the "app" group as the app-group object derives it
/// (`foundation::KORUAppGroupIdentifierForHostApp`); "" when there is none (no main bundle
/// identifier, or an application without a shared group), and readers then use the standard
/// defaults. Read afresh on each call; any thread.
[[nodiscard]] std::string mainAppGroupIdentifier();
