// The Foundation kit: slicing (with a median past the end), merging and key search, the
// ordered-set queue, dates, attributed formats and trimming, the app's directories (a pk that
// would leave them is refused), the removal manager, the recycle bin (returns before deleting),
// observation handles and URL click information.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/app/container_folders.h"
#include "platform/app/temp_root.h"
#include "platform/files/file_system.h"
#include "platform/objects/ordered_set.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "widgetsupport/services/app_directories.h"
#include "widgetsupport/services/attributed_format.h"
#include "widgetsupport/services/collection_helpers.h"
#include "widgetsupport/services/kvo_handle.h"
#include "widgetsupport/services/url_click_info.h"

namespace widgetsupport {
namespace {

using platform::arr;
using platform::AttributedString;
using platform::dict;
using platform::num;
using platform::str;
namespace fs = platform::fs;

// Unboxes an array into plain integers so that a failed comparison can print values and order.
// Each element must be a platform Number, because the cast result is used without a null check.
std::vector<long long> numbers(const platform::Array& array) {
  std::vector<long long> out;
  for (const auto& item : array) out.push_back(platform::cast<platform::Number>(item)->longLongValue());
  return out;
}

TEST(Slicing, FirstNAndMedian) {
  auto six = arr({0, 1, 2, 3, 4, 5});
  EXPECT_EQ(numbers(*qm_arrayBySlicingFirstNObjects(*six, 2)), (std::vector<long long>{0, 1}));
  // A negative count is treated as zero and one past the end as the whole array: -3 gives nothing,
  // 99 gives all six.
  EXPECT_TRUE(qm_arrayBySlicingFirstNObjects(*six, -3)->empty());
  EXPECT_EQ(qm_arrayBySlicingFirstNObjects(*six, 99)->count(), 6u);

  struct Case {
    int64_t median, maximum;
    std::vector<long long> want;
  };
  // The median is first held to the last index, the window starts at max(0, median - maximum / 2)
  // and runs for at most maximum elements. For {100, 2} the median becomes 5 and the start 4,
  // giving 4 and 5. For {6, 4} the start is 5 - 2 = 3, and the end of the array cuts the window to
  // three elements.
  const Case cases[] = {
      {1, 4, {0, 1, 2, 3}},   // start max(0, 1 - 2)
      {4, 4, {2, 3, 4, 5}},
      {5, 3, {4, 5}},         // truncating 3 / 2: start 4, the rest
      {6, 4, {3, 4, 5}},      // a median at the count is the last index
      {100, 2, {4, 5}},
      {-5, 2, {0, 1}},
      {2, 0, {}},
  };
  for (const Case& c : cases) {
    // The medians in the table all differ, so the median alone tells which row failed.
    SCOPED_TRACE(c.median);
    EXPECT_EQ(numbers(*qm_arrayBySlicingOnMedianIndex(six, c.median, c.maximum)), c.want);
  }
  // Compares the pointers, not the contents: the very array passed in must come back, without a
  // copy.
  EXPECT_EQ(qm_arrayBySlicingOnMedianIndex(six, 0, 7), six);  // fewer than the maximum: itself
}

TEST(DictionaryHelpers, MergingAndKeySearch) {
  // On a key held by both, the entry of the second dictionary wins, so "b" ends as 3 and not 2.
  auto merged = dictionaryByAddingEntriesFromDictionary(*dict({{"a", 1}, {"b", 2}}), *dict({{"b", 3}, {"c", 4}}));
  EXPECT_TRUE(merged->isEqual(*dict({{"a", 1}, {"b", 3}, {"c", 4}})));

  // Kept in a variable so that the same object can be both stored and searched for; each call of
  // str gives a new object that is equal at most.
  auto value = str("v");
  auto d = dict({{"k", value}, {"n", 5}});
  EXPECT_TRUE(anyKeyForObject(*d, value)->isEqual(*str("k")));
  EXPECT_EQ(anyKeyForObject(*d, str("v")), nullptr);  // equal but not the same object
  EXPECT_TRUE(anyKeyForObjectThatEqualsTo(*d, str("v"))->isEqual(*str("k")));
  // The search goes by isEqual, under which the integer 5 stored in the dictionary and the
  // floating-point 5.0 are the same number.
  EXPECT_TRUE(anyKeyForObjectThatEqualsTo(*d, num(5.0))->isEqual(*str("n")));
  // A null block matches nothing and must not be called; the same holds for the all-keys form
  // below, which then gives an empty array and not null.
  EXPECT_EQ(anyKeyWithMatchingBlock(*d, nullptr), nullptr);
  EXPECT_EQ(anyKeyWithMatchingBlock(*dict({}), [](const platform::Id&) { return true; }), nullptr);
  // The block is handed the value, not the key. Both keys are strings, so a block given keys would
  // find no number here.
  auto numbersOnly = [](const platform::Id& v) { return platform::isKind<platform::Number>(v); };
  EXPECT_TRUE(anyKeyWithMatchingBlock(*d, numbersOnly)->isEqual(*str("n")));
  EXPECT_EQ(allKeysWithMatchingBlock(*d, [](const platform::Id&) { return true; })->count(), 2u);
  EXPECT_EQ(allKeysWithMatchingBlock(*d, nullptr)->count(), 0u);
}

TEST(OrderedSetAndDates, QueueAndComparison) {
  auto set = platform::moset({1, 2, 3});
  // Putting a member that is already in the set moves it instead of doing nothing: 1, 2, 3 becomes
  // 2, 3, 1. The new 9 is then simply appended.
  qm_putObjectAtEnd(*set, num(1));
  qm_putObjectAtEnd(*set, num(9));
  EXPECT_EQ(numbers(platform::Array(set->objects())), (std::vector<long long>{2, 3, 1, 9}));

  auto early = platform::date(10), late = platform::date(20);
  EXPECT_TRUE(isEarlierThan(*early, *late));
  // The comparison is strict, so a date is not earlier than itself.
  EXPECT_FALSE(isEarlierThan(*early, *early));
  EXPECT_TRUE(isLaterThan(*late, *early));
  EXPECT_FALSE(isLaterThan(*early, *late));
}

// Makes a text with one "style" attribute over its whole length. The style names mean nothing;
// they only mark which source a piece of the formatted result came from, for styleAt to read back.
Ref<AttributedString> attributed(const char16_t* text, const char* style) {
  return std::make_shared<AttributedString>(text, dict({{"style", style}}));
}

// The index counts UTF-16 units. A style must exist there, since the looked-up string is used
// without a null check.
std::string styleAt(const AttributedString& s, size_t index) {
  return platform::cast<platform::String>(s.attributesAtIndex(index)->objectForKey("style"))->utf8();
}

TEST(AttributedFormat, SequentialPositionalAndEscapes) {
  auto base = dict({{"style", "base"}});
  // Positions in the format count from 1, so "%2$@" takes the second argument. In the result,
  // "two" covers units 0 to 2, " then " 3 to 8 and "one" 9 to 11, which is why the styles are
  // probed at 0, 3 and 9 and three runs are expected.
  auto swapped = attributedStringWithFormat(str("%2$@ then %1$@"), base,
                                            arr({attributed(u"one", "bold"), attributed(u"two", "italic")}));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->text(), u"two then one");
  EXPECT_EQ(styleAt(*swapped, 0), "italic");
  EXPECT_EQ(styleAt(*swapped, 3), "base");
  EXPECT_EQ(styleAt(*swapped, 9), "bold");
  EXPECT_EQ(swapped->runs().size(), 3u);
  EXPECT_EQ(swapped->className(), "AttributedString");

  // An argument's own runs are kept inside the insertion; "%" in an argument is not a specifier.
  auto mixed = std::make_shared<platform::MutableAttributedString>(u"a%@b", dict({{"style", "x"}}));
  // Unit 3 of "a%@b" is the "b". The "[" in front of the insertion shifts it by one, so its style
  // "y" is expected at index 4 of the result.
  mixed->setAttributes(dict({{"style", "y"}}), platform::text::Range{3, 1});
  auto out = attributedStringWithFormat(str("[%@] 100%% %d"), base, arr({mixed}));
  ASSERT_TRUE(out);
  // "%%" shrinks to a single "%", while "%d" is no specifier of this formatter and is copied as it
  // stands. The "%@" that came in with the argument is not expanded again; that would ask for a
  // second argument, which is not there.
  EXPECT_EQ(out->text(), u"[a%@b] 100% %d");
  EXPECT_EQ(styleAt(*out, 0), "base");
  EXPECT_EQ(styleAt(*out, 1), "x");
  EXPECT_EQ(styleAt(*out, 4), "y");
  EXPECT_EQ(styleAt(*out, 5), "base");

  // A format that cannot be filled gives null, never a partly filled text: too few arguments, a
  // position past the last one, position 0, an argument that is not an attributed string, or no
  // format at all.
  EXPECT_EQ(attributedStringWithFormat(str("%@ and %@"), base, arr({attributed(u"only", "b")})), nullptr);
  EXPECT_EQ(attributedStringWithFormat(str("%3$@"), base, arr({attributed(u"a", "b")})), nullptr);
  EXPECT_EQ(attributedStringWithFormat(str("%0$@"), base, arr({attributed(u"a", "b")})), nullptr);
  EXPECT_EQ(attributedStringWithFormat(str("%@"), base, arr({"plain text"})), nullptr);
  EXPECT_EQ(attributedStringWithFormat(nullptr, base, arr({})), nullptr);
  // A null argument array is accepted as long as no specifier asks for an argument, and the result
  // is then an empty string object, not null.
  auto empty = attributedStringWithFormat(str(""), base, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->length(), 0u);
  EXPECT_EQ(attributedStringWithFormat(str("50%"), base, nullptr)->text(), u"50%");  // a "%" at the end stays
}

TEST(AttributedFormat, ArgumentListReadsAsManyAsTheFormatNames) {
  // Counts the specifiers that take an argument: "%@", "%2$@" and "%1$@" make 3, while "%%" and
  // "%d" take none. The highest position named would be only 2.
  EXPECT_EQ(attributedFormatArgumentCount(*str("%@ %% %2$@ %d %1$@")), 3u);
  auto base = dict({});
  // The third argument is a plain string, which would turn the result into null if it were read,
  // as the last check of this test shows. The format names two arguments, so reading must stop
  // after two.
  auto ok = attributedStringWithFormatArguments(str("%@-%@"), base, {attributed(u"a", "s"), attributed(u"b", "t"), str("unread")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text(), u"a-b");
  EXPECT_EQ(attributedStringWithFormatArguments(str("%@-%@"), base, {attributed(u"a", "s")}), nullptr);
  EXPECT_EQ(attributedStringWithFormatArguments(str("%@"), base, {str("not attributed")}), nullptr);
}

TEST(AttributedTrimming, KeepsAttributesAndAllBlankStrings) {
  // A text made only of white space comes back whole with its attributes, and is not trimmed down
  // to an empty string.
  auto blank = attributed(u"   ", "s");
  auto trimmedBlank = qm_attributedStringByTrimming(blank, platform::text::isWhitespaceOrNewline);
  EXPECT_TRUE(trimmedBlank->isEqual(*blank));

  auto s = std::make_shared<platform::MutableAttributedString>(u" \n😀 x \t", dict({{"style", "a"}}));
  // The emoji takes two UTF-16 units, so "x" stands at 5: space 0, newline 1, emoji 2 and 3, space
  // 4. Trimming drops the two leading units, which puts "x" and its style "b" at index 3 of the
  // result. The space between emoji and "x" is inside the text and stays.
  s->setAttributes(dict({{"style", "b"}}), platform::text::Range{5, 1});
  auto trimmed = qm_attributedStringByTrimming(platform::cast<AttributedString>(s->copy()), platform::text::isWhitespaceOrNewline);
  EXPECT_EQ(trimmed->text(), u"😀 x");
  EXPECT_EQ(styleAt(*trimmed, 0), "a");
  EXPECT_EQ(styleAt(*trimmed, 3), "b");
}

// The tests that touch the disk share this fixture; root_ comes from its base class and is the
// folder they build their own trees under.
class AppDirectories : public platform::testing::TempRootTest {};

TEST_F(AppDirectories, NamedAndPerUserDirectories) {
  const std::string temporary = QMTemporaryDirectory();
  // The path ends in a slash, and callers rely on it: a folder name is appended directly, as
  // "Videos" is further down.
  EXPECT_EQ(temporary, fs::cachesDirectory() + "/Temporary/");
  EXPECT_TRUE(fs::fileExists(temporary));
  EXPECT_EQ(QMDirectoryPath(), fs::applicationSupportDirectory() + "/");

  // The order is the numbering of the locations: the index in this table is the number passed to
  // QMDirectoryPathLocation, so entries cannot be reordered alone.
  const char* names[] = {"Uploads", "ImpressionTrackers", "Drafts", "Drafts/DraftPreviews", "RecentlyPostedDrafts",
                         "RecentlyPostedDrafts/DraftPreviews"};
  for (long location = 0; location <= 5; ++location) {
    auto path = QMDirectoryPathLocation(location, "42");
    ASSERT_TRUE(path);
    // The pk is joined to the last component only: location 3 gives "Drafts/DraftPreviews_42", not
    // a "DraftPreviews" inside "Drafts_42".
    EXPECT_EQ(*path, fs::applicationSupportDirectory() + "/" + names[location] + "_42");
    bool isDirectory = false;
    // The folder must already be on disk when the path is returned, so that a caller can write
    // into it at once.
    EXPECT_TRUE(fs::fileExists(*path, &isDirectory) && isDirectory);
  }
  EXPECT_FALSE(QMDirectoryPathLocation(6, "42"));
  EXPECT_FALSE(QMDirectoryPathLocation(-1, "42"));
}

TEST_F(AppDirectories, PkThatWouldLeaveTheFolderIsRefused) {
  // The pk becomes part of a folder name, so separators of both kinds, dots, the empty text,
  // spaces and non-ASCII letters are refused. Both entry points are tried, since either can be
  // called with a pk from outside.
  for (const char* pk : {"../x", "../../etc", "a/b", "..", "", "x y", "é", "a\\b"}) {
    EXPECT_FALSE(_QMDirectory("Uploads", pk)) << pk;
    EXPECT_FALSE(QMDirectoryPathLocation(0, pk)) << pk;
  }
  // The limit on length is 64: 65 digits are refused and 64 pass. Letters of either case, digits,
  // "_" and "-" are accepted.
  EXPECT_FALSE(_QMDirectory("Uploads", std::string(65, '1')));
  EXPECT_TRUE(_QMDirectory("Uploads", std::string(64, '1')));
  EXPECT_TRUE(_QMDirectory("Uploads", "17841_abc-DEF"));
  // A refusal must also leave nothing behind on disk; "x" is the last component of the first pk
  // tried above.
  EXPECT_FALSE(fs::fileExists(fs::applicationSupportDirectory() + "/x"));
}

TEST_F(AppDirectories, UniqueTemporaryFilesShareTheProcessFolder) {
  auto first = uniqueTemporaryFileWithExtension("mov");
  auto second = uniqueTemporaryFileWithExtension("MP4");
  ASSERT_TRUE(first && second);
  const std::string a = *platform::filePathOfURL(*first), b = *platform::filePathOfURL(*second);
  const std::string folder = fs::deletingLastPathComponent(a);
  EXPECT_EQ(folder, fs::deletingLastPathComponent(b));
  // The layout is Videos, then one folder shared by the files of this process, then the file. Two
  // calls therefore agree on the folder and differ in the name.
  EXPECT_EQ(fs::deletingLastPathComponent(folder), QMTemporaryDirectory() + "Videos");
  EXPECT_TRUE(fs::fileExists(folder));
  EXPECT_NE(a, b);
  const std::string name = fs::lastPathComponent(a);
  // The name is 32 lower-case hex digits followed by ".mov", 36 characters in all; the first
  // character that is not a hex digit must be the dot at index 32.
  EXPECT_EQ(name.size(), 32u + 4u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_FALSE(fs::fileExists(a)) << "only the name is made";
  // The extension is pasted into the path: only letters and digits are taken.
  for (const char* bad : {"", "a/b", "..", "m.ov", "mov ", "x\\y", "abcdefghijklmnopq", "é"}) {
    EXPECT_EQ(uniqueTemporaryFileWithExtension(bad), nullptr) << bad;
  }
  // Sixteen characters is the longest extension taken; the list above holds one of seventeen,
  // which is refused.
  EXPECT_NE(uniqueTemporaryFileWithExtension("abcdefghijklmnop"), nullptr);
}

TEST_F(AppDirectories, RemovalManagerRemovesTreesAndNeverFollowsLinks) {
  const std::string tree = root_ + "/tree", outside = root_ + "/outside";
  ASSERT_TRUE(fs::createDirectory(tree + "/a/b"));
  ASSERT_TRUE(fs::writeFile(tree + "/a/b/f", "x"));
  ASSERT_TRUE(fs::createDirectory(outside));
  ASSERT_TRUE(fs::writeFile(outside + "/keep", "x"));
  // The link lies inside the tree but leads to a sibling folder. Removing the tree must delete the
  // link itself; walking through it would take "keep" along.
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/link").c_str()), 0);

  platform::Ref<platform::Error> error;
  EXPECT_TRUE(QMRemovalManager::defaultManager().removeItemAtPath(tree, &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(fs::fileExists(tree));
  EXPECT_TRUE(fs::fileExists(outside + "/keep"));

  // The tree is already gone, so removing it again fails and fills in the error. The recycle bin
  // differs here: for it, a missing path counts as success.
  EXPECT_FALSE(QMRemovalManager::defaultManager().removeItemAtPath(tree, &error));
  EXPECT_NE(error, nullptr);
  auto url = platform::URL::withString("file://" + outside);
  EXPECT_TRUE(QMRemovalManager::defaultManager().removeItemAtURL(*url, &error));
  EXPECT_FALSE(fs::fileExists(outside));
  // Only file URLs name something that can be removed; any other scheme is refused.
  EXPECT_FALSE(QMRemovalManager::defaultManager().removeItemAtURL(*platform::URL::withString("https://x.com/a"), &error));
}

TEST_F(AppDirectories, RecycleBinReturnsBeforeDeleting) {
  const std::string folder = root_ + "/drafts";
  ASSERT_TRUE(fs::createDirectory(folder + "/inner"));
  ASSERT_TRUE(fs::writeFile(folder + "/inner/file", "data"));
  const std::string bin = QMTemporaryDirectory() + "qm-recycle-bin";

  // The removal queue is held by a block that waits, so the moment between move and removal
  // can be looked at.
  auto queue = platform::dispatch::Queue::createSerial("test.recycle");
  std::promise<void> release;
  // A block that captured a plain future could not be copied; a shared future can be captured by
  // value and waited on from a const lambda.
  auto released = release.get_future().share();
  // This must be queued before the folder is trashed: the queue is serial, so the removal then has
  // to wait behind this block.
  queue->async([released] { released.wait(); });

  platform::Ref<platform::Error> error;
  // Returns while the queue is still blocked, which shows that only the move is done by the
  // caller's thread. A removal that was waited for would hang the test here.
  ASSERT_TRUE(QMDirectoryCleaner::trashItemAtPath(folder, &error, queue));
  EXPECT_FALSE(fs::fileExists(folder));
  auto inBin = fs::contentsOfDirectory(bin);
  ASSERT_TRUE(inBin);
  ASSERT_EQ(inBin->size(), 1u);
  // The entry starts with the folder's own name and a hyphen. What follows is left open, so the
  // test does not depend on how names are kept apart.
  EXPECT_EQ(inBin->front().rfind("drafts-", 0), 0u);
  EXPECT_TRUE(fs::fileExists(bin + "/" + inBin->front() + "/inner/file"));  // not deleted yet

  release.set_value();
  // An empty synchronous block acts as a barrier: on a serial queue it runs only after the removal
  // queued before it, so the bin can be checked without sleeping.
  queue->sync([] {});
  EXPECT_TRUE(fs::contentsOfDirectory(bin)->empty());

  // A file goes at once; nothing at the path is fine.
  ASSERT_TRUE(fs::writeFile(root_ + "/file", "x"));
  EXPECT_TRUE(QMDirectoryCleaner::trashItemAtPath(root_ + "/file", &error));
  EXPECT_FALSE(fs::fileExists(root_ + "/file"));
  EXPECT_TRUE(QMDirectoryCleaner::trashItemAtPath(root_ + "/missing", &error));
  // The same error variable went through every call of this test, so null here means that none of
  // them reported a failure.
  EXPECT_EQ(error, nullptr);
}

TEST(KVOHandle, DeliversChangesAndStopsOnce) {
  auto observed = platform::MutableDictionary::make();
  std::vector<long long> seen;
  auto handle = QMKVOHandle::make(
      [&](const platform::Ref<platform::Dictionary>& change) {
        seen.push_back(platform::cast<platform::Number>(change->objectForKey("new"))->longLongValue());
      },
      observed, "count");
  // The registration asks for new values, which is what puts the "new" entry read by the block
  // into the change dictionary.
  platform::runtime::addObserver(*observed, handle, "count", platform::runtime::kKeyValueObservingNew, nullptr);
  platform::runtime::didChangeValueForKeyPath(observed, "count", nullptr, num(1));
  // The registration covers "count" alone, so a change of another key must not reach the block.
  platform::runtime::didChangeValueForKeyPath(observed, "other", nullptr, num(2));
  EXPECT_EQ(seen, (std::vector<long long>{1}));

  handle->stopObserving();
  EXPECT_TRUE(handle->stoppedObserving());
  EXPECT_EQ(platform::runtime::observationCount(*observed), 0u);
  // The registration is gone from the object itself, so this change finds no observer and seen
  // keeps its single entry.
  platform::runtime::didChangeValueForKeyPath(observed, "count", nullptr, num(3));
  EXPECT_EQ(seen.size(), 1u);

  // A second stop does nothing, even after a registration of another handle for the same path.
  auto other = QMKVOHandle::make(nullptr, observed, "count");
  platform::runtime::addObserver(*observed, other, "count", 0, nullptr);
  // The first handle has already stopped. If it removed a registration by object and key path
  // again, it would take away the one of the second handle, and the count would drop to 0.
  handle->stopObserving();
  EXPECT_EQ(platform::runtime::observationCount(*observed), 1u);
  platform::runtime::didChangeValueForKeyPath(observed, "count", nullptr, num(4));  // no block: nothing

  // The object is held weakly; once it is gone, stopping does nothing.
  observed.reset();
  EXPECT_EQ(other->object(), nullptr);
  other->stopObserving();
  // The flag tells that a registration was really removed, not that stopObserving was called; with
  // the object gone there was nothing to remove.
  EXPECT_FALSE(other->stoppedObserving());
}

TEST(URLClickInfo, AttachedValuesAreCopies) {
  auto url = platform::URL::withString("https://example.com/p");
  // A mutable string, so that changing it after the call shows whether the URL kept a copy or the
  // caller's object.
  auto source = std::make_shared<platform::MutableString>("feed");
  setKv_clickSource(*url, source);
  source->setString("changed");
  EXPECT_EQ(kv_clickSource(*url)->utf8(), "feed");
  EXPECT_EQ(kv_clickHashKey(*url), nullptr);
  EXPECT_EQ(kv_clickHashKey(*platform::URL::withString("https://example.com/p")), nullptr);  // per object

  // The two accessors read their entries out of the attached dictionary. One entry is a string and
  // one a number, to show that a value of the wrong type is given as null and is not converted.
  setKv_siInfo(*url, dict({{"report_thread_id", "t1"}, {"report_message_id", 7}}));
  EXPECT_EQ(kv_siReportThreadId(*url)->utf8(), "t1");
  EXPECT_EQ(kv_siReportMessageId(*url), nullptr);  // not a string
}

TEST(URLClickInfo, OneShotKeyIsHandedOutOnce) {
  setClickHashKey(str("once"));
  // Eight threads take the key at the same moment, and exactly one may get it; the others must
  // still get a text, since each result is used without a null check. The counter is atomic
  // because the threads share it.
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (clickHashKey()->utf8() == "once") ++got;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), 1);
  const std::string time = clickHashKey()->utf8();
  EXPECT_NE(time.find('.'), std::string::npos);  // seconds since 1970 as "%f"
  // 1.6e9 seconds after 1970 falls in September 2020. A time counted from a later epoch, such as
  // 2001, would come out far lower and fail.
  EXPECT_GT(std::stod(time), 1.6e9);
  setClickHashKey(str(""));
  EXPECT_NE(clickHashKey()->utf8(), "");
}

TEST(URLClickInfo, ClickParametersAndCombinedIds) {
  auto url = platform::URL::withString("https://x.com/p?kvclid=A&q=B&empty=&r=C%20D");
  EXPECT_EQ(kv_kvcParam(*url, "q")->utf8(), "B");
  EXPECT_EQ(kv_kvcParam(*url, "r")->utf8(), "C%20D");  // percent-encoded, as it stands
  EXPECT_EQ(kv_kvcParam(*url, ""), nullptr);
  EXPECT_EQ(kv_kvcParam(*url, "zz"), nullptr);
  auto wrapped = platform::URL::withString("https://l.x.com/?u=https://x.com/?kvclid=Z&h=1");
  // "kvclid" stands behind a second "?" inside the value of "u", so splitting the query at "&"
  // alone would yield only "u" and "h". The lookup must still find it, and end the value before
  // "&h=1".
  EXPECT_EQ(kv_kvcParam(*wrapped, "kvclid")->utf8(), "Z");

  EXPECT_EQ(kv_clickIDCombined(*url, {{"kvclid", ""}, {"q", "p"}})->utf8(), "A_q_B");
  // The same pairs in the other order give the same text, so the entry with the empty second text
  // leads wherever it stands in the list.
  EXPECT_EQ(kv_clickIDCombined(*url, {{"q", "p"}, {"kvclid", ""}})->utf8(), "A_q_B");
  EXPECT_EQ(kv_clickIDCombined(*url, {{"q", ""}, {"empty", "p"}}), nullptr);  // no prefix / empty value
  EXPECT_EQ(kv_clickIDCombined(*url, {}), nullptr);
}

}  // namespace
}  // namespace widgetsupport
