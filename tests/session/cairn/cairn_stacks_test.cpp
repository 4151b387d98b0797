// The two stacks: the scoped-defaults caching container and the marker logging-policy store.
#include <gtest/gtest.h>

#include "platform/app/temp_root.h"
#include "platform/files/file_system.h"
#include "session/cairn/cairn_stacks.h"
#include "session/cairn/cairn_test_support.h"

namespace {

using namespace platform;
using cairn_testing::Recorded;

class CairnStacksTest : public platform::testing::TempRootTest {
 protected:
  // The base set-up comes first because it provides root_, from which the folder is built.
  void SetUp() override {
    TempRootTest::SetUp();
    dir_ = root_ + "/mrk";
    ASSERT_TRUE(fs::createDirectory(dir_));
  }
  // Each call builds a new stack over the same folder and the standard defaults, so a second store
  // sees only what the first one really stored.
  Ref<QMCairnKeyValueDataStore> markerStore(QMCairnMigrationDirection direction = QMCairnMigrationDirection::DefaultsToFiles) {
    return QMCairnMakeMarkerLoggingPolicyStore(direction, dir_);
  }
  /// Writes through the store's container and waits for the write.
  static void write(const QMCairnKeyValueDataStore& store, const Id& value, const std::string& key) {
    Recorded done;
    // Goes through the container because its send takes a completion, which lets a failed write
    // show up as an error here.
    store.container()->sendValue(value, key, done.completion());
    ASSERT_FALSE(done.error()) << key;
  }
  std::string dir_;
};

TEST(CairnFileNames, OrdinaryKeysAreTheirOwnNamesAndNoKeyLeavesTheFolder) {
  // Only a leading dot is encoded, so "../x" becomes "%2E.%2Fx" with its second dot kept. The
  // percent sign is encoded too, or the key "%2E." would share a file with "..". Bytes above 0x7F
  // stay as they are. The limit is 255 bytes after encoding: 100 slashes take 300 and get no name.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"KVMRKLoggingPolicyModel-123", "KVMRKLoggingPolicyModel-123"},
      {"a.b c", "a.b c"},
      {"../x", "%2E.%2Fx"},
      {"a/b", "a%2Fb"},
      {"..", "%2E."},
      {".", "%2E"},
      {".x", "%2Ex"},
      {"50%", "50%25"},
      {std::string("x\n\x7F\x01", 4), "x%0A%7F%01"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", std::nullopt},
      {std::string(255, 'k'), std::string(255, 'k')},
      {std::string(256, 'k'), std::nullopt},
      {std::string(100, '/'), std::nullopt},  // 300 bytes once encoded
  };
  for (const auto& [key, name] : rows) EXPECT_EQ(QMCairnFileNameForKey(key), name) << key;
}

TEST_F(CairnStacksTest, MarkerStoreWritesOneArchiveFilePerKey) {
  auto store = markerStore();
  write(*store, dict({{"checksum", "abc"}, {"ids", arr({1, 2})}}), "model");
  auto files = fs::contentsOfDirectory(dir_);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, std::vector<std::string>{"model"});
  auto bytes = fs::readFile(dir_ + "/model", {.maxBytes = 1 << 30});
  ASSERT_TRUE(bytes);
  auto decoded = KeyedUnarchiver::unarchivedObjectOfClass("NSDictionary", *dataOf(*bytes));
  EXPECT_TRUE(isEqual(decoded, dict({{"checksum", "abc"}, {"ids", arr({1, 2})}})));
  // In this direction a new value goes to its file only; the defaults are just the source of older
  // values.
  EXPECT_FALSE(UserDefaults::standard()->objectForKey("model"));

  // A new store (as in a new process) reads it back; typed reads go through the same stack.
  auto again = markerStore();
  EXPECT_TRUE(isEqual(again->dictionaryForKey("model"), dict({{"checksum", "abc"}, {"ids", arr({1, 2})}})));
  // Removal through the store has to reach the file, or the next store would bring the value back.
  again->removeObjectForKey("model");
  EXPECT_FALSE(again->objectForKey("model"));
  EXPECT_FALSE(fs::fileExists(dir_ + "/model"));
}

TEST_F(CairnStacksTest, MarkerStoreMovesDefaultsValuesToFilesAsTheyAreRead) {
  UserDefaults::standard()->setObject(str("legacy"), "owner");
  auto store = markerStore();
  EXPECT_TRUE(isEqual(store->objectForKey("owner"), str("legacy")));
  EXPECT_TRUE(fs::fileExists(dir_ + "/owner"));
  // The value is moved, not copied, so a single place holds it after the read.
  EXPECT_FALSE(UserDefaults::standard()->objectForKey("owner"));
  EXPECT_TRUE(isEqual(markerStore()->objectForKey("owner"), str("legacy")));  // now from the file

  // The other direction moves files back into the defaults.
  auto back = markerStore(QMCairnMigrationDirection::FilesToDefaults);
  EXPECT_TRUE(isEqual(back->objectForKey("owner"), str("legacy")));
  EXPECT_FALSE(fs::fileExists(dir_ + "/owner"));
  EXPECT_TRUE(isEqual(UserDefaults::standard()->objectForKey("owner"), str("legacy")));
  // The direction also decides where new values go, not only where old ones are moved to.
  write(*back, num(5), "count");
  EXPECT_TRUE(isEqual(UserDefaults::standard()->objectForKey("count"), num(5)));
  EXPECT_FALSE(fs::fileExists(dir_ + "/count"));
}

TEST_F(CairnStacksTest, HostileKeysStayInsideTheFolderAndReadBack) {
  auto store = markerStore();
  // The list holds both ".." and its encoded form "%2E.", so seven files for seven keys proves
  // that no two keys share a name.
  const std::vector<std::string> keys = {"../x", "a/b", "..", ".x", ".", "%2E.", "/etc/passwd"};
  for (const auto& key : keys) write(*store, str("v" + key), key);
  auto files = fs::contentsOfDirectory(dir_);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), keys.size());
  // The folder is root_/mrk, so "../x" used as it stands would have created this file.
  EXPECT_FALSE(fs::fileExists(root_ + "/x"));
  auto fresh = markerStore();
  for (const auto& key : keys) EXPECT_TRUE(isEqual(fresh->objectForKey(key), str("v" + key))) << key;

  // A key that names no file is kept where the migration comes from, the standard defaults.
  write(*fresh, str("v"), "");
  // The file write fails for want of a name, and the migrating layer then keeps the value in the
  // layer it migrates from. The write still counts as a success and no file is added.
  EXPECT_TRUE(isEqual(fresh->objectForKey(""), str("v")));
  EXPECT_TRUE(isEqual(UserDefaults::standard()->objectForKey(""), str("v")));
  EXPECT_EQ(fs::contentsOfDirectory(dir_)->size(), keys.size());
}

TEST_F(CairnStacksTest, MarkerStoreRefusesArchivesOfOtherClasses) {
  // With the class registered, the archive is valid and the class is known, so the read below has
  // to fail on the class not being among those allowed.
  QMCairnAttribution::registerForCoding();
  auto foreign = KeyedArchiver::archivedDataWithRootObject(cairn_testing::testAttribution());
  ASSERT_TRUE(foreign);
  // Puts the file in place directly, since the store would archive the bytes once more; "planted"
  // needs no encoding, so key and file name are the same.
  ASSERT_TRUE(fs::writeFile(dir_ + "/planted", std::string(foreign->bytes().begin(), foreign->bytes().end())));
  Ref<Error> error;
  EXPECT_FALSE(markerStore()->container()->objectForKey("planted", &error));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->userInfo()->objectForKey(kQMCairnErrorLayerDescription));
}

TEST_F(CairnStacksTest, CachingContainerServesReadsFromMemory) {
  auto defaults = UserDefaults::standard();
  // Set behind the container's back. Reads end at the cache, which starts with the seed alone, so
  // this value stays unseen.
  defaults->setObject(str("only in defaults"), "d");
  auto container = QMCairnMakeUserDefaultsCachingContainer(defaults, mdict({{"seeded", 1}}), false);
  EXPECT_TRUE(isEqual(container->objectForKey("seeded"), num(1)));
  Ref<Error> error;
  EXPECT_FALSE(container->objectForKey("d", &error));  // a value only in user defaults is not found
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3);
  EXPECT_TRUE(error->userInfo()->objectForKey(kQMCairnErrorKey));

  // The writes are not waited for, yet the read gives 19 at once because it comes from the cache.
  for (int i = 0; i < 20; ++i) container->sendValue(num(i), "n");
  EXPECT_TRUE(isEqual(container->objectForKey("n"), num(19)));
  Recorded flushed;
  // The writes to the defaults may still be queued, so the flush has to complete before the
  // defaults are read; without it that check would be a race.
  container->flushWithCompletionScheduler(nullptr, flushed.completion());
  EXPECT_FALSE(flushed.error());
  EXPECT_TRUE(isEqual(defaults->objectForKey("n"), num(19)));  // landed in call order
  EXPECT_TRUE(container->dictionaryRepresentation()->isEqual(*dict({{"seeded", 1}, {"n", 19}})));

  // The outermost layer has to be the read-ahead one, as the cache-only reads above depend on it.
  auto layer = std::dynamic_pointer_cast<QMCairnCacheMultiplexingReadAheadLayer>(container->layer());
  ASSERT_TRUE(layer);
  EXPECT_EQ(container->attribution()->consumer->utf8(), "QMUserDefaults");
  EXPECT_EQ(container->attribution()->contents->utf8(), "identifiers");
}

// The switches, read through the facade: on, with the files → defaults direction.
TEST_F(CairnStacksTest, PolicyDefaultsFollowTheSwitches) {
  // Both switches are set before the store is asked for, since they decide whether this store is
  // used and in which direction it migrates. Each is a dictionary with its value under "v".
  UserDefaults::standard()->setObject(
      dict({{"qm_ios_mrk_logging_policy_cairn.enable_cairn_store", dict({{"v", boolean(true)}})},
            {"qm_ios_mrk_logging_policy_cairn.migrate_files_to_user_defaults", dict({{"v", boolean(true)}})}}),
      "KVRezadiVuzizuStartupConfigs");
  auto defaults = QMCairnMarkerLoggingPolicyUserDefaults();
  // The function returns the general defaults interface, so this cast is what shows that the
  // switch selected the Cairn store.
  auto store = std::dynamic_pointer_cast<QMCairnKeyValueDataStore>(defaults);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->container()->attribution()->owner->utf8(), "QMMRKoggingPolicySingleton");
  write(*store, str("x"), "policy-key");
  EXPECT_TRUE(isEqual(UserDefaults::standard()->objectForKey("policy-key"), str("x")));  // files → defaults
}

}  // namespace
