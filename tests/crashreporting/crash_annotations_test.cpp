// The annotation store, the registry entry points of the crash reporter and bug-report values.
#include "crashreporting/crash_annotations.h"

#include <gtest/gtest.h>

namespace {

// One test for the entry point, because "no handler yet" can only be seen before the process's
// shared handler exists.
TEST(CrashAnnotationEntryPoint, DropsWritesUntilTheHandlerExistsThenStoresAndRemoves) {
  auto& store = KVCrashAnnotationStore::shared();
  store.reset();
  ASSERT_FALSE(KVExtensionExceptionHandler::sharedHandlerExists());
  KVCrashAnnotationEntryPoint("early", "dropped", 1);
  EXPECT_EQ(store.annotation("early"), std::nullopt);

  KVExtensionExceptionHandlerInstall();
  EXPECT_TRUE(KVExtensionExceptionHandler::sharedHandlerExists());
  EXPECT_EQ(KVExtensionExceptionHandler::sharedExtensionExceptionhandler(),
            KVExtensionExceptionHandler::sharedExtensionExceptionhandler());
  for (int mode : {0, 1}) {
    KVCrashAnnotationEntryPoint("session_id", "s-" + std::to_string(mode), mode);
    EXPECT_EQ(store.annotation("session_id"), "s-" + std::to_string(mode));
  }
  KVCrashAnnotationEntryPoint("session_id", std::nullopt, 1);
  EXPECT_EQ(store.annotation("session_id"), std::nullopt);
  KVCrashAnnotationEntryPoint("", "ignored", 1);
  EXPECT_TRUE(store.annotations().empty());
}

TEST(CrashHandlerMetadata, RegistryFunctionTakesKeyThenValue) {
  KVCrashAnnotationStore::shared().reset();
  KVExtensionExceptionHandlerSetMetadata("application_state", "active");
  EXPECT_EQ(KVCrashAnnotationStore::shared().metadata("application_state"), "active");
  KVExtensionExceptionHandler::sharedExtensionExceptionhandler()->setMetadataValue("background", "application_state");
  EXPECT_EQ(KVCrashAnnotationStore::shared().metadata("application_state"), "background");
  EXPECT_EQ(KVCrashAnnotationStore::shared().annotation("application_state"), std::nullopt);
}

TEST(CrashAnnotationStore, DumpListsAnnotationsThenMetadataInKeyOrder) {
  KVCrashAnnotationStore store;
  store.setAnnotation("b", "2");
  store.setAnnotation("a", "1");
  store.setMetadata("application_state", "active");
  EXPECT_EQ(store.dump(), "annotation a = 1\nannotation b = 2\nmetadata application_state = active\n");
}

TEST(BugReportData, NullValueRemovesTheKey) {
  auto data = KVBugReportData::sharedInstance();
  data->setDataValue(platform::str("[...]"), "user_perceptibles");
  EXPECT_EQ(platform::describe(data->dataValue("user_perceptibles")), "[...]");
  data->setDataValue(nullptr, "user_perceptibles");
  EXPECT_EQ(data->dataValue("user_perceptibles"), nullptr);
  EXPECT_EQ(data->dataValues()->count(), 0u);
}

}  // namespace
