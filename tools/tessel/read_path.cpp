// Path reading for `tessel read` (read_path.h).
#include "tools/tessel/read_path.h"

#include <charconv>
#include <stdexcept>

#include "support/brindle/json.h"
#include "tools/tessel/json_form.h"

namespace tesseltool {

namespace {

// Writes one JSON value per visit: the value of the field the visitor is handed, or, when
// `pick` is set, that element of a list.
class JsonVisitor final : public tessel::Tree::FieldVisitor {
 public:
  // A negative pick asks for the whole value. PathStep's default index of -1 arrives here
  // unchanged from readPathJson.
  explicit JsonVisitor(long long pick) : pick_(pick) {}

  // Stays "null" if no visit method runs, so a field that is never visited still gives valid JSON.
  std::string out = "null";

  void visitNull(std::string_view) override { out = "null"; }
  void visitBool(std::string_view, bool value) override { scalar(value ? "true" : "false"); }
  void visitInt(std::string_view, int32_t value) override { scalar(std::to_string(value)); }
  void visitInt64(std::string_view, int64_t value) override { scalar(std::to_string(value)); }
  void visitDouble(std::string_view, double value) override { scalar(finiteDoubleJson(value)); }
  void visitString(std::string_view, std::string_view value) override { scalar(text(value)); }
  void visitTree(std::string_view, const std::shared_ptr<tessel::Tree>& child) override { scalar(edge(child)); }
  void visitBoolVector(std::string_view, const std::vector<bool>& value) override {
    list(value.size(), [&](std::size_t i) { return std::string(value[i] ? "true" : "false"); });
  }
  void visitIntVector(std::string_view, const std::vector<int32_t>& value) override {
    list(value.size(), [&](std::size_t i) { return std::to_string(value[i]); });
  }
  void visitInt64Vector(std::string_view, const std::vector<int64_t>& value) override {
    list(value.size(), [&](std::size_t i) { return std::to_string(value[i]); });
  }
  void visitDoubleVector(std::string_view, const std::vector<double>& value) override {
    list(value.size(), [&](std::size_t i) { return finiteDoubleJson(value[i]); });
  }
  void visitStringVector(std::string_view, const std::vector<std::string>& value) override {
    list(value.size(), [&](std::size_t i) { return text(value[i]); });
  }
  void visitTreeVector(std::string_view, const std::vector<std::shared_ptr<tessel::Tree>>& children) override {
    list(children.size(), [&](std::size_t i) { return edge(children[i]); });
  }
  // The size is 0, so the callback is never called: the result is [] for the whole list and null
  // for a picked element.
  void visitEmptyVector(std::string_view) override {
    list(0, [](std::size_t) { return std::string(); });
  }

 private:
  // Goes through the JSON writer so that quotes, backslashes and control characters in the value
  // are escaped.
  static std::string text(std::string_view value) { return brindle::toJson(brindle::dynamic(std::string(value))); }
  // A null pointer stands for an edge without a target and becomes null instead of being
  // dereferenced.
  static std::string edge(const std::shared_ptr<tessel::Tree>& child) {
    if (!child) return "null";
    return "{\"id\":" + std::to_string(child->root()->id()) + "}";
  }
  // A scalar has no elements to pick.
  void scalar(std::string json) { out = pick_ < 0 ? std::move(json) : "null"; }
  // `element` turns an index into JSON text. With a pick it is called at most once, and an index
  // at or past `size` gives null; without one it is called for each index in order.
  template <class Element>
  void list(std::size_t size, const Element& element) {
    if (pick_ >= 0) {
      out = static_cast<std::size_t>(pick_) < size ? element(static_cast<std::size_t>(pick_)) : "null";
      return;
    }
    out = "[";
    for (std::size_t i = 0; i < size; ++i) {
      if (i != 0) out += ',';
      out += element(i);
    }
    out += ']';
  }

  long long pick_;
};

}  // namespace

// Scans once, cutting a segment at each '.' that lies outside quotes and parentheses. A returned
// vector has at least one step, because an empty path throws; readPathJson relies on that.
std::vector<PathStep> parsePath(std::string_view path) {
  std::vector<PathStep> steps;
  std::size_t start = 0;
  int depth = 0;
  bool inQuotes = false;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    // One position past the end counts as a '.', so the last segment is closed by the same code as
    // the others. "a.b" yields "a" at i = 1 and "b" at i = 3.
    const char c = i < path.size() ? path[i] : '.';
    if (inQuotes) {
      // Skips the escaped character, so \" does not end the quoted text.
      if (c == '\\') ++i;
      else if (c == '"') inQuotes = false;
      continue;
    }
    if (c == '"') inQuotes = true;
    else if (c == '(') ++depth;
    else if (c == ')') --depth;
    if (c != '.' || depth > 0) continue;
    std::string_view segment = path.substr(start, i - start);
    start = i + 1;
    PathStep step;
    if (!segment.empty() && segment.back() == ']') {
      const std::size_t open = segment.rfind('[');
      // For "nodes[12]", open is 5 and the size is 9, so the digits are the 9 - 5 - 2 = 2
      // characters from position 6: "12". Without a '[' the view is empty and is refused below.
      const std::string_view digits =
          open == std::string_view::npos ? std::string_view() : segment.substr(open + 1, segment.size() - open - 2);
      unsigned long long index = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // from_chars may stop early, so `end` must reach the last digit: "[1x]" is refused, as are
      // "[]", "[-1]" and an index above 2147483647.
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || index > 0x7FFFFFFF) {
        throw std::invalid_argument("bad list index in path \"" + std::string(path) + "\"");
      }
      step.index = static_cast<long long>(index);
      segment = segment.substr(0, open);
    }
    // Checked after the index is cut off, so "[3]" is refused as well as "a..b" and a trailing
    // dot.
    if (segment.empty()) throw std::invalid_argument("empty field name in path \"" + std::string(path) + "\"");
    step.name = std::string(segment);
    steps.push_back(std::move(step));
  }
  // An open quote or parenthesis swallows the closing '.' added at the end, so the unfinished
  // segment was never stored and has to be reported here.
  if (inQuotes || depth != 0) throw std::invalid_argument("unbalanced quotes or parentheses in path \"" + std::string(path) + "\"");
  return steps;
}

// Follows every step but the last as an edge, then visits the last field on the tree reached.
// `path` must not be empty, since path.back() is read unconditionally.
std::string readPathJson(const tessel::Tree& root, const std::vector<PathStep>& path) {
  // Owns the tree that `tree` points at once the walk has left `root`; without it the pointer
  // would dangle after each step.
  std::shared_ptr<tessel::Tree> holder;
  const tessel::Tree* tree = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const PathStep& step = path[i];
    if (step.index < 0) {
      holder = tessel::childTreeForEdgeField(*tree, step.name);
    } else {
      // The vector ends with this block, so the chosen child is copied into `holder` to keep it
      // alive.
      std::vector<std::shared_ptr<tessel::Tree>> children = tessel::childTreesForEdgeListField(*tree, step.name);
      holder = static_cast<std::size_t>(step.index) < children.size() ? children[static_cast<std::size_t>(step.index)]
                                                                     : nullptr;
    }
    if (!holder) return "null";
    tree = holder.get();
  }
  JsonVisitor visitor(path.back().index);
  tessel::visitFieldByName(*tree, path.back().name, visitor);
  return visitor.out;
}

// The values are strings: "first=10" gives the text "10", not a number. For a repeated name the
// last assignment wins.
tessel::graphql::QueryVariablesPtr parseVariables(const std::vector<std::string>& assignments) {
  if (assignments.empty()) return tessel::graphql::emptyQueryVariables();
  auto parameters = std::make_shared<tessel::graphql::Parameters>();
  for (const std::string& assignment : assignments) {
    // Splits at the first '=', so "a=b=c" gives a the text "b=c", and "a=" gives it an empty text.
    const std::size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw std::invalid_argument("--var takes NAME=TEXT, not '" + assignment + "'");
    }
    std::string text = assignment.substr(equals + 1);
    (*parameters)[assignment.substr(0, equals)] = tessel::graphql::ParameterValue{brindle::dynamic(text), text};
  }
  return std::make_shared<const tessel::graphql::QueryVariables>(
      std::move(parameters), std::make_shared<const tessel::graphql::Parameters>());
}

}  // namespace tesseltool
