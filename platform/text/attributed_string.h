// Attributed strings (`NSAttributedString`, `NSMutableAttributedString`): UTF-16 text with an
// attribute dictionary on every character, kept as runs. Ranges count UTF-16 code units; a range
// past the end throws kRangeException, as the platform does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/object.h"
#include "platform/text/text.h"

namespace platform {

class AttributedString : public Object {
 public:
  struct Run {
    text::Range range;
    Ref<Dictionary> attributes;  // never null; empty when the run has none
  };

  AttributedString() = default;
  /// Every character carries `attributes` (null means none).
  explicit AttributedString(std::u16string text, const Ref<Dictionary>& attributes = nullptr);

  [[nodiscard]] const std::u16string& text() const { return text_; }
  [[nodiscard]] Ref<String> string() const;
  [[nodiscard]] size_t length() const { return text_.size(); }
  /// The attribute runs in order, adjacent runs with equal attributes joined.
  [[nodiscard]] std::vector<Run> runs() const;
  /// The attributes of the character at `index`, and the run's range in `effectiveRange`.
  [[nodiscard]] Ref<Dictionary> attributesAtIndex(size_t index, text::Range* effectiveRange = nullptr) const;
  [[nodiscard]] Ref<AttributedString> attributedSubstringFromRange(text::Range range) const;
  /// Takes over `other`'s text and attributes (used to make copies of either kind).
  void assignContents(const AttributedString& other);

  [[nodiscard]] std::string className() const override { return "AttributedString"; }
  /// Equal texts with equal attributes on every character.
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;
  [[nodiscard]] Id mutableCopy() const override;

 protected:
  void checkRange(text::Range range, const char* what) const;

  std::u16string text_;
  std::vector<Run> runs_;  // cover the text exactly, in order, none empty
};

class MutableAttributedString final : public AttributedString {
 public:
  using AttributedString::AttributedString;

  /// The new characters take the attributes of the first replaced character, or of the one
  /// before when nothing is replaced (none at the start of an empty string).
  void replaceCharactersInRange(text::Range range, std::u16string_view text);
  void deleteCharactersInRange(text::Range range) { replaceCharactersInRange(range, u""); }
  /// Replaces the attributes of the range (null means none).
  void setAttributes(const Ref<Dictionary>& attributes, text::Range range);

  [[nodiscard]] std::string className() const override { return "MutableAttributedString"; }
  /// An immutable attributed string with the same text and attributes.
  [[nodiscard]] Id copy() const override;

 private:
  void normalize();
};

}  // namespace platform
