// kvt strings: every user-visible text is written in code as its English source text, a 48-bit
// hash naming it in the translation tables, and the parameters its tokens refer to:
//
//   auto text = kvtLocalizedString("{KVTPlural|One photo|[count] photos}", 0x1234567890ab,
//                                  KVI18nKvtPlural(count, true));
//
// The translation is looked up by the hash (kvt_sources.h); when there is none, the English text's
// tokens ("{KVTParam|name}", "{KVTPlural|singular|other with [name]}", ...) are rendered here.
// The result is nullopt ("nil": callers show nothing) for a text whose tokens do not match its
// parameters or whose braces do not pair up.
//
// Values are put into the text by our own formatter, never by printf: a translation is outside
// input, so only "%N$@", "%@" and "%%" are replaced, and a specifier naming a value that does not
// exist stays as written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/objects/object.h"

class KORUI18NContext;

/// A kvt parameter. Members that a parameter kind does not have answer nullopt.
class KVI18nKvtParameter {
 public:
  enum ComponentType : int64_t { kPlural = 0, kParam = 1, kName = 2, kPronoun = 3 };

  virtual ~KVI18nKvtParameter() = default;
  [[nodiscard]] virtual int64_t componentType() const = 0;
  /// The kind of variation key this parameter selects (1 = number).
  [[nodiscard]] virtual std::optional<int64_t> variationType() const { return std::nullopt; }
  /// The value that selects the variation.
  [[nodiscard]] virtual std::optional<int64_t> variationValue() const { return std::nullopt; }
  /// The text that replaces the parameter's positional specifier.
  [[nodiscard]] virtual std::optional<std::string> tokenStringValue() const { return std::nullopt; }
  /// Pronoun text for a token's default text.
  [[nodiscard]] virtual std::optional<std::string> defaultText(const std::string& text, bool capitalize) const {
    (void)text;
    (void)capitalize;
    return std::nullopt;
  }
};

/// A plain text parameter ("{KVTParam|name}"). A nil value shows as "(null)".
class KVI18nKvtParam final : public KVI18nKvtParameter {
 public:
  explicit KVI18nKvtParam(std::optional<std::string> value) : value_(std::move(value)) {}
  [[nodiscard]] int64_t componentType() const override { return kParam; }
  [[nodiscard]] std::optional<std::string> tokenStringValue() const override { return value_.value_or("(null)"); }

 private:
  std::optional<std::string> value_;
};

/// A count ("{KVTPlural|singular|other}"): selects the number variation, and with `showCount` puts
/// the count (plain decimal, no grouping) into the text.
class KVI18nKvtPlural final : public KVI18nKvtParameter {
 public:
  KVI18nKvtPlural(int64_t count, bool showCount) : count_(count), showCount_(showCount) {}
  [[nodiscard]] int64_t componentType() const override { return kPlural; }
  [[nodiscard]] std::optional<int64_t> variationType() const override { return 1; }
  [[nodiscard]] std::optional<int64_t> variationValue() const override { return count_; }
  [[nodiscard]] std::optional<std::string> tokenStringValue() const override;

 private:
  int64_t count_;
  bool showCount_;
};

/// The base-64 hash key ("MRld56Rm" for 0xc3554d146d56); nullopt for hashes of 2^48 or more.
[[nodiscard]] std::optional<std::string> KVKvtHashKey(uint64_t hash);

/// Puts `values` into `format`: "%N$@" (N from 1) by value N, "%@" by the next value in order,
/// "%%" by "%". Any other "%" sequence, and a specifier whose value does not exist, stays as
/// written.
[[nodiscard]] std::string KVKvtFormat(std::string_view format, std::span<const std::string> values);

/// Renders one kvt string; nullopt when the tokens and parameters do not match, the braces do not
/// pair up, or the hash is out of range. `context`: the locale context to render for (null: the
/// current one). `sourceTag`, when given, receives the tag of the source that answered (null when
/// rendering stopped before the lookup).
[[nodiscard]] std::optional<std::string> kvtRenderString(const char* englishText, uint64_t hash,
                                                         std::span<const KVI18nKvtParameter* const> parameters,
                                                         const platform::Ref<KORUI18NContext>& context = nullptr,
                                                         const char** sourceTag = nullptr);

/// kvtRenderString over the parameter objects given.
template <class... Params>
[[nodiscard]] std::optional<std::string> kvtLocalizedString(const char* englishText, uint64_t hash,
                                                            const Params&... parameters) {
  const std::array<const KVI18nKvtParameter*, sizeof...(Params)> list{&parameters...};
  return kvtRenderString(englishText, hash, std::span<const KVI18nKvtParameter* const>(list.data(), list.size()));
}
