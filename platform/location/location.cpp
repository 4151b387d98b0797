/*
 * Saves, restores, compares and prints a coordinate pair. Writing and the registered decoder share
 * the two key constants, so one finds what the other stored. Registration has to run before a
 * keyed archive can yield locations.
 */
#include "platform/location/location.h"

#include <cstdio>
#include <functional>
#include <mutex>

namespace platform {

namespace {
constexpr const char* kLatitudeKey = "latitude";
constexpr const char* kLongitudeKey = "longitude";
}  // namespace

void Location::encodeWithCoder(Coder& coder) const {
  coder.encodeDouble(coordinate_.latitude, kLatitudeKey);
  coder.encodeDouble(coordinate_.longitude, kLongitudeKey);
}

void Location::registerForCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    CodingRegistry::registerClass("CLLocation", "NSObject", [](const Coder& coder) -> Id {
      // A missing key gives null, not a location with one made-up half.
      if (!coder.containsValueForKey(kLatitudeKey) || !coder.containsValueForKey(kLongitudeKey)) return nullptr;
      return Location::with(coder.decodeDouble(kLatitudeKey), coder.decodeDouble(kLongitudeKey));
    });
  });
}

bool Location::isEqual(const Object& other) const {
  const auto* location = dynamic_cast<const Location*>(&other);
  return location != nullptr && location->coordinate_ == coordinate_;
}

size_t Location::hash() const {
  // 0.0 and -0.0 compare equal and std::hash gives them one value, so equal locations hash alike.
  return std::hash<double>()(coordinate_.latitude) * 31 + std::hash<double>()(coordinate_.longitude);
}

std::string Location::descriptionWithIndent(unsigned) const {
  char text[64];
  std::snprintf(text, sizeof text, "<%+.8f,%+.8f>", coordinate_.latitude, coordinate_.longitude);
  return text;
}

}  // namespace platform
