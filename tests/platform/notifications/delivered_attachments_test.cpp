// The store of delivered attachments: files are moved out of the extension's folders into one
// folder per request, the content names the moved files, and only the newest notifications'
// folders are kept.
#include "platform/app/container_folders.h"
#include "platform/notifications/delivered_attachments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/temp_root.h"
#include "tests/platform/files/store_faults.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace platform {
namespace {

using DeliveredAttachments = testing::TempRootTest;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// A content with one attachment per name, each file written into the container's tmp/.
Ref<NotificationContent> contentWithFiles(const std::vector<std::string>& names) {
  auto content = std::make_shared<MutableNotificationContent>();
  content->setTitle("Ana");
  content->setUserInfo(dict({{"pi", "p1"}}));
  std::vector<Ref<NotificationAttachment>> attachments;
  for (const std::string& name : names) {
    const std::string path = fs::temporaryDirectory() + name;
    EXPECT_TRUE(fs::writeFile(path, kPNG));
    attachments.push_back(std::make_shared<NotificationAttachment>("profile_picture", path, "public.png"));
  }
  content->setAttachments(attachments);
  return content;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> sortedEntries(const std::string& dir) {
  auto names = fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DeliveredAttachments, FilesMoveIntoTheRequestsFolderAndTheContentNamesThem) {
  Ref<NotificationContent> given = contentWithFiles({"A.png", "B.png"});
  Ref<NotificationContent> kept = takeOverDeliveredAttachments("REQ-1", given);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->attachments().size(), 2u);
  const std::string folder = deliveredAttachmentsDirectory() + "/REQ-1";
  EXPECT_EQ(kept->attachments()[0]->path(), folder + "/A.png");
  EXPECT_EQ(kept->attachments()[1]->path(), folder + "/B.png");
  EXPECT_EQ(kept->attachments()[0]->identifier(), "profile_picture");
  EXPECT_EQ(fs::readFile(folder + "/A.png", {.maxBytes = 1 << 30}).value_or(""), kPNG);
  EXPECT_TRUE(sortedEntries(fs::temporaryDirectory()).empty()) << "nothing stays in tmp/";
  // Everything else of the content is as it was given.
  EXPECT_EQ(kept->title(), "Ana");
  EXPECT_TRUE(isEqual(kept->userInfo(), given->userInfo()));
  EXPECT_EQ(given->attachments()[0]->path(), fs::temporaryDirectory() + "A.png");

  // Without attachments there is nothing to take: the same content, no store.
  auto plain = std::make_shared<NotificationContent>();
  EXPECT_EQ(takeOverDeliveredAttachments("REQ-2", plain), plain);
  EXPECT_FALSE(exists(deliveredAttachmentsDirectory() + "/REQ-2"));
}

TEST_F(DeliveredAttachments, OddIdentifiersAndNamesStayInsideTheStore) {
  struct Case {
    const char* identifier;
    const char* folder;
  };
  const Case cases[] = {{"../../escape", "%2E.%2F..%2Fescape"}, {"a/b", "a%2Fb"}, {"..", "%2E."}, {".hidden", "%2Ehidden"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    Ref<NotificationContent> kept = takeOverDeliveredAttachments(c.identifier, contentWithFiles({"X.png"}));
    ASSERT_EQ(kept->attachments().size(), 1u);
    EXPECT_EQ(kept->attachments()[0]->path(), deliveredAttachmentsDirectory() + "/" + c.folder + "/X.png");
    EXPECT_TRUE(exists(kept->attachments()[0]->path()));
  }

  // The same request delivered again keeps the first file and names the second apart; one file
  // named by two attachments is moved once.
  (void)takeOverDeliveredAttachments("again", contentWithFiles({"X.png"}));
  auto twice = cast<MutableNotificationContent>(contentWithFiles({"X.png"})->mutableCopy());
  twice->setAttachments({twice->attachments()[0], twice->attachments()[0]});
  Ref<NotificationContent> kept = takeOverDeliveredAttachments("again", twice);
  ASSERT_EQ(kept->attachments().size(), 2u);
  const std::string folder = deliveredAttachmentsDirectory() + "/again";
  EXPECT_EQ(kept->attachments()[0]->path(), folder + "/1-X.png");
  EXPECT_EQ(kept->attachments()[1]->path(), folder + "/1-X.png");
  EXPECT_EQ(sortedEntries(folder), (std::vector<std::string>{"1-X.png", "X.png"}));
}

TEST_F(DeliveredAttachments, AFileThatCannotBeMovedIsLeftOutAndSaidSo) {
  testing::DiagnosticLines diagnostics;
  Ref<NotificationContent> given = contentWithFiles({"gone.png", "here.png"});
  ASSERT_TRUE(fs::removeItem(given->attachments()[0]->path()));
  Ref<NotificationContent> kept = takeOverDeliveredAttachments("REQ", given);
  ASSERT_EQ(kept->attachments().size(), 1u);
  EXPECT_EQ(fs::lastPathComponent(kept->attachments()[0]->path()), "here.png");
  const std::vector<std::string> lines = diagnostics.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("gone.png"), std::string::npos) << lines[0];

  // A request without an identifier has no folder: its files are removed, not left in tmp/.
  diagnostics.clear();
  kept = takeOverDeliveredAttachments("", contentWithFiles({"orphan.png"}));
  EXPECT_TRUE(kept->attachments().empty());
  EXPECT_TRUE(sortedEntries(fs::temporaryDirectory()).empty());
  EXPECT_EQ(diagnostics.lines().size(), 1u);
}

TEST_F(DeliveredAttachments, OnlyTheNewestNotificationsFoldersAreKept) {
  const size_t deliveries = kDeliveredNotificationsKept + 6;
  std::vector<std::string> paths;
  for (size_t i = 0; i < deliveries; ++i) {
    Ref<NotificationContent> kept =
        takeOverDeliveredAttachments("req-" + std::to_string(i), contentWithFiles({"n" + std::to_string(i) + ".png"}));
    ASSERT_EQ(kept->attachments().size(), 1u);
    paths.push_back(kept->attachments()[0]->path());
  }
  const std::string store = deliveredAttachmentsDirectory();
  EXPECT_EQ(sortedEntries(store).size(), kDeliveredNotificationsKept);
  for (size_t i = 0; i < deliveries; ++i) {
    EXPECT_EQ(exists(paths[i]), i >= deliveries - kDeliveredNotificationsKept) << paths[i];
  }
  // Entries the store did not make are never counted, never removed: a stray file, a link to a
  // folder, a folder holding a folder (the store only ever puts files into a notification's).
  ASSERT_TRUE(fs::writeFile(store + "/stray", "x"));
  ASSERT_TRUE(fs::createDirectory(root_ + "/elsewhere"));
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (store + "/0-link").c_str()), 0);
  ASSERT_TRUE(fs::createDirectory(store + "/0-nested/inner", true));
  for (const char* name : {"0-link", "0-nested"}) {
    struct timespec old[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (store + "/" + name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  (void)takeOverDeliveredAttachments("last", contentWithFiles({"last.png"}));
  for (const char* name : {"stray", "0-link", "0-nested/inner"}) EXPECT_TRUE(exists(store + "/" + name)) << name;
  EXPECT_EQ(sortedEntries(store).size(), kDeliveredNotificationsKept + 3);
  EXPECT_FALSE(exists(paths[deliveries - kDeliveredNotificationsKept]));
}

// The store deletes, so it must never reach outside the container: a link in place of its folder
// (or of a folder above it) takes no file and loses no entry of where it points.
TEST_F(DeliveredAttachments, ALinkedStoreFolderIsRefusedAndNothingOutsideIsTouched) {
  const std::string store = deliveredAttachmentsDirectory();
  const std::string container = store.substr(0, store.size() - std::string("/Library/Notifications/Attachments").size());
  const std::string outside = root_ + "/outside";
  for (const char* linked : {"Library/Notifications/Attachments", "Library/Notifications"}) {
    SCOPED_TRACE(linked);
    (void)fs::removeItem(container + "/Library");
    (void)fs::removeItem(outside);
    for (int i = 0; i < 70; ++i) {
      const std::string folder = outside + "/f" + std::to_string(i);
      ASSERT_TRUE(fs::createDirectory(folder, true));
      ASSERT_TRUE(fs::writeFile(folder + "/kept.png", kPNG));
    }
    const std::string link = container + "/" + linked;
    ASSERT_TRUE(fs::createDirectory(fs::deletingLastPathComponent(link), true));
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    testing::DiagnosticLines diagnostics;
    Ref<NotificationContent> kept = takeOverDeliveredAttachments("REQ", contentWithFiles({"A.png"}));
    EXPECT_TRUE(kept->attachments().empty());
    EXPECT_EQ(diagnostics.lines().size(), 1u);
    EXPECT_EQ(sortedEntries(outside).size(), 70u);
    EXPECT_TRUE(sortedEntries(fs::temporaryDirectory()).empty()) << "the file is not left behind either";
  }
}

// Whatever mode the extension wrote an attachment with, the store keeps it private, as every
// other file of the container.
TEST_F(DeliveredAttachments, DeliveredFilesArePrivate) {
  Ref<NotificationContent> given = contentWithFiles({"A.png"});
  ASSERT_EQ(::chmod(given->attachments()[0]->path().c_str(), 0644), 0);
  Ref<NotificationContent> kept = takeOverDeliveredAttachments("REQ", given);
  ASSERT_EQ(kept->attachments().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(kept->attachments()[0]->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A delivery's attachment, written as the image writer writes it (its bytes left to the
// system's writeback), taken into a store that holds an earlier delivery: with each call of the
// write and the take-over failed in turn, or the power cut at each, the attachment is delivered
// whole or left out (and said so, once), and the earlier delivery stays; once the content came
// back naming the moved file, that file survives a power cut. The failures reported are the
// diagnostic lines since `prepare` and the image writer's failures (its caller reports each).
testing::StoreWrite attachmentStore(const std::string& root, testing::DiagnosticLines& diagnostics) {
  testing::StoreWrite s;
  s.folder = root + "/container";
  auto writerFailures = std::make_shared<int>(0);
  s.prepare = [folder = s.folder, &diagnostics, writerFailures] {
    (void)fs::removeItem(folder);
    ASSERT_EQ(takeOverDeliveredAttachments("REQ-0", contentWithFiles({"E.png"}))->attachments().size(), 1u);
    ASSERT_TRUE(fs::createDirectory(fs::temporaryDirectory(), true));
    diagnostics.clear();
    *writerFailures = 0;
  };
  s.write = [writerFailures] {
    const std::string path = fs::temporaryDirectory() + "A.png";
    if (!fs::writeFile(path, kPNG, true, nullptr, fs::kDefaultFileMode, fs::WriteSync::deferred)) {
      ++*writerFailures;
      return false;
    }
    auto content = std::make_shared<MutableNotificationContent>();
    content->setAttachments({std::make_shared<NotificationAttachment>("profile_picture", path, "public.png")});
    Ref<NotificationContent> kept = takeOverDeliveredAttachments("REQ-1", content);
    return kept->attachments().size() == 1 &&
           kept->attachments()[0]->path() == deliveredAttachmentsDirectory() + "/REQ-1/A.png";
  };
  s.failureReports = [&diagnostics, writerFailures] {
    return static_cast<int>(diagnostics.lines().size()) + *writerFailures;
  };
  s.readBack = [] {
    const std::string store = deliveredAttachmentsDirectory();
    if (fs::readFile(store + "/REQ-0/E.png", {.maxBytes = 1 << 20}).value_or("") != kPNG) {
      return std::string("the earlier delivery is lost");
    }
    const auto bytes = fs::readFile(store + "/REQ-1/A.png", {.maxBytes = 1 << 20});
    if (!bytes) return std::string("left out");
    return *bytes == kPNG ? std::string("delivered") : "torn: " + std::to_string(bytes->size()) + " bytes";
  };
  s.oldValue = "left out";
  s.newValue = "delivered";
  s.minCalls = 2;
  return s;
}

TEST_F(DeliveredAttachments, NthCallFailedInATakeOverDeliversTheFileWholeOrLeavesItOut) {
  testing::DiagnosticLines diagnostics;
  testing::expectNthCallSweep(attachmentStore(root_, diagnostics));
}

TEST_F(DeliveredAttachments, PowerLossDuringATakeOverKeepsWhatTheContentNames) {
  testing::DiagnosticLines diagnostics;
  testing::expectPowerLossAtEveryCall(attachmentStore(root_, diagnostics), root_);
}

// An attachment whose writer left its bytes to the system's writeback, as the image writer leaves
// the PNG it makes: once the content came back naming the moved file, a power cut keeps it whole.
TEST_F(DeliveredAttachments, PowerLossAfterATakeOverKeepsAnUnsyncedAttachmentWhole) {
  ASSERT_EQ(takeOverDeliveredAttachments("REQ-0", contentWithFiles({"E.png"}))->attachments().size(), 1u);
  testing::FileFaults faults;
  faults.recordPowerLoss(root_);
  const std::string path = fs::temporaryDirectory() + "A.png";
  ASSERT_TRUE(fs::writeFile(path, kPNG, true, nullptr, fs::kDefaultFileMode, fs::WriteSync::deferred));
  auto content = std::make_shared<MutableNotificationContent>();
  content->setAttachments({std::make_shared<NotificationAttachment>("profile_picture", path, "public.png")});
  Ref<NotificationContent> kept = takeOverDeliveredAttachments("REQ-1", content);
  ASSERT_EQ(kept->attachments().size(), 1u);
  faults.cutPower();
  EXPECT_EQ(fs::readFile(kept->attachments()[0]->path(), {.maxBytes = 1 << 20}).value_or("gone"), kPNG);
}

}  // namespace
}  // namespace platform
