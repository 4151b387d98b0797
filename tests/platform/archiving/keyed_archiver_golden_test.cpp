// One object graph holding every kind of value the archiver writes, against its stored archive:
// the bytes written and the bytes written again after reading the stored archive back must both
// be exactly the stored ones. On a mismatch the bytes written are left beside the test as
// graph.actual.bplist.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "platform/archiving/keyed_archiver.h"
#include "platform/url/url.h"

namespace platform {
namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error, and the test's check for a stored archive relies on that.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The size goes along with the pointer, since an archive holds zero bytes at which a plain C
// string would end.
std::string bytesOf(const Data& data) {
  return std::string(reinterpret_cast<const char*>(data.bytes().data()), data.bytes().size());
}

// Scalars of every width, keys that need escaping, a key written twice and a shared object.
class Sample final : public Object, public Coding {
 public:
  explicit Sample(Id shared) : shared_(std::move(shared)) {}
  std::string className() const override { return "Sample"; }
  std::string classForCoder() const override { return "TSTGoldenSample"; }
  void encodeWithCoder(Coder& coder) const override {
    // Encoded again below as "sharedAgain", and held once more by the graph itself, so all of
    // these must refer to one stored object.
    coder.encodeObject(shared_, "shared");
    coder.encodeBool(true, "yes");
    coder.encodeBool(false, "no");
    coder.encodeInt32(-1, "minusOne");
    coder.encodeInt64(std::numeric_limits<int64_t>::min(), "min");
    coder.encodeInt64(std::numeric_limits<int64_t>::max(), "max");
    coder.encodeInt64(255, "byte");
    coder.encodeInt64(65536, "wide");
    coder.encodeFloat(0.1f, "float");
    // Negative zero compares equal to zero and a NaN is unequal even to itself, so these two are
    // checked by their bytes, not by value.
    coder.encodeDouble(-0.0, "negativeZero");
    coder.encodeDouble(std::numeric_limits<double>::quiet_NaN(), "nan");
    coder.encodeObject(str("first"), "twice");
    // A record names its own class under "$class", so this key has to be escaped or the two
    // entries would collide.
    coder.encodeObject(str("$class"), "$class");
    coder.encodeObject(str("$"), "$");
    coder.encodeObject(nullptr, "nothing");
    coder.encodeObject(shared_, "sharedAgain");
    coder.encodeObject(str("second"), "twice");
    coder.encodeObject(str("Zoë ☃ 😀"), "naïve ключ");
  }
  // Reads only "shared". The other entries are constants that encodeWithCoder writes anew, so the
  // second archive gets them without their being kept here.
  static Id initWithCoder(const Coder& coder) {
    static const std::vector<std::string> any = {"NSObject"};
    return std::make_shared<Sample>(coder.decodeObjectOfClasses(any, "shared"));
  }

 private:
  Id shared_;
};

// The order of the elements and the sharing between them decide the bytes, so a change here needs
// a new stored archive.
Id graph() {
  auto shared = arr({"a", "b"});
  auto mutableText = std::make_shared<MutableString>("mutable");
  auto mutableBytes = std::make_shared<MutableData>(std::vector<uint8_t>{0, 1, 2, 255});
  auto nested = MutableDictionary::make({{str("k"), num(1)}, {num(2), str("number key")}});
  // The text with a NUL passes its length, 10, because the literal alone would be cut to "nul".
  // The largest unsigned value does not fit a signed 64-bit integer.
  return arr({
      std::make_shared<Sample>(shared),
      shared,
      str(""),
      str(std::string("nul\0inside", 10)),
      num(0),
      num(-129),
      Number::withUnsignedLongLong(std::numeric_limits<uint64_t>::max()),
      Number::withDouble(1e-300),
      boolean(true),
      std::make_shared<Data>(std::vector<uint8_t>(20, 7)),
      Date::withTimeIntervalSinceReferenceDate(123.5),
      null(),
      mutableText,
      mutableBytes,
      nested,
      std::make_shared<Set>(std::vector<Id>{str("only")}),
      URL::withString("https://example.org/a?b=c"),
      Error::make("TSTDomain", 42, dict({{"why", "because"}})),
      arr({shared, nested, mutableText}),
      str(std::string(300, 'x')),
  });
}

TEST(KeyedArchiverGolden, GraphEncodesToTheStoredBytesAndDecodesBackToThem) {
  CodingRegistry::registerClass("TSTGoldenSample", "NSObject", Sample::initWithCoder);
  const std::string stored = readFile(std::string(KV_ARCHIVES_DIR) + "/graph.bplist");

  auto data = KeyedArchiver::archivedDataWithRootObject(graph());
  ASSERT_TRUE(data);
  const std::string written = bytesOf(*data);
  // Comes before the assertion below, which leaves the test when nothing is stored; the written
  // bytes are then already on disk.
  if (written != stored) std::ofstream("graph.actual.bplist", std::ios::binary) << written;
  ASSERT_FALSE(stored.empty()) << "no stored archive";
  EXPECT_EQ(written.size(), stored.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two binary archives.
  EXPECT_TRUE(written == stored) << "the archive bytes changed";

  // Decodes the stored bytes, not those just written, so reading is checked even when the writer
  // has changed.
  const Data storedData(stored.data(), stored.size());
  Ref<Error> error;
  auto back = KeyedUnarchiver::unarchivedObjectOfClasses({"NSArray", "TSTGoldenSample", "NSURL", "NSError"},
                                                         storedData, &error);
  ASSERT_TRUE(back) << (error ? error->description() : std::string());
  auto again = KeyedArchiver::archivedDataWithRootObject(back);
  ASSERT_TRUE(again);
  EXPECT_TRUE(bytesOf(*again) == stored) << "reading the archive lost or changed a value";
}

}  // namespace
}  // namespace platform
