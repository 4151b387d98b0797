// The auth service: the logged-in users, most recently used first, archived after every change,
// with their pks in the device defaults; a failed session-data write is reported, not fatal.
#include "networking/auth_service.h"

#include <gtest/gtest.h>

#include "apimodels/user/qm_user.h"
#include "platform/objects/object.h"

namespace {

// Keeps the pks of each write in order, so a test can check how many archives were made and what
// each held. A write is recorded even when succeed is false; the flag changes only the result
// given back to the service.
class RecordingAuthStore final : public QMAuthStoreType {
 public:
  bool writeSessionData(const QMSessionData& data, platform::MutableDictionary* extras) override {
    std::vector<std::string> pks;
    for (const auto& user : data.users()) pks.push_back(user->pk());
    written.push_back(pks);
    // The extras carry a value known to the tests, so the failure test can look for 12 on the
    // reported event. A null extras pointer is allowed and skips this.
    if (extras) extras->setObject(platform::num(12), "serial_size");
    return succeed;
  }
  [[nodiscard]] std::string storeClassName() const override { return "RecordingAuthStore"; }
  std::vector<std::vector<std::string>> written;
  bool succeed = true;
};

// Defaults held in a plain map. An absent key reads as nullptr, and tests look at the stored
// object through objectForKey.
class RecordingDefaults final : public foundation::KVUserDefaultsInterface {
 public:
  [[nodiscard]] platform::Id objectForKey(std::string_view key) const override {
    auto found = values.find(std::string(key));
    return found == values.end() ? nullptr : found->second;
  }
  void setObject(const platform::Id& value, std::string_view key) override { values[std::string(key)] = value; }
  void removeObjectForKey(std::string_view key) override { values.erase(std::string(key)); }
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryRepresentation() const override {
    return platform::Dictionary::make();
  }
  bool synchronize() override { return true; }
  std::map<std::string, platform::Id> values;
};

// Both logging calls feed one list, so a count of events does not depend on whether the service
// logs at once or in a batch.
class RecordingAnalytics final : public QMAnalyticsLoggerBatched {
 public:
  void logEvent(const platform::Ref<QMAnalyticsEvent>& event) override { events.push_back(event); }
  void logEventImmediately(const platform::Ref<QMAnalyticsEvent>& event) override { events.push_back(event); }
  std::vector<platform::Ref<QMAnalyticsEvent>> events;
};

class AuthServiceTest : public ::testing::Test {
 protected:
  // Makes a new object on every call, so two users with the same pk are still different pointers.
  // The tests use that to tell a replaced object from a kept one. The picture is set only when one
  // is passed.
  static platform::Ref<QMUserProviding> user(const std::string& pk, const std::string& picture = {}) {
    auto made = QMUser::make(pk);
    if (!picture.empty()) made->set_private_profilePicUrl(platform::str(picture));
    return made;
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> pks;
    for (const auto& listedUser : service.usersSortedByAccessTime()) pks.push_back(listedUser->pk());
    return pks;
  }
  std::string storedPks() const {
    return platform::describe(defaults->objectForKey(kQMAuthServiceLoggedInUserPksKey));
  }

  // Only user 1 starts with a picture, which is what the marking test needs to show that a barer
  // object does not replace it.
  platform::Ref<QMSessionData> data = std::make_shared<QMSessionData>(
      std::vector<platform::Ref<QMUserProviding>>{user("1", "https://cdn/1.jpg"), user("2"), user("3")});
  std::shared_ptr<RecordingAuthStore> store = std::make_shared<RecordingAuthStore>();
  std::shared_ptr<RecordingDefaults> defaults = std::make_shared<RecordingDefaults>();
  std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
  // Declared last because members are initialised in declaration order and the service takes the
  // four above it.
  QMAuthService service{data, store, defaults, analytics};
};

TEST_F(AuthServiceTest, MarkingMovesTheUserToTheFrontAndKeepsTheFullerObject) {
  // Held before the first marking so the listed object can be compared by pointer later.
  auto earlier = data->users()[0];
  service.markUserRecentlyUsed(user("3"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"3", "1", "2"}));
  // A new object without a picture does not replace the listed one with it.
  service.markUserRecentlyUsed(user("1"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"1", "3", "2"}));
  // Compares pointers, not pks: user 1 moved to the front, but the object with the picture stayed.
  EXPECT_EQ(service.usersSortedByAccessTime()[0], earlier);
  // One with a picture does; so does a user not listed before.
  auto fresh = user("2", "https://cdn/2.jpg");
  // The list goes from 1, 3, 2 to 2, 1, 3 and then, with the unlisted user 4, to 4, 2, 1, 3. That
  // puts the fresh object at index 1.
  service.markUserRecentlyUsed(fresh);
  service.markUserRecentlyUsed(user("4"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"4", "2", "1", "3"}));
  EXPECT_EQ(service.usersSortedByAccessTime()[1], fresh);
  EXPECT_EQ(store->written.back(), (std::vector<std::string>{"4", "2", "1", "3"}));
  EXPECT_EQ(storedPks(), platform::describe(platform::arr({"4", "2", "1", "3"})));
}

TEST_F(AuthServiceTest, AnEmptyPkChangesNoListButStillArchives) {
  service.markUserRecentlyUsed(user(""));
  EXPECT_EQ(listed(), (std::vector<std::string>{"1", "2", "3"}));
  // Stops the test here if nothing was written, since the next line indexes the first write.
  ASSERT_EQ(store->written.size(), 1u);
  EXPECT_EQ(store->written[0], (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(storedPks(), platform::describe(platform::arr({"1", "2", "3"})));
}

TEST_F(AuthServiceTest, RemovingAndPersistingArchive) {
  // The argument is a new object that is not in the list, so removal has to go by pk and not by
  // pointer.
  service.removeUser(user("2"));
  service.persistAuthenticatedUsers();
  // Two equal entries: one from the removal, one from the explicit persist, which writes even
  // though nothing changed in between.
  EXPECT_EQ(store->written, (std::vector<std::vector<std::string>>{{"1", "3"}, {"1", "3"}}));
  EXPECT_EQ(storedPks(), platform::describe(platform::arr({"1", "3"})));
  EXPECT_TRUE(analytics->events.empty());
}

TEST_F(AuthServiceTest, AFailedWriteIsReportedAndTheDefaultsAreWrittenAllTheSame) {
  // Must come before the removal, because removeUser itself makes the write.
  store->succeed = false;
  service.removeUser(user("1"));
  ASSERT_EQ(analytics->events.size(), 1u);
  const auto& event = analytics->events[0];
  EXPECT_EQ(event->name(), "qmsessionstorage_write_failure");
  // The store field matches what storeClassName returns, and serial_size is the value the store
  // put in the extras before it failed.
  EXPECT_EQ(platform::describe(event->objectForKey("store")), "RecordingAuthStore");
  EXPECT_EQ(platform::describe(event->objectForKey("serial_size")), "12");
  EXPECT_EQ(storedPks(), platform::describe(platform::arr({"2", "3"})));
}

}  // namespace
