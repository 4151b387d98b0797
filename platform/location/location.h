// A geographic location (`CLLocation`), reduced to what callers here use: its coordinate.
//
// Archived form (class "CLLocation"): the latitude and longitude as doubles under "latitude" and
// "longitude". A location without both keys does not decode.
#pragma once

#include <string>

#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"

namespace platform {

struct LocationCoordinate2D {  // `CLLocationCoordinate2D`
  double latitude = 0, longitude = 0;
  friend bool operator==(const LocationCoordinate2D&, const LocationCoordinate2D&) = default;
};

/// An immutable location.
class Location final : public Object, public Coding {
 public:
  /// `initWithLatitude:longitude:`.
  Location(double latitude, double longitude) : coordinate_{latitude, longitude} {}
  [[nodiscard]] static Ref<Location> with(double latitude, double longitude) {
    return std::make_shared<Location>(latitude, longitude);
  }

  [[nodiscard]] const LocationCoordinate2D& coordinate() const { return coordinate_; }

  /// Makes "CLLocation" archives decodable (`CodingRegistry`); idempotent, any thread.
  static void registerForCoding();
  [[nodiscard]] std::string classForCoder() const override { return "CLLocation"; }
  void encodeWithCoder(Coder& coder) const override;

  [[nodiscard]] std::string className() const override { return "Location"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  /// e.g. "<+52.50000000,+13.40000000>".
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override;

 private:
  LocationCoordinate2D coordinate_;
};

}  // namespace platform
