// Fragment model callbacks: models and statuses for delivered trees, model errors with bubbled null
// paths when no model can be made, and delivered failures as errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphqlmodel/fragment_model_callbacks.h"
#include "graphqlmodel/model/graphql_errors.h"
#include "graphqlmodel/model/model_info_loader.h"
#include "tessel/graphql/tree_scope.h"
#include "tests/tessel/graphql/reader_fragment_doubles.h"

namespace {

using namespace tessel;
using namespace tessel::graphql::ios;
using platform::str;
using tessel::graphqltest::nodeWithId;

// The field note is nonNull and nullable at once, and subtitle is not nonNull; the trees below
// hold neither, and no path is expected for them. The Video conversion reads duration from the
// root node itself.
const char* const kStoryJSON = R"({"name":"Story","fields":[
  {"key":"title","kind":1,"nonNull":true},
  {"key":"subtitle","kind":1},
  {"key":"note","kind":1,"nonNull":true,"nullable":true},
  {"key":"author","kind":5,"nonNull":true,"model":{"name":"Person","fields":[{"key":"name","kind":1,"nonNull":true}]}},
  {"key":"comments","kind":5,"list":true,"nonNull":true,"model":{"name":"Comment","fields":[{"key":"text","kind":1,"nonNull":true}]}}],
 "conversions":[{"name":"Video","model":{"name":"VideoStory","fields":[{"key":"duration","kind":4,"nonNull":true}]}}]})";

// The static set lives to the end of the program, which keeps the raw root pointer valid.
const XQGraphQLModelInfo* callbackStoryInfo() {
  static const auto infos = XQGraphQLModelInfoSet::fromJSON(kStoryJSON);
  return infos->root();
}

// Root 1 {title, author -> 2, comments -> [3, 4], duration?}; 2 {name?}; 3 {text}; 4 {text?}.
TreePtr callbackStoryTree(bool complete, bool withAuthor = true) {
  // An incomplete tree lacks three required values: the root's duration, the author's name and the
  // second comment's text. withAuthor decides only whether the root links to node 2; the node
  // itself is stored either way.
  NodeStore store;
  std::vector<FieldPtr> root = {makeStringField("title", "t"), makeNodeKeyVectorField("comments", {{0, 3}, {0, 4}})};
  if (withAuthor) root.push_back(makeNodeKeyField("author", {0, 2}));
  if (complete) root.push_back(makeDoubleField("duration", 1.5));
  store.put(nodeWithId(1, std::move(root)));
  // Stored even without fields, so that the missing path runs on to the author's name instead of
  // ending at author.
  store.put(nodeWithId(2, complete ? std::vector<FieldPtr>{makeStringField("name", "ann")} : std::vector<FieldPtr>{}));
  store.put(nodeWithId(3, {makeStringField("text", "a")}));
  store.put(nodeWithId(4, complete ? std::vector<FieldPtr>{makeStringField("text", "b")} : std::vector<FieldPtr>{}));
  auto update = std::make_shared<const consistency::Update>(
      consistency::Update{makeSharedNodeStoreMoved(std::move(store)), nullptr, {}});
  return Tree::create({0, 1}, std::make_shared<graphql::TreeScopeWithGraphQL>(update, graphql::emptyQueryVariables()));
}

// Models are checked against their model info only while validation is on.
class FragmentModelCallbacksTest : public ::testing::Test {
 protected:
  // The setting is shared beyond this fixture, so TearDown must switch it off again or later tests
  // would validate too.
  void SetUp() override { XQGraphQLModelSettingsShared().validateFulfilmentOnInit = true; }
  void TearDown() override { XQGraphQLModelSettingsShared().validateFulfilmentOnInit = false; }

  int updates = 0;
  std::vector<platform::Ref<platform::Error>> errors;
  platform::Ref<XQTesselGraphQLServiceStatusImpl> lastStatus;

  // The blocks capture the fixture and record into its members, so the result must not be called
  // after the test ends. Without an error block, an empty function is passed.
  std::shared_ptr<FragmentModelCallbacks> callbacks(bool withErrorBlock) {
    FragmentModelCallbacks::ErrorBlock onError;
    if (withErrorBlock) onError = [this](const platform::Ref<platform::Error>& error) { errors.push_back(error); };
    return std::make_shared<FragmentModelCallbacks>(
        [this](const platform::Ref<XQGraphQLModel>& model, const platform::Ref<XQTesselGraphQLServiceStatusImpl>& status) {
          EXPECT_TRUE(model);
          ++updates;
          lastStatus = status;
        },
        std::move(onError), callbackStoryInfo());
  }
};

TEST_F(FragmentModelCallbacksTest, AModelThatBuildsCallsTheUpdateBlockOnce) {
  graphql::Summary status;
  status.sourceName = "feed";
  status.isFinal = false;
  callbacks(true)->onUpdate(callbackStoryTree(true), status);
  EXPECT_EQ(1, updates);
  EXPECT_TRUE(errors.empty());
  ASSERT_TRUE(lastStatus);
  EXPECT_EQ("feed", lastStatus->summary().sourceName);
  EXPECT_FALSE(lastStatus->isFinal());
}

TEST_F(FragmentModelCallbacksTest, ATreeWithoutAModelReportsItsPathsOnlyToAnErrorBlock) {
  // Made without an error block, so the failed model goes unreported, just as with
  // callbacks(false) below.
  makeFragmentModelCallbacks([this](const auto&, const auto&) { ++updates; }, callbackStoryInfo())
      ->onUpdate(callbackStoryTree(false), graphql::Summary());
  callbacks(false)->onUpdate(callbackStoryTree(false), graphql::Summary());
  EXPECT_EQ(0, updates);
  EXPECT_TRUE(errors.empty());

  callbacks(true)->onUpdate(callbackStoryTree(false), graphql::Summary());
  callbacks(true)->onUpdate(nullptr, graphql::Summary());  // no tree: no paths, nothing delivered
  EXPECT_EQ(0, updates);
  // Of the four updates, only the one with both a tree and an error block reports.
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(kGraphQLErrorDomain, errors[0]->domain());
  EXPECT_EQ(0, errors[0]->code());
  const auto modelError = platform::cast<XQGraphQLModelError>(errors[0]->userInfo()->objectForKey(str(kErrorKey)));
  ASSERT_TRUE(modelError);
  EXPECT_EQ(kModelErrorMessage, modelError->message()->utf8());
  // One path each for the duration, the author's name and the second comment's text.
  EXPECT_EQ(3u, modelError->bubbledNullPaths()->count());
}

TEST_F(FragmentModelCallbacksTest, TreesReadThroughAReaderFragmentReportItsPaths) {
  using namespace tessel::graphqltest;
  FragmentModelCallbacks withFragment(
      [this](const auto&, const auto&) { ++updates; },
      [this](const platform::Ref<platform::Error>& error) { errors.push_back(error); }, callbackStoryInfo(),
      fragmentOf({fieldSelection("title"), fieldSelection("lost"), fieldSelection("spare", true)}));
  // This tree satisfies the model info, so the error stems from the fragment alone. The title is
  // present; lost and spare are missing, but spare, selected with true, is not reported. The path
  // is the bare field name, without the Story prefix.
  withFragment.onUpdate(callbackStoryTree(true), graphql::Summary());
  EXPECT_EQ(0, updates);
  ASSERT_EQ(1u, errors.size());
  const auto modelError = platform::cast<XQGraphQLModelError>(errors[0]->userInfo()->objectForKey(str(kErrorKey)));
  ASSERT_TRUE(modelError);
  EXPECT_TRUE(platform::isEqual(platform::arr({"lost"}), modelError->bubbledNullPaths()));
}

// A path grows on the way down: model name, key, nested model name, key, as in
// Story.author.Person.name. A list element adds its zero-based index, so comments[1] is node 4,
// and a conversion adds AS and its name. These checks run without the fixture, so the paths do not
// depend on its validation switch.
TEST(BubbledNullPaths, NestedObjectsListElementsAndConversions) {
  const auto tree = XQTesselTree::withTreePtr(callbackStoryTree(false));
  EXPECT_EQ((std::vector<std::string>{"Story.author.Person.name", "Story.comments[1].Comment.text",
                                      "Story AS Video.VideoStory.duration"}),
            bubbledNullPaths("", tree, callbackStoryInfo()));
  // A missing nested object ends at its key; a prefix comes first.
  EXPECT_EQ((std::vector<std::string>{"Feed.Story.author", "Feed.Story.comments[1].Comment.text",
                                      "Feed.Story AS Video.VideoStory.duration"}),
            bubbledNullPaths("Feed", XQTesselTree::withTreePtr(callbackStoryTree(false, false)), callbackStoryInfo()));
  // A null tree yields no paths, just like a complete one, so an empty result alone does not prove
  // that a model can be built.
  EXPECT_TRUE(bubbledNullPaths("", XQTesselTree::withTreePtr(callbackStoryTree(true)), callbackStoryInfo()).empty());
  EXPECT_TRUE(bubbledNullPaths("", nullptr, callbackStoryInfo()).empty());
}

TEST_F(FragmentModelCallbacksTest, FailuresBecomeErrorsOfTheirLayer) {
  const auto userInfo = [](const platform::Ref<platform::Error>& error, const char* key) {
    return error->userInfo()->objectForKey(str(key));
  };
  // Carries 502 while the error below carries 503, so the checks can tell which of the two a value
  // came from.
  graphql::Summary status;
  status.layerAnalyticsInfo.fibrelLayerInfo = std::make_shared<graphql::LayerAnalyticsInfo::FibrelInfo>(
      graphql::LayerAnalyticsInfo::FibrelInfo{"req-1", 502});

  graphql::Error network;
  network.networkLayer = graphql::Error::NetworkLayer{"HTTP", 503};
  network.message = "bad gateway";
  // Zero stands for no connection error here, so domain and code come from the network layer.
  network.connectionErrorCode = 0;
  callbacks(true)->onError(network, status);

  graphql::Error connection = network;
  // A non-zero code takes precedence: the domain becomes kConnectionErrorDomain and the code -1009
  // instead of 503.
  connection.connectionErrorCode = -1009;
  callbacks(true)->onError(connection, graphql::Summary());

  graphql::Error response;
  // The values are positional: domain, code, description, summary and REST information, then the
  // silent, transient and reauthentication flags, which are true, false and true.
  response.response = graphql::Error::Response{"GraphQL", 7, "desc", "sum", "rest", true, false, true};
  callbacks(true)->onError(response, graphql::Summary());

  // With neither a network layer nor a response, the unknown domain and code 0 are expected, and
  // the message becomes the failure reason.
  graphql::Error bare;
  bare.message = "gone";
  callbacks(true)->onError(bare, graphql::Summary());
  callbacks(false)->onError(bare, graphql::Summary());  // no error block: nothing

  // Five failures were delivered; the one without an error block leaves no trace.
  ASSERT_EQ(4u, errors.size());
  EXPECT_EQ("HTTP", errors[0]->domain());
  EXPECT_EQ(503, errors[0]->code());
  const auto fibrel = platform::cast<XQGraphQLFibrelError>(userInfo(errors[0], kErrorKey));
  ASSERT_TRUE(fibrel);
  EXPECT_EQ(503, fibrel->code());
  EXPECT_TRUE(platform::isEqual(str("bad gateway"), userInfo(errors[0], kLocalizedFailureReasonKey)));
  EXPECT_TRUE(platform::isEqual(str("req-1"), userInfo(errors[0], kRequestIdKey)));
  EXPECT_TRUE(platform::isEqual(platform::num(502), userInfo(errors[0], kStatusCodeKey)));

  EXPECT_EQ(kConnectionErrorDomain, errors[1]->domain());
  EXPECT_EQ(-1009, errors[1]->code());
  EXPECT_TRUE(platform::cast<XQGraphQLFibrelError>(userInfo(errors[1], kErrorKey)));
  // This call was given an empty summary, so there is no request id to pass on.
  EXPECT_FALSE(userInfo(errors[1], kRequestIdKey));

  EXPECT_EQ("GraphQL", errors[2]->domain());
  EXPECT_EQ(7, errors[2]->code());
  EXPECT_TRUE(platform::isEqual(str("desc"), userInfo(errors[2], platform::Error::kLocalizedDescriptionKey)));
  EXPECT_TRUE(platform::isEqual(str("sum"), userInfo(errors[2], kLocalizedFailureReasonKey)));
  EXPECT_TRUE(platform::isEqual(platform::boolean(true), userInfo(errors[2], kIsSilentKey)));
  EXPECT_TRUE(platform::isEqual(platform::boolean(false), userInfo(errors[2], kIsTransientKey)));
  EXPECT_TRUE(platform::isEqual(platform::boolean(true), userInfo(errors[2], kRequiresReauthenticationKey)));
  const auto responseError = platform::cast<XQGraphQLResponseError>(userInfo(errors[2], kErrorKey));
  ASSERT_TRUE(responseError);
  EXPECT_TRUE(platform::isEqual(str("rest"), responseError->additionalInfoFromRESTDoNotUseExceptForMigration()));

  EXPECT_EQ(kUnknownDomain, errors[3]->domain());
  EXPECT_EQ(0, errors[3]->code());
  EXPECT_TRUE(platform::isEqual(str("gone"), userInfo(errors[3], kLocalizedFailureReasonKey)));
  EXPECT_FALSE(userInfo(errors[3], kErrorKey));
}

}  // namespace
