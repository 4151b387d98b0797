// The reader on hostile input: every limit at and just past its value, counts the remaining bytes
// cannot hold, every truncation of a valid blob, and the inputs the fuzz target once failed on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "blob_bytes.h"
#include "tessel/serialize/node_serializer.h"

namespace tessel::serialize {
namespace {

using testing::Bytes;

// The text of the std::runtime_error that reading `bytes` as a blob throws ("" when none).
std::string failureOf(const std::string& bytes) {
  try {
    readArchiveBlob(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

bool isEarlyEnd(const std::string& message) { return message.rfind("Failed to read ", 0) == 0; }

// A version-4 blob of one node (id 1) whose only field is `name` with `tag`, followed by `rest`.
std::string fieldBlob(char tag, const Bytes& rest) {
  return Bytes().u32(4).u64(1).u64(1).u64(1).u64(1).field("f", tag).raw(rest.bytes()).bytes();
}

TEST(HostileInput, VersionsAndRoot) {
  const std::string body = Bytes().u64(1).u64(1).u64(1).u64(0).bytes();
  for (const uint32_t version : {0u, 2u, 5u, 0xFFFFFFFFu}) {
    EXPECT_EQ(kVersionMismatchMessage, failureOf(Bytes().u32(version).raw(body).bytes()));
  }
  EXPECT_EQ("Mismatch between NodeStore deserialization and serialization verisons.",
            std::string(kVersionMismatchMessage));
  EXPECT_EQ("", failureOf(Bytes().u32(4).raw(body).bytes()));
  EXPECT_EQ(kRootNotFoundMessage, failureOf(Bytes().u32(4).u64(2).u64(1).u64(1).u64(0).bytes()));
  EXPECT_EQ(kRootNotFoundMessage, failureOf(Bytes().u32(4).u64(2).u64(0).bytes()));
  EXPECT_EQ(kVersionMismatchMessage, [] {
    try {
      readNodeStoreFile(Bytes().u32(7).u64(0).bytes());
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  }());
}

TEST(HostileInput, NodeAndFieldCountsAtAndPastTheirLimits) {
  // Below the limit the count passes its check and then fails for want of bytes, before anything
  // is reserved; at the limit it fails with the limit's text.
  const std::string atNodeLimit = failureOf(Bytes().u32(4).u64(1).u64(131071999).bytes());
  EXPECT_TRUE(isEarlyEnd(atNodeLimit)) << atNodeLimit;
  EXPECT_EQ(kNodeCountMessage, failureOf(Bytes().u32(4).u64(1).u64(131072000).bytes()));
  EXPECT_EQ(kNodeCountMessage, failureOf(Bytes().u32(4).u64(1).u64(UINT64_MAX).bytes()));

  const std::string atFieldLimit = failureOf(Bytes().u32(4).u64(1).u64(1).u64(1).u64(327679999).bytes());
  EXPECT_TRUE(isEarlyEnd(atFieldLimit)) << atFieldLimit;
  EXPECT_EQ(kFieldCountMessage, failureOf(Bytes().u32(4).u64(1).u64(1).u64(1).u64(327680000).bytes()));
  EXPECT_EQ(kFieldCountMessage, failureOf(Bytes().u32(3).u64(1).u64(1).u64(327680000).bytes()));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;  // their runtimes reserve terabytes of address space
#else
constexpr bool kSanitizerBuild = false;
#endif

// The process's address space now, in bytes.
uint64_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// In a child process: limits the address space to what is in use plus `room` bytes, runs `read`
// and exits 0 when it returned true.
[[noreturn]] void readWithLimitedMemory(uint64_t room, const std::function<bool()>& read) {
  const rlim_t limit = addressSpaceInUse() + room;
  const rlimit bounded{limit, limit};
  if (::setrlimit(RLIMIT_AS, &bounded) != 0) std::_Exit(3);
  std::_Exit(read() ? 0 : 1);
}

void expectUnderMemoryLimit(uint64_t room, const std::function<bool()>& read) {
  EXPECT_EXIT(readWithLimitedMemory(room, read), ::testing::ExitedWithCode(0), "");
}

TEST(HostileInput, CountsAreCheckedAgainstTheInputBeforeAnythingIsReserved) {
  if (kSanitizerBuild) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  // 131,071,999 nodes pass the count check; with no bytes after the count they fail as an early
  // end before a store for them is reserved (which would take gigabytes).
  const std::string nodes = Bytes().u32(4).u64(1).u64(131071999).bytes();
  const std::string fields = Bytes().u32(4).u64(1).u64(1).u64(1).u64(327679999).bytes();
  for (const std::string* blob : {&nodes, &fields}) {
    expectUnderMemoryLimit(64u << 20, [&] {
      const std::string message = failureOf(*blob);
      std::fprintf(stderr, "%s\n", message.c_str());
      return isEarlyEnd(message);
    });
  }
}

TEST(HostileInput, AReservationTheMemoryCannotHoldIsTheCountsFormatError) {
  if (kSanitizerBuild) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  // 4,000,000 strings fit the 32 MB that follow their count (8 bytes each at least), but their
  // list takes 128 MB: with 64 MB of room the reservation fails, as the count's format error.
  const uint64_t count = 4000000;
  std::string blob = fieldBlob('S', Bytes().u64(count));
  blob.resize(blob.size() + count * 8, '\0');
  expectUnderMemoryLimit(64u << 20, [&] {
    const std::string message = failureOf(blob);
    std::fprintf(stderr, "%s\n", message.c_str());
    return message == kVectorSizeMessage;
  });
  // The same blob reads whole when there is room.
  EXPECT_EQ("", failureOf(blob));
}

TEST(HostileInput, StringLengthsAtAndPastTheLimit) {
  const auto nameOfLength = [](uint64_t n) {
    return Bytes().u32(4).u64(1).u64(1).u64(1).u64(1).u64(n).u8(0).bytes();
  };
  EXPECT_TRUE(isEarlyEnd(failureOf(nameOfLength(100000000))));
  EXPECT_EQ(kStringSizeMessage, failureOf(nameOfLength(100000001)));
  EXPECT_EQ(kStringSizeMessage, failureOf(fieldBlob('s', Bytes().u64(UINT64_MAX))));
  EXPECT_EQ(kStringSizeMessage, failureOf(fieldBlob('S', Bytes().u64(1).u64(100000001))));
}

TEST(HostileInput, ListCountsAtAndPastTheirLimits) {
  struct Case {
    char tag;
    uint64_t largest;
  };
  const Case cases[] = {
      {'B', 9223372036854775807ULL}, {'I', 4611686018427387903ULL}, {'L', 2305843009213693951ULL},
      {'D', 2305843009213693951ULL}, {'R', 1152921504606846975ULL}, {'S', 768614336404564650ULL},
  };
  for (const Case& c : cases) {
    const std::string atLimit = failureOf(fieldBlob(c.tag, Bytes().u64(c.largest).raw("0123456789")));
    EXPECT_TRUE(isEarlyEnd(atLimit)) << c.tag << ": " << atLimit;
    EXPECT_EQ(kVectorSizeMessage, failureOf(fieldBlob(c.tag, Bytes().u64(c.largest + 1)))) << c.tag;
    EXPECT_EQ(kVectorSizeMessage, failureOf(fieldBlob(c.tag, Bytes().u64(UINT64_MAX)))) << c.tag;
  }
  // A count the remaining bytes can just hold is read; one more element is an early end.
  EXPECT_EQ("", failureOf(fieldBlob('L', Bytes().u64(2).i64(1).i64(2))));
  EXPECT_TRUE(isEarlyEnd(failureOf(fieldBlob('L', Bytes().u64(3).i64(1).i64(2)))));
}

TEST(HostileInput, EveryTruncationOfAValidBlobFailsCleanly) {
  Node::Builder builder(emptyNodeKind(), "root");
  builder.setField(makeStringField("__typename", "T"));
  builder.setField(makeStringVectorField("tags", {"a", "bb"}));
  builder.setField(makeDoubleVectorField("xs", {1.5, 2.5}));
  builder.setField(makeBoolField("ok", true));
  builder.setField(makeNodeKeyVectorField("rs", {NodeKey{0, 9}}));
  NodeStore store;
  const NodePtr root = builder.build();
  store.put(root);
  const std::string blob = writeArchiveBlob(store, root->key());
  for (std::size_t cut = 0; cut < blob.size(); ++cut) {
    EXPECT_TRUE(isEarlyEnd(failureOf(blob.substr(0, cut)))) << cut;
  }
  EXPECT_EQ("", failureOf(blob));
}

TEST(HostileInput, CrashersOfTheFuzzTargetFailCleanly) {
  DIR* dir = opendir(TESSEL_CRASHERS_DIR);
  ASSERT_NE(nullptr, dir);
  int replayed = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "README.md") continue;
    std::ifstream in(std::string(TESSEL_CRASHERS_DIR) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Decoding may succeed or fail with a runtime error; nothing else may happen.
    const std::string input = bytes.str();
    EXPECT_NO_THROW({
      try {
        readArchiveBlob(input);
      } catch (const std::runtime_error&) {
      }
      try {
        readNodeStoreFile(input);
      } catch (const std::runtime_error&) {
      }
    }) << name;
    ++replayed;
  }
  closedir(dir);
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace tessel::serialize
