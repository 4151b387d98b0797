// Node keys, nodes, builders, hinted lookup and the two merges.
#include <gtest/gtest.h>

#include <thread>

#include "support/brindle/hash.h"
#include "tessel/node.h"

namespace tessel {
namespace {

// Pins down node identity, the order of a node's fields, lookups in nodes and builders, and which
// objects the two merges keep. Nodes are mostly made from a key text and a field list, so two
// nodes given the same text share a key and can be merged. Results are then compared by their
// joined field names or by single lookups, and pointer equality is used where a result must be an
// existing object and not an equal one. Mind the argument order: mergeNodes takes the base first,
// mergeNodeFields takes the update first.
NodePtr nodeWith(std::string_view keyText, std::vector<FieldPtr> fields) {
  Node::Builder builder(emptyNodeKind(), keyText);
  for (FieldPtr& field : fields) builder.setField(std::move(field));
  return builder.build();
}

// Each name is followed by a comma, the last one too, so fields a and b give "a,b,". A wrong
// order, a duplicate or a lost field shows in one comparison; values and types do not.
std::string names(const Node& node) {
  std::string out;
  for (const FieldPtr& field : node.fields()) out += std::string(field->name()) + ",";
  return out;
}

TEST(NodeKey, IdIsSpookyHashOfTheKeyTextAndHashIsTheId) {
  const std::string text = std::string("XDTUserDict") + kKeyTextSeparator + "42";
  // Computed directly with seed 0 and not through keyTextId, so the test fixes the id values
  // themselves and not just their consistency.
  const uint64_t expected = brindle::hash::spookyHashV2Hash64(text.data(), text.size(), 0);
  EXPECT_EQ(expected, keyTextId(text));
  EXPECT_EQ(expected, nodeWith(text, {})->id());
  EXPECT_EQ(0, nodeWith(text, {})->key().kind);
  // Empty text is no special case: its id is the hash of zero bytes.
  EXPECT_EQ(brindle::hash::spookyHashV2Hash64("", 0, 0), keyTextId(""));

  const NodeKey a{0, 5}, b{1, 5};
  EXPECT_NE(a, b);
  // The kind counts for equality but not for the hash: {0, 5} and {1, 5} both hash to 5 and are
  // told apart only by comparison.
  EXPECT_EQ(NodeKeyHash()(a), NodeKeyHash()(b));
  EXPECT_EQ(5u, NodeKeyHash()(a));
}

TEST(NodeKey, ConcurrentBuildsOfOneTextAgree) {
  NodeKey keys[4];
  std::vector<std::thread> threads;
  // Each thread writes its own array element, and the elements are read after the joins, so the
  // test needs no lock. The literal is split because a hex escape swallows all hex digits after
  // it, and the 1 would become part of \x1F.
  for (NodeKey& key : keys) threads.emplace_back([&key] { key = nodeWith("T\x1F" "1", {})->key(); });
  for (std::thread& t : threads) t.join();
  for (const NodeKey& key : keys) EXPECT_EQ(keys[0], key);
}

TEST(NodeKey, KeylessBuildsDrawFreshMissingKeyIds) {
  const std::string text = missingKeyText();
  // A backward search starting at position 0 can match only there, which makes rfind a prefix
  // test.
  EXPECT_EQ(0u, text.rfind("MISSING_KEY_", 0));
  // 12 is the length of "MISSING_KEY_".
  const std::string digits = text.substr(12);
  EXPECT_FALSE(digits.empty());
  // A lone "0" is a valid number, so one-digit texts are replaced by '1' and pass; "07" is judged
  // by its first digit and fails.
  EXPECT_NE('0', digits.size() > 1 ? digits[0] : '1') << "no leading zeros";
  EXPECT_LE(std::stoull(digits), 4294967295ULL);

  Node::Builder first(emptyNodeKind());
  Node::Builder second(emptyNodeKind());
  // The key is drawn during build() and stays in the builder, which is why hasKey() is false here
  // and true afterwards.
  EXPECT_FALSE(first.hasKey());
  const NodePtr a = first.build();
  const NodePtr b = second.build();
  EXPECT_TRUE(first.hasKey());
  EXPECT_NE(a->id(), b->id());
}

TEST(Node, FieldsStaySortedAndANameIsReplaced) {
  Node::Builder builder(emptyNodeKind(), "k");
  builder.setField(makeInt64Field("b", 1));
  builder.setField(makeInt64Field("a", 1));
  builder.setField(makeInt64Field("c", 1));
  builder.setField(makeInt64Field("ab", 1));
  // Sets a again with another type; it must replace the integer field and not sit beside it.
  builder.setField(makeStringField("a", "again"));
  const NodePtr node = builder.build();
  // A name sorts before longer names that begin with it, so ab falls between a and b.
  EXPECT_EQ("a,ab,b,c,", names(*node));
  EXPECT_EQ('s', node->findField("a")->type());

  // A built builder keeps its key and starts again without fields.
  const NodePtr again = builder.build();
  EXPECT_EQ(node->key(), again->key());
  EXPECT_TRUE(again->fields().empty());
}

// A name set again, in order or out of it, before or after the fields are read, keeps only its
// last value; the fields read in name order at any point.
TEST(Node, LastValueOfANameWinsWhateverTheOrderOfSetting) {
  Node::Builder builder(emptyNodeKind(), "k");
  builder.setField(makeInt64Field("a", 1));
  builder.setField(makeInt64Field("c", 1));
  builder.setField(makeInt64Field("b", 1));
  builder.setField(makeInt64Field("c", 2));
  // Reading here splits the writes in two: the later ones meet a builder whose fields were already
  // read, and must still replace a and d instead of adding duplicates.
  ASSERT_EQ(3u, builder.fields().size());
  EXPECT_EQ("b", builder.fields()[1]->name());
  builder.setField(makeInt64Field("a", 3));
  builder.setField(makeInt64Field("d", 1));
  builder.setField(makeInt64Field("a", 4));
  builder.setField(makeStringField("d", "last"));
  const NodePtr node = builder.build();
  EXPECT_EQ("a,b,c,d,", names(*node));
  EXPECT_TRUE(fieldsEqual(*makeInt64Field("a", 4), node->findField("a")));
  EXPECT_TRUE(fieldsEqual(*makeInt64Field("c", 2), node->findField("c")));
  EXPECT_EQ('s', node->findField("d")->type());

  // Many fields out of order at once, each set twice: the second value of each stays.
  Node::Builder many(emptyNodeKind(), "k");
  for (int round = 0; round < 2; ++round) {
    // Adding 100 gives every name three digits, f100 to f139, so name order equals number order
    // and position i holds number 100 + i. Without it f10 would sort before f2. Counting down
    // makes each new name sort before those already set in that round.
    for (int i = 39; i >= 0; --i) many.setField(makeInt64FieldForName("f" + std::to_string(100 + i), round));
  }
  const NodePtr built = many.build();
  ASSERT_EQ(40u, built->fields().size());
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ("f" + std::to_string(100 + i), built->fields()[i]->name());
    EXPECT_TRUE(fieldsEqual(*makeInt64FieldForName("f" + std::to_string(100 + i), 1), built->fields()[i]));
  }

  // A builder from a node replaces the node's fields.
  auto from = Node::Builder::fromNode(*node);
  from->setField(makeInt64Field("b", 9));
  // The character 0 sorts before the letters, so this field goes to the front, while b is replaced
  // where it stands.
  from->setField(makeInt64Field("0", 1));
  const NodePtr changed = from->build();
  EXPECT_EQ("0,a,b,c,d,", names(*changed));
  EXPECT_TRUE(fieldsEqual(*makeInt64Field("b", 9), changed->findField("b")));
}

// Reads between writes: the last field set under a name, wherever it lies, and the built node
// the same as without the reads (however many reads, and whether or not they sorted the builder).
TEST(Node, BuilderLookupBetweenWritesFindsTheLastFieldSet) {
  Node::Builder builder(emptyNodeKind(), "k");
  for (int i = 0; i < 40; ++i) builder.setField(makeInt64FieldForName("f" + std::to_string(100 + i), 0));
  (void)builder.fields();  // the first 40 in order
  // Runs over 39, 37, down to 1, so the odd names f139 to f101 are set again to 1 and the even
  // ones keep 0. The checks on f137 and f136 below rest on this.
  for (int i = 39; i >= 0; i -= 2) builder.setField(makeInt64FieldForName("f" + std::to_string(100 + i), 1));
  builder.setField(makeInt64Field("a", 1));
  builder.setField(makeInt64Field("a", 2));
  for (int read = 0; read < 200; ++read) {
    EXPECT_TRUE(fieldsEqual(*makeInt64Field("a", 2), builder.findField("a")));
    EXPECT_TRUE(fieldsEqual(*makeInt64Field("f139", 1), builder.findField("f139")));
    // The write at the end of round 3 comes after that round's lookups, so rounds 0 to 3 see 0 and
    // round 4 is the first to see 5.
    EXPECT_TRUE(fieldsEqual(*makeInt64Field("f138", read <= 3 ? 0 : 5), builder.findField("f138")));
    // f1 is the beginning of the stored f names and zz lies past the last one: a near match or the
    // end of the list must give null, not a neighbour.
    EXPECT_EQ(nullptr, builder.findField("f1"));
    EXPECT_EQ(nullptr, builder.findField("zz"));
    if (read == 3) builder.setField(makeInt64Field("f138", 5));
  }
  const NodePtr node = builder.build();
  // 40 f names plus a. Of the 63 writes, 22 were repeats: the 20 odd names, the second a and the
  // later f138.
  ASSERT_EQ(41u, node->fields().size());
  EXPECT_EQ("a", node->fields()[0]->name());
  EXPECT_TRUE(fieldsEqual(*makeInt64Field("a", 2), node->findField("a")));
  EXPECT_TRUE(fieldsEqual(*makeInt64Field("f137", 1), node->findField("f137")));
  EXPECT_TRUE(fieldsEqual(*makeInt64Field("f136", 0), node->findField("f136")));
  EXPECT_TRUE(fieldsEqual(*makeInt64Field("f138", 5), node->findField("f138")));
  EXPECT_EQ(nullptr, Node::Builder(emptyNodeKind(), "k").findField("a"));
}

TEST(Node, HintedLookup) {
  const NodePtr node = nodeWith("k", {makeInt64Field("a", 1), makeInt64Field("b", 2), makeInt64Field("c", 3),
                                      makeInt64Field("d", 4)});
  // The hint is a position in fields(), and c stands at 2.
  int32_t hint = 2;
  EXPECT_EQ(node->fields()[2], node->findFieldWithHint("c", &hint));
  EXPECT_EQ(2, hint) << "a right hint is left as it is";

  struct Case {
    const char* name;
    int32_t hint;
    int32_t after;
  };
  // Each lookup writes back the position where the name was found. A hint that is wrong but in
  // range, such as 3 for a, and one out of range, such as 99 or -5 for b, must both fall back to a
  // search.
  const Case cases[] = {{"a", 3, 0}, {"d", 0, 3}, {"b", 99, 1}, {"b", -5, 1}, {"c", 0, 2}};
  for (const Case& c : cases) {
    // A copy, because the lookup writes through the pointer and the table is const.
    int32_t h = c.hint;
    const FieldPtr& found = node->findFieldWithHint(c.name, &h);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(c.name, found->name());
    EXPECT_EQ(c.after, h) << c.name;
  }
  int32_t missing = 1;
  const FieldPtr& absent = node->findFieldWithHint("bb", &missing);
  EXPECT_FALSE(absent);
  // A miss overwrites even an in-range hint with -1. As the -5 case shows, a negative hint is
  // accepted on the next lookup.
  EXPECT_EQ(-1, missing);
  EXPECT_EQ(&absent, &node->findField("zz")) << "one shared empty pointer";
  EXPECT_FALSE(nodeWith("e", {})->findField("a"));
}

TEST(Node, FromNodeSharesFieldsAndKeyOnlyHasNone) {
  const NodePtr node = nodeWith("k", {makeInt64Field("a", 1)});
  const auto copy = Node::Builder::fromNode(*node);
  // Compares pointers: the builder holds the node's own field object, not an equal one.
  EXPECT_EQ(node->fields()[0], copy->fields()[0]);
  Node::Builder keyOnly = Node::Builder::keyOnly(*node);
  const NodePtr empty = keyOnly.build();
  EXPECT_EQ(node->key(), empty->key());
  EXPECT_TRUE(empty->fields().empty());
  EXPECT_EQ(keyTextId("k"), makeSharedNodeBuilder(emptyNodeKind(), "k")->id());
}

TEST(NodeMerge, MergeNodesAddsTheBaseFieldsTheOverlayLacks) {
  const NodePtr base = nodeWith("k", {makeInt64Field("a", 1), makeInt64Field("b", 2)});
  const NodePtr overlay = nodeWith("k", {makeInt64Field("b", 3), makeInt64Field("c", 4)});
  NodePtr added;
  // Both sides have b, so the overlay's 3 wins and b is not reported; only a, which the overlay
  // lacks, lands in added.
  const NodePtr merged = mergeNodes(base, overlay, &added);
  EXPECT_EQ("a,b,c,", names(*merged));
  EXPECT_EQ(3, fieldIntValue(*merged->findField("b")));
  ASSERT_TRUE(added);
  EXPECT_EQ("a,", names(*added));
  EXPECT_EQ(overlay->key(), added->key());

  // Nothing to add, the same node, or another key: the overlay itself, addedOut untouched.
  NodePtr untouched = base;
  // The values differ from the base, 9 against 1 and 2, yet nothing is added: mergeNodes looks at
  // which names are missing, not at values.
  const NodePtr superset = nodeWith("k", {makeInt64Field("a", 9), makeInt64Field("b", 9)});
  EXPECT_EQ(superset, mergeNodes(base, superset, &untouched));
  EXPECT_EQ(base, untouched);
  EXPECT_EQ(base, mergeNodes(base, base));
  const NodePtr other = nodeWith("other", {});
  EXPECT_EQ(other, mergeNodes(base, other));
}

TEST(NodeMerge, MergeNodeFieldsLaysTheUpdateOverTheBase) {
  const NodePtr base = nodeWith("k", {makeInt64Field("a", 1), makeInt64Field("b", 2)});
  const NodePtr update = nodeWith("k", {makeInt64Field("b", 3), makeInt64Field("c", 4)});
  NodePtr changed;
  // Reports what the update altered: b went from 2 to 3 and c is new, while a exists only in the
  // base and is left out.
  const NodePtr merged = mergeNodeFields(update, base, &changed);
  EXPECT_EQ("a,b,c,", names(*merged));
  EXPECT_EQ(3, fieldIntValue(*merged->findField("b")));
  ASSERT_TRUE(changed);
  EXPECT_EQ("b,c,", names(*changed));

  // Equal field by field: the very same base and a null changedOut.
  const NodePtr same = nodeWith("k", {makeInt64Field("b", 2)});
  // Preset to a non-null node so that the reset to null can be seen. mergeNodes differs here: it
  // leaves its output alone when there is nothing to add.
  changed = base;
  EXPECT_EQ(base, mergeNodeFields(same, base, &changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(base, mergeNodeFields(same, base));

  // Other key or the same node: the base, changedOut null.
  changed = base;
  // With different keys no fields are mixed. The base comes back, whereas mergeNodes returns the
  // overlay in that case.
  EXPECT_EQ(base, mergeNodeFields(nodeWith("other", {makeInt64Field("z", 1)}), base, &changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(base, mergeNodeFields(base, base));

  // The bulk path always builds a new node.
  const NodePtr forced = mergeNodeFields(same, base, nullptr, true);
  // The content equals the base's, so only the pointer can tell that a new node was built.
  EXPECT_NE(base, forced);
  EXPECT_EQ("a,b,", names(*forced));
  const NodePtr wider = nodeWith("k", {makeInt64Field("a", 1), makeInt64Field("b", 2), makeInt64Field("c", 3)});
  EXPECT_EQ("a,b,c,", names(*mergeNodeFields(wider, base)));
}

TEST(NodeMerge, MergeNodeFieldsKeepsEachFieldObjectFromTheSideThatWins) {
  // Update names before, between, on and after the base's: equal fields stay the base's objects,
  // differing and new ones are the update's, in name order.
  const NodePtr base = nodeWith("k", {makeInt64Field("a", 1), makeInt64Field("c", 3), makeInt64Field("e", 5),
                                      makeInt64Field("g", 7)});
  // Covers each position and outcome: A goes before all base names, b between two of them, c is
  // equal, e differs, and h goes after the last. Uppercase A sorts before lowercase a.
  const NodePtr update = nodeWith("k", {makeInt64Field("A", 0), makeInt64Field("b", 2), makeInt64Field("c", 3),
                                        makeInt64Field("e", 50), makeInt64Field("h", 8)});
  // Returns the raw pointer, so the comparisons below test which object was kept; an equal field
  // from the wrong side fails.
  const auto from = [](const NodePtr& node, std::string_view name) { return node->findField(name).get(); };
  for (const bool withChanged : {false, true}) {
    NodePtr changed;
    // The update has more fields than the base: without changedOut that is the bulk path.
    const NodePtr merged = mergeNodeFields(update, base, withChanged ? &changed : nullptr);
    EXPECT_EQ(base->key(), merged->key());
    EXPECT_EQ("A,a,b,c,e,g,h,", names(*merged));
    for (const char* name : {"A", "b", "e", "h"}) EXPECT_EQ(from(update, name), from(merged, name)) << name;
    for (const char* name : {"a", "g"}) EXPECT_EQ(from(base, name), from(merged, name)) << name;
    // c is 3 on both sides. When changes are reported, fields are compared and the equal one stays
    // the base's object; the bulk path takes the update's object without comparing.
    EXPECT_EQ(from(withChanged ? base : update, "c"), from(merged, "c")) << "compared only with changedOut";
    if (withChanged) {
      ASSERT_TRUE(changed);
      // c is missing because its values are equal, and a and g because the update does not have
      // them.
      EXPECT_EQ("A,b,e,h,", names(*changed));
      EXPECT_EQ(from(update, "e"), from(changed, "e"));
    }
  }
  // Fewer update fields than the base: compared field by field.
  const NodePtr small = nodeWith("k", {makeInt64Field("c", 3), makeInt64Field("d", 4), makeInt64Field("g", 70)});
  // Three update fields against four in the base. c is equal and stays the base's object, d is
  // new, g goes from 7 to 70, and e is not in the update, so it is carried over.
  const NodePtr merged = mergeNodeFields(small, base);
  EXPECT_EQ("a,c,d,e,g,", names(*merged));
  EXPECT_EQ(from(base, "c"), from(merged, "c"));
  EXPECT_EQ(from(small, "d"), from(merged, "d"));
  EXPECT_EQ(from(small, "g"), from(merged, "g"));
  EXPECT_EQ(from(base, "e"), from(merged, "e"));
}

}  // namespace
}  // namespace tessel
