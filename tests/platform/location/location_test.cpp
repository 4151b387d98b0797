/*
 * Archives a location with the keyed archiver, reads it back by class name and checks that the
 * coordinate and equality survive.
 */
#include <gtest/gtest.h>

#include "platform/location/location.h"

namespace platform {
namespace {

TEST(Location, KeyedArchiveRoundTripKeepsTheCoordinate) {
  Location::registerForCoding();
  // Both numbers are exact in binary, so the comparison below needs no tolerance.
  auto location = Location::with(52.5, -13.25);
  Ref<Error> error;
  auto data = KeyedArchiver::archivedDataWithRootObject(location, &error);
  ASSERT_TRUE(data) << describe(error);
  auto back = cast<Location>(KeyedUnarchiver::unarchivedObjectOfClass("CLLocation", *data, &error));
  ASSERT_TRUE(back) << describe(error);
  EXPECT_EQ(back->coordinate(), (LocationCoordinate2D{52.5, -13.25}));
  EXPECT_TRUE(location->isEqual(*back));
  EXPECT_FALSE(location->isEqual(*Location::with(52.5, 13.25)));
}

}  // namespace
}  // namespace platform
