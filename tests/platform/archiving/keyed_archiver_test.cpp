/*
 * Archives object graphs with KeyedArchiver, reads them back with KeyedUnarchiver, and checks
 * values, the identity of shared objects, the allowed-class rules and the errors on refusal. Some
 * tests also parse an archive as a property list, here or in Python, to check its layout, and
 * others feed hand-made archives to the reader. The small coded classes write themselves in
 * encodeWithCoder and are rebuilt by a factory in CodingRegistry, which must be registered before
 * such an archive is decoded. Two of them take their keys or their mode from static members, which
 * a test sets before it archives or decodes.
 */
#include "platform/archiving/keyed_archiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

#include "platform/formats/property_list.h"
#include "platform/objects/hash_bytes.h"
#include "platform/url/url.h"
#include "tests/platform/archiving/plist_python.h"

namespace platform {
namespace {

bool same(const Id& a, const Id& b) { return isEqual(a, b); }

// With an archive, the script finds the path of a file holding it in sys.argv[1]; without one, the
// script only produces output.
std::string python(const std::string& script, const Data* archive = nullptr) {
  return platformtest::runPython(script, archive);
}

Ref<Data> dataFromText(const std::string& text) { return std::make_shared<Data>(text.data(), text.size()); }

// A small coded class with scalar fields and a nested object.
class Point final : public Object, public Coding {
 public:
  Point(int32_t x, double y, bool flag, Id label) : x_(x), y_(y), flag_(flag), label_(std::move(label)) {}
  std::string className() const override { return "Point"; }
  std::string classForCoder() const override { return "TSTPoint"; }
  // "big" and "half" are written but not asked for by initWithCoder, so the record holds entries
  // that its reader leaves alone. "$flag" begins with the character that archives escape in keys.
  void encodeWithCoder(Coder& coder) const override {
    coder.encodeInt32(x_, "x");
    coder.encodeDouble(y_, "y");
    coder.encodeBool(flag_, "$flag");
    coder.encodeInt64(INT64_MAX, "big");
    coder.encodeFloat(0.5f, "half");
    coder.encodeObject(label_, "label");
  }
  // Reads by the same key texts that encodeWithCoder writes, "$flag" included: escaping is the
  // coder's work on both sides. The label is accepted only as a string.
  static Id initWithCoder(const Coder& coder) {
    return std::make_shared<Point>(coder.decodeInt32("x"), coder.decodeDouble("y"), coder.decodeBool("$flag"),
                                   coder.decodeObjectOfClass("NSString", "label"));
  }
  // Compares y_ exactly, which works because the tests use values such as 1.25 and 0.5 that a
  // double holds without rounding. The label needs the qualified platform::isEqual, since this
  // member hides the free function of the same name.
  bool isEqual(const Object& other) const override {
    const auto* p = dynamic_cast<const Point*>(&other);
    return p && p->x_ == x_ && p->y_ == y_ && p->flag_ == flag_ && platform::isEqual(p->label_, label_);
  }

  int32_t x_;
  double y_;
  bool flag_;
  Id label_;
};

// Encodes the same entries by text keys or by coding keys: a key beginning with "$", a key
// encoded twice (its first place, its last value), and a key its nested object also encodes,
// encoded again after it.
class KeyedBy final : public Object, public Coding {
 public:
  explicit KeyedBy(bool codingKeys) : codingKeys_(codingKeys) {}
  std::string className() const override { return "KeyedBy"; }
  std::string classForCoder() const override { return "TSTKeyedBy"; }
  // The two branches must stay in step, with the same keys, values and order, because a test
  // compares their archives byte by byte. The coding keys are static, so one set serves every
  // later encoding as well.
  void encodeWithCoder(Coder& coder) const override {
    static const CodingKey x("x");
    static const CodingKey flag("$flag");
    static const CodingKey label("label");
    static const CodingKey point("point");
    static const CodingKey ratio("ratio");
    if (codingKeys_) {
      coder.encodeInt32(1, x);
      coder.encodeBool(true, flag);
      coder.encodeObject(str("x"), label);  // text equal to a key: one object for both
      // Point encodes "x", "$flag" and "label" too, into its own record. The outer "x" and "$flag"
      // encoded after it must still find their places in the outer record.
      coder.encodeObject(std::make_shared<Point>(7, 0.5, false, str("label")), point);
      coder.encodeInt64(2, x);
      coder.encodeDouble(0.25, ratio);
      coder.encodeBool(false, flag);
    } else {
      coder.encodeInt32(1, "x");
      coder.encodeBool(true, "$flag");
      coder.encodeObject(str("x"), "label");
      coder.encodeObject(std::make_shared<Point>(7, 0.5, false, str("label")), "point");
      coder.encodeInt64(2, "x");
      coder.encodeDouble(0.25, "ratio");
      coder.encodeBool(false, "$flag");
    }
  }

 private:
  bool codingKeys_;
};

// Does not derive from Coding, so the archiver has no way to write it; the tests use it to make
// archiving fail.
class NotCodable final : public Object {
 public:
  std::string className() const override { return "NotCodable"; }
};

class KeyedArchiverTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The name must be the one Point::classForCoder
  // returns, since that is what an archive records.
  static void SetUpTestSuite() { CodingRegistry::registerClass("TSTPoint", "NSObject", Point::initWithCoder); }
};

TEST_F(KeyedArchiverTest, PlatformValuesRoundTripWithTheirKinds) {
  // Holds mutable and immutable kinds side by side, so that decoding can be seen to keep them
  // apart.
  auto mutableArray = marr({"m"});
  auto graph = dict({
      {"text", "héllo"},
      {"int", 42},
      {"real", 2.5},
      {"flag", true},
      {"data", dataOf("\x01\x02")},
      {"date", date(12345.5)},
      {"null", null()},
      {"array", arr({1, "two", arr({})})},
      {"mutableArray", mutableArray},
      {"mutableDict", mdict({{"k", "v"}})},
      {"set", set({"a", "b"})},
      {"mutableString", std::make_shared<MutableString>("ms")},
      {"error", Error::withDescription("Domain", 7, "broken")},
      {"$dollar", "kept"},
  });
  Ref<Error> error;
  auto archive = KeyedArchiver::archivedDataWithRootObject(graph, &error);
  ASSERT_TRUE(archive) << describe(error);

  // Errors are not property-list values: inside a collection they must be allowed by name.
  EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClass("NSDictionary", *archive, &error), nullptr);
  // The same archive was refused just above with only the dictionary allowed; naming the error
  // class as well is the only difference.
  auto back = cast<Dictionary>(KeyedUnarchiver::unarchivedObjectOfClasses({"NSDictionary", "NSError"}, *archive, &error));
  ASSERT_TRUE(back) << describe(error);
  EXPECT_TRUE(same(back, graph)) << back->description();
  // Equality of the whole graph does not settle the kinds, as a mutable array equals an immutable
  // one with the same elements. Each kind is therefore asked for by itself.
  EXPECT_TRUE(cast<Number>(back->objectForKey("flag"))->isBool());
  EXPECT_TRUE(cast<Number>(back->objectForKey("int"))->isInteger());
  EXPECT_TRUE(isKind<MutableArray>(back->objectForKey("mutableArray")));
  EXPECT_FALSE(isKind<MutableArray>(back->objectForKey("array")));
  EXPECT_TRUE(isKind<MutableDictionary>(back->objectForKey("mutableDict")));
  EXPECT_TRUE(isKind<MutableString>(back->objectForKey("mutableString")));
  // Compares pointers: the decoded null is the one shared null object, not a second instance.
  EXPECT_EQ(back->objectForKey("null"), null());
}

TEST_F(KeyedArchiverTest, ArchiveHasThePlatformLayoutAndPythonReadsIt) {
  auto shared = str("shared");
  // The same string object is listed twice, to show that it is stored once and referred to twice.
  auto archive = KeyedArchiver::archivedDataWithRootObject(marr({shared, shared, 1}));
  ASSERT_TRUE(archive);
  // Binary, as the platform writes archives, with real UIDs.
  EXPECT_EQ(std::string(archive->bytes().begin(), archive->bytes().begin() + 8), "bplist00");

  auto plist = cast<Dictionary>(PropertyListSerialization::propertyListWithData(*archive));
  ASSERT_TRUE(plist);
  EXPECT_TRUE(same(plist->objectForKey("$archiver"), str("NSKeyedArchiver")));
  EXPECT_TRUE(same(plist->objectForKey("$version"), num(100000)));
  // The parser presents a binary UID as a dictionary with the one key "CF$UID", so this says that
  // the root is object 1 of "$objects".
  EXPECT_TRUE(same(plist->objectForKey("$top"), dict({{"root", dict({{"CF$UID", 1}})}})));
  auto objects = cast<Array>(plist->objectForKey("$objects"));
  ASSERT_TRUE(objects);
  // "$null", the array record, "shared" once, 1, the class record.
  ASSERT_EQ(objects->count(), 5u);
  // Index 0 is kept for nil: a reference to 0 stands for no object, and the first real object
  // comes at 1.
  EXPECT_TRUE(same(objects->objectAtIndex(0), str("$null")));
  // "$classes" runs from the class itself up through its ancestors to NSObject.
  EXPECT_TRUE(same(objects->objectAtIndex(4),
                   dict({{"$classname", "NSMutableArray"}, {"$classes", arr({"NSMutableArray", "NSArray", "NSObject"})}})));

  // Follows the references as a foreign reader would: from "$top" to the root record, from there
  // to its class record and to each element. In plistlib a UID is an object whose number is in its
  // data member.
  std::string script =
      "import plistlib,sys\n"
      "p = plistlib.load(open(sys.argv[1], \"rb\"))\n"
      "o = p[\"$objects\"]\n"
      "uid = lambda r: r.data\n"
      "root = o[uid(p[\"$top\"][\"root\"])]\n"
      "print(p[\"$archiver\"], p[\"$version\"], o[uid(root[\"$class\"])][\"$classname\"], "
      "[o[uid(r)] for r in root[\"NS.objects\"]])\n";
  // The 1 without quotes shows that the number was stored as an integer and not as text. The line
  // break at the end comes from Python's print.
  EXPECT_EQ(python(script, archive.get()), "NSKeyedArchiver 100000 NSMutableArray ['shared', 'shared', 1]\n");
}

TEST_F(KeyedArchiverTest, TextWithNulAndControlCharactersIsArchived) {
  // The lengths are given because a C string would stop at the NUL, leaving "k" and "a". The last
  // text looks like a written-out reference but must come back as plain text.
  auto graph = dict({{std::string("k\0\x01", 3), arr({std::string("a\0b", 3), "c\x01d\r", "{\"CF$UID\": 1}"})}});
  Ref<Error> error;
  auto archive = KeyedArchiver::archivedDataWithRootObject(graph, &error);
  ASSERT_TRUE(archive) << describe(error);
  auto back = KeyedUnarchiver::unarchivedObjectOfClasses({"NSDictionary", "NSArray"}, *archive, &error);
  ASSERT_TRUE(back) << describe(error);
  EXPECT_TRUE(same(back, graph));
}

TEST_F(KeyedArchiverTest, ReadsABinaryArchiveWithRealUids) {
  // Python builds this archive, so the reader is checked against bytes that the archiver here had
  // no part in. They are printed as hexadecimal because the output is taken as text.
  std::string script =
      "import plistlib,sys\n"
      "U = plistlib.UID\n"
      "a = {\"$archiver\": \"NSKeyedArchiver\", \"$version\": 100000, \"$top\": {\"root\": U(1)},\n"
      "     \"$objects\": [\"$null\", {\"NS.objects\": [U(2), U(2)], \"$class\": U(3)}, \"hi\",\n"
      "                  {\"$classname\": \"NSArray\", \"$classes\": [\"NSArray\", \"NSObject\"]}]}\n"
      "sys.stdout.buffer.write(plistlib.dumps(a, fmt=plistlib.FMT_BINARY).hex().encode())\n";
  std::string hex = python(script);
  ASSERT_FALSE(hex.empty());
  std::vector<uint8_t> bytes;
  // Takes two digits at a time, so "62" becomes 0x62, the letter b that begins a binary property
  // list. The condition i + 1 < size leaves out a single character at the end.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  Ref<Error> error;
  auto root = cast<Array>(KeyedUnarchiver::unarchivedObjectOfClass("NSArray", Data(bytes), &error));
  ASSERT_TRUE(root) << describe(error);
  EXPECT_TRUE(same(root, arr({"hi", "hi"})));
  EXPECT_EQ(root->objectAtIndex(0), root->objectAtIndex(1));  // one stored object, decoded once
}

TEST_F(KeyedArchiverTest, CodingClassesRoundTripThroughTheRegistry) {
  // One object listed twice: after decoding, both elements must again be one object and not two
  // equal ones.
  auto point = std::make_shared<Point>(-3, 1.25, true, str("p"));
  auto archive = KeyedArchiver::archivedDataWithRootObject(arr({point, point}));
  ASSERT_TRUE(archive);

  Ref<Error> error;
  // A custom class inside a collection must be allowed explicitly.
  EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClass("NSArray", *archive, &error), nullptr);
  ASSERT_TRUE(error);
  // A class missing from the allowed list is reported with the same code as a corrupt archive.
  EXPECT_EQ(error->code(), kCoderReadCorruptError);

  auto back = cast<Array>(KeyedUnarchiver::unarchivedObjectOfClasses({"NSArray", "TSTPoint"}, *archive, &error));
  ASSERT_TRUE(back) << describe(error);
  EXPECT_TRUE(same(back->objectAtIndex(0), point));
  // Compares pointers, so two separately decoded but equal points would fail here.
  EXPECT_EQ(back->objectAtIndex(0), back->objectAtIndex(1));

  // Scalars, escaped keys and missing keys.
  KeyedUnarchiver unarchiver(*KeyedArchiver::archivedDataWithRootObject(point));
  KeyedArchiver scratch;
  // A KeyedUnarchiver starts at the top level of the archive, where the root object is the entry
  // "root".
  EXPECT_TRUE(unarchiver.containsValueForKey("root"));
  // A missing key reads as zero or false. A caller that must tell a missing entry from a stored
  // zero asks containsValueForKey first.
  EXPECT_EQ(unarchiver.decodeInt64("missing"), 0);
  EXPECT_FALSE(unarchiver.decodeBool("missing"));
  EXPECT_EQ(scratch.decodeObject("root"), nullptr);  // an archiver does not decode
}

// A record of integer entries under any keys, with an optional child record coded after them;
// decoding reads every key of kRecordKeys and keeps those the archive holds. With `byCodingKeys`
// it reads them by coding keys, each also by its text, which must answer alike.
class KeyedRecord final : public Object, public Coding {
 public:
  using Entries = std::vector<std::pair<std::string, int64_t>>;
  KeyedRecord(Entries entries, Ref<KeyedRecord> child) : entries_(std::move(entries)), child_(std::move(child)) {}
  std::string className() const override { return "KeyedRecord"; }
  std::string classForCoder() const override { return "TSTKeyedRecord"; }
  // The entries go out in the order given, which fixes the order of the record's keys. The child
  // follows them, so a record with a child has one key more.
  void encodeWithCoder(Coder& coder) const override {
    for (const auto& [key, value] : entries_) coder.encodeInt64(value, key);
    if (child_) coder.encodeObject(child_, "child");
  }
  static Id initWithCoder(const Coder& coder) {
    static const std::vector<std::string> kRecordKeys = {"k0", "k1", "k2", "k3", "k4", "k5", "k6",
                                                         "k7", "k8", "k9", "kX", "kY", "$kZ", "child"};
    // Holds one coding key for each text key at the same index; the loop below pairs them by that
    // index. "child" has to stay last in the list because it is fetched with back(). The vector is
    // never freed, so its keys last as long as the process.
    static const auto* const codingKeys = [] {
      auto* made = new std::vector<CodingKey>();
      for (const std::string& key : kRecordKeys) made->emplace_back(key);
      return made;
    }();
    Entries entries;
    // Keys are asked for in the order of the list, whatever the order in the archive; for a
    // reversed record that is the opposite of the stored order.
    for (size_t i = 0; i < kRecordKeys.size(); ++i) {
      const std::string& key = kRecordKeys[i];
      if (key == "child") continue;
      if (!byCodingKeys) {
        if (coder.containsValueForKey(key)) entries.emplace_back(key, coder.decodeInt64(key));
        continue;
      }
      const CodingKey& codingKey = (*codingKeys)[i];
      // Each question is put twice, by coding key and by text. The keys that the record lacks are
      // asked for as well, so that the two ways are also compared on absent entries.
      const bool contains = coder.containsValueForKey(codingKey);
      EXPECT_EQ(contains, coder.containsValueForKey(key)) << key;
      EXPECT_EQ(coder.containsObjectForKey(codingKey), coder.containsObjectForKey(key)) << key;
      EXPECT_EQ(coder.decodeBool(codingKey), coder.decodeBool(key)) << key;
      if (contains) entries.emplace_back(key, coder.decodeInt64(codingKey));
      EXPECT_EQ(coder.decodeInt64(codingKey), coder.decodeInt64(key)) << key;
    }
    // Entries were collected in list order, not in the order encoded. The test sorts its expected
    // entries too, so that only keys and values count.
    std::sort(entries.begin(), entries.end());
    if (byCodingKeys) {
      static const std::vector<std::string> kRecordClass = {"TSTKeyedRecord"};
      const CodingKey& child = codingKeys->back();
      EXPECT_EQ(coder.containsObjectForKey(child), coder.containsObjectForKey("child"));
      // Asking for an array where a record is stored gives null without failing the coding: the
      // same child is read as an object right after, and the whole decoding must succeed.
      EXPECT_EQ(coder.decodeArrayOfObjectsOfClassesOrNull(kRecordClass, child), nullptr);  // not an array
      return std::make_shared<KeyedRecord>(std::move(entries),
                                           cast<KeyedRecord>(coder.decodeObjectOfClassesOrNull(kRecordClass, child)));
    }
    // A record without a child gets a null here, which ends the chain that the test walks.
    return std::make_shared<KeyedRecord>(std::move(entries), cast<KeyedRecord>(coder.decodeObjectOfClass("TSTKeyedRecord", "child")));
  }

  // Static because a factory is handed only the coder, which leaves no way to pass it a mode.
  static inline bool byCodingKeys = false;

  Entries entries_;
  Ref<KeyedRecord> child_;
};

// Large records are looked up through an index of their keys, which records with the same keys
// in the same order share: records of the same size with other keys, or the same keys in
// another order, must each read their own values, also while one is decoded inside another.
TEST_F(KeyedArchiverTest, RecordsOfTheSameSizeWithOtherKeysReadTheirOwnValues) {
  CodingRegistry::registerClass("TSTKeyedRecord", "NSObject", KeyedRecord::initWithCoder);
  // Gives the i-th key the value base + i, so a value read from a wrong place shows. With base 200
  // the reversed keys put k9 at 200 and k0 at 209; an index made for the ordinary order would read
  // k0 as 200.
  auto record = [](std::vector<std::string> keys, int64_t base, Ref<KeyedRecord> child = nullptr) {
    KeyedRecord::Entries entries;
    for (size_t i = 0; i < keys.size(); ++i) entries.emplace_back(keys[i], base + static_cast<int64_t>(i));
    return std::make_shared<KeyedRecord>(std::move(entries), std::move(child));
  };
  // Each list has ten keys, so size alone cannot tell them apart. They differ in the last key, in
  // the first, in the order, or in a key in second place that needs escaping.
  const std::vector<std::string> ten = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
  const std::vector<std::string> lastRenamed = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "kX"};
  const std::vector<std::string> reversed(ten.rbegin(), ten.rend());
  const std::vector<std::string> firstRenamed = {"kY", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
  const std::vector<std::string> escaped = {"k0", "$kZ", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
  // Some records hold others of the same or another key order. In the one based at 500, the
  // outermost and innermost records share their keys while the one between them has a different
  // last key.
  const std::vector<Ref<KeyedRecord>> records = {
      record(ten, 0), record(lastRenamed, 100), record(reversed, 200), record(firstRenamed, 300), record(ten, 400),
      record(ten, 500, record(lastRenamed, 600, record(ten, 700))), record(reversed, 800, record(reversed, 900)),
      record(escaped, 1000, record(ten, 1100))};
  // Twice over by text keys, so that the second round meets every key order indexed before, then
  // twice by coding keys, whose places each index remembers.
  for (int round = 0; round < 4; ++round) {
    KeyedRecord::byCodingKeys = round >= 2;
    for (const auto& original : records) {
      Ref<Error> error;
      auto back = cast<KeyedRecord>(KeyedUnarchiver::unarchivedObjectOfClass(
          "TSTKeyedRecord", *KeyedArchiver::archivedDataWithRootObject(original), &error));
      ASSERT_TRUE(back) << describe(error);
      // Walks both chains of children together. The loop goes on while either has a record left,
      // so a child that was lost or added fails the assertion inside instead of ending the loop
      // early.
      for (auto want = original, got = back; want || got; want = want->child_, got = got->child_) {
        ASSERT_TRUE(want && got);
        auto expected = want->entries_;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got->entries_, expected) << "round " << round;
      }
    }
  }
  // The mode is static and would otherwise carry over to any later decoding of this class in the
  // process.
  KeyedRecord::byCodingKeys = false;
}

// A record of many keys, read back in the opposite order (each read then looks its key up in
// the record's index rather than taking the one after the last).
class ManyKeys final : public Object, public Coding {
 public:
  explicit ManyKeys(std::vector<int64_t> values) : values_(std::move(values)) {}
  std::string className() const override { return "ManyKeys"; }
  std::string classForCoder() const override { return "TSTManyKeys"; }
  void encodeWithCoder(Coder& coder) const override {
    for (size_t i = 0; i < values_.size(); ++i) coder.encodeInt64(values_[i], keys[i]);
  }
  // An absent key keeps the -1 that its place starts with. The loop tests i before lowering it, so
  // the unsigned index runs from size - 1 down to 0 without wrapping below zero.
  static Id initWithCoder(const Coder& coder) {
    std::vector<int64_t> values(keys.size(), -1);
    for (size_t i = keys.size(); i-- > 0;) {
      if (coder.containsValueForKey(keys[i])) values[i] = coder.decodeInt64(keys[i]);
    }
    return std::make_shared<ManyKeys>(std::move(values));
  }

  // Shared by encoding and decoding. Encoding stops at the number of values, so with one key more
  // than values the last key is never written, yet decoding still asks for it.
  static inline std::vector<std::string> keys;
  std::vector<int64_t> values_;
};

// The index's hash is fixed and public: an archive can be made whose keys all hash alike (here
// alike in their low 12 bits, every table up to 4,096 slots). Every key still reads its own
// value, a key the record lacks reads as absent, and the next record with those keys (which may
// share the index) reads the same.
TEST_F(KeyedArchiverTest, KeysThatAllHashAlikeStillReadTheirOwnValues) {
  CodingRegistry::registerClass("TSTManyKeys", "NSObject", ManyKeys::initWithCoder);
  constexpr size_t kKeys = 300;
  ManyKeys::keys.clear();
  // The mask keeps the low 12 bits, one of 4,096 possible homes. In a table of that size or any
  // smaller power of two, keys that agree in these bits all start at the same slot.
  const size_t home = hashBytes("h0") & 4095;
  // Collects 301 names, of which "h0" is the first since it matches itself. About one name in
  // 4,096 matches if the hash spreads evenly, so some 1.2 million names are tried.
  for (size_t n = 0; ManyKeys::keys.size() <= kKeys; ++n) {
    const std::string key = "h" + std::to_string(n);
    if ((hashBytes(key) & 4095) == home) ManyKeys::keys.push_back(key);
  }
  std::vector<int64_t> values;
  // The values 0, 7, 14 up to 2093 are all different and never -1, so neither a neighbour's value
  // nor an absent entry can pass for the right one.
  for (size_t i = 0; i < kKeys; ++i) values.push_back(static_cast<int64_t>(7 * i));
  auto data = KeyedArchiver::archivedDataWithRootObject(std::make_shared<ManyKeys>(values));
  values.push_back(-1);  // the last key is not in the record
  for (int round = 0; round < 2; ++round) {
    Ref<Error> error;
    auto back = cast<ManyKeys>(KeyedUnarchiver::unarchivedObjectOfClass("TSTManyKeys", *data, &error));
    ASSERT_TRUE(back) << describe(error);
    EXPECT_EQ(back->values_, values) << "round " << round;
  }
}

TEST_F(KeyedArchiverTest, CodingKeysWriteTheArchiveTextKeysWrite) {
  auto byText = KeyedArchiver::archivedDataWithRootObject(std::make_shared<KeyedBy>(false));
  auto byCodingKey = KeyedArchiver::archivedDataWithRootObject(std::make_shared<KeyedBy>(true));
  ASSERT_TRUE(byText && byCodingKey);
  EXPECT_EQ(byText->bytes(), byCodingKey->bytes());

  // One entry per key, in the order first encoded, with the last value.
  auto plist = cast<Dictionary>(PropertyListSerialization::propertyListWithData(*byCodingKey));
  ASSERT_TRUE(plist);
  auto objects = cast<Array>(plist->objectForKey("$objects"));
  ASSERT_TRUE(objects);
  // Index 1 is the root object's record, right after the "$null" at 0.
  auto root = cast<Dictionary>(objects->objectAtIndex(1));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->count(), 6u);  // x, $$flag, label, point, ratio, $class
  // "x" was encoded as 1 and later as 2, with the nested object between. The count above shows
  // that the second did not add an entry, and this shows that its value won.
  EXPECT_EQ(cast<Number>(root->objectForKey("x"))->longLongValue(), 2);
  // The key is found with its "$" doubled, as it is stored. It was encoded as true first and false
  // last.
  EXPECT_FALSE(cast<Number>(root->objectForKey("$$flag"))->boolValue());
  EXPECT_EQ(cast<Number>(root->objectForKey("ratio"))->doubleValue(), 0.25);
  // Looks only at the entries of "$objects". The key "x" of the two records is part of those
  // records and not an entry, so the label is the one match.
  size_t xTexts = 0;
  for (const Id& object : *objects) xTexts += same(object, str("x")) ? 1 : 0;
  EXPECT_EQ(xTexts, 1u);

  // Finishing again gives the same archive.
  KeyedArchiver archiver;
  // Does by hand what archivedDataWithRootObject does, with the object under the key "root", so
  // the bytes must match the archive made above.
  archiver.encodeObject(std::make_shared<KeyedBy>(true), "root");
  auto first = archiver.encodedData();
  auto second = archiver.encodedData();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes(), byCodingKey->bytes());
  EXPECT_EQ(second->bytes(), first->bytes());
}

// Archives its inner object while it is itself encoded, and encodes that archive.
class Nesting final : public Object, public Coding {
 public:
  explicit Nesting(Id inner) : inner_(std::move(inner)) {}
  std::string className() const override { return "Nesting"; }
  std::string classForCoder() const override { return "TSTNesting"; }
  // The inner archiver is created and finished while the outer one is in the middle of this
  // record. The entries before and after it show whether the outer record keeps its place.
  void encodeWithCoder(Coder& coder) const override {
    coder.encodeInt32(3, "before");
    coder.encodeObject(KeyedArchiver::archivedDataWithRootObject(inner_), "inner");
    coder.encodeObject(str("after"), "after");
  }

 private:
  Id inner_;
};

// Encodes a key of its own before its inner object's.
class Holder final : public Object, public Coding {
 public:
  explicit Holder(Id inner) : inner_(std::move(inner)) {}
  std::string className() const override { return "Holder"; }
  std::string classForCoder() const override { return "TSTHolder"; }
  // "before" is met ahead of the keys that KeyedBy encodes, so those come in a different position
  // than when KeyedBy is the root.
  void encodeWithCoder(Coder& coder) const override {
    coder.encodeInt32(3, "before");
    coder.encodeObject(inner_, "inner");
  }

 private:
  Id inner_;
};

// An archiver takes up the tables the last one on its thread left: whatever came before (a larger
// archive, a failed one, one made while another was encoded), an archive comes out as the first
// one of a thread does.
TEST_F(KeyedArchiverTest, ArchivesComeOutTheSameWhateverWasArchivedBefore) {
  auto keyed = [] { return std::make_shared<KeyedBy>(true); };
  auto point = [] { return std::make_shared<Point>(4, 1.5, true, str("x")); };
  auto nesting = [&] { return std::make_shared<Nesting>(point()); };
  // Gives the reference bytes: a new thread has no tables left by an earlier archiver. The object
  // is also made on that thread, and the join ensures that bytes is filled before it is returned.
  auto alone = [](const std::function<Id()>& make) {
    std::vector<uint8_t> bytes;
    std::thread([&] { bytes = KeyedArchiver::archivedDataWithRootObject(make())->bytes(); }).join();
    return bytes;
  };
  const std::vector<uint8_t> keyedAlone = alone(keyed);
  const std::vector<uint8_t> pointAlone = alone(point);
  const std::vector<uint8_t> nestingAlone = alone(nesting);
  auto holder = [&] { return std::make_shared<Holder>(keyed()); };
  const std::vector<uint8_t> holderAlone = alone(holder);

  // Everything below runs on one new thread, so each archive starts from what the one before it
  // left. An ASSERT that fails here leaves only this lambda, and the join still completes.
  std::thread([&] {
    // 9,000 elements, with different texts and numbers throughout and a new point each time, make
    // this archive far larger than those that follow it.
    auto large = std::make_shared<MutableArray>();
    for (int i = 0; i < 3000; ++i) {
      large->addObject(str("text " + std::to_string(i)));
      large->addObject(num(i * 7));
      large->addObject(point());
    }
    ASSERT_TRUE(KeyedArchiver::archivedDataWithRootObject(large));
    EXPECT_EQ(KeyedArchiver::archivedDataWithRootObject(keyed())->bytes(), keyedAlone);
    // The point comes first, so the archiver has already recorded objects and keys when the second
    // element makes it fail.
    auto failing = std::make_shared<MutableArray>();
    failing->addObject(point());
    failing->addObject(std::make_shared<NotCodable>());
    Ref<Error> error;
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(failing, &error));
    EXPECT_TRUE(error);
    EXPECT_EQ(KeyedArchiver::archivedDataWithRootObject(point())->bytes(), pointAlone);
    // The second round starts after the holder's archive instead of after the failed one and the
    // point, so each step is also checked with another predecessor.
    for (int round = 0; round < 2; ++round) {
      auto outer = KeyedArchiver::archivedDataWithRootObject(nesting());
      ASSERT_TRUE(outer);
      EXPECT_EQ(outer->bytes(), nestingAlone) << "round " << round;
      auto plist = cast<Dictionary>(PropertyListSerialization::propertyListWithData(*outer));
      ASSERT_TRUE(plist);
      size_t innerArchives = 0;
      for (const Id& object : *cast<Array>(plist->objectForKey("$objects"))) {
        // The cast gives null for every object that is not data, and those are skipped. The data
        // found must equal the point's archive made alone, so the inner archiver is checked as
        // well as the outer.
        auto inner = cast<Data>(object);
        if (!inner) continue;
        ++innerArchives;
        EXPECT_EQ(inner->bytes(), pointAlone);
      }
      EXPECT_EQ(innerArchives, 1u);
      EXPECT_EQ(KeyedArchiver::archivedDataWithRootObject(keyed())->bytes(), keyedAlone);
      // The same coding keys as the archive before, kept in another order.
      EXPECT_EQ(KeyedArchiver::archivedDataWithRootObject(holder())->bytes(), holderAlone);
    }
  }).join();
}

// The class descriptions an archive writes follow the registry when a class is registered again.
TEST_F(KeyedArchiverTest, ClassDescriptionsFollowTheRegistry) {
  // Returns the "$classes" names from the description of TSTKeyedBy, or an empty list if the
  // archive has none. Texts, numbers and records without a "$classname" are passed over.
  auto classesOf = [](const Ref<Data>& archive) {
    std::vector<std::string> names;
    auto plist = cast<Dictionary>(PropertyListSerialization::propertyListWithData(*archive));
    for (const Id& object : *cast<Array>(plist->objectForKey("$objects"))) {
      auto description = cast<Dictionary>(object);
      auto name = description ? cast<String>(description->objectForKey("$classname")) : nullptr;
      if (!name || name->utf8() != "TSTKeyedBy") continue;
      for (const Id& cls : *cast<Array>(description->objectForKey("$classes"))) names.push_back(cast<String>(cls)->utf8());
    }
    return names;
  };
  // Nothing is decoded in this test, so the factory is never called and its result does not
  // matter.
  CodingRegistry::registerClass("TSTKeyedBy", "NSObject", [](const Coder&) -> Id { return nullptr; });
  EXPECT_EQ(classesOf(KeyedArchiver::archivedDataWithRootObject(std::make_shared<KeyedBy>(true))),
            (std::vector<std::string>{"TSTKeyedBy", "NSObject"}));
  // Same name, new parent. TSTPoint was registered under NSObject by the suite's set-up, so the
  // chain gains one link. A description remembered from the archive above would still show the old
  // one.
  CodingRegistry::registerClass("TSTKeyedBy", "TSTPoint", [](const Coder&) -> Id { return nullptr; });
  EXPECT_EQ(classesOf(KeyedArchiver::archivedDataWithRootObject(std::make_shared<KeyedBy>(true))),
            (std::vector<std::string>{"TSTKeyedBy", "TSTPoint", "NSObject"}));
}

TEST_F(KeyedArchiverTest, ScalarDecodingSaturatesAndConverts) {
  class Scalars final : public Object, public Coding {
   public:
    std::string className() const override { return "Scalars"; }
    std::string classForCoder() const override { return "TSTScalars"; }
    void encodeWithCoder(Coder& coder) const override {
      coder.encodeInt64(INT64_MAX, "big");
      coder.encodeDouble(-7.9, "real");
      coder.encodeFloat(0.5f, "half");
    }
  };
  struct Seen {
    int32_t big32 = 0;
    int64_t big64 = 0;
    int64_t realAsInt = 0;
    float half = 0;
  };
  // Static so that the factory, a lambda without captures, can store what it read where the test
  // sees it.
  static Seen seen;
  CodingRegistry::registerClass("TSTScalars", "NSObject", [](const Coder& coder) -> Id {
    // Reads entries as other types than they were written. The largest 64-bit integer becomes the
    // largest 32-bit one instead of losing its high bits, and -7.9 becomes -7, cut towards zero
    // and not rounded down to -8.
    seen = {coder.decodeInt32("big"), coder.decodeInt64("big"), coder.decodeInt64("real"), coder.decodeFloat("half")};
    // The null object is a real object. A null pointer would count as a refusal and fail the
    // decoding.
    return null();
  });
  auto archive = KeyedArchiver::archivedDataWithRootObject(std::make_shared<Scalars>());
  ASSERT_TRUE(archive);
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass("TSTScalars", *archive));
  EXPECT_EQ(seen.big32, INT32_MAX);
  EXPECT_EQ(seen.big64, INT64_MAX);
  EXPECT_EQ(seen.realAsInt, -7);
  EXPECT_EQ(seen.half, 0.5f);
}

// A factory's null result refuses the object and fails the coding, unless the class declines to
// decode the way an initialiser returning nil does (NullResult::Absent): then the entry reads as
// nil and the coding goes on; an error the factory reported still fails it.
TEST_F(KeyedArchiverTest, NullFactoryResults) {
  // Takes its class name as an argument, so one class can be archived under either registration.
  // The flag travels in the archive and tells the factory whether to report an error.
  class Named final : public Object, public Coding {
   public:
    Named(std::string name, bool reportError) : name_(std::move(name)), reportError_(reportError) {}
    std::string className() const override { return name_; }
    std::string classForCoder() const override { return name_; }
    void encodeWithCoder(Coder& coder) const override { coder.encodeBool(reportError_, "report"); }

   private:
    std::string name_;
    bool reportError_;
  };
  // Returns null in either case; only the reported error differs. Registering this one factory
  // twice leaves the registration's NullResult as the difference between the two classes.
  const auto declining = [](const Coder& coder) -> Id {
    if (coder.decodeBool("report")) coder.failWithError(Error::make(kCoderErrorDomain, kCoderReadCorruptError));
    return nullptr;
  };
  CodingRegistry::registerClass("TSTRefused", "NSObject", declining);
  CodingRegistry::registerClass("TSTDeclined", "NSObject", declining, CodingRegistry::NullResult::Absent);
  const std::vector<std::string> allowed = {"NSArray", "TSTRefused", "TSTDeclined"};
  struct Case {
    const char* name;
    bool reportError;
    bool fails;
  };
  for (const Case& c : {Case{"TSTRefused", false, true}, Case{"TSTDeclined", false, false},
                        Case{"TSTDeclined", true, true}}) {
    SCOPED_TRACE(std::string(c.name) + (c.reportError ? " reporting" : ""));
    auto archive = KeyedArchiver::archivedDataWithRootObject(std::make_shared<Named>(c.name, c.reportError));
    ASSERT_TRUE(archive);
    // Uses an unarchiver directly because the decoded value is null in all three cases; error() is
    // what separates an absent object from a failed decoding.
    KeyedUnarchiver unarchiver(*archive);
    EXPECT_EQ(unarchiver.decodeObjectOfClasses(allowed, "root"), nullptr);
    EXPECT_EQ(unarchiver.error() != nullptr, c.fails);
    if (c.fails) {
      EXPECT_EQ(unarchiver.error()->code(), kCoderReadCorruptError);
    }
  }
}

TEST_F(KeyedArchiverTest, SecureCodingChecksTheLocalClassHierarchy) {
  auto archive = KeyedArchiver::archivedDataWithRootObject(marr({"x"}));
  ASSERT_TRUE(archive);
  Ref<Error> error;
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass("NSArray", *archive, &error));  // subclass accepted
  // The archive is intact and its class is known, but a mutable array is no kind of dictionary, so
  // it is refused.
  EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClass("NSDictionary", *archive, &error), nullptr);
  EXPECT_TRUE(error);

  KeyedUnarchiver secure(*archive);
  EXPECT_EQ(secure.decodeObject("root"), nullptr);  // no class list while secure
  EXPECT_TRUE(secure.error());

  // Takes a new unarchiver because the one above already holds an error. The requirement is lifted
  // before the first decoding, after which an object can be read without naming classes.
  KeyedUnarchiver open(*archive);
  open.setRequiresSecureCoding(false);
  EXPECT_TRUE(same(open.decodeObject("root"), arr({"x"})));
}

TEST_F(KeyedArchiverTest, ObjectsThatCannotBeArchivedFail) {
  Ref<Error> error;
  EXPECT_EQ(KeyedArchiver::archivedDataWithRootObject(arr({std::make_shared<NotCodable>()}), &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kCoderInvalidValueError);

  // Starts with one empty array and wraps it kMaxDepth times, which makes kMaxDepth + 1 levels,
  // more than the archiver accepts.
  Id deep = arr({});
  for (size_t i = 0; i < KeyedArchiver::kMaxDepth; ++i) deep = arr({Lit(deep)});
  EXPECT_EQ(KeyedArchiver::archivedDataWithRootObject(deep, &error), nullptr);
  EXPECT_TRUE(error);
}

// Archives built by hand in XML, each broken in one way.
std::string archiveXML(const std::string& top, const std::string& objects) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>$archiver</key><string>NSKeyedArchiver</string><key>$version</key><integer>100000</integer>"
         "<key>$top</key><dict>" + top + "</dict><key>$objects</key><array><string>$null</string>" + objects +
         "</array></dict></plist>";
}
// The written form of a reference: n is an index into "$objects", and 0 means nil.
std::string uidXML(int n) { return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>"; }
// A class description that lists only the class itself in "$classes", without its ancestors.
std::string classXML(const std::string& name) {
  return "<dict><key>$classname</key><string>" + name + "</string><key>$classes</key><array><string>" + name +
         "</string></array></dict>";
}

TEST_F(KeyedArchiverTest, CorruptArchivesFailCleanly) {
  // Points to object 1, the first of the objects that each case passes to archiveXML.
  const std::string root = "<key>root</key>" + uidXML(1);
  std::string deep;
  {
    // 600 arrays, each holding the next: deeper than the unarchiver accepts.
    const int n = 600;
    // Array i is object i and refers to i + 1; the last one, 600, is empty. All of them name
    // object 601 as their class, which is the description appended after the loop.
    for (int i = 1; i <= n; ++i) {
      std::string items = i < n ? uidXML(i + 1) : "";
      deep += "<dict><key>NS.objects</key><array>" + items + "</array><key>$class</key>" + uidXML(n + 1) + "</dict>";
    }
    deep += classXML("NSArray");
  }
  // The numbers in the cases are positions in "$objects". Reference 9 is out of range because only
  // "$null" is there. The self-containing array is object 1 and lists object 1, so following it
  // would never end. The dictionary has one key but no value to go with it.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not a property list", "garbage"},
      {"wrong archiver", "<plist><dict><key>$archiver</key><string>Other</string></dict></plist>"},
      {"uid out of range", archiveXML("<key>root</key>" + uidXML(9), "")},
      {"root not a reference", archiveXML("<key>root</key><string>x</string>", "")},
      {"no class", archiveXML(root, "<dict><key>NS.objects</key><array/></dict>")},
      {"unregistered class", archiveXML(root, "<dict><key>$class</key>" + uidXML(2) + "</dict>" + classXML("Evil"))},
      {"self-containing array",
       archiveXML(root, "<dict><key>NS.objects</key><array>" + uidXML(1) + "</array><key>$class</key>" + uidXML(2) +
                            "</dict>" + classXML("NSArray"))},
      {"nil in a collection",
       archiveXML(root, "<dict><key>NS.objects</key><array>" + uidXML(0) + "</array><key>$class</key>" + uidXML(2) +
                            "</dict>" + classXML("NSArray"))},
      {"dictionary keys and values differ",
       archiveXML(root, "<dict><key>NS.keys</key><array>" + uidXML(3) + "</array><key>NS.objects</key><array/>" +
                            "<key>$class</key>" + uidXML(2) + "</dict>" + classXML("NSDictionary") + "<string>k</string>")},
      {"raw array as object", archiveXML(root, "<array/>")},
      {"too deep", archiveXML(root, deep)},
  };
  // A null result is not enough: each case must also give an error in the coder's own domain,
  // including the input that is not a property list at all.
  for (const auto& c : cases) {
    Ref<Error> error;
    EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClasses({"NSArray", "NSDictionary"}, *dataFromText(c.bytes), &error),
              nullptr)
        << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->domain(), kCoderErrorDomain) << c.name;
  }
}

TEST_F(KeyedArchiverTest, URLsArchiveWholeAndRelativeOnesAreRefused) {
  for (const char* text : {"https://example.com/a?b=1#c", "file:///tmp/x%20y"}) {
    auto data = KeyedArchiver::archivedDataWithRootObject(URL::withString(text));
    ASSERT_TRUE(data) << text;
    auto url = cast<URL>(KeyedUnarchiver::unarchivedObjectOfClass("NSURL", *data));
    ASSERT_TRUE(url) << text;
    // The text must come back character for character, with the query, the fragment and the "%20"
    // left as they were.
    EXPECT_EQ(url->absoluteString(), text);
  }
  // Relative to a base, which is not resolved here, or text that is no URL at all.
  const std::string root = "<key>root</key>" + uidXML(1);
  // Object 1 is the URL, with object 3 as its base and object 4, "page", as its text. Object 3 is
  // itself a URL whose base is nil, reference 0, and whose text is object 5. Both name object 2 as
  // their class.
  const std::string withBase = archiveXML(
      root, "<dict><key>NS.base</key>" + uidXML(3) + "<key>NS.relative</key>" + uidXML(4) + "<key>$class</key>" +
                uidXML(2) + "</dict>" + classXML("NSURL") + "<dict><key>NS.base</key>" + uidXML(0) +
                "<key>NS.relative</key>" + uidXML(5) + "<key>$class</key>" + uidXML(2) + "</dict>" +
                "<string>page</string><string>https://example.com/dir/</string>");
  // The record has no base, and its text, object 3, contains a space.
  const std::string notURL = archiveXML(root, "<dict><key>NS.relative</key>" + uidXML(3) + "<key>$class</key>" +
                                                  uidXML(2) + "</dict>" + classXML("NSURL") + "<string>a b</string>");
  for (const auto& bytes : {withBase, notURL}) {
    Ref<Error> error;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass("NSURL", *dataFromText(bytes), &error));
    EXPECT_TRUE(error);
  }
}

}  // namespace
}  // namespace platform
