// The process these tests run in: an app extension of the host app "com.example.app", in a
// temporary container, with the virtual wall clock at a fixed time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "lifecycle_support.h"
#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/dispatch/clock.h"
#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"

namespace {

// Sets up the process-wide state the push-logging tests read: a temporary root holding the
// container and a fake extension bundle, empty user defaults, and a virtual wall clock set to
// kNow. The Info.plist is written before the main bundle path points at it, so the identifiers are
// in place when the bundle is read. Tests reach the clock through lifecycle_test::virtualClock,
// which works only between SetUp and TearDown.
class ExtensionEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kv-pushlogging-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    platform::Container::setRootPath(root_ + "/container");
    auto info = platform::PropertyListSerialization::dataWithPropertyList(
        platform::dict({{"CFBundleIdentifier", "com.example.app.Pushmend"},
                        {"QMPushLoggingApplicationID", lifecycle_test::kApplicationID}}),
        platform::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(platform::fs::createDirectory(root_ + "/Pushmend.appex"));
    ASSERT_TRUE(platform::fs::writeFile(root_ + "/Pushmend.appex/Info.plist",
                                        std::string(info->bytes().begin(), info->bytes().end())));
    platform::Bundle::setMainBundlePath(root_ + "/Pushmend.appex");
    platform::UserDefaults::resetForTesting();
    clock_ = std::make_unique<platform::VirtualClock>();
    clock_->setWallSeconds(lifecycle_test::kNow);
  }
  platform::VirtualClock& clock() { return *clock_; }
  void TearDown() override {
    clock_.reset();
    (void)platform::fs::removeItem(root_);
  }

 private:
  std::string root_;
  std::unique_ptr<platform::VirtualClock> clock_;
};

ExtensionEnvironment* gEnvironment = nullptr;
// Registers during static initialization, before the tests run. GoogleTest takes ownership and
// deletes the environment, so gEnvironment is only a borrowed pointer.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(gEnvironment = new ExtensionEnvironment);

}  // namespace

platform::VirtualClock& lifecycle_test::virtualClock() { return gEnvironment->clock(); }
