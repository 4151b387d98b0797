/*
 * Checks how push payloads become notification content, how content is copied and updated, and how
 * image files become attachments. The payload tests build a dictionary, turn it into a request and
 * read the visible fields back from its content. The attachment tests write small files into a
 * temporary folder and point the data store at a subfolder before creating attachments, because a
 * recognized file is moved there. That store setting is static and outlives a test, so each test
 * that sets it also resets it.
 */
#include "platform/notifications/notification_content.h"
#include "platform/notifications/push_payload.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/app/temp_root.h"
#include "tests/platform/files/file_faults.h"

using namespace platform;

namespace {

struct PayloadCase {
  const char* name;
  Ref<Dictionary> payload;
  const char* title;
  const char* subtitle;
  const char* body;
};

// Removes the folder with everything in it, the attachment store included, so a test declares it
// before the attachments whose files live there.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/notif_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The temporary stream closes at the end of the statement, so the bytes are in the file on return.
// Binary mode and the string's own length keep zero bytes intact.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// With context left unset it plays a provider that has nothing to supply, which the update has to
// refuse.
struct Provider : NotificationContentProviding {
  Ref<Dictionary> context;
  Ref<Dictionary> communicationContext() const override { return context; }
};

}  // namespace

TEST(PushPayload, AlertFormsFillTheVisibleFields) {
  // A value of the wrong type counts as absent and does not spoil its neighbours: title 1 gives an
  // empty title while body B is kept. An alert that is a plain string fills the body alone.
  const PayloadCase cases[] = {
      {"dictionary alert", dict({{"aps", dict({{"alert", dict({{"title", "T"}, {"subtitle", "S"}, {"body", "B"}})}})}}),
       "T", "S", "B"},
      {"string alert", dict({{"aps", dict({{"alert", "just text"}})}}), "", "", "just text"},
      {"no aps", dict({{"pnid", "x"}}), "", "", ""},
      {"aps not a dictionary", dict({{"aps", "nope"}}), "", "", ""},
      {"alert of another type", dict({{"aps", dict({{"alert", 5}})}}), "", "", ""},
      {"title of another type", dict({{"aps", dict({{"alert", dict({{"title", 1}, {"body", "B"}})}})}}), "", "", "B"},
  };
  for (const auto& c : cases) {
    auto request = requestFromPushPayload(c.payload, "req-1");
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request->identifier(), "req-1");
    EXPECT_EQ(request->content()->title(), c.title);
    EXPECT_EQ(request->content()->subtitle(), c.subtitle);
    EXPECT_EQ(request->content()->body(), c.body);
    // The whole payload stays available as user info, aps included, even when no visible field
    // could be filled.
    EXPECT_TRUE(isEqual(request->content()->userInfo(), c.payload));
  }
}

TEST(PushPayload, OtherApsFields) {
  auto payload = dict({{"aps", dict({{"alert", "x"},
                                     {"category", "cat"},
                                     {"thread-id", "th"},
                                     {"badge", 4},
                                     {"sound", dict({{"name", "ping.caf"}, {"critical", 1}})},
                                     {"interruption-level", "time-sensitive"}})}});
  auto content = requestFromPushPayload(payload, "r")->content();
  EXPECT_EQ(content->categoryIdentifier(), "cat");
  EXPECT_EQ(content->threadIdentifier(), "th");
  ASSERT_TRUE(content->badge());
  EXPECT_EQ(content->badge()->intValue(), 4);
  EXPECT_EQ(content->sound(), "ping.caf");
  EXPECT_EQ(content->interruptionLevel(), InterruptionLevel::TimeSensitive);

  // An unknown level falls back to Active instead of failing the request.
  auto unknownLevel = requestFromPushPayload(dict({{"aps", dict({{"interruption-level", "loud"}})}}), "r")->content();
  EXPECT_EQ(unknownLevel->interruptionLevel(), InterruptionLevel::Active);
}

TEST(NotificationContent, MutableCopyIsIndependentAndRequestKeepsASnapshot) {
  auto content = std::make_shared<MutableNotificationContent>();
  content->setTitle("before");
  auto request = NotificationRequest::make("id", content);
  content->setTitle("after");
  EXPECT_EQ(request->content()->title(), "before");

  auto copy = cast<MutableNotificationContent>(request->content()->mutableCopy());
  ASSERT_TRUE(copy);
  copy->setBody("changed");
  EXPECT_EQ(request->content()->body(), "");
  EXPECT_FALSE(copy->isEqual(*request->content()));
  // Putting the body back makes the two equal again, so equality compares the fields and not the
  // objects' identity.
  copy->setBody("");
  EXPECT_TRUE(copy->isEqual(*request->content()));
}

TEST(NotificationContent, UpdatingWithProvider) {
  auto content = std::make_shared<MutableNotificationContent>();
  content->setBody("hi");
  Provider incomplete;
  Ref<Error> error;
  EXPECT_FALSE(content->contentByUpdatingWithProvider(incomplete, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kNotificationErrorDomain);

  Provider sender;
  sender.context = dict({{"sender", "Sam"}});
  // Cleared so that the check after the call shows that success leaves no error behind.
  error = nullptr;
  auto updated = content->contentByUpdatingWithProvider(sender, &error);
  ASSERT_TRUE(updated);
  EXPECT_FALSE(error);
  EXPECT_EQ(updated->body(), "hi");
  EXPECT_TRUE(isEqual(updated->communicationContext(), sender.context));
  EXPECT_FALSE(content->communicationContext());
}

// An attachment's type is told by its image's whole signature: a file that only begins like one
// (the first bytes of PNG's eight, "GIF8" without its version) is of no type shown.
TEST(NotificationAttachment, TypesAreToldByTheWholeSignature) {
  TempDir dir;
  NotificationAttachment::setDataStoreDirectory(dir.path() + "/store");
  struct Case {
    std::string bytes;
    const char* type;  // null: unrecognized
  };
  // Strings holding zero bytes are given a length, since a plain literal would end at the first
  // zero: the second case would shrink to four bytes. The two RIFF cases share their first eight
  // bytes, so only what follows, WEBP or WAVE, can tell them apart.
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "public.png"},
      {std::string("\x89PNG\0\0\0\0", 8) + "rest", nullptr},
      {"\xFF\xD8\xFF\xE0rest", "public.jpeg"},
      {"GIF89a-rest", "com.compuserve.gif"},
      {"GIF87a-rest", "com.compuserve.gif"},
      {"GIF8xx-rest", nullptr},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "org.webmproject.webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The extension says nothing about the type, so the answer has to come from the bytes.
    // Numbered names keep files already moved into the store from colliding with later ones.
    const std::string path = dir.path() + "/" + std::to_string(n++) + ".img";
    writeFile(path, c.bytes);
    Ref<Error> error;
    auto attachment = NotificationAttachment::attachmentWithIdentifier("x", path, nullptr, &error);
    if (c.type) {
      ASSERT_TRUE(attachment);
      EXPECT_EQ(attachment->type(), c.type);
    } else {
      EXPECT_FALSE(attachment);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), kAttachmentUnrecognizedType);
    }
  }
  NotificationAttachment::setDataStoreDirectory("");
}

TEST(NotificationAttachment, ValidatesAndTakesOverTheFile) {
  TempDir dir;
  const std::string png = dir.path() + "/a.png";
  writeFile(png, std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  const std::string text = dir.path() + "/b.png";
  // Named like an image but holding text: the name must not decide the type.
  writeFile(text, "not an image");

  Ref<Error> error;
  EXPECT_FALSE(NotificationAttachment::attachmentWithIdentifier("x", dir.path() + "/missing.png", nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kAttachmentInvalidURL);
  error = nullptr;
  EXPECT_FALSE(NotificationAttachment::attachmentWithIdentifier("x", text, nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kAttachmentUnrecognizedType);

  NotificationAttachment::setDataStoreDirectory(dir.path() + "/store");
  // A move that fails (through the file layer's system-call table) leaves the file where it was.
  error = nullptr;
  {
    platform::testing::FileFaults faults;
    // Fails the first renameat2 and the later ones too, so trying the call again cannot rescue the
    // move. The faults end with this block, which lets the next attempt succeed.
    faults.failNthCall(1, EIO, FileCall::renameat2, /*andLater=*/true);
    EXPECT_FALSE(NotificationAttachment::attachmentWithIdentifier("profile_picture", png, nullptr, &error));
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kAttachmentMoveIntoDataStoreFailed);
  EXPECT_EQ(::access(png.c_str(), F_OK), 0);
  error = nullptr;
  // The same file is used again, this time as a file URL instead of a plain path; both forms are
  // accepted.
  auto attachment = NotificationAttachment::attachmentWithIdentifier("profile_picture", "file://" + png, nullptr, &error);
  // Reset before the assertions, because a failing ASSERT returns at once and would leave the
  // store set for later tests.
  NotificationAttachment::setDataStoreDirectory("");
  ASSERT_TRUE(attachment) << (error ? error->description() : "");
  EXPECT_EQ(attachment->identifier(), "profile_picture");
  EXPECT_EQ(attachment->type(), "public.png");
  EXPECT_EQ(attachment->path(), dir.path() + "/store/a.png");
  EXPECT_NE(::access(png.c_str(), F_OK), 0) << "the original file is taken over";
  EXPECT_EQ(::access(attachment->path().c_str(), F_OK), 0);
}
