// Block lists: the trie built from paths, the default list, and the text form.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessel/graphql/block_list.h"

namespace tessel::graphql {
namespace {

using Paths = std::vector<ConsistencyBlockList::Path>;

// "{name{...}...}" with the type names sorted at the top.
std::string render(const ConsistencyBlockList::FilterShape& shape) {
  // Children are written in the order children() yields them and are not sorted here, so the
  // expected strings also check the order inside the trie. A shape without children renders as
  // "{}".
  std::string out = "{";
  for (const auto& [name, child] : shape.children()) out += name + render(*child);
  return out + "}";
}
// The types are sorted so that the text does not depend on the order types() yields them. A list
// without types renders as the empty string.
std::string render(const ConsistencyBlockList& list) {
  std::vector<std::string> types;
  for (const auto& [type, shape] : list.types()) types.push_back(type);
  std::sort(types.begin(), types.end());
  std::string out;
  for (const std::string& type : types) out += type + render(*list.lookup(type)) + ";";
  return out;
}

TEST(ConsistencyBlockList, TheDefaultTextFormBuildsTheDefaultList) {
  const ConsistencyBlockList parsed(getPathsListFromString("XDTUserDict.profile_pic_url,XDTSuggestedUser.profile_pic_url"));
  EXPECT_EQ("XDTSuggestedUser{profile_pic_url{}};XDTUserDict{profile_pic_url{}};", render(parsed));
  EXPECT_EQ(render(parsed), render(*defaultConsistencyBlockList()));
  // This compares pointers: repeated calls return the same shared list.
  EXPECT_EQ(defaultConsistencyBlockList(), defaultConsistencyBlockList());
}

// A path needs a type and at least one field to add anything. For {T,a,z} and then {T,a,b}, the
// second path reuses the shape of "a" and places "b" before "z". Order goes by byte value: 'B' is
// 0x42, '_' is 0x5F and 'b' is 0x62.
TEST(ConsistencyBlockList, PathsBuildASortedSharedTrie) {
  const struct {
    const char* what;
    Paths paths;
    const char* trie;
  } cases[] = {
      {"a type alone adds nothing", {{"User"}, {}}, ""},
      {"shared prefixes share shapes, children sorted", {{"T", "a", "z"}, {"T", "a", "b"}}, "T{a{b{}z{}}};"},
      {"a repeated path or a shared prefix adds nothing",
       {{"T", "a", "z"}, {"T", "a", "b"}, {"T", "a"}, {"T", "a", "b"}},
       "T{a{b{}z{}}};"},
      {"insertion between existing children", {{"T", "m"}, {"T", "z"}, {"T", "b"}, {"T", "p"}}, "T{b{}m{}p{}z{}};"},
      {"byte order, not letter order", {{"T", "b"}, {"T", "B"}, {"T", "_"}}, "T{B{}_{}b{}};"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.trie, render(ConsistencyBlockList(c.paths)));
  }
}

TEST(ConsistencyBlockList, LookupAndChildAnswerNullForAbsentNames) {
  const ConsistencyBlockList list({{"User", "friend", "name"}});
  ASSERT_NE(nullptr, list.lookup("User"));
  EXPECT_EQ(nullptr, list.lookup("Page"));
  // child() looks one level down and matches whole names: "name" is found below "friend" but not
  // directly below "User", and "nam" matches nothing.
  const auto friendShape = list.lookup("User")->child("friend");
  ASSERT_NE(nullptr, friendShape);
  EXPECT_NE(nullptr, friendShape->child("name"));
  EXPECT_TRUE(friendShape->child("name")->children().empty());
  EXPECT_EQ(nullptr, friendShape->child("nam"));
  EXPECT_EQ(nullptr, list.lookup("User")->child("name"));
}

// The text is split at commas into paths and at dots into components. Empty pieces are kept, so ""
// is one path with one empty component and "b." ends in an empty one.
TEST(ConsistencyBlockList, TextFormSplitsWithoutTrimmingAndKeepsEmptyComponents) {
  const struct {
    const char* text;
    Paths paths;
  } cases[] = {
      {"", {{""}}},
      {"a.b,c", {{"a", "b"}, {"c"}}},
      {" a . b", {{" a ", " b"}}},
      {"a..b", {{"a", "", "b"}}},
      {"a,,b.", {{"a"}, {""}, {"b", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.paths, getPathsListFromString(c.text));
  }
  // An empty component is a level of its own: below "a" comes a child with an empty name, seen
  // only as an extra pair of braces, and "b" sits below that.
  EXPECT_EQ("a{{b{}}};", render(ConsistencyBlockList(getPathsListFromString("a..b"))));
}

}  // namespace
}  // namespace tessel::graphql
