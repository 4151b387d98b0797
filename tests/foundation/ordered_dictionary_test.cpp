/*
 * Exercises the immutable and mutable ordered dictionaries: building, equality, insertion and
 * removal by key and index, sorting, copying, and reading and writing property list files. Most
 * tests make a small dictionary, change it and compare its key list with the expected order, since
 * the order is what sets it apart from a plain dictionary. Many then call expectConsistent,
 * because the key list and the stored values must agree after each operation, also after one that
 * threw. The file tests work in a directory of their own that is removed afterwards.
 */
#include "foundation/ordered_dictionary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/formats/property_list.h"

namespace {

using platform::arr;
using platform::Array;
using platform::cast;
using platform::dict;
using platform::Dictionary;
using platform::Id;
using platform::num;
using platform::Ref;
using platform::str;

bool sameEntry(const Id& a, const Id& b) { return platform::isEqual(a, b); }

// Wraps the key list in an Array so that a single equality check covers keys, order and count
// together.
Ref<Array> keysOf(const KORUOrderedDictionary& d) { return std::make_shared<Array>(d.keys()); }

// The invariant every operation must keep: each listed key is unique and has a value, and the
// count agrees with the list.
void expectConsistent(const KORUOrderedDictionary& d) {
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on. The check comes first because the loops rely on the list.
  ASSERT_EQ(d.count(), d.keys().size());
  for (size_t i = 0; i < d.keys().size(); ++i) {
    EXPECT_TRUE(d.objectForKey(d.keys()[i])) << "no value for key at " << i;
    for (size_t j = i + 1; j < d.keys().size(); ++j)
      EXPECT_FALSE(d.keys()[i]->isEqual(*d.keys()[j])) << "key repeated at " << i << " and " << j;
  }
}

// Inserts one entry at a time without a comparator, so the keys stand in the order in which they
// are written.
Ref<KORUMutableOrderedDictionary> mutableOf(std::initializer_list<std::pair<const char*, int>> entries) {
  auto d = KORUMutableOrderedDictionary::dictionaryWithCapacity(entries.size());
  for (const auto& [k, v] : entries) d->setObject(num(v), str(k));
  return d;
}

// Swaps the sign of the natural order, so a result that is descending can only come from this
// comparator and not from a default.
int descending(const Id& a, const Id& b) { return -KORUCompare(a, b); }

TEST(OrderedDictionaryTest, RepeatedKeysKeepTheirFirstPosition) {
  // The first list holds the values, the second the keys. "b" is stored as 1 at position 0 and
  // later set to 3, which changes the value but not the place.
  auto d = KORUOrderedDictionary::dictionaryWithObjects({num(1), num(2), num(3)}, {str("b"), str("a"), str("b")});
  EXPECT_EQ(d->count(), 2u);
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"b", "a"})));
  EXPECT_TRUE(sameEntry(d->objectForKey("b"), num(3)));
  EXPECT_TRUE(sameEntry(d->allValues(), arr({3, 2})));
  expectConsistent(*d);
}

TEST(OrderedDictionaryTest, BadParallelListsThrowWithoutBuildingAnything) {
  // Three kinds of bad input: lists of different length, a null key and a null value.
  EXPECT_THROW((void)KORUOrderedDictionary::dictionaryWithObjects({num(1)}, {str("a"), str("b")}), platform::Exception);
  EXPECT_THROW((void)KORUOrderedDictionary::dictionaryWithObjects({num(1), num(2)}, {str("a"), nullptr}),
               platform::Exception);
  EXPECT_THROW((void)KORUMutableOrderedDictionary::dictionaryWithObjects({nullptr}, {str("a")}), platform::Exception);
}

TEST(OrderedDictionaryTest, EqualityCountsOrderOnlyBetweenOrderedDictionaries) {
  auto ab = KORUOrderedDictionary::dictionaryWithObjects({num(1), num(2)}, {str("a"), str("b")});
  auto ba = KORUOrderedDictionary::dictionaryWithObjects({num(2), num(1)}, {str("b"), str("a")});
  // A plain dictionary has no order of its own to compare, so only its entries matter, and the
  // answer must be the same from either side.
  auto plain = dict({{"a", 1}, {"b", 2}});
  EXPECT_FALSE(ab->isEqual(*ba));
  EXPECT_TRUE(ab->isEqual(*plain));
  EXPECT_TRUE(plain->isEqual(*ab));
  EXPECT_TRUE(ab->isEqual(*cast<KORUOrderedDictionary>(ab->mutableCopy())));
  // Neither mutability nor the capacity asked for plays a part in equality.
  EXPECT_TRUE(KORUOrderedDictionary::initEmpty()->isEqual(*KORUMutableOrderedDictionary::dictionaryWithCapacity(4)));
}

TEST(OrderedDictionaryTest, SetObjectKeepsPresentKeysInPlaceAndSortsNewOnes) {
  auto d = mutableOf({{"b", 1}, {"a", 2}});
  d->setObject(num(9), str("b"));
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"b", "a"})));

  auto sorted = mutableOf({{"d", 1}, {"b", 2}});
  sorted->setAutoSortingComparator(KORUCompare);  // sorts at once
  EXPECT_TRUE(sameEntry(keysOf(*sorted), arr({"b", "d"})));
  // The three new keys go to the middle, the front and the end of the sorted list, which covers
  // each kind of insertion point.
  sorted->setObject(num(3), str("c"));
  sorted->setObject(num(4), str("a"));
  sorted->setObject(num(5), str("e"));
  EXPECT_TRUE(sameEntry(keysOf(*sorted), arr({"a", "b", "c", "d", "e"})));
  sorted->setObject(num(6), str("c"), 0);  // the index is ignored while auto-sorting
  EXPECT_TRUE(sameEntry(keysOf(*sorted), arr({"a", "b", "c", "d", "e"})));
  EXPECT_EQ(sorted->indexOfKey(str("d")), 3u);
  EXPECT_EQ(sorted->indexOfKey(str("z")), Array::kNotFound);
  expectConsistent(*sorted);
}

TEST(OrderedDictionaryTest, SetObjectAtIndexMovesOrReplaces) {
  auto d = mutableOf({{"a", 1}, {"b", 2}, {"c", 3}});
  // Index 1 is where "b" already stands, so only its value changes.
  d->setObject(num(20), str("b"), 1);
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"a", "b", "c"})));
  EXPECT_TRUE(sameEntry(d->objectForKey("b"), num(20)));

  // "c" is taken out of position 2 and put in at 0, which moves "a" and "b" up by one.
  d->setObject(num(30), str("c"), 0);
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"c", "a", "b"})));
  d->setObject(num(4), str("d"), 3);  // a new key may go at the end
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"c", "a", "b", "d"})));

  // A present key cannot move beyond the last position: refused before anything moves.
  EXPECT_THROW(d->setObject(num(0), str("c"), 4), platform::Exception);
  // With four keys, a new one may go at 0 to 4, so 5 is refused. For a present key the limit is 3,
  // as it leaves its old place first.
  EXPECT_THROW(d->setObject(num(0), str("new"), 5), platform::Exception);
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"c", "a", "b", "d"})));
  // Still 30, not 0: the refused call must not store the value before it checks the index.
  EXPECT_TRUE(sameEntry(d->objectForKey("c"), num(30)));
  expectConsistent(*d);
}

TEST(OrderedDictionaryTest, ReplaceAtIndexKeepsKeysUnique) {
  auto d = mutableOf({{"a", 1}, {"b", 2}, {"c", 3}});
  // Without a key argument the slot keeps its key and only the value changes.
  d->replaceObjectAtIndex(1, num(20));
  EXPECT_TRUE(sameEntry(d->objectAtIndex(1), num(20)));

  // With a key argument the slot is renamed: "x" takes the place of "a", and the value of "a" must
  // go too or it would be left without a listed key.
  d->replaceObjectAtIndex(0, num(10), str("x"));
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"x", "b", "c"})));
  EXPECT_EQ(d->objectForKey("a"), nullptr);

  // The new key was present at another index: it takes the replaced slot and its old entry goes.
  d->replaceObjectAtIndex(2, num(99), str("x"));
  // From x, b, c, slot 2 becomes "x" and the old "x" at 0 is dropped. The list shrinks to two
  // keys, so "x" ends at index 1, not at the index asked for.
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"b", "x"})));
  EXPECT_TRUE(sameEntry(d->objectForKey("x"), num(99)));
  EXPECT_EQ(d->objectForKey("c"), nullptr);
  expectConsistent(*d);

  // Two keys are left, so 2 is one past the last. Unlike insertion, replacing needs an existing
  // slot.
  EXPECT_THROW(d->replaceObjectAtIndex(2, num(1)), platform::Exception);
  EXPECT_THROW(d->replaceObjectAtIndex(2, num(1), str("y")), platform::Exception);
  expectConsistent(*d);
}

TEST(OrderedDictionaryTest, Removal) {
  auto d = mutableOf({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  // An absent key is ignored, while an index out of range throws, as the call with 2 below shows.
  d->removeObjectForKey(str("absent"));
  EXPECT_EQ(d->count(), 4u);
  d->removeObjectForKey(str("b"));
  // After "b" has gone the list is a, c, d, so index 0 removes "a".
  d->removeObjectAtIndex(0);
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"c", "d"})));
  EXPECT_THROW(d->removeObjectAtIndex(2), platform::Exception);
  d->removeObjectsForKeys(*arr({"d", "zz"}));
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"c"})));
  // A null value means removal here, whereas the factories above throw for one.
  d->setOrRemove(nullptr, str("c"));
  EXPECT_TRUE(d->empty());
  expectConsistent(*d);
}

TEST(OrderedDictionaryTest, RemovalWithAComparatorThatFindsDistinctKeysEqual) {
  // Case-insensitive: "A" and "a" compare equal but are different keys.
  auto caseless = [](const Id& x, const Id& y) {
    std::string a = cast<platform::String>(x)->utf8(), b = cast<platform::String>(y)->utf8();
    for (auto& ch : a) ch = static_cast<char>(tolower(ch));
    for (auto& ch : b) ch = static_cast<char>(tolower(ch));
    // Zero means equal in sort order only; it says nothing about whether the keys are the same.
    return a < b ? -1 : (a > b ? 1 : 0);
  };
  auto d = KORUMutableOrderedDictionary::dictionaryWithCapacity(3);
  d->setAutoSortingComparator(caseless);
  d->setObject(num(1), str("A"));
  d->setObject(num(2), str("a"));
  d->setObject(num(3), str("b"));
  // A search by comparator alone could stop at "A", which ranks the same. The key that is really
  // equal has to be found among those, or the list would lose "A" while the value of "a" was
  // removed.
  d->removeObjectForKey(str("a"));
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"A", "b"})));
  expectConsistent(*d);
}

TEST(OrderedDictionaryTest, ExplicitSortEndsAutoSorting) {
  auto d = mutableOf({{"b", 1}, {"c", 2}, {"a", 3}});
  d->setAutoSortingComparator(KORUCompare);
  // The keys no longer follow the earlier comparator, so it is dropped; otherwise the next key
  // would be placed by an order that the list does not have.
  d->sortUsingComparator(descending);
  EXPECT_FALSE(d->autoSortingComparator());
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"c", "b", "a"})));
  d->setObject(num(4), str("0"));  // no longer sorted in
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"c", "b", "a", "0"})));

  // Passed through the untyped context pointer and multiplied into each comparison: 1 gives
  // ascending order, -1 would reverse it.
  int direction = 1;
  d->sortUsingFunction(
      [](const Id& a, const Id& b, void* context) { return *static_cast<int*>(context) * KORUCompare(a, b); },
      &direction);
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"0", "a", "b", "c"})));

  d->setAutoSortingComparator(nullptr);
  // "!" ranks before "0" but lands at the end, because no comparator is set. Passing null leaves
  // the existing order alone.
  d->setObject(num(5), str("!"));
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"0", "a", "b", "c", "!"})));
}

TEST(OrderedDictionaryTest, AThrowingComparatorLeavesTheDictionaryAsItWas) {
  auto d = KORUMutableOrderedDictionary::dictionaryWithObjects({num(1), num(2), num(3)}, {str("b"), num(7), str("a")});
  EXPECT_THROW(d->setAutoSortingComparator(KORUCompare), platform::Exception);  // string vs number
  // The sort failed partway, so neither the comparator nor a half-sorted list may be kept.
  EXPECT_FALSE(d->autoSortingComparator());
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"b", 7, "a"})));
  expectConsistent(*d);

  auto sorted = mutableOf({{"b", 1}, {"a", 2}});
  sorted->setAutoSortingComparator(KORUCompare);
  // The key is the number 3, which KORUCompare cannot rank against strings. The place for it must
  // therefore be found before the value is stored.
  EXPECT_THROW(sorted->setObject(num(3), num(3)), platform::Exception);
  // Here the old key "a" must not be removed until the new one has been placed, or the throw would
  // lose its entry.
  EXPECT_THROW(sorted->replaceObjectAtIndex(0, num(3), num(3)), platform::Exception);
  EXPECT_TRUE(sameEntry(keysOf(*sorted), arr({"a", "b"})));
  EXPECT_TRUE(sameEntry(sorted->objectForKey("a"), num(2)));
  expectConsistent(*sorted);
}

TEST(OrderedDictionaryTest, SetDictionaryTakesTheOrderAndRespectsTheComparator) {
  auto source = KORUOrderedDictionary::dictionaryWithObjects({num(1), num(2)}, {str("z"), str("y")});
  auto d = mutableOf({{"a", 1}});
  // The former "a" is gone, and the keys take the order of the source, not a sorted one.
  d->setDictionary(*source);
  EXPECT_TRUE(sameEntry(keysOf(*d), arr({"z", "y"})));

  auto sorted = KORUMutableOrderedDictionary::dictionaryWithCapacity(2);
  sorted->setAutoSortingComparator(KORUCompare);
  // The comparator outlives the change of content: z, y is sorted on the way in, and the "x" added
  // later goes to the front.
  sorted->setDictionary(*source);
  EXPECT_TRUE(sameEntry(keysOf(*sorted), arr({"y", "z"})));
  sorted->setObject(num(3), str("x"));
  EXPECT_TRUE(sameEntry(keysOf(*sorted), arr({"x", "y", "z"})));
  EXPECT_EQ(sorted->indexOfKey(str("z")), 2u);

  // Through the base interface too.
  platform::MutableDictionary& base = *sorted;
  // Calls made through the base class must also update the key list and sort it; otherwise values
  // would be stored without a listed key.
  base.setDictionary(*dict({{"q", 1}, {"p", 2}}));
  EXPECT_TRUE(sameEntry(keysOf(*sorted), arr({"p", "q"})));
  // Keeps "p" and "q" and sorts in "z" and "y" from the source, where setDictionary would have
  // replaced them.
  base.addEntriesFromDictionary(*source);
  EXPECT_TRUE(sameEntry(keysOf(*sorted), arr({"p", "q", "y", "z"})));
}

TEST(OrderedDictionaryTest, Copies) {
  auto empty = KORUMutableOrderedDictionary::dictionaryWithCapacity(0);
  // EXPECT_EQ compares references: the copy of an empty dictionary is the same shared instance
  // that initEmpty returns.
  EXPECT_EQ(empty->copy(), KORUOrderedDictionary::initEmpty());
  auto immutable = KORUOrderedDictionary::dictionaryWithObjects({num(1)}, {str("a")});
  // An immutable dictionary cannot change, so its copy can be the object itself.
  EXPECT_EQ(immutable->copy(), immutable);

  auto sorted = mutableOf({{"b", 1}, {"a", 2}});
  sorted->setAutoSortingComparator(KORUCompare);
  auto frozen = cast<KORUOrderedDictionary>(sorted->copy());
  ASSERT_TRUE(frozen);
  EXPECT_FALSE(platform::isKind<platform::MutableDictionary>(frozen));
  // The copy keeps the comparator although it cannot use it for insertions itself; a later mutable
  // copy takes it over.
  EXPECT_TRUE(frozen->autoSortingComparator());
  EXPECT_TRUE(sameEntry(keysOf(*frozen), arr({"a", "b"})));

  auto thawed = cast<KORUMutableOrderedDictionary>(frozen->mutableCopy());
  ASSERT_TRUE(thawed);
  // "0" goes to the front, so the comparator came through both copies. The frozen dictionary still
  // has two keys, so the key list is not shared.
  thawed->setObject(num(0), str("0"));
  EXPECT_TRUE(sameEntry(keysOf(*thawed), arr({"0", "a", "b"})));
  EXPECT_EQ(frozen->count(), 2u);

  auto copiedOrder = KORUOrderedDictionary::dictionaryWithDictionary(*thawed);
  EXPECT_TRUE(sameEntry(keysOf(*copiedOrder), arr({"0", "a", "b"})));
}

TEST(OrderedDictionaryTest, IndexAccessAndEnumeration) {
  auto d = KORUOrderedDictionary::dictionaryWithObjects({num(1), num(2), num(3)}, {str("c"), str("a"), str("b")});
  EXPECT_TRUE(sameEntry(d->keyAtIndex(2), str("b")));
  EXPECT_TRUE(sameEntry(d->objectAtIndexedSubscript(0), num(1)));
  // Three keys have the indexes 0 to 2, and reading at the count throws instead of giving null.
  EXPECT_THROW((void)d->keyAtIndex(3), platform::Exception);
  EXPECT_EQ(d->indexOfKey(str("a")), 1u);

  std::string order;
  d->enumerateKeysAndObjectsWithOptions(kKORUEnumerationReverse, [&](const Id& k, const Id&, bool& stop) {
    order += cast<platform::String>(k)->utf8();
    // Going backwards the block sees "b", then "a"; the text is then two long and "c" is not
    // reached.
    stop = order.size() == 2;
  });
  EXPECT_EQ(order, "ba");
  // Walking in reverse does not alter the stored order.
  EXPECT_TRUE(sameEntry(d->allKeys(), arr({"c", "a", "b"})));
}

TEST(OrderedDictionaryTest, DescriptionListsKeysInOrder) {
  auto d = KORUOrderedDictionary::dictionaryWithObjects({num(1), arr({"x"})}, {str("z"), str("a")});
  // Keys appear in list order, not sorted. The nested array is indented by eight spaces for its
  // items and four for its closing bracket.
  EXPECT_EQ(d->description(), "{\n  z = 1;\n  a = (\n        x\n    );\n}");
  // One level of indent is four spaces and applies to the opening brace as well as the closing
  // one.
  EXPECT_EQ(KORUOrderedDictionary::initEmpty()->descriptionWithIndent(1), "    {\n    }");
}

TEST(OrderedDictionaryTest, SortedDictionariesFromPlainOnes) {
  auto plain = dict({{"b", 2}, {"c", 3}, {"a", 1}});
  EXPECT_TRUE(sameEntry(keysOf(*koru_sortedDictionary(*plain)), arr({"a", "b", "c"})));
  EXPECT_TRUE(sameEntry(keysOf(*koru_sortedDictionaryUsingComparator(*plain, descending)), arr({"c", "b", "a"})));
  // Unlike a single sort, this keeps the comparator in the result, so keys added later are placed
  // by it too.
  auto autoSorted = koru_sortedDictionaryWithAutoSortingComparator(*plain, descending);
  EXPECT_TRUE(autoSorted->autoSortingComparator());
  EXPECT_TRUE(sameEntry(keysOf(*autoSorted), arr({"c", "b", "a"})));

  // "x" is in both: it keeps its place from the first dictionary and takes the value 10 from the
  // second. "z" is new and goes to the end.
  auto merged = KORUOrderedDictionary::dictionaryByMergingDictionary(
      KORUOrderedDictionary::dictionaryWithObjects({num(1), num(2)}, {str("x"), str("y")}), dict({{"x", 10}, {"z", 3}}));
  EXPECT_TRUE(sameEntry(keysOf(*merged), arr({"x", "y", "z"})));
  EXPECT_TRUE(sameEntry(merged->objectForKey("x"), num(10)));
}

// --- Files ------------------------------------------------------------------------------------------

class OrderedDictionaryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that happen at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("ordered_dictionary_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  void writePlist(const char* name, const Id& root, platform::PropertyListSerialization::Format format) const {
    auto bytes = platform::PropertyListSerialization::dataWithPropertyList(root, format);
    ASSERT_TRUE(bytes);
    // Binary mode keeps the bytes unchanged. The temporary stream is closed at the end of the
    // statement, so the file is complete when the caller reads it.
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->bytes().data()), static_cast<std::streamsize>(bytes->length()));
  }

  std::filesystem::path dir_;
};

TEST_F(OrderedDictionaryFileTest, WrittenFileReadsBackInOrderAndInPython) {
  // One key is the number 7, and property list dictionaries take only string keys. Keys and values
  // are therefore written as two parallel arrays, which also keeps the order.
  auto d = KORUOrderedDictionary::dictionaryWithObjects(
      {str("one"), num(2), arr({platform::boolean(true)}), dict({{"k", 1.5}})}, {str("zeta"), num(7), str("alpha"), str("mid")});
  platform::Ref<platform::Error> error;
  ASSERT_TRUE(d->writeToURL("file://" + path("d.plist"), &error)) << platform::describe(error);

  // Reads through a bare path what was written through a file URL; both forms name the same file.
  auto back = KORUOrderedDictionary::initWithContentsOfURL(path("d.plist"), &error);
  ASSERT_TRUE(back);
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(back->isEqual(*d));
  auto mutableBack = KORUMutableOrderedDictionary::initWithContentsOfFile(path("d.plist"));
  ASSERT_TRUE(mutableBack);
  EXPECT_TRUE(sameEntry(keysOf(*mutableBack), keysOf(*d)));

  // Python's plistlib is a separate reader, so this catches a file that only this code's own
  // parser would accept. It prints the top-level names, the key list and the first value.
  std::string command = "python3 -c \"import plistlib,sys; p=plistlib.load(open(sys.argv[1],'rb')); "
                        "print(sorted(p)); print(p['keys']); print(p['values'][0])\" " + path("d.plist");
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The output has been read to its end before the pipe is closed, so the child is not cut off
  // while writing. A status other than zero means that Python failed or could not be started.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output, "['keys', 'values']\n['zeta', 7, 'alpha', 'mid']\none\n");
}

TEST_F(OrderedDictionaryFileTest, FileURLsArePercentDecodedAndMayNameTheLocalHost) {
  auto d = KORUOrderedDictionary::dictionaryWithObjects({num(1)}, {str("k")});
  platform::Ref<platform::Error> error;
  // The URL says "a%20b" but the file is read back as "a b", which works only if the escape was
  // decoded before the file was created.
  ASSERT_TRUE(d->writeToURL("file://localhost" + dir_.string() + "/a%20b.plist", &error))
      << platform::describe(error);
  auto back = KORUOrderedDictionary::initWithContentsOfURL(path("a b.plist"), &error);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEqual(*d));
  // A file URL that names another host is refused instead of being taken as a local path.
  EXPECT_FALSE(d->writeToURL("file://elsewhere.example" + path("c.plist"), &error));
}

TEST_F(OrderedDictionaryFileTest, ReadsBinaryAndPlainDictionaryFiles) {
  // The reader is not told the format, so it has to recognise the binary form as well as XML.
  writePlist("binary.plist", dict({{"keys", arr({"b", "a"})}, {"values", arr({1, 2})}}),
             platform::PropertyListSerialization::Format::Binary);
  auto binary = KORUOrderedDictionary::initWithContentsOfURL(path("binary.plist"));
  ASSERT_TRUE(binary);
  EXPECT_TRUE(sameEntry(keysOf(*binary), arr({"b", "a"})));

  // "keys" and "values" are both here, but the third entry shows that this is not the two-array
  // layout. The file is read as a plain dictionary with three entries.
  writePlist("plain.plist", dict({{"keys", arr({"k"})}, {"other", 1}, {"values", arr({2})}}),
             platform::PropertyListSerialization::Format::XML);
  auto plain = KORUOrderedDictionary::initWithContentsOfURL(path("plain.plist"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->count(), 3u);
  EXPECT_TRUE(plain->isEqual(*dict({{"keys", arr({"k"})}, {"other", 1}, {"values", arr({2})}})));
}

TEST_F(OrderedDictionaryFileTest, RejectsBadFilesWithAnError) {
  using Format = platform::PropertyListSerialization::Format;
  // The first three rows have the two-array layout with unusable content, the fourth has no
  // dictionary at its root, and the last cannot be parsed at all.
  struct Case {
    const char* name;
    Id root;  // null: garbage bytes
  } cases[] = {
      {"mismatched", dict({{"keys", arr({"a", "b"})}, {"values", arr({1})}})},
      {"keys-not-array", dict({{"keys", "a"}, {"values", arr({1})}})},
      {"values-not-array", dict({{"keys", arr({"a"})}, {"values", 1}})},
      {"root-array", arr({"keys", "values"})},
      {"garbage", nullptr},
  };
  for (const auto& c : cases) {
    if (c.root) {
      writePlist(c.name, c.root, Format::XML);
    } else {
      std::ofstream(path(c.name)) << "not a property list";
    }
    // Declared inside the loop so that an error from one row cannot pass for that of the next.
    platform::Ref<platform::Error> error;
    EXPECT_EQ(KORUMutableOrderedDictionary::initWithContentsOfURL(path(c.name), &error), nullptr) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain") << c.name;
  }
  platform::Ref<platform::Error> error;
  EXPECT_EQ(KORUOrderedDictionary::initWithContentsOfURL(path("missing.plist"), &error), nullptr);
  EXPECT_TRUE(error);
  // A URL with a scheme other than file gives null.
  EXPECT_EQ(KORUOrderedDictionary::initWithContentsOfURL("https://example.invalid/x.plist", &error), nullptr);
  EXPECT_TRUE(error);
}

TEST_F(OrderedDictionaryFileTest, WritingANonPropertyListValueFails) {
  // A property list has no way to express a null object, so the conversion fails.
  auto d = KORUOrderedDictionary::dictionaryWithObjects({platform::null()}, {str("k")});
  platform::Ref<platform::Error> error;
  EXPECT_FALSE(d->writeToURL(path("null.plist"), &error));
  EXPECT_TRUE(error);
  // Nothing may be left on disk, so the data must be converted before the file is created.
  EXPECT_FALSE(std::filesystem::exists(path("null.plist")));
}

}  // namespace
