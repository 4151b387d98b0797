/*
 * Exercises notification contents updated from a message intent, the donation of interactions and
 * the contacts authorization status. intentFrom builds the sender and intent for the first two
 * tests. The donation test receives its results through promises, because the completion runs on
 * another thread and its outcome can only be checked once the future is ready. The donation count
 * and the authorization status are static, so the test compares the count with an earlier reading
 * and puts the status back at its end.
 */
#include "platform/intents/intents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace platform;

// A null avatar gives a person without an image; the donation test uses that form.
Ref<INSendMessageIntent> intentFrom(const std::string& name, const char* avatar) {
  auto handle = std::make_shared<INPersonHandle>(name, INPersonHandleType::Unknown);
  auto image = avatar ? INImage::imageWithURL(URL::withString(avatar)) : nullptr;
  auto person = std::make_shared<INPerson>(handle, name, image);
  return std::make_shared<INSendMessageIntent>(INOutgoingMessageType::OutgoingMessageText, person);
}

TEST(Intents, UpdatingAContentRecordsTheSenderAndAvatar) {
  auto content = std::make_shared<MutableNotificationContent>();
  content->setBody("hi");
  Ref<Error> error;
  auto updated = content->contentByUpdatingWithProvider(*intentFrom("Ana", "https://example.com/a.png"), &error);
  ASSERT_TRUE(updated) << describe(error);
  EXPECT_EQ(updated->body(), "hi");
  const auto& context = updated->communicationContext();
  ASSERT_TRUE(context);
  EXPECT_TRUE(isEqual(context->objectForKey("senderDisplayName"), str("Ana")));
  EXPECT_TRUE(isEqual(context->objectForKey("senderImageURL"), str("https://example.com/a.png")));
  EXPECT_TRUE(updated->dictionaryRepresentation()->objectForKey("communicationContext"));

  // Without a sender the intent is incomplete and the update fails.
  INSendMessageIntent noSender(INOutgoingMessageType::OutgoingMessageText, nullptr);
  EXPECT_FALSE(content->contentByUpdatingWithProvider(noSender, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kContentProvidingInvalid);
  // A null URL yields no image at all, not an image without a source.
  EXPECT_FALSE(INImage::imageWithURL(nullptr));
}

TEST(Intents, DonationCompletesOnceOnAnotherThread) {
  auto interaction = std::make_shared<INInteraction>(intentFrom("Ana", nullptr));
  interaction->setDirection(INInteractionDirection::Incoming);
  const long before = INInteraction::donatedInteractionCount();
  std::promise<std::pair<std::thread::id, bool>> done;
  interaction->donateInteractionWithCompletion(
      [&done](const Ref<Error>& error) { done.set_value({std::this_thread::get_id(), error == nullptr}); });
  auto future = done.get_future();
  // The bounded wait turns a completion that never comes into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [thread, succeeded] = future.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(INInteraction::donatedInteractionCount(), before + 1);

  std::promise<Ref<Error>> failed;
  // The interaction is a temporary that ends with this statement, so the completion may run after
  // it is gone. Without an intent the donation must still complete, with an error.
  INInteraction(nullptr).donateInteractionWithCompletion([&failed](const Ref<Error>& error) { failed.set_value(error); });
  auto failure = failed.get_future();
  ASSERT_EQ(failure.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(failure.get());
}

TEST(Intents, ContactsStatusStartsNotDetermined) {
  EXPECT_EQ(CNContactStore::authorizationStatusForEntityType(CNEntityType::Contacts), CNAuthorizationStatus::NotDetermined);
  CNContactStore::setAuthorizationStatus(CNAuthorizationStatus::Denied);
  EXPECT_EQ(CNContactStore::authorizationStatusForEntityType(CNEntityType::Contacts), CNAuthorizationStatus::Denied);
  CNContactStore::setAuthorizationStatus(CNAuthorizationStatus::NotDetermined);
}

}  // namespace
