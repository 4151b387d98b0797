/*
 * Exercises the round trip of session data through the shared defaults: written as a keyed archive
 * under a key chosen by app kind, then read back, cleared or refused. The first tests use the real
 * writer. The later ones put hand-made values straight under the kind 1 key, so the reader meets
 * input the writer would not produce. Archived forges those objects by borrowing a model's class
 * name and encoding whatever keys a test picks. QMUser has to be registered before a read, which
 * the fixture's constructor sees to.
 */
#include "session/session_data.h"

#include <gtest/gtest.h>

#include <functional>

#include "apimodels/user/qm_user.h"
#include "platform/app/temp_root.h"

namespace {

using platform::Ref;

class SessionDataTest : public platform::testing::TempRootTest {
 protected:
  // The users in session data decode as user models, which readers register first.
  SessionDataTest() { QMUser::registerCodingClass(); }
  Ref<platform::UserDefaults> defaults() { return platform::UserDefaults::suite("group.com.example.app"); }
};

// Keeps order and repeats as they are, so comparing the result checks both. It dereferences data,
// so callers assert that the read succeeded first.
std::vector<std::string> pksOf(const Ref<QMSessionData>& data) {
  std::vector<std::string> out;
  for (const auto& user : data->users()) out.push_back(user->pk());
  return out;
}

TEST_F(SessionDataTest, WrittenSessionDataReadsBackForItsKindOnly) {
  // Three users go in with "123" twice; two are expected back, the repeat dropped at its second
  // place.
  QMSessionData data({std::make_shared<QMUser>("123"), std::make_shared<QMUser>("456"), std::make_shared<QMUser>("123")},
                     "h-1");
  auto extras = platform::MutableDictionary::make();
  ASSERT_TRUE(writeSessionData(defaults(), data, extras.get(), 1));
  auto size = platform::cast<platform::Number>(extras->objectForKey(platform::str("serial_size")));
  ASSERT_TRUE(size);
  // The key is spelled out instead of computed, which also pins the kind 1 key that KeysByKind
  // leaves out. The size reported in extras must equal the stored byte count.
  EXPECT_EQ(defaults()->dataForKey("com.lumora.usersession.sessiondata")->length(), static_cast<size_t>(size->longLongValue()));

  auto read = readSessionDataForAppType(defaults(), 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(pksOf(read), (std::vector<std::string>{"123", "456"}));  // order kept, repeat dropped
  for (const auto& user : read->users()) EXPECT_TRUE(std::dynamic_pointer_cast<QMUser>(user));  // full user models
  EXPECT_EQ(read->halvernID(), "h-1");
  EXPECT_FALSE(readSessionDataForAppType(defaults(), 0));  // other kinds have their own key
  EXPECT_FALSE(readSessionDataForAppType(nullptr, 1));
  EXPECT_FALSE(writeSessionData(nullptr, data, extras.get(), 1));

  // Clearing accepts null extras, unlike the write above, which is given a dictionary to fill.
  ASSERT_TRUE(clearSessionData(defaults(), nullptr, 1));
  EXPECT_FALSE(readSessionDataForAppType(defaults(), 1));
}

TEST_F(SessionDataTest, KeysByKind) {
  EXPECT_EQ(QMSessionDataKeyForAppKind(0), "com.corvane.usersession.sessiondata");
  EXPECT_EQ(QMSessionDataKeyForAppKind(2), "com.dravik.tamsin.usersession.sessiondata");
  EXPECT_EQ(QMSessionDataKeyForAppKind(3), "com.dravik.orvish.usersession.sessiondata");
  EXPECT_EQ(QMSessionDataKeyForAppKind(4), "com.halvern.playground.usersession.sessiondata");
  // Kind 7 gets the same key as kind 0, so the two share one stored value.
  EXPECT_EQ(QMSessionDataKeyForAppKind(7), "com.corvane.usersession.sessiondata");
}

TEST_F(SessionDataTest, WhatDoesNotDecodeAsSessionDataReadsAsNone) {
  const std::string key = QMSessionDataKeyForAppKind(1);
  const Ref<platform::Data> notSessionData =
      platform::KeyedArchiver::archivedDataWithRootObject(platform::arr({"123"}));
  // Each value fails at a different depth: a string where data is expected, data that is no
  // archive, and a valid archive whose root is an array.
  const platform::Id values[] = {platform::str("not data"), platform::dataOf(std::string_view("garbage")),
                                 notSessionData};
  for (const auto& value : values) {
    defaults()->setObject(value, key);
    EXPECT_FALSE(readSessionDataForAppType(defaults(), 1)) << platform::describe(value);
  }
}

/// An object archived under any class name with whatever keys the test writes.
class Archived final : public platform::Object, public platform::Coding {
 public:
  Archived(std::string name, std::function<void(platform::Coder&)> encode)
      : name_(std::move(name)), encode_(std::move(encode)) {}
  // The archive carries this name, so the reader decodes the object as the named model and not as
  // Archived.
  std::string classForCoder() const override { return name_; }
  void encodeWithCoder(platform::Coder& coder) const override { encode_(coder); }
  std::string className() const override { return name_; }

 private:
  std::string name_;
  std::function<void(platform::Coder&)> encode_;
};

TEST_F(SessionDataTest, NumberKeyReadsAsTextAndAKeylessUserSpoilsTheArchive) {
  auto keyless = std::make_shared<Archived>("QMUser", [](platform::Coder&) {});
  auto numbered = std::make_shared<Archived>("QMUser", [](platform::Coder& coder) { coder.encodeObject(platform::num(789), "pk"); });
  auto sessionOf = [](std::vector<platform::Id> users) {
    // Captures users by value because the encoder runs later, during archiving, when sessionOf's
    // parameter no longer exists.
    return std::make_shared<Archived>("QMSessionData", [users](platform::Coder& coder) {
      coder.encodeObject(std::make_shared<platform::Array>(users), "users");
    });
  };
  const std::string key = QMSessionDataKeyForAppKind(1);
  defaults()->setObject(platform::KeyedArchiver::archivedDataWithRootObject(sessionOf({numbered})), key);
  auto read = readSessionDataForAppType(defaults(), 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(pksOf(read), (std::vector<std::string>{"789"}));

  // The good user comes first, yet the read gives nothing at all instead of a list with just
  // "789".
  defaults()->setObject(platform::KeyedArchiver::archivedDataWithRootObject(sessionOf({numbered, keyless})), key);
  EXPECT_FALSE(readSessionDataForAppType(defaults(), 1));
}

TEST_F(SessionDataTest, OnlyTheAllowedClassesAreDecoded) {
  const std::string key = QMSessionDataKeyForAppKind(1);
  // A valid user, so in the mixed array below only the foreign object can cause the refusal; the
  // same user decodes in the set at the end.
  auto user = std::make_shared<Archived>("QMUser", [](platform::Coder& coder) { coder.encodeObject(platform::str("5"), "pk"); });
  auto sessionOf = [](platform::Id users) {
    return std::make_shared<Archived>("QMSessionData", [users](platform::Coder& coder) { coder.encodeObject(users, "users"); });
  };
  // A registered class that is no part of the user model, at the root, among the users, or as
  // the users' collection: nothing decodes.
  platform::CodingRegistry::registerClass("QMForeign", "NSObject", [](const platform::Coder&) -> platform::Id {
    // Fails the test even if the reader goes on to return null: the class must be turned away
    // before its decoder runs.
    ADD_FAILURE() << "a class outside the allow-list was instantiated";
    return platform::str("x");
  });
  auto foreign = std::make_shared<Archived>("QMForeign", [](platform::Coder&) {});
  const platform::Id roots[] = {foreign, sessionOf(std::make_shared<platform::Array>(std::vector<platform::Id>{user, foreign})),
                                sessionOf(foreign)};
  for (const auto& root : roots) {
    defaults()->setObject(platform::KeyedArchiver::archivedDataWithRootObject(root), key);
    EXPECT_FALSE(readSessionDataForAppType(defaults(), 1));
  }
  // Users held in a set decode.
  defaults()->setObject(platform::KeyedArchiver::archivedDataWithRootObject(
                            sessionOf(std::make_shared<platform::Set>(std::vector<platform::Id>{user}))),
                        key);
  auto read = readSessionDataForAppType(defaults(), 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(pksOf(read), (std::vector<std::string>{"5"}));
}

}  // namespace
