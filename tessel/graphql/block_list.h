// Subscription block lists: GraphQL fields, named by type and field path, that subscriptions leave
// out of the active fields they record. A small immutable trie: per type name a filter shape, per
// shape its named child fields, each with a shape of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessel::graphql {

class ConsistencyBlockList {
 public:
  // One level of the trie: children sorted by name in ascending byte order, names unique. A shape
  // without children ends a path.
  class FilterShape {
   public:
    using Children = std::vector<std::pair<std::string, std::shared_ptr<FilterShape>>>;

    const Children& children() const { return children_; }
    // The child shape stored under `name`, or null.
    std::shared_ptr<FilterShape> child(std::string_view name) const;

   private:
    friend class ConsistencyBlockList;
    // The child under `name`, inserted at its sorted place when absent.
    const std::shared_ptr<FilterShape>& childInserting(std::string_view name);

    Children children_;
  };

  using Path = std::vector<std::string>;
  using Types = std::unordered_map<std::string, std::shared_ptr<FilterShape>>;

  // Builds the trie from `paths` (element 0 a type name, then field names below it); a path of
  // fewer than two components adds nothing, and paths sharing a prefix share its shapes.
  explicit ConsistencyBlockList(const std::vector<Path>& paths);

  // The shape stored for `typeName`, or null.
  std::shared_ptr<FilterShape> lookup(std::string_view typeName) const;
  const Types& types() const { return types_; }

 private:
  Types types_;
};

using ConsistencyBlockListPtr = std::shared_ptr<const ConsistencyBlockList>;

// The process-wide default list: "profile_pic_url" under "XDTUserDict" and "XDTSuggestedUser".
// Built once, on first use, and never freed.
const ConsistencyBlockListPtr& defaultConsistencyBlockList();

// The text form: paths separated by ",", the components of a path by "."; nothing is trimmed and
// empty components are kept (the empty text is one path of one empty component).
std::vector<ConsistencyBlockList::Path> getPathsListFromString(std::string_view text);

}  // namespace tessel::graphql
