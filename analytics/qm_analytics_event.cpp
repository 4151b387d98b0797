/*
 * Builds analytics event records and the small values that go with them. The typed setters and the
 * bulk add all pass through one free function, which replaces non-finite numbers before the
 * private setter touches the extras, so a new setter has to take the same path. Readers get either
 * a copy of the extras or a single value. The radio text and the navigation records stand apart
 * from the event and share no state with it.
 */
#include "analytics/qm_analytics_event.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "platform/app/radio_access_technology.h"

// Only an absent module selects the default; an empty string is kept as given. The time is in
// seconds since 1970, taken at construction until `setTime` replaces it.
QMAnalyticsEvent::QMAnalyticsEvent(std::string name, std::optional<std::string> module)
    : name_(std::move(name)),
      module_(module ? std::move(*module) : std::string(kDefaultModule)),
      extra_(platform::MutableDictionary::make()),
      time_(platform::Date::now()->timeIntervalSince1970()) {}

platform::Ref<QMAnalyticsEvent> QMAnalyticsEventMake(std::string name, std::optional<std::string> module) {
  return std::make_shared<QMAnalyticsEvent>(std::move(name), std::move(module));
}

platform::Ref<platform::Dictionary> QMAnalyticsEvent::extra() const {
  return platform::cast<platform::Dictionary>(extra_->copy());
}

platform::Id QMAnalyticsEvent::objectForKey(std::string_view key) const { return extra_->objectForKey(key); }

void QMAnalyticsEventSetSanitizedValue(QMAnalyticsEvent& event, const platform::Id& value, std::string_view key) {
  platform::Id stored = value;
  // Integers skip the finite check, as only floating-point numbers can be infinite or NaN. For
  // example, 0.5 is stored unchanged, while 1.0/0.0 is stored as 0.
  if (auto number = platform::cast<platform::Number>(value); number && number->isFloatingPoint()) {
    if (!std::isfinite(number->doubleValue())) stored = platform::num(0);
  }
  event.setSanitizedValue(stored, key);
}

void QMAnalyticsEvent::setSanitizedValue(const platform::Id& value, std::string_view key) {
  extra_->setOrRemove(value, platform::str(std::string(key)));
}

void QMAnalyticsEvent::setString(const platform::Ref<platform::String>& value, std::string_view key) {
  // The null test has to come first: passed on, a null would remove the value already stored under
  // the key.
  if (value) QMAnalyticsEventSetSanitizedValue(*this, value, key);
}

void QMAnalyticsEvent::setArray(const platform::Ref<platform::Array>& value, std::string_view key) {
  if (value) QMAnalyticsEventSetSanitizedValue(*this, value, key);
}

void QMAnalyticsEvent::setDictionary(const platform::Ref<platform::Dictionary>& value, std::string_view key) {
  if (value) QMAnalyticsEventSetSanitizedValue(*this, value, key);
}

void QMAnalyticsEvent::setNumber(const platform::Ref<platform::Number>& value, std::string_view key) {
  // Unlike the string setter, a missing number is turned into a Null object, so the key stays
  // present instead of being removed.
  QMAnalyticsEventSetSanitizedValue(*this, value ? platform::Id(value) : platform::Id(platform::null()), key);
}

void QMAnalyticsEvent::setBool(bool value, std::string_view key) {
  QMAnalyticsEventSetSanitizedValue(*this, platform::boolean(value), key);
}

void QMAnalyticsEvent::addEntriesFromDictionary(const platform::Ref<platform::Dictionary>& entries) {
  if (!entries) return;
  const platform::Ref<platform::Array> keys = entries->allKeys();
  for (const platform::Id& key : *keys) {
    // Keys that are not text cannot name an extra value.
    auto text = platform::cast<platform::String>(key);
    // Goes through the same store as the setters, so an entry replaces an extra of the same name
    // and a NaN entry arrives as 0.
    if (text) QMAnalyticsEventSetSanitizedValue(*this, entries->objectForKey(key), text->utf8());
  }
}

// Only connection type 1 looks at the radio technology. Type 2 gives "wifi-none" whatever the
// second argument is, and type 0 gives "none-none".
std::string QMAnalyticsRadioType(int64_t connectionType, const char* radioAccessTechnology) {
  namespace t = platform::telephony;
  switch (connectionType) {
    case -1:
      return "not-detected-yet";
    case 2:
      return "wifi-none";
    case 1:
      break;
    default:
      return "none-none";
  }
  // Holds the address of each platform constant, not its value, so the table can be constexpr and
  // the text is read at lookup.
  static constexpr std::pair<const char* const*, const char*> kCellular[] = {
      {&t::kRadioAccessTechnologyGPRS, "mobile-gprs"},
      {&t::kRadioAccessTechnologyEdge, "mobile-edge"},
      {&t::kRadioAccessTechnologyWCDMA, "mobile-wcdma"},
      {&t::kRadioAccessTechnologyHSDPA, "mobile-hsdpa"},
      {&t::kRadioAccessTechnologyHSUPA, "mobile-hsupa"},
      {&t::kRadioAccessTechnologyCDMA1x, "mobile-cdma - 1xrtt"},
      {&t::kRadioAccessTechnologyCDMAEVDORev0, "mobile-cdma.evdo_rev.0"},
      {&t::kRadioAccessTechnologyCDMAEVDORevA, "mobile-cdma/evdo_rev.a"},
      {&t::kRadioAccessTechnologyCDMAEVDORevB, "mobile-cmda-evdo_rev.b"},
      {&t::kRadioAccessTechnologyeHRPD, "mobile-cdma/ehrpd"},
      {&t::kRadioAccessTechnologyLTE, "mobile-lte"},
      {&t::kRadioAccessTechnologyNR, "mobile-nr"},
      {&t::kRadioAccessTechnologyNRNSA, "mobile-nrnsa"},
  };
  if (radioAccessTechnology != nullptr) {
    for (const auto& [constant, text] : kCellular) {
      // Compares the characters, not the pointers, so an equal string from another buffer matches
      // too. No match, like a null technology, ends in "unknown".
      if (std::strcmp(*constant, radioAccessTechnology) == 0) return text;
    }
  }
  return "unknown";
}

// Copies both arguments so that later changes to a caller's mutable string or dictionary do not
// reach the record.
QMNavEvent::QMNavEvent(platform::Ref<platform::String> moduleName, const platform::Ref<platform::Dictionary>& navExtras)
    : moduleName_(moduleName ? platform::cast<platform::String>(moduleName->copy()) : nullptr),
      navExtras_(navExtras ? platform::cast<platform::Dictionary>(navExtras->copy()) : nullptr) {}

platform::Ref<platform::Dictionary> QMNavEvent::dictionaryRepresentation() const {
  auto out = platform::MutableDictionary::make();
  // Set before the extras, so an extra named "module" wins: module "a" with extras {"module": "b"}
  // gives "b".
  out->setObject(moduleName_ ? platform::Id(moduleName_) : platform::Id(platform::null()), "module");
  if (navExtras_) out->addEntriesFromDictionary(*navExtras_);
  return platform::cast<platform::Dictionary>(out->copy());
}

QMAnalyticsNavigationState::QMAnalyticsNavigationState() : navEvents_(std::make_shared<platform::MutableArray>()) {}

bool QMAnalyticsNavigationState::isEqual(const platform::Object& other) const {
  const auto* state = dynamic_cast<const QMAnalyticsNavigationState*>(&other);
  if (state == nullptr) return false;
  return navEvents_->copy()->isEqual(*state->navEvents_->copy());
}

// Hashes the same array contents that `isEqual` compares, so equal states hash alike; change the
// two together. Adding a step can change the hash, so a state used as a key in a hashed collection
// must not be altered there.
size_t QMAnalyticsNavigationState::hash() const { return navEvents_->copy()->hash(); }
