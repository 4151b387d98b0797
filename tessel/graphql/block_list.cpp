// Subscription block lists (block_list.h).
#include "tessel/graphql/block_list.h"

#include <algorithm>

namespace tessel::graphql {

// Binary search over the sorted, unique order that childInserting keeps. The caller gets its own
// shared pointer, so the shape outlives the list if need be.
std::shared_ptr<ConsistencyBlockList::FilterShape> ConsistencyBlockList::FilterShape::child(
    std::string_view name) const {
  // lower_bound gives the first entry not below the name, so the equality test is needed: "b"
  // among "a" and "c" lands on "c" and yields null.
  const auto at = std::lower_bound(children_.begin(), children_.end(), name,
                                   [](const auto& entry, std::string_view n) { return entry.first < n; });
  return at != children_.end() && at->first == name ? at->second : nullptr;
}

// The returned reference points into the vector, so it is good only until the next insertion into
// the same shape.
const std::shared_ptr<ConsistencyBlockList::FilterShape>& ConsistencyBlockList::FilterShape::childInserting(
    std::string_view name) {
  // Paths usually arrive sorted, so appending is tried before searching.
  if (children_.empty() || children_.back().first < name) {
    children_.emplace_back(std::string(name), std::make_shared<FilterShape>());
    return children_.back().second;
  }
  if (children_.back().first == name) return children_.back().second;
  const auto at = std::lower_bound(children_.begin(), children_.end(), name,
                                   [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (at != children_.end() && at->first == name) return at->second;
  // The name is below the last child here, so there is an entry to insert before: "b" goes ahead
  // of "c" and the order holds.
  return children_.emplace(at, std::string(name), std::make_shared<FilterShape>())->second;
}

ConsistencyBlockList::ConsistencyBlockList(const std::vector<Path>& paths) {
  types_.max_load_factor(1.0f);
  for (const Path& path : paths) {
    // Skipped before the map is touched, as operator[] would otherwise leave an entry for a type
    // that has no fields.
    if (path.size() < 2) continue;
    std::shared_ptr<FilterShape>& root = types_[path[0]];
    if (!root) root = std::make_shared<FilterShape>();
    FilterShape* shape = root.get();
    // Raw pointers suffice because each shape has its own heap allocation and stays put when a
    // vector grows. {"T","a","b"} then {"T","a","c"} reuses "a", which ends with children "b" and
    // "c".
    for (std::size_t i = 1; i < path.size(); ++i) shape = shape->childInserting(path[i]).get();
  }
}

std::shared_ptr<ConsistencyBlockList::FilterShape> ConsistencyBlockList::lookup(std::string_view typeName) const {
  const auto found = types_.find(std::string(typeName));
  return found != types_.end() ? found->second : nullptr;
}

const ConsistencyBlockListPtr& defaultConsistencyBlockList() {
  static const auto* list = new ConsistencyBlockListPtr(std::make_shared<const ConsistencyBlockList>(
      std::vector<ConsistencyBlockList::Path>{{"XDTUserDict", "profile_pic_url"},
                                              {"XDTSuggestedUser", "profile_pic_url"}}));
  return *list;
}

std::vector<ConsistencyBlockList::Path> getPathsListFromString(std::string_view text) {
  std::vector<ConsistencyBlockList::Path> paths;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    ConsistencyBlockList::Path path;
    std::size_t from = 0;
    while (true) {
      const std::size_t dot = part.find('.', from);
      path.emplace_back(part.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
    paths.push_back(std::move(path));
    // Tested after the push, so the text behind the last comma also counts: "a.b," gives {"a","b"}
    // and {""}.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return paths;
}

}  // namespace tessel::graphql
