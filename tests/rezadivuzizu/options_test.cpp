// Read options and the empty configuration object.
#include "rezadivuzizu/options.h"

#include <gtest/gtest.h>

#include "rezadivuzizu/empty_impl.h"

namespace {

TEST(Options, FreshAndSharedInstances) {
  KVRezadiVuzizuOptions fresh;
  // 23 is the state before any read has filled in a source.
  EXPECT_EQ(fresh.valueSource(), 23);
  EXPECT_EQ(rezadivuzizu::valueSourceName(fresh.valueSource()), "UNKNOWN_SOURCE");
  // Each setter returns the object itself, which allows the chain.
  fresh.setGetLatest().setWithoutLogging();
  EXPECT_TRUE(fresh.getLatest());
  EXPECT_FALSE(fresh.record()->isLatest);  // the object's flag, not the record's
  EXPECT_TRUE(fresh.record()->isWithoutLogging);

  EXPECT_EQ(KVRezadiVuzizuOptions::none(), KVRezadiVuzizuOptions::none());
  EXPECT_FALSE(KVRezadiVuzizuOptions::none()->record()->isWithoutLogging);
  EXPECT_TRUE(KVRezadiVuzizuOptions::withoutLogging()->record()->isWithoutLogging);
  EXPECT_TRUE(KVRezadiVuzizuOptions::latest()->getLatest());
  EXPECT_TRUE(KVRezadiVuzizuOptions::fromRN()->record()->isFromRN);
  EXPECT_TRUE(KVRezadiVuzizuOptions::fromInternalRequest()->record()->isFromInternalRequest);
}

TEST(Options, ReadsNeverWriteTheSharedInstances) {
  apiOptions scratch;
  // For a shared instance the read gets the scratch copy to write into. Writing source 0 there
  // leaves the shared record at 23; otherwise one caller's read would change what all other users
  // of the instance see.
  apiOptions* record = KVRezadiVuzizuOptions::withoutLogging()->recordForRead(scratch);
  EXPECT_EQ(record, &scratch);
  EXPECT_TRUE(record->isWithoutLogging);  // a copy of the shared record
  record->valueSource = 0;
  EXPECT_EQ(KVRezadiVuzizuOptions::withoutLogging()->valueSource(), 23);

  KVRezadiVuzizuOptions own;
  // Asking for the source has to come before the read: the object then hands out its own record
  // instead of the scratch, and source 1 lands where the caller can see it.
  own.setRequestForValueSource();
  own.recordForRead(scratch)->valueSource = 1;  // the caller's own object gets the source back
  EXPECT_EQ(own.valueSource(), 1);
}

TEST(Options, ValueSourceNames) {
  using rezadivuzizu::valueSourceName;
  EXPECT_EQ(valueSourceName(0), "SERVER");
  EXPECT_EQ(valueSourceName(9), "MCS_CLIENT_OVERRIDE");
  EXPECT_EQ(valueSourceName(14), "DEFAULT__MISMATCH_STABLE_ID");
  EXPECT_EQ(valueSourceName(22), "DEFAULT__MISSING_SERVER_VALUE_INVALID_SLOT_ID");
  // 24 is just past the highest named source, 23, and -1 just below the lowest; neither is an
  // error.
  EXPECT_EQ(valueSourceName(24), "SERVER");  // anything else reads as a server value
  EXPECT_EQ(valueSourceName(-1), "SERVER");
}

TEST(EmptyImpl, AnswersDefaultsAndZeroes) {
  auto empty = KVRezadiVuzizuEmptyImpl::sharedInstance();
  ASSERT_EQ(empty, KVRezadiVuzizuEmptyImpl::sharedInstance());
  const auto& o = KVRezadiVuzizuOptions::none();
  EXPECT_FALSE(empty->getBool(1));
  EXPECT_FALSE(empty->getBool(1, o));
  EXPECT_EQ(empty->getInt64(1), 0);
  EXPECT_EQ(empty->getDouble(1, o), 0.0);
  EXPECT_EQ(empty->getString(1), "");
  EXPECT_EQ(empty->getString(1, o), "");
  // The tier is the exception among the numbers: its empty answer is -1, not 0.
  EXPECT_EQ(empty->getTier(1), -1);
  EXPECT_EQ(empty->getLoggingID(1), "");
  EXPECT_FALSE(empty->hasValidConfig());
  EXPECT_FALSE(empty->hasValidManager());
  EXPECT_EQ(empty->getEpVersion(1, 2), 0);
  EXPECT_EQ(empty->getUnitType(), 0);
  EXPECT_EQ(empty->getDeviceId(), "");
  ASSERT_TRUE(empty->getLatestConfigFilePath());
  EXPECT_EQ(empty->getLatestConfigFilePath()->absoluteString(), "");
  EXPECT_NE(empty->accessedConfigs(), empty->accessedConfigs());  // a new set each time
  EXPECT_EQ(empty->accessedConfigs()->count(), 0u);
  // Registering a listener reports success even on the empty object, so callers need no special
  // case for it.
  EXPECT_TRUE(empty->addGlobalChangeListener([] {}));
  EXPECT_TRUE(empty->addChangeListener([] {}, 3));
  empty->logExposureForBoolParameter(1);

  // Its deprecated-API context and its per-configuration contexts are itself.
  auto deprecated = empty->contextWithDeprecatedDefaultsAPI();
  // The two pointers have different static types, so the cast brings them to one type before their
  // identity is compared.
  EXPECT_EQ(dynamic_cast<KVRezadiVuzizuEmptyImpl*>(deprecated.get()), empty.get());
  EXPECT_EQ(empty->contextForConfig(5).get(), static_cast<KVRezadiVuzizuContext*>(empty.get()));
  // Overloads that take a default return it unchanged; those without one give false, zero or an
  // empty text.
  EXPECT_TRUE(deprecated->getBool(1, true));
  EXPECT_EQ(deprecated->getInt64(1, o, 7), 7);
  EXPECT_EQ(deprecated->getDouble(1, 2.5), 2.5);
  EXPECT_EQ(deprecated->getString(1, o, "d"), "d");
}

}  // namespace
