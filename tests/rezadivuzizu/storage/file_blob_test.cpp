/*
 * Checks the ways openFileBlob can hold a store file's bytes, and the helpers that read, find and
 * delete whole files, against sound, empty, missing and planted entries. The tests write under the
 * fixture's temporary root and hand one recording logger to the code, so both the result and the
 * logged failure can be asserted. The duplicate-mapping tracker is process-wide state: one test
 * turns it on and TearDown turns it off again.
 */
#include "rezadivuzizu/storage/file_blob.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "tests/platform/files/planted_files.h"

namespace rezadivuzizu {
namespace {

using testing::RecordingErrorLogger;

class FileBlobTest : public testing::StoreTest {
 protected:
  void TearDown() override {
    // The switch is static and would outlive the test that set it, so a later test could log
    // duplicate mappings it does not expect.
    KVRezadiVuzizuFileBlobMemoryMap::setTrackerEnabledForTesting(false);
    StoreTest::TearDown();
  }
  std::shared_ptr<RecordingErrorLogger> logger_ = std::make_shared<RecordingErrorLogger>();
};

TEST_F(FileBlobTest, EveryKindHoldsTheWholeFileUntilReleased) {
  std::string path = write("f", "0123456789");
  // Kind 0 leaves both flags false, 1 sets the first and 2 the second; the two are not tried
  // together.
  for (int kind = 0; kind < 3; ++kind) {
    auto blob = openFileBlob(path, logger_, kind == 1, kind == 2);
    ASSERT_TRUE(blob->hasContent()) << kind;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob->data()), blob->size()), "0123456789");
    blob->releaseContent();
    EXPECT_FALSE(blob->hasContent());
    EXPECT_EQ(blob->size(), 0u);
    blob->releaseContent();  // twice is harmless
  }
  EXPECT_FALSE(openFileBlob("", logger_, false, false)->hasContent());
  EXPECT_TRUE(logger_->errors.empty());
}

TEST_F(FileBlobTest, MappingFailuresAreWordedForDiagnosis) {
  // A file of zero bytes exists, yet is refused for its size, and that size is spelled out in the
  // message.
  auto empty = std::make_unique<KVRezadiVuzizuFileBlobMemoryMap>(write("zero", ""), logger_);
  EXPECT_FALSE(empty->hasContent());
  ASSERT_EQ(logger_->errors.size(), 1u);
  EXPECT_EQ(logger_->errors[0], std::make_tuple(std::string("MmapError"), std::string("mmapFile"),
                                                std::string("Empty or negative file size: 0")));

  logger_->errors.clear();
  std::string missing = root_ + "/missing";
  KVRezadiVuzizuFileBlobMemoryMap none(missing, logger_);
  EXPECT_FALSE(none.hasContent());
  ASSERT_EQ(logger_->errors.size(), 1u);
  const std::string& message = std::get<2>(logger_->errors[0]);
  // Searching backwards from position 0 makes this a starts-with test. The system's error text
  // between this prefix and the suffix checked next varies by platform, so it is not compared.
  EXPECT_EQ(message.rfind("Failed to open file " + missing + ", errno 2, error string ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(" file mode()")) << message;
}

TEST_F(FileBlobTest, TrackerReportsAPathMappedTwiceWhileBothLive) {
  KVRezadiVuzizuFileBlobMemoryMap::setTrackerEnabledForTesting(true);
  std::string path = write("t", "bytes");
  {
    KVRezadiVuzizuFileBlobMemoryMap first(path, logger_);
    KVRezadiVuzizuFileBlobMemoryMap second(path, logger_);
    EXPECT_TRUE(second.hasContent());  // reported, never refused
    EXPECT_EQ(logger_->count("MmapError"), 1u);
    EXPECT_EQ(logger_->errors.back(), std::make_tuple(std::string("MmapError"), std::string("found mapped file"), path));
    // Both let go before the path is mapped again: the count staying at 1 below shows that a
    // released path leaves the tracker.
    first.releaseContent();
    second.releaseContent();
  }
  KVRezadiVuzizuFileBlobMemoryMap again(path, logger_);
  EXPECT_EQ(logger_->count("MmapError"), 1u);
}

// A FIFO, a directory, a link (to a sound file or to /dev/zero) or a file above the cap where a
// store or a file read whole is expected: nothing is read or mapped, nothing waits, and the failure
// is logged as for a file that cannot be opened.
TEST_F(FileBlobTest, PlantedEntriesGiveNoContentAtOnce) {
  constexpr uint64_t kCap = 64;
  planted::HangGuard guard;
  for (planted::Kind kind : planted::kAll) {
    SCOPED_TRACE(planted::nameOf(kind));
    const std::string path = root_ + "/planted-" + std::to_string(static_cast<int>(kind));
    // The ten bytes are well below the 64-byte cap, so a link to a sound file is refused for being
    // a link and not for its size.
    planted::plant(kind, path, "0123456789", kCap);
    logger_->errors.clear();
    std::string out = "kept";
    EXPECT_FALSE(readFileToString(&out, path, kCap, logger_.get()));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(logger_->count("FileReadError"), 1u);
    if (kind == planted::Kind::oversized) continue;  // stores have the format's 4 GiB limit
    EXPECT_FALSE(openFileBlob(path, logger_, false, false)->hasContent());
    EXPECT_EQ(logger_->count("MmapError"), 1u);
    EXPECT_FALSE(openFileBlob(path, logger_, true, false)->hasContent());
    EXPECT_FALSE(openFileBlob(path, logger_, false, true)->hasContent());
  }
}

TEST_F(FileBlobTest, FileFunctions) {
  std::string out = "kept";
  // An empty file counts as a failed read and leaves the output string as it was.
  EXPECT_FALSE(readFileToString(&out, write("empty", ""), 64, logger_.get()));
  EXPECT_EQ(out, "kept");
  // The cap is inclusive: three bytes pass with a limit of 3.
  EXPECT_TRUE(readFileToString(&out, write("full", "abc"), 3, logger_.get()));
  EXPECT_EQ(out, "abc");
  EXPECT_FALSE(readFileToString(&out, root_ + "/none", 64, logger_.get()));
  EXPECT_EQ(logger_->errors.back(), std::make_tuple(std::string("FileReadError"), std::string("open"), root_ + "/none"));

  EXPECT_TRUE(fileExists(root_ + "/full", logger_.get()));
  EXPECT_FALSE(fileExists(root_ + "/none", logger_.get()));
  EXPECT_TRUE(deleteCorruptedFile(root_ + "/full", logger_.get()));
  EXPECT_FALSE(fileExists(root_ + "/full", logger_.get()));
  EXPECT_FALSE(deleteCorruptedFile(root_ + "/full", logger_.get()));  // nothing there: not an error
  EXPECT_EQ(logger_->count("FileDeleteError"), 0u);
}

}  // namespace
}  // namespace rezadivuzizu
