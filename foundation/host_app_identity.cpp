// Host application identity and app groups; contracts in host_app_identity.h.
#include "foundation/host_app_identity.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "foundation/process_environment.h"
#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/dispatch/sync.h"

namespace foundation {

namespace {

// ---------------------------------------------------------------------------------------------
// Per-product data: the applications of the family this build ships in. A prefix matches an
// identifier equal to it or continuing it with a "." (whole components only).

struct KindPrefix {
  std::string_view prefix;
  long kind;
};
/// Tested in order; the first match decides, no match gives kind 0. This product ships as
/// "com.dravik.lumora" and its development variants: the identifiers under which the family's other
/// apps know it (the access library's bundle-identifier table), so its extensions and app groups
/// derive from them.
constexpr KindPrefix kKindPrefixes[] = {
    {"com.halvern.corvane", kQMBundleHostAppKindCorvane},
    {"com.halvern.inhouse.corvane", kQMBundleHostAppKindCorvane},
    {"com.dravik.lumora", kQMBundleHostAppKindLumora},
    {"com.halvern.tamsin", kQMBundleHostAppKindTamsin},
    {"com.halvern.orvish", kQMBundleHostAppKindOrvish},
    {"com.halvern.playground", kQMBundleHostAppKindPlayground},
};

struct FamilyPrefix {
  std::string_view prefix;
  std::string_view group;  // empty: the maker's application without a family group
};
/// Tested in order; the first match decides, no match gives none.
constexpr FamilyPrefix kFamilyPrefixes[] = {
    {"com.halvern.inhouse", "group.com.halvern.inhouse.family"},
    {"com.halvern.corvane", "group.com.halvern.family"},
    {"com.dravik.lumora", "group.com.halvern.family"},
    {"com.halvern.tamsin", "group.com.halvern.family"},
    {"com.halvern.orvish", "group.com.halvern.family"},
    {"com.halvern", ""},
};

/// Sibling applications without a shared group of their own.
constexpr std::string_view kAppsWithoutGroup[] = {"com.halvern.kiosk"};
/// A sibling whose own group exists only for its Pushmend extension and its variant builds.
constexpr std::string_view kAppWithoutGroupOutsidePushmend = "com.halvern.studio";

struct ExplicitGroup {
  std::string_view application;
  std::string_view group;
};
/// Siblings whose group is not "group." + their identifier.
constexpr ExplicitGroup kExplicitGroups[] = {
    {"com.halvern.tamsin", "group.com.halvern.tamsin.shared"},
};

constexpr std::string_view kWorkAppsGroup = "group.com.halvern.workapps";
constexpr std::string_view kFamilyGroup = kKORUFamilyAppGroupFixedIdentifier;
constexpr std::string_view kMessagingStorageGroup = "group.com.halvern.messaging";

// ---------------------------------------------------------------------------------------------

bool matchesPrefix(std::string_view identifier, std::string_view prefix) {
  if (!identifier.starts_with(prefix)) return false;
  return identifier.size() == prefix.size() || identifier[prefix.size()] == '.';
}

size_t componentCount(std::string_view identifier) {
  return static_cast<size_t>(std::count(identifier.begin(), identifier.end(), '.')) + 1;
}

/// The first `count` dot-separated components.
std::string_view firstComponents(std::string_view identifier, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; seen < count; ++seen) {
    end = identifier.find('.', seen == 0 ? 0 : end + 1);
    if (end == std::string_view::npos) return identifier;
  }
  return identifier.substr(0, end);
}

std::string mainBundleIdentifier() { return platform::Bundle::mainBundle()->bundleIdentifier(); }

/// The three once-computed values behind the app-group objects of one key.
struct GroupSlot {
  platform::dispatch::OnceFlag once;
  platform::Ref<KORUAppGroup> group;  // null when the group is unavailable
};

enum Slot : size_t { kApp, kAppVariant, kDeveloperAccount, kWorkApps, kFamily, kMessagingStorage, kSlotCount };

std::optional<Slot> slotForKey(std::string_view key, bool variant) {
  if (key == kKORUAppGroupKeyApp) return variant ? kAppVariant : kApp;
  if (key == kKORUAppGroupKeyDeveloperAccount) return kDeveloperAccount;
  if (key == kKORUAppGroupKeyWorkApps) return kWorkApps;
  if (key == kKORUAppGroupKeyFamily) return kFamily;
  if (key == kKORUAppGroupKeyMessagingStorage) return kMessagingStorage;
  return std::nullopt;
}

std::optional<std::string> identifierForSlot(Slot slot) {
  switch (slot) {
    case kApp:
      return KORUAppGroupIdentifierForHostApp(false);
    case kAppVariant:
      return KORUAppGroupIdentifierForHostApp(true);
    case kDeveloperAccount:
      return KORUFamilyAppGroupIdentifier();
    case kWorkApps:
      return std::string(kWorkAppsGroup);
    case kFamily:
      return std::string(kFamilyGroup);
    case kMessagingStorage:
      return std::string(kMessagingStorageGroup);
    case kSlotCount:
      break;
  }
  return std::nullopt;
}

platform::Ref<KORUAppGroup> makeGroup(Slot slot) {
  auto identifier = identifierForSlot(slot);
  if (!identifier || identifier->empty()) return nullptr;
  auto container = platform::Container::containerPathForGroup(*identifier);
  if (!container) return nullptr;
  auto defaults = platform::UserDefaults::suite(*identifier);
  if (!defaults) return nullptr;
  return std::make_shared<KORUAppGroup>(*identifier, std::move(defaults), std::move(*container));
}

}  // namespace

namespace detail {

long hostAppKindForBundleIdentifier(std::string_view bundleIdentifier) {
  for (const auto& row : kKindPrefixes) {
    if (matchesPrefix(bundleIdentifier, row.prefix)) return row.kind;
  }
  return kQMBundleHostAppKindCorvane;
}

std::string containingAppBundleIdentifier(std::string_view bundleIdentifier, bool inExtensionOrAppClip) {
  if (!inExtensionOrAppClip || componentCount(bundleIdentifier) <= 3) return std::string(bundleIdentifier);
  return std::string(bundleIdentifier.substr(0, bundleIdentifier.rfind('.')));
}

std::optional<std::string> appGroupIdentifierForHostApp(std::string_view mainBundleIdentifier, bool inAppExtension,
                                                        bool inAppClip, bool variant) {
  // Without an identifier there is no application to name a group after ("group." alone would
  // be a group of nobody).
  if (mainBundleIdentifier.empty()) return std::nullopt;
  std::string_view id = firstComponents(mainBundleIdentifier, 3);
  const bool inPushmend = inAppExtension && mainBundleIdentifier.ends_with(".Pushmend");

  for (auto excluded : kAppsWithoutGroup) {
    if (id == excluded) return std::nullopt;
  }
  if (!inPushmend && !variant && id == kAppWithoutGroupOutsidePushmend) return std::nullopt;

  std::string containing = containingAppBundleIdentifier(id, inAppExtension || inAppClip);
  for (const auto& row : kExplicitGroups) {
    if (containing == row.application) return std::string(row.group);
  }
  return "group." + containing;
}

std::optional<std::string> familyAppGroupIdentifierForBundleIdentifier(std::string_view bundleIdentifier) {
  for (const auto& row : kFamilyPrefixes) {
    if (!matchesPrefix(bundleIdentifier, row.prefix)) continue;
    if (row.group.empty()) return std::nullopt;
    return std::string(row.group);
  }
  return std::nullopt;
}

}  // namespace detail

std::string_view QMBundleHostAppKindPrefix(long kind) {
  for (const auto& row : kKindPrefixes) {
    if (row.kind == kind) return row.prefix;
  }
  return kKindPrefixes[0].prefix;
}

long QMBundleHostAppKind() {
  static const long kind = detail::hostAppKindForBundleIdentifier(mainBundleIdentifier());
  return kind;
}

std::string KORUContainingAppBundleIdentifier(std::string_view bundleIdentifier) {
  return detail::containingAppBundleIdentifier(bundleIdentifier, KVIsRunningInAppExtension() || KVIsRunningInAppClip());
}

std::optional<std::string> KORUAppGroupIdentifierForHostApp(bool variant) {
  return detail::appGroupIdentifierForHostApp(mainBundleIdentifier(), KVIsRunningInAppExtension(),
                                              KVIsRunningInAppClip(), variant);
}

std::optional<std::string> KORUFamilyAppGroupIdentifier() {
  static const std::optional<std::string> group =
      detail::familyAppGroupIdentifierForBundleIdentifier(mainBundleIdentifier());
  return group;
}

platform::Ref<KORUAppGroup> KORUAppGroupIdentifierForKey(std::string_view key, bool variant) {
  auto slot = slotForKey(key, variant);
  if (!slot) return nullptr;
  static std::array<GroupSlot, kSlotCount> slots;
  GroupSlot& entry = slots[*slot];
  platform::dispatch::once(entry.once, [&] { entry.group = makeGroup(*slot); });
  if (!entry.group) return nullptr;
  // A new object per request over the shared values.
  return std::make_shared<KORUAppGroup>(entry.group->identifier(), entry.group->userDefaults(),
                                        entry.group->containerPath());
}

platform::Ref<KORUAppGroup> KORUAppGroupCreate(std::string_view key) { return KORUAppGroupIdentifierForKey(key, false); }

}  // namespace foundation
