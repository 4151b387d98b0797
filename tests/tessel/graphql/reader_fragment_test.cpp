// Trees read through reader fragments: creation, fulfilment of fields, spreads and conversions,
// and the bubbled null paths of what is not fulfilled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/graphql/reader_fragment.h"
#include "tests/tessel/graphql/reader_fragment_doubles.h"

namespace tessel::graphqltest {
namespace {

using graphql::ast::TreeWithReaderFragment;
using graphql::ast::TreeWithReaderFragmentPtr;
using PathList = std::vector<std::string>;

// Checks when a tree read through a reader fragment counts as fulfilled, and which null paths it
// reports when it does not. Each test composes fragments from the hand-written doubles, binds them
// to a tree rooted at record 1 of the sample store, and queries the free functions of
// graphql::ast. The yes-or-no answer and the path list are mostly checked on the same tree,
// because they have to agree: a fulfilled read reports no paths.
TreePtr sampleTree() { return Tree::create(kFragmentRoot, std::make_shared<TreeScope>(fragmentSampleStore())); }

// Each call builds its own store, scope and tree, so nothing carries over from one read to the
// next.
TreeWithReaderFragmentPtr readThrough(graphql::ast::ReaderFragmentPtr fragment) {
  return TreeWithReaderFragment::create(sampleTree(), fragment);
}

TEST(TreeWithReaderFragment, CreateNeedsATreeAndAFragment) {
  const auto fragment = fragmentOf({fieldSelection("name")});
  EXPECT_EQ(nullptr, TreeWithReaderFragment::create(nullptr, fragment));
  EXPECT_EQ(nullptr, TreeWithReaderFragment::create(sampleTree(), nullptr));
  ASSERT_NE(nullptr, readThrough(fragment));
}

TEST(TreeWithReaderFragment, FieldSelectionsAreFulfilledWhenPresentOptionalOrExcluded) {
  auto excludedMissing = fieldSelection("missing");
  // The record has no such field and the selection is required, so exclusion alone can make this
  // case pass.
  excludedMissing->included = false;
  // Each selection is read alone in its fragment, so its own answer decides the result. For edges
  // the target must exist too: some is [2, 99], and the absent 99 fails the list although 2 is
  // there.
  const struct {
    const char* what;
    graphql::ast::SelectionPtr selection;
    bool fulfilled;
  } cases[] = {
      {"required and present", fieldSelection("name"), true},
      {"required and null", fieldSelection("nothing"), false},
      {"optional and null", fieldSelection("nothing", /*optional=*/true), true},
      {"required and missing", fieldSelection("missing"), false},
      {"excluded by its conditions", excludedMissing, true},
      {"edge to a node the store lacks", fieldSelection("gone"), false},
      {"edge list with a target the store lacks", fieldSelection("some"), false},
      {"edge list whose targets are all there", fieldSelection("pals"), true},
      {"missing selection", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto tree = readThrough(fragmentOf({c.selection}));
    EXPECT_EQ(c.fulfilled, graphql::ast::areAllSelectionsOptionalOrNonnull(*tree));
    // Choosing the empty list for fulfilled cases also keeps the null selection of the last row
    // from being dereferenced. Using data() as a C string relies on pathName() viewing a whole
    // std::string, as FakeSelection does.
    const PathList expected = c.fulfilled ? PathList{} : PathList{c.selection->pathName().data()};
    EXPECT_EQ(expected, graphql::ast::collectBubbledNullPaths(*tree));
  }
}

TEST(TreeWithReaderFragment, SingularSpreadNeedsItsChildFulfilled) {
  const auto good = spreadSelection("friend", fragmentOf({fieldSelection("name")}));
  // Record 2 has a name but no age, so the same edge passes through one fragment and fails through
  // the other.
  const auto bad = spreadSelection("friend", fragmentOf({fieldSelection("name"), fieldSelection("age")}));
  const auto tree = readThrough(fragmentOf({good, bad}));
  const TreeWithReaderFragmentPtr child = graphql::ast::fragmentTreeIfFulfilled(*tree, *good);
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(kFragmentFriend, child->tree()->root()->key());
  EXPECT_EQ(nullptr, graphql::ast::fragmentTreeIfFulfilled(*tree, *bad));
  EXPECT_FALSE(graphql::ast::areAllSelectionsOptionalOrNonnull(*tree));
  // The fulfilled spread adds nothing; the other contributes its edge name, a dot and the child's
  // null field.
  EXPECT_EQ((PathList{"friend.age"}), graphql::ast::collectBubbledNullPaths(*tree));
}

TEST(TreeWithReaderFragment, PluralSpreadFailsAsSoonAsOneEntryFails) {
  // The second pal has no name: no entries at all, and the path names the entry.
  const auto pals = spreadSelection("pals", fragmentOf({fieldSelection("name")}), /*plural=*/true);
  const auto tree = readThrough(fragmentOf({pals}));
  EXPECT_EQ(nullptr, graphql::ast::fragmentEntriesIfFulfilled(*tree, *pals));
  EXPECT_FALSE(graphql::ast::areAllSelectionsOptionalOrNonnull(*tree));
  // Entries count from zero: pals is [2, 3], so [1] is record 3, which holds only the field
  // nothing.
  EXPECT_EQ((PathList{"pals[1].name"}), graphql::ast::collectBubbledNullPaths(*tree));

  // With name optional, record 3 no longer fails and both entries come back in list order.
  const auto lenient = spreadSelection("pals", fragmentOf({fieldSelection("name", true)}), true);
  // The parent tree is a temporary that is released at the end of this statement, while the
  // entries are read afterwards, so they must not depend on the caller keeping the parent.
  const auto entries = graphql::ast::fragmentEntriesIfFulfilled(*readThrough(fragmentOf({lenient})), *lenient);
  ASSERT_NE(nullptr, entries);
  ASSERT_EQ(2u, entries->size());
  EXPECT_EQ(kFragmentPal, (*entries)[1]->tree()->root()->key());
}

TEST(TreeWithReaderFragment, PluralSpreadWithAMissingTargetHasNoEntries) {
  // The optional name rules out a failure inside an entry, leaving the absent target 99 as the one
  // cause.
  const auto some = spreadSelection("some", fragmentOf({fieldSelection("name", true)}), /*plural=*/true);
  const auto tree = readThrough(fragmentOf({some}));
  EXPECT_EQ(nullptr, graphql::ast::fragmentEntriesIfFulfilled(*tree, *some));
  // An absent target is reported as the edge field itself, with neither index nor child field,
  // unlike pals[1].name above.
  EXPECT_EQ((PathList{"some"}), graphql::ast::collectBubbledNullPaths(*tree));
}

TEST(TreeWithReaderFragment, ConversionsThatDoNotApplyOrNeedNoCheckAreFulfilled) {
  // Record 1 has no age, so this fragment fails whenever it is actually read; a conversion to it
  // can pass only by being skipped.
  const auto needsAge = fragmentOf({fieldSelection("age")});
  const auto notApplying = conversionTo("AsPage", needsAge, /*applies=*/false);
  auto always = conversionTo("AsAny", needsAge);
  always->always = true;
  const auto applying = conversionTo("AsUser", needsAge);
  const auto noFragment = conversionTo("AsNothing", nullptr);

  const auto tree = readThrough(fragmentOf({fieldSelection("name")}, {notApplying, always}));
  EXPECT_TRUE(graphql::ast::conversionIsFulfilled(*tree, notApplying.get()));
  EXPECT_TRUE(graphql::ast::conversionIsFulfilled(*tree, always.get()));
  EXPECT_TRUE(graphql::ast::areAllSelectionsOptionalOrNonnull(*tree));
  // Fulfilled does not mean there is a tree: a conversion that does not apply passes the check and
  // still yields null, so callers must test the pointer.
  EXPECT_EQ(nullptr, graphql::ast::conversionTree(*tree, notApplying.get()));

  const auto failing = readThrough(fragmentOf({fieldSelection("name")}, {applying, noFragment}));
  EXPECT_FALSE(graphql::ast::conversionIsFulfilled(*failing, applying.get()));
  EXPECT_EQ(nullptr, graphql::ast::conversionTree(*failing, applying.get()));
  EXPECT_FALSE(graphql::ast::areAllSelectionsOptionalOrNonnull(*failing));
  // Conversions are reported in list order. One with a fragment gives its label plus the inner
  // path; one that applies but has no fragment gives its bare label.
  EXPECT_EQ((PathList{"AsUser.age", "AsNothing"}), graphql::ast::collectBubbledNullPaths(*failing));

  const auto nameOnly = conversionTo("AsNamed", fragmentOf({fieldSelection("name")}));
  const auto converted = graphql::ast::conversionTree(*readThrough(fragmentOf({}, {nameOnly})), nameOnly.get());
  ASSERT_NE(nullptr, converted);
  // A conversion reads the same record through another fragment, so the root key stays that of the
  // parent tree.
  EXPECT_EQ(kFragmentRoot, converted->tree()->root()->key());
}

}  // namespace
}  // namespace tessel::graphqltest
