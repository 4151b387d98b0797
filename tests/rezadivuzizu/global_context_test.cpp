/*
 * Writes values through the process-wide context object and reads them back, sometimes going to
 * the tracker directly to show that both work on the same data. Session start times are grouped by
 * name, typed values and versions are kept by key, and dictionaries live either under one name or,
 * in the shared suite, under a name and an inner key. Reading something absent gives an empty text
 * or zero. Since the context and tracker are shared by the whole process, each test uses names of
 * its own or clears what it leaves.
 */
#include "rezadivuzizu/global_context.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/app/temp_root.h"
#include "rezadivuzizu/context_tracker.h"

namespace rezadivuzizu {
namespace {

using Tracker = KVRezadiVuzizuContextTracker;

class GlobalContextTest : public platform::testing::TempRootTest {
 protected:
  KVRezadiVuzizuGlobalContext& context() { return *KVRezadiVuzizuGlobalContext::shared(); }
};

TEST_F(GlobalContextTest, SessionStartTimes) {
  auto& c = context();
  // Entered out of order on purpose: the text lists entries by their number, not by time of
  // insertion. Setting number 2 again replaces its time and adds no second entry.
  c.setSessionStartTime("feed", 2, 200);
  c.setSessionStartTime("feed", 1, 100);
  EXPECT_EQ(c.getSessionStartTimesStr("feed"), "1:100,2:200");
  c.setSessionStartTime("feed", 2, 250);
  EXPECT_EQ(c.getSessionStartTimesStr("feed"), "1:100,2:250");
  c.clearSessionStartTime("unknown");  // changes nothing
  EXPECT_EQ(c.getSessionStartTimesStr("feed"), "1:100,2:250");
  EXPECT_EQ(c.getSessionStartTimesStr("unknown"), "");
  c.clearSessionStartTime("feed");
  EXPECT_EQ(c.getSessionStartTimesStr("feed"), "");
}

TEST_F(GlobalContextTest, OverlappingStartTimeWritersDoNotRace) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      auto& tracker = Tracker::sharedInstance();
      for (int i = 0; i < 200; ++i) {
        tracker.setSessionStartTime("race", t, i);
        (void)tracker.getSessionStartTimesStr("race");
        // Clears at i = 0, 50, 100 and 150, which drops the other threads' entries too. What a
        // read returns in the loop therefore depends on timing and is not checked.
        if (i % 50 == 0) tracker.clearSessionStartTime("race");
      }
    });
  for (auto& t : threads) t.join();
  // The loops leave a state that depends on scheduling, so the name is cleared and refilled before
  // the exact text is compared. This shows that the tracker still works after the overlapping
  // calls.
  Tracker::sharedInstance().clearSessionStartTime("race");
  for (int t = 0; t < 4; ++t) Tracker::sharedInstance().setSessionStartTime("race", t, 199);
  EXPECT_EQ(Tracker::sharedInstance().getSessionStartTimesStr("race"), "0:199,1:199,2:199,3:199");
}

TEST_F(GlobalContextTest, VersionsAndTypedValues) {
  auto& c = context();
  c.setCurrentVersion("v2");
  c.setLastSavedVersion("v1");
  EXPECT_EQ(c.getCurrentVersion(), "v2");
  EXPECT_EQ(c.getLastSavedVersion(), "v1");

  c.setString("s", "text");
  c.setInteger("i", -3);
  // 2^40 does not fit in 32 bits; a narrowing anywhere on the way would read back as 0.
  c.setNumber("n", int64_t{1} << 40);
  c.setBool("b", true);
  EXPECT_EQ(c.getString("s"), "text");
  EXPECT_EQ(c.getInteger("i"), -3);
  EXPECT_EQ(c.getNumber("n"), int64_t{1} << 40);
  EXPECT_TRUE(c.getBool("b"));
  // numberForKey hands back whatever is stored; a stored text reads as its leading number.
  c.setString("n", "42 apples");
  EXPECT_TRUE(platform::isKind<platform::String>(Tracker::numberForKey("n")));
  EXPECT_EQ(c.getNumber("n"), 42);
  c.removeAlias("s");
  EXPECT_EQ(c.getString("s"), "");
  EXPECT_EQ(c.getNumber("absent"), 0);

  // A key that is not UTF-8 cannot become a key: nothing is stored, nothing read.
  const std::string bad = "k\xff";
  size_t before = platform::UserDefaults::standard()->dictionaryRepresentation()->count();
  c.setString(bad, "x");
  c.setInteger(bad, 5);
  EXPECT_EQ(c.getString(bad), "");
  EXPECT_EQ(c.getInteger(bad), 0);
  EXPECT_EQ(platform::UserDefaults::standard()->dictionaryRepresentation()->count(), before);
}

TEST_F(GlobalContextTest, MergeDictHonoursItsGuardKey) {
  auto& c = context();
  // An empty guard name means the merge goes ahead unconditionally. The pair whose key is not
  // UTF-8 is skipped by itself and the other one is still stored.
  c.mergeDict("d", {{"a", "1"}, {"b\xff", "skipped"}}, "");
  EXPECT_EQ(c.getDictString("d", "a"), "1");
  EXPECT_FALSE(c.hasDictEntry("d", "b\xff"));
  // A merge overwrites "a" and adds "c", leaving other entries in place.
  c.mergeDict("d", {{"a", "2"}, {"c", "3"}}, "guard");  // guard absent: merged
  EXPECT_EQ(c.getDictString("d", "a"), "2");
  EXPECT_EQ(c.getDictString("d", "c"), "3");
  c.mergeDict("d", {{"guard", "x"}}, "");
  c.mergeDict("d", {{"a", "9"}}, "guard");  // guard present: unchanged
  EXPECT_EQ(c.getDictString("d", "a"), "2");
  // The guard is looked up in the stored dictionary, not in the incoming entries, so "a" does not
  // block its own first merge.
  c.mergeDict("fresh", {{"a", "1"}}, "a");  // no dictionary yet: the guard has nothing to find
  EXPECT_TRUE(c.hasDictEntry("fresh", "a"));
  EXPECT_FALSE(c.hasDictEntry("fresh", "b"));
  EXPECT_EQ(c.getDictString("missing", "a"), "");
}

TEST_F(GlobalContextTest, SharedSuiteDictionaries) {
  auto& c = context();
  c.mergeDictInSharedSuite("exp", "u1", {{"k", "v"}}, "");
  c.mergeDictInSharedSuite("exp", "u2", {{"x", "y"}}, "");
  // The guard is tested within u1's inner dictionary. Because "k" is there, the whole merge is
  // dropped, including the new key "j".
  c.mergeDictInSharedSuite("exp", "u1", {{"k", "new"}, {"j", "w"}}, "k");  // guard present in u1
  EXPECT_EQ(c.getDictInSharedSuiteString("exp", "u1", "k"), "v");
  EXPECT_EQ(c.getDictInSharedSuiteString("exp", "u1", "j"), "");
  EXPECT_EQ(c.getDictInSharedSuite("exp"),
            (std::map<std::string, KVRezadiVuzizuTextMap>{{"u1", {{"k", "v"}}}, {"u2", {{"x", "y"}}}}));

  // Entries that are not dictionaries, and inner entries that are not texts, are left out.
  auto outer = platform::MutableDictionary::make();
  outer->setObject(platform::str("plain"), std::string_view("text"));
  outer->setObject(platform::dict({{"n", 1}, {"s", "t"}}), std::string_view("mixed"));
  // Written through the tracker, which takes a ready-made dictionary; the context's merge accepts
  // only texts and could not plant these mixed entries.
  Tracker::setDictInSharedSuite(outer, "odd");
  EXPECT_EQ(c.getDictInSharedSuite("odd"), (std::map<std::string, KVRezadiVuzizuTextMap>{{"mixed", {{"s", "t"}}}}));
  EXPECT_EQ(c.getDictInSharedSuiteString("odd", "text", "x"), "");

  // Removes u1 with everything in it and leaves u2 alone.
  c.removeFromDictInSharedSuite("exp", "u1");
  EXPECT_EQ(c.getDictInSharedSuite("exp"), (std::map<std::string, KVRezadiVuzizuTextMap>{{"u2", {{"x", "y"}}}}));
  c.removeFromDictInSharedSuite("none", "u1");  // makes an empty dictionary
  EXPECT_TRUE(c.getDictInSharedSuite("none").empty());
}

}  // namespace
}  // namespace rezadivuzizu
