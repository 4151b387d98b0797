// Attributed strings as run lists: each edit rebuilds the runs it touches and joins neighbours
// with equal attributes.
#include "platform/text/attributed_string.h"

#include <algorithm>

namespace platform {
namespace {

// Keeps UTF-16 text beside a list of attribute runs that tile it without gaps, and holds the two
// in step through each edit. An edit checks its range first, has spliced build a new run list, and
// ends in normalize, which restores the rule that neighbours differ and no run is empty. Index
// lookups, substrings and equality rely on that rule instead of checking it again.
Ref<Dictionary> orEmpty(const Ref<Dictionary>& attributes) {
  return attributes ? attributes : Dictionary::make();
}

// Both references must be non-null, since the content comparison dereferences them; orEmpty
// upholds this where runs are made from a caller's attributes.
bool sameAttributes(const Ref<Dictionary>& a, const Ref<Dictionary>& b) { return a == b || a->isEqual(*b); }

using Run = AttributedString::Run;

// `runs` with the characters of `cut` replaced by the run `middle` (which starts where `cut`
// does): the parts before the cut, the middle run (when not empty), then the parts after the
// cut moved by the difference in length.
std::vector<Run> spliced(const std::vector<Run>& runs, text::Range cut, const Run& middle) {
  // With runs {0,5} and {5,5}, a cut {3,4} and a middle run of length 2, the result is {0,3},
  // {3,2} and {5,3}. A run that reaches past both sides of the cut yields a piece in each loop,
  // which is how an insertion splits it.
  const size_t end = cut.location + cut.length;
  std::vector<Run> out;
  for (const Run& r : runs) {
    const size_t rEnd = r.range.location + r.range.length;
    if (r.range.location < cut.location)
      out.push_back(Run{text::Range{r.range.location, std::min(rEnd, cut.location) - r.range.location}, r.attributes});
  }
  if (middle.range.length > 0) out.push_back(middle);
  for (const Run& r : runs) {
    const size_t rEnd = r.range.location + r.range.length;
    if (rEnd > end) {
      const size_t from = std::max(r.range.location, end);
      // Since from is at least end, and end is at least cut.length, subtracting first cannot wrap
      // below zero.
      out.push_back(Run{text::Range{from - cut.length + middle.range.length, rEnd - from}, r.attributes});
    }
  }
  return out;
}

}  // namespace

AttributedString::AttributedString(std::u16string text, const Ref<Dictionary>& attributes) : text_(std::move(text)) {
  // Empty text gets no run, because an empty run would break the tiling rule; attributes given
  // with it are dropped.
  if (!text_.empty()) runs_.push_back(Run{text::Range{0, text_.size()}, orEmpty(attributes)});
}

void AttributedString::assignContents(const AttributedString& other) {
  text_ = other.text_;
  runs_ = other.runs_;
}

Ref<String> AttributedString::string() const { return str(utf8FromUtf16(text_)); }

std::vector<AttributedString::Run> AttributedString::runs() const { return runs_; }

void AttributedString::checkRange(text::Range range, const char* what) const {
  // Comparing with the space left avoids a sum that could wrap for a huge length. A zero-length
  // range at the very end passes, so text can be appended there.
  if (range.location > text_.size() || range.length > text_.size() - range.location)
    throw Exception(kRangeException, std::string(what) + ": range {" + std::to_string(range.location) + ", " +
                                         std::to_string(range.length) + "} out of bounds; string length " +
                                         std::to_string(text_.size()));
}

Ref<Dictionary> AttributedString::attributesAtIndex(size_t index, text::Range* effectiveRange) const {
  if (index >= text_.size())
    throw Exception(kRangeException, "attributesAtIndex: index " + std::to_string(index) + " out of bounds; string length " +
                                         std::to_string(text_.size()));
  // Runs are ordered and gapless, so the first one ending beyond the index contains it. The bounds
  // check above guarantees a hit, which is why the iterator is used without comparing it to end().
  auto run = std::find_if(runs_.begin(), runs_.end(),
                          [&](const Run& r) { return index < r.range.location + r.range.length; });
  if (effectiveRange) *effectiveRange = run->range;
  return run->attributes;
}

Ref<AttributedString> AttributedString::attributedSubstringFromRange(text::Range range) const {
  checkRange(range, "attributedSubstringFromRange");
  auto result = std::make_shared<AttributedString>();
  result->text_ = text_.substr(range.location, range.length);
  const size_t end = range.location + range.length;
  for (const Run& r : runs_) {
    // Keeps the overlap of each run with the range, shifted to start at zero: range {3,4} over
    // runs {0,5} and {5,5} gives {0,2} and {2,2}.
    const size_t from = std::max(r.range.location, range.location);
    const size_t to = std::min(r.range.location + r.range.length, end);
    if (from < to) result->runs_.push_back(Run{text::Range{from - range.location, to - from}, r.attributes});
  }
  return result;
}

bool AttributedString::isEqual(const Object& other) const {
  auto* that = dynamic_cast<const AttributedString*>(&other);
  // Comparing run by run is enough because equal neighbours are joined, so equal attributes on
  // each character imply the same boundaries. The cast also lets a mutable string equal an
  // immutable one.
  if (!that || that->text_ != text_ || that->runs_.size() != runs_.size()) return false;
  for (size_t i = 0; i < runs_.size(); ++i)
    if (runs_[i].range != that->runs_[i].range || !sameAttributes(runs_[i].attributes, that->runs_[i].attributes))
      return false;
  return true;
}

// Attributes are left out: strings differing only there collide, while equal strings still hash
// alike.
size_t AttributedString::hash() const { return std::hash<std::u16string>{}(text_); }

std::string AttributedString::descriptionWithIndent(unsigned level) const {
  std::string out;
  for (const Run& r : runs_)
    out += utf8FromUtf16(std::u16string_view(text_).substr(r.range.location, r.range.length)) + r.attributes->descriptionWithIndent(level);
  return out;
}

Id AttributedString::mutableCopy() const {
  auto copy = std::make_shared<MutableAttributedString>();
  copy->assignContents(*this);
  return copy;
}

void MutableAttributedString::replaceCharactersInRange(text::Range range, std::u16string_view replacement) {
  checkRange(range, "replaceCharactersInRange");
  Ref<Dictionary> inherited;
  // Read before the run list is rebuilt, as the index refers to the old text. A non-empty checked
  // range guarantees that its first character exists.
  if (range.length > 0) inherited = attributesAtIndex(range.location);
  else if (range.location > 0) inherited = attributesAtIndex(range.location - 1);
  else if (!text_.empty()) inherited = attributesAtIndex(0);
  else inherited = Dictionary::make();

  runs_ = spliced(runs_, range, Run{text::Range{range.location, replacement.size()}, inherited});
  text_.replace(range.location, range.length, replacement);
  normalize();
}

void MutableAttributedString::setAttributes(const Ref<Dictionary>& attributes, text::Range range) {
  checkRange(range, "setAttributes");
  if (range.length == 0) return;
  // The new run is as long as the cut, so later runs keep their positions and the text needs no
  // change.
  runs_ = spliced(runs_, range, Run{range, orEmpty(attributes)});
  normalize();
}

void MutableAttributedString::normalize() {
  std::vector<Run> joined;
  for (Run& r : runs_) {
    if (r.range.length == 0) continue;
    // Each run is compared with the last joined one, so {0,3}, {3,2} and {5,1} with equal
    // attributes collapse into {0,6}. Adding lengths is enough because the runs are contiguous.
    if (!joined.empty() && sameAttributes(joined.back().attributes, r.attributes)) {
      joined.back().range.length += r.range.length;
    } else {
      joined.push_back(std::move(r));
    }
  }
  runs_ = std::move(joined);
}

Id MutableAttributedString::copy() const {
  auto copy = std::make_shared<AttributedString>();
  copy->assignContents(*this);
  return copy;
}

}  // namespace platform
