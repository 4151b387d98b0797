/*
 * Checks the keyed maps that lead from a tree's edges to the storable objects behind them. A
 * mutable cacher holds storables, nested cachers and lists of cachers under string keys, and makes
 * the nested ones on first request. QMStorableMapOfNode walks a node store from a root and fills
 * such a map, getting its objects from an API store through a creator function. A fetcher then
 * reads the map beside a tree and flattens it into one dictionary by node id.
 */
#include "graphqlmodel/storable/storable_maps.h"

#include <gtest/gtest.h>

#include "graphqlmodel/storable/edge_update.h"
#include "storable_fixture.h"

namespace {

using platform::str;
using storable_test::keyOf;
using storable_test::Nodes;
using storable_test::text;

// The index is not checked, so `i` must be below the list's count. An element of another type
// should show up as a null result.
std::shared_ptr<QMMutableStorableCacher> cacherAt(const platform::Ref<platform::Array>& cachers, size_t i) {
  return platform::cast<QMMutableStorableCacher>(cachers->objects()[i]);
}

TEST(StorableCacher, CachersWithCountAreMadeOnceWhateverCountIsAskedLater) {
  QMMutableStorableCacher cacher;
  auto first = cacher.cachersWithCount(3, str("k"));
  // The first call fixes the length at 3. Asking for 5 later returns the same list, so callers
  // that index by their own count must not assume it has grown.
  auto second = cacher.cachersWithCount(5, str("k"));
  ASSERT_EQ(first->count(), 3u);
  EXPECT_EQ(second, first);
  // A negative count gives an empty list instead of failing.
  EXPECT_EQ(cacher.cachersWithCount(-2, str("n"))->count(), 0u);
  EXPECT_EQ(cacher.cacherForKey(str("c")), cacher.cacherForKey(str("c")));
}

TEST(StorableCacher, SetCacherSharesEntriesBothWays) {
  auto a = std::make_shared<QMMutableStorableCacher>();
  auto b = std::make_shared<QMMutableStorableCacher>();
  // From here on both cachers work on one set of entries. `b` is still empty at this point, so the
  // test says nothing about entries it might have held before.
  b->setCacher(a);
  a->setStorable(str("x"), str("one"));
  b->setStorable(str("y"), str("two"));
  EXPECT_EQ(b->storableForKey(str("one")), a->storableForKey(str("one")));
  EXPECT_NE(a->storableForKey(str("two")), nullptr);
}

TEST(StorableCacher, RemovalKeepsWhatHoldsSomething) {
  QMMutableStorableCacher cacher;
  auto list = cacher.cachersWithCount(3, str("list"));
  // Only the last of the three cachers gets an entry. The list must then stay whole, with its two
  // empty cachers, because the position of a cacher stands for the position of a list element.
  cacherAt(list, 2)->setStorable(str("x"), str("f"));
  cacher.removeCachersIfEmptyForKey(str("list"));
  // The map is looked at directly, since asking through cachersWithCount would make a missing list
  // anew and hide a removal.
  EXPECT_NE(cacher.mutableMap()->objectForKey("list"), nullptr);
  (void)cacher.cachersWithCount(2, str("empty"));
  cacher.removeCachersIfEmptyForKey(str("empty"));
  EXPECT_EQ(cacher.mutableMap()->objectForKey("empty"), nullptr);
  (void)cacher.cacherForKey(str("single"));
  cacher.removeCacherIfEmptyForKey(str("single"));
  EXPECT_EQ(cacher.mutableMap()->objectForKey("single"), nullptr);
  cacher.setStorable(platform::null(), str("gone"));
  EXPECT_EQ(cacher.storableForKey(str("gone")), nullptr);  // platform Null reads as nil
}

TEST(StorableCacher, MergeEagerMapMergesNestedCachersAndReplacesTheRest) {
  QMMutableStorableCacher mine;
  mine.cacherForKey(str("nested"))->setStorable(str("a"), str("x"));
  mine.setStorable(str("old"), str("plain"));
  QMMutableStorableCacher theirs;
  theirs.cacherForKey(str("nested"))->setStorable(str("b"), str("y"));
  theirs.setStorable(str("new"), str("plain"));
  theirs.setStorable(str("added"), str("extra"));
  // Under "nested" both sides hold a cacher, so their entries are joined to x and y. Under "plain"
  // both hold a plain value and the incoming "new" replaces "old". "extra" exists only in the
  // incoming map and is added.
  mine.mergeEagerMap(theirs.map());
  auto nested = mine.cacherForKey(str("nested"));
  EXPECT_NE(nested->storableForKey(str("x")), nullptr);
  EXPECT_NE(nested->storableForKey(str("y")), nullptr);
  EXPECT_TRUE(platform::isEqual(mine.storableForKey(str("plain")), str("new")));
  EXPECT_TRUE(platform::isEqual(mine.storableForKey(str("extra")), str("added")));
}

// A value node with a strong id met through two edges is walked once and both edges' cachers
// share its entries; a value node without one is walked once and the second cacher is dropped.
TEST(StorableMapOfNode, WalksEachNodeOnceAndSharesCachersByStrongId) {
  Nodes nodes;
  auto user = nodes.addStorable("XDTUserDict", "u1");
  // Fields a and b of the root both lead to this node, and its strong id lets the second edge find
  // the cacher made for the first.
  auto shared = nodes.add("shared", {tessel::makeStringField("strong_id__", "s1"),
                                     tessel::makeNodeKeyField("owner", user->key())});
  // Fields c and d both lead here, but without a strong id the second edge has nothing to share.
  auto plain = nodes.add("plain", {tessel::makeNodeKeyField("owner", user->key())});
  auto root = nodes.add("root", {tessel::makeNodeKeyField("a", shared->key()), tessel::makeNodeKeyField("b", shared->key()),
                                 tessel::makeNodeKeyField("c", plain->key()), tessel::makeNodeKeyField("d", plain->key()),
                                 tessel::makeNodeKeyVectorField("users", {user->key(), keyOf("missing"), user->key()})});
  auto apiStore = std::make_shared<storable_test::Store>();
  auto map = QMStorableMapOfNode(root, nodes.store, QMStorableCreatorForAPIStore(apiStore));
  auto a = std::dynamic_pointer_cast<QMSafeStorableFetcher>(map->storableFetcherWithKey(str("a")));
  auto b = std::dynamic_pointer_cast<QMSafeStorableFetcher>(map->storableFetcherWithKey(str("b")));
  ASSERT_TRUE(a && b);
  // Compares the maps themselves, so equal contents in two separate maps would not be enough.
  EXPECT_EQ(a->map(), b->map());
  EXPECT_NE(a->storableForKey(str("owner")), nullptr);
  EXPECT_NE(map->storableFetcherWithKey(str("c")), nullptr);
  // The node was already walked for c, so the cacher made for d stayed empty and was removed.
  EXPECT_EQ(map->storableFetcherWithKey(str("d")), nullptr);
  auto users = map->storablesForKey(str("users"));
  ASSERT_NE(users, nullptr);
  // Three keys give two entries. The repeated user keeps both its places, as the list is not
  // reduced to distinct objects.
  EXPECT_EQ(users->count(), 2u);  // the missing one is skipped
  // The creator registers what it makes in the API store, and the map hands out that same object.
  EXPECT_EQ(users->objects()[0], apiStore->objects.at({"QMAPIUserDict", "u1"}));
}

TEST(StorableFetcher, FlatMapPairsFetchersWithListChildrenOnlyWhenTheLengthsAgree) {
  Nodes nodes;
  auto user = nodes.addStorable("XDTUserDict", "u1");
  auto e0 = nodes.add("e0", {tessel::makeNodeKeyField("owner", user->key())});
  auto e1 = nodes.add("e1", {tessel::makeNodeKeyField("owner", user->key())});
  auto root = nodes.add("root", {tessel::makeNodeKeyVectorField("items", {e0->key(), e1->key()}),
                                 tessel::makeNodeKeyField("author", user->key())});
  auto object = std::make_shared<QMAPIStorableObject>("XDTUserDict", "u1");
  // Builds a new map on each call, so the two list elements do not share one fetcher.
  auto elementFetcher = [&] {
    auto map = platform::MutableDictionary::make();
    map->setObject(object, "owner");
    return std::make_shared<QMSafeStorableFetcher>(map);
  };
  auto fetchers = std::make_shared<platform::Array>(std::vector<platform::Id>{elementFetcher(), elementFetcher()});
  auto top = platform::MutableDictionary::make();
  top->setObject(fetchers, "items");
  top->setObject(object, "author");
  QMSafeStorableFetcher fetcher(top);
  auto flat = fetcher.valueObjectStorableMapWithTree(nodes.tree(root));
  auto id = [](const tessel::NodePtr& n) { return std::to_string(static_cast<long long>(n->id())); };
  // The entries are e0, e1 and the root, each under its node id written as decimal text. The
  // nested structure is gone: each value holds only the storables directly on that node.
  ASSERT_EQ(flat->count(), 3u);
  EXPECT_NE(platform::cast<platform::Dictionary>(flat->objectForKey(id(e1)))->objectForKey("owner"), nullptr);
  EXPECT_NE(platform::cast<platform::Dictionary>(flat->objectForKey(id(root)))->objectForKey("author"), nullptr);

  // One fetcher now stands against two list children. Since pairing goes by position, a length
  // mismatch leaves it unclear which child is meant, so the whole list is skipped and only the
  // root's own entry remains.
  top->setObject(std::make_shared<platform::Array>(std::vector<platform::Id>{elementFetcher()}), "items");
  auto shorter = QMSafeStorableFetcher(top).valueObjectStorableMapWithTree(nodes.tree(root));
  EXPECT_EQ(shorter->count(), 1u);
  // A null tree gives an empty dictionary, not null, so the result can be used without a check.
  EXPECT_EQ(QMSafeStorableFetcher(top).valueObjectStorableMapWithTree(nullptr)->count(), 0u);
}

}  // namespace
