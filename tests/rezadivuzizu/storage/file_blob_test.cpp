#include "rezadivuzizu/storage/file_blob.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace rezadivuzizu {
namespace {

using testing::RecordingErrorLogger;

class FileBlobTest : public testing::StoreTest {
 protected:
  void TearDown() override {
    KVRezadiVuzizuFileBlobMemoryMap::setTrackerEnabledForTesting(false);
    StoreTest::TearDown();
  }
  std::shared_ptr<RecordingErrorLogger> logger_ = std::make_shared<RecordingErrorLogger>();
};

TEST_F(FileBlobTest, EveryKindHoldsTheWholeFileUntilReleased) {
  std::string path = write("f", "0123456789");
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
    first.releaseContent();
    second.releaseContent();
  }
  KVRezadiVuzizuFileBlobMemoryMap again(path, logger_);
  EXPECT_EQ(logger_->count("MmapError"), 1u);
}

TEST_F(FileBlobTest, FileFunctions) {
  std::string out = "kept";
  EXPECT_FALSE(readFileToString(&out, write("empty", ""), logger_.get()));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(readFileToString(&out, write("full", "abc"), logger_.get()));
  EXPECT_EQ(out, "abc");
  EXPECT_FALSE(readFileToString(&out, root_ + "/none", logger_.get()));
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
