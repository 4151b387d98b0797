/*
 * Checks directory enumeration, the finding or creating of standard folders, and resource lookup
 * across the main bundle and its frameworks. Tests lay out real files beneath root_ with the
 * fixture's write and compare the resulting paths. The lookup test depends on order: the whole app
 * folder must be on disk before the first lookup, because the index is not built again for files
 * added later.
 */
#include "foundation/bundle_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/app/container_folders.h"
#include "platform/app/temp_root.h"
#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"
#include "platform/objects/uuid.h"

namespace foundation {
namespace {

namespace fs = platform::fs;
using Names = std::vector<std::string>;

class BundleHelpersTest : public platform::testing::TempRootTest {
 protected:
  // Creates the parent folders first, so a test can name a deep path in one call. A failed ASSERT
  // returns from this helper only; the calling test records the failure and carries on.
  void write(const std::string& path, const std::string& bytes = "x") {
    ASSERT_TRUE(fs::createDirectory(fs::deletingLastPathComponent(path)));
    ASSERT_TRUE(fs::writeFile(path, bytes));
  }
  // Last path components of everything an enumerator yields, sorted.
  static Names names(KORUDirectoryEnumerator& enumerator) {
    // Draws the enumerator down to its null end marker, so an enumerator passed here has nothing
    // left to give.
    Names out;
    while (auto url = enumerator.nextObject()) out.push_back(fs::lastPathComponent(url->path()));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BundleHelpersTest, EnumeratorFiltersByTypeAndName) {
  std::string dir = root_ + "/list dir";
  write(dir + "/.hidden");
  write(dir + "/file.txt");
  ASSERT_TRUE(fs::createDirectory(dir + "/sub"));
  auto url = QMFileURLWithPath(dir);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "file://" + root_ + "/list%20dir");

  // The wanted lists show what the options do: 0 yields everything, 2 leaves out "." and "..", and
  // 3 leaves out ".hidden" as well. The filter works alongside them: {8} keeps the regular file
  // and {4} the directories, so {4} with 0 still yields "." and "..".
  struct Case {
    std::optional<std::set<int>> filter;
    int64_t options;
    Names want;
  } cases[] = {
      {std::nullopt, 3, {"file.txt", "sub"}},
      {std::nullopt, 2, {".hidden", "file.txt", "sub"}},
      {std::nullopt, 0, {".", "..", ".hidden", "file.txt", "sub"}},
      {std::set<int>{8}, 3, {"file.txt"}},
      {std::set<int>{4}, 2, {"sub"}},
      {std::set<int>{4}, 0, {".", "..", "sub"}},
  };
  for (const Case& c : cases) {
    auto enumerator = KORUDirectoryEnumerator::make(*url, c.filter, c.options);
    ASSERT_TRUE(enumerator);
    EXPECT_EQ(names(*enumerator), c.want) << "options " << c.options;
  }

  // Entries come back as file URLs under the base.
  auto enumerator = KORUDirectoryEnumerator::make(*url, std::set<int>{8}, 3);
  auto entry = enumerator->nextObject();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path(), dir + "/file.txt");
  EXPECT_EQ(enumerator->nextObject(), nullptr);

  // A URL that is not a file URL, a missing directory and a regular file each give null from make,
  // not an enumerator that yields nothing.
  EXPECT_EQ(KORUDirectoryEnumerator::make(*platform::URL::withString("https://example.com/x")), nullptr);
  EXPECT_EQ(KORUDirectoryEnumerator::make(*QMFileURLWithPath(root_ + "/missing")), nullptr);
  EXPECT_EQ(KORUDirectoryEnumerator::make(*QMFileURLWithPath(dir + "/file.txt")), nullptr);
}

TEST_F(BundleHelpersTest, SubDirectoriesAreCreatedOnceAndExcludedFromBackup) {
  std::string first = findOrCreateCachesSubDirectory("Logs");
  // The folder exists by now, so this call must find it and return the same path, not fail or pick
  // another name.
  std::string second = findOrCreateCachesSubDirectory("Logs");
  EXPECT_EQ(first, second);
  ASSERT_EQ(first.back(), '/');
  EXPECT_EQ(first, *cachesDirectory() + "/Logs/");
  bool isDirectory = false;
  EXPECT_TRUE(fs::fileExists(first, &isDirectory) && isDirectory);
  // The returned path ends in a slash, which is cut off before the backup flag is looked up.
  EXPECT_TRUE(fs::isExcludedFromBackup(first.substr(0, first.size() - 1)));

  // Application Support gets the program's own sub-directory first.
  std::string support = findOrCreateApplicationSupportSubDirectory("State");
  EXPECT_NE(support.find("/Application Support/"), std::string::npos) << support;
  EXPECT_TRUE(support.ends_with("/State/")) << support;
  EXPECT_EQ(documentsDirectory(), fs::searchPathForDirectoriesInDomains(fs::SearchPathDirectory::Documents)[0]);
}

TEST_F(BundleHelpersTest, UnusableBaseFallsBackToTheTemporaryDirectory) {
  // A regular file where the base directory should be: nothing can be created beneath it.
  write(root_ + "/not-a-dir");
  // The fallback does not keep the wanted name: the result is the temporary directory followed by
  // a UUID, with "Logs" nowhere in it. The temporary path ends in a slash, so cutting off its
  // length leaves just the UUID.
  std::string path = _findOrCreateSubDirectoryWithoutTrailingSlash("Logs", root_ + "/not-a-dir");
  std::string temporary = fs::temporaryDirectory();
  ASSERT_TRUE(path.starts_with(temporary)) << path;
  EXPECT_TRUE(platform::isUUIDString(path.substr(temporary.size()))) << path;
  EXPECT_TRUE(fs::isExcludedFromBackup(path));

  // No base: under the temporary directory.
  EXPECT_EQ(_findOrCreateSubDirectoryWithoutTrailingSlash("Scratch", std::nullopt), temporary + "Scratch");
}

TEST_F(BundleHelpersTest, WellKnownDirectoryErrors) {
  // Starts with a leftover error, so that the null check after the successful call proves the
  // function cleared it.
  platform::Ref<platform::Error> error = platform::Error::make("stale", 1);
  auto caches = _findOrCreateDirectory(13, kUserDomainMask, &error);
  ASSERT_TRUE(caches);
  EXPECT_EQ(error, nullptr);  // cleared on success

  // Failure is told by the empty result, and the error carries both arguments back as numbers: 13
  // for the directory and 8 for the domain mask.
  EXPECT_EQ(_findOrCreateDirectory(13, 8 /* system domain */, &error), std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "DirectoryLocationDomain");
  EXPECT_EQ(error->code(), 0);
  EXPECT_EQ(error->localizedDescription(), "No path found for directory in domain");
  EXPECT_TRUE(platform::isEqual(error->userInfo()->objectForKey("NSSearchPathDirectory"), platform::num(13)));
  EXPECT_TRUE(platform::isEqual(error->userInfo()->objectForKey("NSSearchPathDomainMask"), platform::num(8)));
  // Callers that don't want the details may pass null for the error; the empty result still
  // reports the failure.
  EXPECT_EQ(_findOrCreateDirectory(99, kUserDomainMask, nullptr), std::nullopt);
}

// The resource index is built once per process; this is the only test that builds it, from the
// main bundle set up here.
TEST_F(BundleHelpersTest, ResourceIndexPrefersTheFirstFrameworkAndSkipsInfoPlist) {
  // Both frameworks hold shared.json, to show which copy wins, while only-b.txt is in B alone. The
  // other entries under A are kinds the index skips, except Strings.bundle, a directory that is
  // indexed as a single resource.
  std::string app = root_ + "/Test.app";
  write(app + "/Frameworks/A.framework/shared.json", "from A");
  write(app + "/Frameworks/A.framework/Info.plist", "plist");
  write(app + "/Frameworks/A.framework/Assets.car", "car");
  write(app + "/Frameworks/A.framework/noextension", "x");
  write(app + "/Frameworks/A.framework/Strings.bundle/Info.plist", "bundle");
  write(app + "/Frameworks/A.framework/Folder.dir/inner.txt", "x");
  write(app + "/Frameworks/B.framework/shared.json", "from B");
  write(app + "/Frameworks/B.framework/only-b.txt", "b");
  write(app + "/Frameworks/NotAFramework/elsewhere.txt", "x");
  write(app + "/main-resource.txt", "main");
  // Names the index must skip also exist in the main bundle, which is asked right after the
  // index: finding the main bundle's copy shows the framework's was not indexed.
  for (const char* name : {"Info.plist", "Assets.car", "noextension", "Folder.dir"}) write(app + "/" + name, "main");

  // Listing order decides "first"; find out which framework the directory lists first.
  Names order;
  auto frameworks = KORUDirectoryEnumerator::make(*QMFileURLWithPath(app + "/Frameworks"), std::set<int>{4}, 3);
  while (auto url = frameworks->nextObject()) order.push_back(fs::lastPathComponent(url->path()));
  // Compares positions in the listing: whichever framework stands earlier is the one whose
  // shared.json must be found. NotAFramework may be listed too, but does not affect the
  // comparison.
  std::string first = std::find(order.begin(), order.end(), "A.framework") <
                              std::find(order.begin(), order.end(), "B.framework")
                          ? "A"
                          : "B";

  EXPECT_EQ(QMResourcePathForName("shared.json"), app + "/Frameworks/" + first + ".framework/shared.json");
  EXPECT_EQ(QMResourcePathForName("only-b.txt"), app + "/Frameworks/B.framework/only-b.txt");
  EXPECT_EQ(QMResourcePathForName("Strings.bundle"), app + "/Frameworks/A.framework/Strings.bundle");
  EXPECT_EQ(QMResourcePathForName("main-resource.txt"), app + "/main-resource.txt");
  for (const char* name : {"Info.plist", "Assets.car", "noextension", "Folder.dir"}) {
    EXPECT_EQ(QMResourcePathForName(name), app + "/" + name) << name;
  }
  // Its folder lacks the .framework suffix, so the file is not indexed, and the main bundle has no
  // copy at its top level.
  EXPECT_EQ(QMResourcePathForName("elsewhere.txt"), std::nullopt);

  // QMBundle falls back to the index for resources and bundles it cannot find itself.
  auto main = QMBundle::mainBundle();
  EXPECT_EQ(main->pathForResource("main-resource", "txt"), app + "/main-resource.txt");
  // The index goes by file name, so the sub-directory "some/dir" does not stop the fallback from
  // finding a file that lies elsewhere.
  EXPECT_EQ(main->pathForResource("only-b", "txt", "some/dir"), app + "/Frameworks/B.framework/only-b.txt");
  auto url = main->URLForResource("only-b", "txt");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), app + "/Frameworks/B.framework/only-b.txt");
  EXPECT_EQ(main->URLForResource("absent", "txt"), nullptr);

  // Nothing exists at this path. The last component, "Strings.bundle", is looked up in the index,
  // and the bundle reports the path found there, not the one asked for.
  auto strings = QMBundle::bundleWithPath("/nowhere/Strings.bundle");
  ASSERT_TRUE(strings->nsBundle());
  EXPECT_EQ(strings->bundlePath(), app + "/Frameworks/A.framework/Strings.bundle");
  EXPECT_EQ(QMBundle::bundleWithURL(*QMFileURLWithPath("/nowhere/Strings.bundle"))->bundlePath(),
            app + "/Frameworks/A.framework/Strings.bundle");

  // With no match a QMBundle is still returned, but it wraps no bundle: its own properties come
  // back empty or null, while resource lookups still reach the index.
  auto nothing = QMBundle::bundleWithPath("/nowhere/Missing.bundle");
  EXPECT_FALSE(nothing->nsBundle());
  EXPECT_EQ(nothing->bundlePath(), std::nullopt);
  EXPECT_EQ(nothing->infoDictionary(), nullptr);
  EXPECT_TRUE(nothing->localizations().empty());
  EXPECT_EQ(nothing->pathForResource("only-b", "txt"), app + "/Frameworks/B.framework/only-b.txt");
}

}  // namespace
}  // namespace foundation
