/*
 * Checks that an app-exit payload is independent of the dictionary it was made from, and that a
 * URL session delegate hands each finished task to the block attached to it. Blocks are attached
 * through a static function. The tests then call the delegate's completion method themselves with
 * a null session, so no network is involved and results can be read right after each call.
 */
#include "notificationservice/app_exit_payload.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using platform::Ref;

TEST(AppExitPayload, KeepsCopiesAndDefaultsToEmptyMetadata) {
  auto metadata = platform::mdict({{"reason", "oom"}});
  KORUAppExitPayload payload(metadata, "app_exit");
  // A payload that shared this dictionary would now report "changed".
  metadata->setObject(platform::str("changed"), "reason");
  EXPECT_TRUE(payload.metadata()->isEqual(*platform::dict({{"reason", "oom"}})));
  EXPECT_EQ(payload.quorlEventName(), "app_exit");

  auto copy = payload.copyPayload();
  EXPECT_NE(copy.get(), &payload);
  EXPECT_TRUE(copy->metadata()->isEqual(*payload.metadata()));
  EXPECT_EQ(copy->quorlEventName(), "app_exit");

  // Null metadata becomes an empty dictionary, so readers can use it without a null check.
  KORUAppExitPayload empty(nullptr, "x");
  ASSERT_TRUE(empty.metadata());
  EXPECT_EQ(empty.metadata()->count(), 0u);
}

TEST(AppExitUploadDelegate, CallsEachTasksBlockOnceWithResponseAndError) {
  _AppExitBackgroundURLSessionDelegate delegate;
  auto task = std::make_shared<platform::URLSessionTask>(7);
  auto response = std::make_shared<platform::HTTPURLResponse>(platform::URL::withString("https://example.com/x"), 200);
  // The completion call carries only the error, so the block's response has to come from the task.
  task->setResponse(response);

  int calls = 0;
  Ref<platform::URLResponse> seenResponse;
  Ref<platform::Error> seenError;
  bool dataWasNull = false;
  _AppExitBackgroundURLSessionDelegate::setCompletionForTask(
      *task, [&](const Ref<platform::Data>& data, const Ref<platform::URLResponse>& r, const Ref<platform::Error>& e) {
        ++calls;
        dataWasNull = data == nullptr;
        seenResponse = r;
        seenError = e;
      });

  auto error = platform::Error::make("NSURLErrorDomain", -1001);
  delegate.didCompleteWithError(nullptr, task, error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(dataWasNull);
  EXPECT_EQ(seenResponse, response);
  EXPECT_EQ(seenError, error);

  // The block went with the first report: a second report of the task calls nothing.
  delegate.didCompleteWithError(nullptr, task, nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(AppExitUploadDelegate, TasksWithoutBlocksAreIgnored) {
  _AppExitBackgroundURLSessionDelegate delegate;
  delegate.didCompleteWithError(nullptr, nullptr, nullptr);
  delegate.didCompleteWithError(nullptr, std::make_shared<platform::URLSessionTask>(1), nullptr);

  // Blocks belong to their own task; detaching with an empty function leaves none.
  auto a = std::make_shared<platform::URLSessionTask>(2);
  auto b = std::make_shared<platform::URLSessionTask>(3);
  int calls = 0;
  _AppExitBackgroundURLSessionDelegate::setCompletionForTask(*a, [&](auto&, auto&, auto&) { ++calls; });
  // Adding 10 tells the blocks apart: the final count is 1 only if the first task's block ran once
  // and this one never did.
  _AppExitBackgroundURLSessionDelegate::setCompletionForTask(*b, [&](auto&, auto&, auto&) { calls += 10; });
  _AppExitBackgroundURLSessionDelegate::setCompletionForTask(*b, {});
  delegate.didCompleteWithError(nullptr, b, nullptr);
  delegate.didCompleteWithError(nullptr, a, nullptr);
  EXPECT_EQ(calls, 1);
  delegate.didBecomeInvalidWithError(nullptr, nullptr);
}

}  // namespace
