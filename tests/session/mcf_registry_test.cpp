// The MCF class registry: objects whose lifecycle, equality, hash and description come from
// their class record.
#include "session/mcf_registry.h"

#include <gtest/gtest.h>

namespace {

// Checks that an MCFObject takes its equality, hash, description and finalisation from a class
// record, and its type number from the registry item that points to that record. Two records serve
// the tests, one with functions and one with only a name. The finalise function adds to a shared
// counter, so the test that reads it zeroes it first.
int finalized = 0;
unsigned char alwaysEqual(const void*, const void*) { return 1; }
size_t fixedHash(const void*) { return 99; }
platform::Ref<platform::String> debugText(const void*) { return platform::str("<record>"); }
void countFinalize(const void*) { ++finalized; }

const MCFRuntimeClass kRecord{0, "Record", nullptr, nullptr, &countFinalize, &alwaysEqual, &fixedHash, nullptr,
                              &debugText};
// The members left out are null, so objects of this class have no equal function to call.
const MCFRuntimeClass kBare{0, "Bare"};

TEST(MCFRegistryTest, RecordFunctionsDriveTheObject) {
  finalized = 0;
  auto item = std::make_shared<MCFObjCClassRegistryItem>(&kRecord, "MCFRecord", 500);
  {
    MCFObject a(item);
    MCFObject b(item);
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_EQ(a.hash(), 99u);
    EXPECT_EQ(a.description(), "<record>");
    EXPECT_EQ(MCFGetTypeID(a), 500u);
    // A platform string has no registry item, yet it still answers with a type number, 1.
    EXPECT_EQ(MCFGetTypeID(*platform::str("x")), 1u);
  }
  // Both objects died at the closing brace, one finalise call each.
  EXPECT_EQ(finalized, 2);
}

TEST(MCFRegistryTest, DifferentTypeIdsAreNeverEqual) {
  MCFObject a(std::make_shared<MCFObjCClassRegistryItem>(&kRecord, "MCFRecord", 500));
  MCFObject b(std::make_shared<MCFObjCClassRegistryItem>(&kRecord, "MCFRecord", 501));
  EXPECT_FALSE(a.isEqual(b));  // though the equal function says yes
  EXPECT_FALSE(a.isEqual(*platform::str("x")));
  // Without an equal function: identity.
  auto bare = std::make_shared<MCFObjCClassRegistryItem>(&kBare, "MCFBare", 7);
  MCFObject c(bare);
  MCFObject d(bare);
  EXPECT_TRUE(c.isEqual(c));
  EXPECT_FALSE(c.isEqual(d));
}

TEST(MCFRegistryTest, AnObjectNeedsAClassRecord) {
  EXPECT_THROW(MCFObject(nullptr), platform::Exception);
  EXPECT_THROW(MCFObject(std::make_shared<MCFObjCClassRegistryItem>(nullptr, "MCFNone", 3)), platform::Exception);
}

TEST(MCFRegistryTest, WeakReferenceLetsItsTargetGo) {
  auto target = platform::str("target");
  MCFWeak weak(target);
  EXPECT_EQ(weak.weakRef(), target);
  target.reset();
  EXPECT_FALSE(weak.weakRef());
}

}  // namespace
