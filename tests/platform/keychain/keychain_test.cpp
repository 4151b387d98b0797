// The keychain's group files through the struct calls: round trips, matching, the locked device,
// bad group names, encryption at rest, damaged files, foreign keys, version-1 files and failed
// writes.
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "keychain_fixture.h"
#include "platform/files/file_ops.h"
#include "platform/files/file_system.h"
#include "platform/keychain/keychain_storage.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/files/held_lock.h"
#include "tests/platform/files/planted_files.h"
#include "tests/platform/files/store_faults.h"

namespace platform::keychain {
namespace {

using testing::KeychainTest;
using testing::modeOf;

GenericPasswordItem item(std::string service, std::optional<std::string> account, std::string secret) {
  GenericPasswordItem i;
  i.service = std::move(service);
  i.account = std::move(account);
  i.generic = R"({"k":"v"})";
  i.value = SecretBytes(secret);
  return i;
}

// A version-1 group file, as earlier builds wrote it (generic passwords in clear).
std::string version1File(const std::vector<GenericPasswordItem>& items) {
  auto u32 = [](std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto field = [&](std::string& out, std::string_view bytes) {
    u32(out, static_cast<uint32_t>(bytes.size()));
    out.append(bytes);
  };
  std::string out("KVKC\x01", 5);
  u32(out, static_cast<uint32_t>(items.size()));
  for (const GenericPasswordItem& i : items) {
    out.push_back(static_cast<char>((i.account ? 1 : 0) | (i.generic ? 2 : 0) | (i.accessible ? 4 : 0) | (i.value ? 8 : 0)));
    field(out, i.service);
    if (i.account) field(out, *i.account);
    if (i.generic) field(out, *i.generic);
    if (i.accessible) field(out, *i.accessible);
    if (i.value) field(out, i.value->view());
  }
  return out;
}

TEST_F(KeychainTest, ItemsRoundTripInPrivateFilesPerGroup) {
  ASSERT_EQ(save("group.a", item("svc", "alice", "s1")), errSecSuccess);
  ASSERT_EQ(save("group.a", item("svc", std::nullopt, "s2")), errSecSuccess);
  ASSERT_EQ(save("group.a", item("svc", "alice", "s3")), errSecSuccess);  // same key: replaced
  EXPECT_EQ(modeOf(keychainDir()), 0700u);
  EXPECT_EQ(modeOf(groupPath("group.a")), 0600u);

  GenericPasswordItem found;
  ASSERT_EQ(copyMatching("group.a", {"svc", "alice"}, &found), errSecSuccess);
  EXPECT_EQ(found.value->view(), "s3");
  EXPECT_EQ(found.generic, R"({"k":"v"})");
  EXPECT_EQ(found.accessible, kSecAttrAccessibleWhenUnlocked);  // the class of an add that names none
  ASSERT_EQ(copyMatching("group.a", {"svc", std::nullopt}, &found), errSecSuccess);  // any account
  EXPECT_EQ(found.account, "alice");  // first added
  ASSERT_EQ(copyMatching("group.a", {std::nullopt, std::nullopt}, &found), errSecSuccess);
  EXPECT_EQ(copyMatching("group.a", {"other", std::nullopt}, &found), errSecItemNotFound);
  EXPECT_EQ(copyMatching("group.b", {}, &found), errSecItemNotFound);  // groups are separate

  EXPECT_EQ(remove("group.a", {"svc", std::nullopt}), errSecSuccess);  // both items
  EXPECT_EQ(copyMatching("group.a", {}, &found), errSecItemNotFound);
  EXPECT_EQ(remove("group.a", {}), errSecItemNotFound);
}

TEST_F(KeychainTest, LockedDeviceRefusesEveryCall) {
  ASSERT_EQ(save("g", item("svc", "a", "s")), errSecSuccess);
  setDeviceLocked(true);
  EXPECT_EQ(lockState(), LockState::beforeFirstUnlock);
  GenericPasswordItem found;
  EXPECT_EQ(copyMatching("g", {}, &found), errSecInteractionNotAllowed);
  EXPECT_EQ(save("g", item("svc", "b", "s")), errSecInteractionNotAllowed);
  EXPECT_EQ(remove("g", {}), errSecInteractionNotAllowed);
  auto error = errorForStatus(errSecInteractionNotAllowed);
  EXPECT_EQ(error->domain(), "NSOSStatusErrorDomain");
  EXPECT_EQ(error->code(), -25308);
  setDeviceLocked(false);
  EXPECT_EQ(copyMatching("g", {"svc", "b"}, &found), errSecItemNotFound);
}

TEST_F(KeychainTest, GroupNamesThatAreNotOneFileNameAreRefused) {
  for (const char* group : {"", ".", "..", "../outside", "a/b", ".lock", ".hidden", "g.lock", "g.unreadable"}) {
    EXPECT_EQ(save(group, item("svc", "a", "s")), errSecParam) << group;
    EXPECT_EQ(copyMatching(group, {}, nullptr), errSecParam) << group;
  }
  EXPECT_FALSE(fs::fileExists(root_ + "/container/outside"));
}

TEST_F(KeychainTest, FilesAreEncryptedWithAPrivateKeyOutsideTheKeychainFolder) {
  ASSERT_EQ(save("g", item("svc", "acct-name", "hunter2-secret")), errSecSuccess);
  const std::string file = *fs::readFile(groupPath("g"), {.maxBytes = 1 << 30});
  EXPECT_EQ(file.substr(0, 5), std::string("KVKC\x02", 5));
  for (const char* clear : {"hunter2-secret", "acct-name", R"({"k":"v"})"}) {
    EXPECT_EQ(file.find(clear), std::string::npos) << clear;
  }
  const std::string key = *fs::readFile(keyPath(), {.maxBytes = 1 << 30});
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(file.find(key), std::string::npos);

  // Every write draws a new nonce; the key stays.
  ASSERT_EQ(save("g", item("svc", "acct-name", "hunter2-secret")), errSecSuccess);
  EXPECT_NE(fs::readFile(groupPath("g"), {.maxBytes = 1 << 30})->substr(5, 24), file.substr(5, 24));
  EXPECT_EQ(*fs::readFile(keyPath(), {.maxBytes = 1 << 30}), key);
  EXPECT_TRUE(lines().empty());
}

TEST_F(KeychainTest, UnreadableFilesHoldNoItemAreReportedAndKeptWhenReplaced) {
  ASSERT_EQ(save("g", item("svc", "a", "secret")), errSecSuccess);
  const std::string good = *fs::readFile(groupPath("g"), {.maxBytes = 1 << 30});
  auto flipped = [&](size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  const std::string damaged[] = {
      "",                                     // empty
      good.substr(0, 20),                     // shorter than header and nonce
      good.substr(0, good.size() - 1),        // tag cut short
      good + "x",                             // trailing byte
      flipped(4),                             // version 3
      flipped(0),                             // bad magic
      flipped(10),                            // nonce
      flipped(40),                            // ciphertext
      flipped(good.size() - 1),               // tag
  };
  for (const std::string& bytes : damaged) {
    ASSERT_TRUE(fs::writeFile(groupPath("g"), bytes));
    GenericPasswordItem found;
    EXPECT_EQ(copyMatching("g", {}, &found), errSecItemNotFound);
    EXPECT_EQ(lines().back(), "keychain: g: unreadable");
    ASSERT_EQ(save("g", item("svc", "b", "new")), errSecSuccess);
    EXPECT_EQ(storage::Store().unreadableCopy("g"), bytes);  // the damaged copy, for a look
    EXPECT_EQ(modeOf(groupPath("g.unreadable")), 0600u);
    ASSERT_EQ(copyMatching("g", {}, &found), errSecSuccess);
    EXPECT_EQ(found.account, "b");
  }
}

TEST_F(KeychainTest, AnotherKeyOrAnotherGroupsFileReadsAsNoItem) {
  ASSERT_EQ(save("g1", item("svc", "a", "one")), errSecSuccess);
  ASSERT_EQ(save("g2", item("svc", "a", "two")), errSecSuccess);
  GenericPasswordItem found;

  // A file copied under another group's name: its associated data no longer fits.
  ASSERT_TRUE(fs::writeFile(groupPath("g2"), *fs::readFile(groupPath("g1"), {.maxBytes = 1 << 30})));
  EXPECT_EQ(copyMatching("g2", {}, &found), errSecItemNotFound);
  EXPECT_EQ(lines().back(), "keychain: g2: unreadable");
  ASSERT_EQ(copyMatching("g1", {}, &found), errSecSuccess);
  EXPECT_EQ(found.value->view(), "one");

  // A replaced key: nothing written with the old one can be read.
  ASSERT_TRUE(fs::writeFile(keyPath(), std::string(32, 'k'), true, nullptr, 0600));
  EXPECT_EQ(copyMatching("g1", {}, &found), errSecItemNotFound);
  EXPECT_EQ(lines().back(), "keychain: g1: unreadable");
}

TEST_F(KeychainTest, AKeyFileOfTheWrongSizeFailsEveryCallAndStays) {
  ASSERT_EQ(save("g", item("svc", "a", "s")), errSecSuccess);
  for (const std::string& key : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    ASSERT_TRUE(fs::writeFile(keyPath(), key, true, nullptr, 0600));
    GenericPasswordItem found;
    EXPECT_EQ(copyMatching("g", {}, &found), errSecIO);
    EXPECT_EQ(save("g", item("svc", "b", "s")), errSecIO);
    EXPECT_EQ(remove("g", {}), errSecIO);
    EXPECT_EQ(*fs::readFile(keyPath(), {.maxBytes = 1 << 30}), key);
  }
}

TEST_F(KeychainTest, VersionOneFilesAreReadAndRewrittenEncrypted) {
  GenericPasswordItem old = item("svc", "alice", "old-clear-secret");
  old.accessible = kSecAttrAccessibleAfterFirstUnlock;
  ASSERT_TRUE(fs::createDirectory(keychainDir(), true, nullptr, 0700));
  ASSERT_TRUE(fs::writeFile(groupPath("g"), version1File({old, item("other", std::nullopt, "x")})));

  GenericPasswordItem found;
  ASSERT_EQ(copyMatching("g", {"svc", "alice"}, &found), errSecSuccess);
  EXPECT_EQ(found.value->view(), "old-clear-secret");
  EXPECT_EQ(found.generic, R"({"k":"v"})");
  EXPECT_EQ(found.accessible, kSecAttrAccessibleAfterFirstUnlock);

  ASSERT_EQ(save("g", item("new", "bob", "s")), errSecSuccess);
  const std::string file = *fs::readFile(groupPath("g"), {.maxBytes = 1 << 30});
  EXPECT_EQ(file.substr(0, 5), std::string("KVKC\x02", 5));
  EXPECT_EQ(file.find("old-clear-secret"), std::string::npos);
  ASSERT_EQ(copyMatching("g", {"svc", "alice"}, &found), errSecSuccess);
  EXPECT_EQ(found.value->view(), "old-clear-secret");
  ASSERT_EQ(copyMatching("g", {"other", std::nullopt}, &found), errSecSuccess);
  EXPECT_FALSE(found.account);
  EXPECT_TRUE(lines().empty());
}

TEST_F(KeychainTest, ADamagedVersionOneFileIsKeptSealedNeverInClear) {
  ASSERT_TRUE(fs::createDirectory(keychainDir(), true, nullptr, 0700));
  const std::string whole = version1File({item("svc", "alice", "old-clear-secret")});
  for (const std::string& damaged : {whole.substr(0, whole.size() - 1), whole + "x", "KVKC" + whole.substr(4, 1) + "?"}) {
    ASSERT_TRUE(fs::writeFile(groupPath("g"), damaged));
    GenericPasswordItem found;
    EXPECT_EQ(copyMatching("g", {}, &found), errSecItemNotFound);
    ASSERT_EQ(save("g", item("svc", "b", "new")), errSecSuccess);
    const std::vector<std::string> names = fs::contentsOfDirectory(keychainDir()).value();
    for (const std::string& name : names) {
      const std::string bytes = *fs::readFile(groupPath(name), {.maxBytes = 1 << 30});
      EXPECT_EQ(bytes.find("old-clear-secret"), std::string::npos) << name;
      EXPECT_EQ(bytes.find("alice"), std::string::npos) << name;
    }
    EXPECT_EQ(fs::readFile(groupPath("g.unreadable"), {.maxBytes = 1 << 30})->substr(0, 5), std::string("KVKC\x02", 5));
    EXPECT_EQ(modeOf(groupPath("g.unreadable")), 0600u);
    EXPECT_EQ(storage::Store().unreadableCopy("g"), damaged);
    ASSERT_EQ(copyMatching("g", {}, &found), errSecSuccess);
    EXPECT_EQ(found.account, "b");
  }
}

// A FIFO, a directory, a link or a file above 16 MiB where a group file belongs is an error at
// once (never a wait for a writer), named on standard error, and left as it is.
TEST_F(KeychainTest, APlantedGroupFileIsAnErrorAtOnce) {
  ASSERT_EQ(save("g", item("svc", "a", "s")), errSecSuccess);
  const std::string sound = *fs::readFile(groupPath("g"), {.maxBytes = 1 << 30});
  planted::HangGuard guard;
  for (planted::Kind kind : planted::kAll) {
    SCOPED_TRACE(planted::nameOf(kind));
    const std::string group = "p" + std::to_string(static_cast<int>(kind));
    planted::plant(kind, groupPath(group), sound, 16 << 20);
    GenericPasswordItem found;
    EXPECT_EQ(copyMatching(group, {}, &found), errSecIO);
    EXPECT_EQ(save(group, item("svc", "b", "s")), errSecIO);
    struct stat st {};
    EXPECT_EQ(::lstat(groupPath(group).c_str(), &st), 0);
  }
}

// The key file is read without waiting on whatever has its name, and before the keychain's lock
// is taken: a FIFO there must not hold up this call or any other keychain user.
TEST_F(KeychainTest, APlantedKeyFileFailsEachCallAtOnceWithOneLineNamingIt) {
  ASSERT_EQ(save("g", item("svc", "a", "s")), errSecSuccess);
  const std::string sound = *fs::readFile(keyPath(), {.maxBytes = 1 << 30});
  planted::HangGuard guard;
  for (planted::Kind kind : planted::kAll) {
    SCOPED_TRACE(planted::nameOf(kind));
    ASSERT_TRUE(fs::removeItem(keyPath()));
    planted::plant(kind, keyPath(), sound, sound.size());
    const size_t before = lines().size();
    GenericPasswordItem found;
    EXPECT_EQ(copyMatching("g", {}, &found), errSecIO);
    EXPECT_EQ(save("g", item("svc", "b", "s")), errSecIO);
    const std::vector<std::string> seen = lines();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen.back().rfind("keychain: " + keyPath() + ": ", 0), 0u) << seen.back();
    struct stat st {};
    EXPECT_EQ(::lstat(keyPath().c_str(), &st), 0);
    (void)fs::removeItem(keyPath() + ".target");
  }
  // The key back in place: the items written with it read again.
  ASSERT_TRUE(fs::removeItem(keyPath()));
  ASSERT_TRUE(fs::writeFile(keyPath(), sound, true, nullptr, 0600));
  GenericPasswordItem found;
  EXPECT_EQ(copyMatching("g", {}, &found), errSecSuccess);
}

// The keychain's lock cannot be had: its file cannot be opened (a folder in its place, which even
// root cannot open for writing) or the lock is refused (a file system without locks). The call
// fails at once, changes nothing, and one line names the lock file.
TEST_F(KeychainTest, ALockThatCannotBeHadFailsTheCallWithOneLineNamingIt) {
  ASSERT_EQ(save("g", item("svc", "a", "s")), errSecSuccess);
  const std::string lockPath = keychainDir() + "/.lock";
  const std::string stored = *fs::readFile(groupPath("g"), {.maxBytes = 1 << 30});
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "open refused" : "lock refused");
    const size_t before = lines().size();
    if (folder) {
      ASSERT_TRUE(fs::removeItem(lockPath));
      ASSERT_TRUE(fs::createDirectory(lockPath));
      EXPECT_EQ(save("g", item("svc", "b", "s")), errSecIO);
      ASSERT_TRUE(fs::removeItem(lockPath));
    } else {
      platform::testing::FileFaults faults;
      faults.failNthCall(1, ENOLCK, FileCall::flock);
      EXPECT_EQ(save("g", item("svc", "b", "s")), errSecIO);
      EXPECT_TRUE(faults.fired());
    }
    const std::vector<std::string> seen = lines();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().rfind("keychain: " + lockPath + ": ", 0), 0u) << seen.back();
    EXPECT_EQ(*fs::readFile(groupPath("g"), {.maxBytes = 1 << 30}), stored);
  }
  GenericPasswordItem found;
  EXPECT_EQ(copyMatching("g", {}, &found), errSecSuccess);
}

// Another process holds the keychain's lock: freed well inside the wait, it is waited for and the
// call works; held past the wait's end, the call fails with one line naming the lock file and
// nothing is claimed (the group file keeps what it held, a read after the hold finds no new item).
TEST_F(KeychainTest, ALockHeldElsewhereIsWaitedForOnlyUntilTheDeadline) {
  ASSERT_EQ(save("g", item("svc", "a", "s")), errSecSuccess);
  const std::string lockPath = keychainDir() + "/.lock";
  GenericPasswordItem found;
  {
    platform::testing::HeldLock holder(lockPath, platform::testing::kBriefHold);
    ASSERT_TRUE(holder.held());
    const platform::testing::LockDeadline deadline(platform::testing::kGenerousDeadline);
    EXPECT_EQ(save("g", item("svc", "b", "s")), errSecSuccess);
  }
  EXPECT_EQ(copyMatching("g", {.service = "svc", .account = "b"}, &found), errSecSuccess);
  const std::string stored = *fs::readFile(groupPath("g"), {.maxBytes = 1 << 30});
  {
    platform::testing::HeldLock holder(lockPath, platform::testing::kLongHold);
    ASSERT_TRUE(holder.held());
    const platform::testing::LockDeadline deadline(platform::testing::kShortDeadline);
    const size_t before = lines().size();
    EXPECT_EQ(save("g", item("svc", "c", "s")), errSecIO);
    const std::vector<std::string> seen = lines();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), "keychain: " + lockPath + ": another process held the lock past the wait's deadline");
  }
  EXPECT_EQ(*fs::readFile(groupPath("g"), {.maxBytes = 1 << 30}), stored);
  EXPECT_EQ(copyMatching("g", {.service = "svc", .account = "c"}, &found), errSecItemNotFound);
}

TEST_F(KeychainTest, TemporaryFilesOfKilledWritersGoWithTheNextWrite) {
  ASSERT_EQ(save("g", item("svc", "a", "s")), errSecSuccess);
  // What writers killed between creating their temporary file and renaming it leave behind, and
  // names of the same look that no writer makes.
  const std::string abandoned[] = {".g.tmp-0D5B1B9E-7C4A-4E0B-9F43-2B7D2E61C0A1", ".g.tmp-6f1c2a3b-0000-4000-8000-00000000abcd"};
  const std::string others[] = {".g.tmp-not-a-uuid", ".h.tmp-0D5B1B9E-7C4A-4E0B-9F43-2B7D2E61C0A1"};
  for (const std::string& name : abandoned) ASSERT_TRUE(fs::writeFile(groupPath(name), "partial"));
  for (const std::string& name : others) ASSERT_TRUE(fs::writeFile(groupPath(name), "kept"));
  ASSERT_EQ(save("g", item("svc", "b", "s")), errSecSuccess);
  for (const std::string& name : abandoned) EXPECT_FALSE(fs::fileExists(groupPath(name))) << name;
  for (const std::string& name : others) EXPECT_TRUE(fs::fileExists(groupPath(name))) << name;
}

TEST_F(KeychainTest, ItemEncodingRejectsMalformedBytes) {
  storage::StoredItem full;
  full.itemClass = storage::ItemClass::internetPassword;
  full.synchronizable = true;
  full.server = "example.com";
  full.port = 8443;
  full.type = 1719165292;
  full.accessControlProtection = kSecAttrAccessibleWhenUnlocked;
  full.accessControlFlags = 3;
  full.value = SecretBytes("v");
  const std::string good = storage::encodeItems({full, storage::StoredItem{}});
  auto decoded = storage::decodeItems(good);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].port, 8443);
  EXPECT_EQ((*decoded)[0].accessControlFlags, 3u);
  EXPECT_TRUE((*decoded)[0].synchronizable);

  std::string unknownTag = good;
  unknownTag[10] = 99;  // first field's tag (after count, class, sync and field count)
  std::string badClass = good;
  badClass[4] = 3;
  for (const std::string& bytes : {good.substr(0, good.size() - 1), good + "x", unknownTag, badClass}) {
    EXPECT_FALSE(storage::decodeItems(bytes));
  }
}

TEST_F(KeychainTest, FailedWriteKeepsTheStoredItems) {
  ASSERT_EQ(save("g", item("svc", "a", "old")), errSecSuccess);
  {
    platform::testing::FileFaults faults;
    faults.failNthCall(1, EIO, FileCall::renameat2, /*andLater=*/true);
    EXPECT_EQ(save("g", item("svc", "a", "new")), errSecIO);
  }
  GenericPasswordItem found;
  ASSERT_EQ(copyMatching("g", {}, &found), errSecSuccess);
  EXPECT_EQ(found.value->view(), "old");
}

// The key and the unreadable copy are written through the system-call table as the group files
// are: a failed step keeps every file as it was and leaves no partial or temporary file.
TEST_F(KeychainTest, AFailedKeyOrCopyWriteKeepsTheFilesAsTheyWere) {
  using platform::testing::FileFaults;
  // A new key's only write fails: no key file, and the next call makes one.
  {
    FileFaults faults;
    faults.failNthCall(1, ENOSPC, FileCall::write, /*andLater=*/true);
    EXPECT_EQ(save("g", item("svc", "a", "s")), errSecIO);
    EXPECT_EQ(faults.count(FileCall::write), 1);
  }
  EXPECT_FALSE(fs::fileExists(keyPath()));
  EXPECT_EQ(fs::contentsOfDirectory(root_ + "/container").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"keychain"});
  ASSERT_EQ(save("g", item("svc", "a", "s")), errSecSuccess);
  // An unreadable group file whose move to its copy fails stays byte for byte.
  const std::string damaged = "KVKC\x02 damaged";
  ASSERT_TRUE(fs::writeFile(groupPath("g"), damaged));
  {
    FileFaults faults;
    faults.failNthCall(1, EIO, FileCall::renameat2, /*andLater=*/true);
    EXPECT_EQ(save("g", item("svc", "b", "s")), errSecIO);
    EXPECT_EQ(faults.count(FileCall::renameat2), 1);
  }
  EXPECT_EQ(fs::readFile(groupPath("g"), {.maxBytes = 1 << 20}), damaged);
  EXPECT_FALSE(fs::fileExists(groupPath("g.unreadable")));
}

TEST_F(KeychainTest, AFullDiskIsToldAsSuchAndKeepsTheStoredItems) {
  ASSERT_EQ(save("g", item("svc", "a", "old")), errSecSuccess);
  {
    platform::testing::FileFaults faults;
    faults.failNthCall(1, ENOSPC, FileCall::write, /*andLater=*/true);  // every write: ENOSPC
    EXPECT_EQ(save("g", item("svc", "a", "new")), errSecDiskFull);
  }
  ASSERT_FALSE(lines().empty());
  EXPECT_NE(lines().back().find(groupPath("g")), std::string::npos) << lines().back();
  EXPECT_NE(lines().back().find(std::strerror(ENOSPC)), std::string::npos) << lines().back();
  GenericPasswordItem found;
  ASSERT_EQ(copyMatching("g", {}, &found), errSecSuccess);
  EXPECT_EQ(found.value->view(), "old");
}

TEST_F(KeychainTest, AContainerRootThatIsAFileIsNamedWithItsReason) {
  ASSERT_TRUE(fs::writeFile(root_ + "/container", "x"));
  EXPECT_EQ(save("g", item("svc", "a", "s")), errSecIO);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "the container root " + root_ + "/container cannot be used: " + std::strerror(ENOTDIR));
}

TEST_F(KeychainTest, ConcurrentWritersLoseNoItem) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(save("g", item("svc", std::to_string(t) + "-" + std::to_string(i), "s")), errSecSuccess);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(copyMatching("g", {"svc", std::to_string(t) + "-" + std::to_string(i)}, nullptr), errSecSuccess);
    }
  }
}

// An item added to a group holding another item: each failed step of the group file's write, and
// a power cut at each step, leaves the old item or the new one and the other item kept; once the
// add reported success, the new item survives a power cut.
platform::testing::StoreWrite keychainAdd(const std::string& folder) {
  platform::testing::StoreWrite s;
  s.folder = folder;
  s.prepare = [] {
    (void)remove("g", {});
    ASSERT_EQ(save("g", item("other", "b", "kept")), errSecSuccess);
    ASSERT_EQ(save("g", item("svc", "a", "old")), errSecSuccess);
  };
  s.write = [] { return save("g", item("svc", "a", std::string(5000, 'n'))) == errSecSuccess; };
  s.readBack = [] {
    GenericPasswordItem found;
    if (copyMatching("g", {"other", "b"}, &found) != errSecSuccess || found.value->view() != "kept") {
      return std::string("other item lost");
    }
    if (copyMatching("g", {"svc", "a"}, &found) != errSecSuccess) return std::string("item lost");
    return std::string(found.value->view());
  };
  s.oldValue = "old";
  s.newValue = std::string(5000, 'n');
  return s;
}

TEST_F(KeychainTest, NthCallFailedInAnAddKeepsTheOldOrNewItem) {
  platform::testing::expectNthCallSweep(keychainAdd(root_ + "/container"));
}

TEST_F(KeychainTest, PowerLossDuringAnAddKeepsTheOldOrNewItem) {
  platform::testing::expectPowerLossAtEveryCall(keychainAdd(root_ + "/container"), root_);
}

// The first add makes the keychain's key as well: once it reported success, a power cut keeps the
// key with the item it opens.
TEST_F(KeychainTest, PowerLossAfterTheFirstAddKeepsTheKeyWithTheItem) {
  ASSERT_TRUE(fs::createDirectory(root_ + "/container", true, nullptr, 0700));
  {
    platform::testing::FileFaults faults;
    faults.recordPowerLoss(root_);
    ASSERT_EQ(save("g", item("svc", "a", "secret")), errSecSuccess);
    faults.cutPower();
  }
  GenericPasswordItem found;
  ASSERT_EQ(copyMatching("g", {"svc", "a"}, &found), errSecSuccess) << (lines().empty() ? "" : lines().back());
  EXPECT_EQ(found.value->view(), "secret");
}

TEST(SecretBytesTest, MovedFromIsEmptyAndDescriptionIsRedacted) {
  SecretBytes secret("token-123");
  SecretBytes moved(std::move(secret));
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): cleared on purpose
  EXPECT_EQ(moved.view(), "token-123");
  EXPECT_STREQ(SecretBytes::description(), "<redacted>");
  std::string buffer = "token-123";
  clearBuffer(buffer);
  EXPECT_TRUE(buffer.empty());
}

// A secret on standard input is read through the file layer's one read, into one buffer made for
// the whole cap before the first byte (every read lands right after the previous one in it, so no
// growing copy is left behind), up to the cap and no further.
TEST(SecretFromStandardInputTest, IsReadInPlaceUpToItsCap) {
  std::vector<std::pair<const char*, size_t>> reads;
  const int savedInput = ::dup(STDIN_FILENO);
  ASSERT_GE(savedInput, 0);
  struct Case {
    std::string input;
    std::optional<std::string> secret;  // nullopt: refused as too large
  };
  const std::string full(kMaxSecretBytes, 's');
  const Case cases[] = {
      {"token\r\n", "token"},
      {"token\n\n", "token\n"},
      {"", ""},
      {full, full},
      {full.substr(1) + "\n", full.substr(1)},
      {full + "\n", std::nullopt},  // the cap counts every byte of the input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::dup2(pipeEnds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(pipeEnds[0]);
    // Written in small pieces, so the reader sees many reads.
    std::thread writer([&c, fd = pipeEnds[1]] {
      for (size_t at = 0; at < c.input.size(); at += 1000) {
        if (::write(fd, c.input.data() + at, std::min<size_t>(1000, c.input.size() - at)) < 0) break;
        std::this_thread::yield();
      }
      ::close(fd);
    });
    reads.clear();
    Ref<Error> error;
    std::optional<SecretBytes> secret;
    {
      platform::testing::FileFaults faults;  // records where each read put its bytes
      faults.watch(FileCall::read, [&reads](const platform::testing::FileCallInfo& call) {
        if (call.result > 0) reads.emplace_back(static_cast<const char*>(call.buffer), static_cast<size_t>(call.result));
      }, /*after=*/true);
      secret = readSecretFromStandardInput(&error);
    }
    writer.join();
    if (c.secret) {
      ASSERT_TRUE(secret);
      EXPECT_EQ(secret->view(), *c.secret);
    } else {
      EXPECT_FALSE(secret);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), EFBIG);
    }
    for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].first, reads[i - 1].first + reads[i - 1].second);
  }
  ASSERT_EQ(::dup2(savedInput, STDIN_FILENO), STDIN_FILENO);
  ::close(savedInput);
}

}  // namespace
}  // namespace platform::keychain
