// Small helpers of the user store; contracts in user_helpers.h.
#include "widgetsupport/services/user_helpers.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "apimodels/generated/api_types.h"
#include "apimodels/user/qm_user.h"
#include "foundation/queue_scheduler.h"
#include "graphqlmodel/model/model_builder.h"
#include "platform/objects/text_trim.h"
#include "platform/text/text.h"
#include "widgetsupport/services/user_map.h"

using platform::Ref;

namespace {

// Plain ASCII comparison: std::isdigit has undefined behaviour for negative chars, which UTF-8
// bytes can be.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the leading decimal floating-point number of `text` (sign, digits, point,
// exponent), 0 when it starts with none.
size_t leadingDoubleLength(const std::string& text) {
  // For "-1.5e3xyz" the index passes the sign (1), "1" (2), the point (3), "5" (4) and the
  // exponent (6), so the result is 6.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point share one count, so ".5" and "5." are numbers while "." and
  // "-" are not.
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is scanned with its own index and accepted only if a digit follows. "2e+"
    // therefore has length 1 and reads as 2.
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      i = j;
    }
  }
  return i;
}

// A leading integer: optional sign (a "-" only when `allowMinus`), then digits; too large a
// magnitude saturates, as the platform's scanner does.
std::optional<Ref<platform::Number>> leadingInteger(const std::string& text, bool allowMinus) {
  size_t i = 0;
  bool negative = false;
  // When a minus is not allowed it is left in place and fails the digit test below, so "-5" yields
  // nothing here and the caller can try the signed reading.
  if (i < text.size() && (text[i] == '+' || (allowMinus && text[i] == '-'))) negative = text[i++] == '-';
  if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
  unsigned __int128 magnitude = 0;
  while (i < text.size() && isDigit(text[i])) {
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i++] - '0');
    // Clamping at 2^64 after every digit keeps the next step (at most ten times that, plus nine)
    // far inside 128 bits, so no length of input can wrap. 2^64 is still above both 64-bit limits,
    // so the saturation below recognizes it.
    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) magnitude = static_cast<unsigned __int128>(1) << 64;
  }
  if (!allowMinus) {
    // "18446744073709551616", which is 2^64, becomes the largest unsigned value, 2^64 - 1.
    const uint64_t value = magnitude > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                             : static_cast<uint64_t>(magnitude);
    return platform::Number::withUnsignedLongLong(value);
  }
  int64_t value = 0;
  if (negative) {
    // The smallest int64_t has a magnitude one above the largest, 2^63. That case is returned
    // directly because 2^63 does not fit in int64_t and could not be negated from there.
    const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1;
    value = magnitude >= limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  } else {
    value = magnitude > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max()
                : static_cast<int64_t>(magnitude);
  }
  return platform::Number::withLongLong(value);
}

std::string trimmed(const platform::String& string) {
  const std::string text = string.utf8();
  return std::string(platform::trimWhitespace(text));
}

}  // namespace

// ---- User references ----------------------------------------------------------------------

Ref<QMUserReference> QMUserReference::withUsernameFuture(std::shared_ptr<QMUsernameFuture> future) {
  // Each factory fills the one member its subtype names and leaves the others null; the switches
  // below read only that member. A null argument is accepted and makes the accessors return null.
  return std::make_shared<QMUserReference>(UsernameFuture, std::move(future), nullptr, nullptr);
}

Ref<QMUserReference> QMUserReference::withObjectFuture(std::shared_ptr<QMObjectFuture> future) {
  return std::make_shared<QMUserReference>(ObjectFuture, nullptr, std::move(future), nullptr);
}

Ref<QMUserReference> QMUserReference::withUser(std::shared_ptr<QMUser> user) {
  return std::make_shared<QMUserReference>(User, nullptr, nullptr, std::move(user));
}

std::shared_ptr<QMUser> QMUserReference::user() const {
  switch (subtype_) {
    case UsernameFuture: return usernameFuture_ ? usernameFuture_->user() : nullptr;
    // An object future can hold something other than a user; the checked cast turns that into
    // null.
    case ObjectFuture: return objectFuture_ ? std::dynamic_pointer_cast<QMUser>(objectFuture_->object()) : nullptr;
    case User: return user_;
  }
  // Reached only if the subtype holds a value outside the enumerators.
  return nullptr;
}

Ref<platform::String> QMUserReference::pk() const {
  switch (subtype_) {
    case UsernameFuture: {
      // The user is read once into a local, so the null test and the use see the same object even
      // if the future is fulfilled in between.
      auto user = usernameFuture_ ? usernameFuture_->user() : nullptr;
      return user ? platform::str(user->pk()) : nullptr;
    }
    case ObjectFuture: return objectFuture_ ? platform::str(objectFuture_->pk()) : nullptr;
    case User: return user_ ? platform::str(user_->pk()) : nullptr;
  }
  return nullptr;
}

Ref<platform::String> QMUserReference::username() const {
  switch (subtype_) {
    // The requested name is known from the start, so this works before the future is fulfilled,
    // unlike pk().
    case UsernameFuture: return usernameFuture_ ? platform::str(usernameFuture_->username()) : nullptr;
    case ObjectFuture: {
      auto user = objectFuture_ ? std::dynamic_pointer_cast<QMUser>(objectFuture_->object()) : nullptr;
      return user ? user->username() : nullptr;
    }
    case User: return user_ ? user_->username() : nullptr;
  }
  return nullptr;
}

// Futures are compared by identity: two separate futures for the same name make unequal
// references. Users are equal when they are the same pointer, which includes both being null, or
// when the user's own isEqual says so.
bool QMUserReference::isEqual(const platform::Object& other) const {
  const auto* reference = dynamic_cast<const QMUserReference*>(&other);
  if (reference == nullptr || reference->subtype_ != subtype_) return false;
  switch (subtype_) {
    case UsernameFuture: return reference->usernameFuture_ == usernameFuture_;
    case ObjectFuture: return reference->objectFuture_ == objectFuture_;
    case User: return reference->user_ == user_ || (user_ && reference->user_ && user_->isEqual(*reference->user_));
  }
  return false;
}

// Follows isEqual: the pointer for futures, the user's own hash for users, 0 for a null user.
// Change both together, or equal references may land in different hash buckets.
size_t QMUserReference::hash() const {
  switch (subtype_) {
    case UsernameFuture: return std::hash<const void*>()(usernameFuture_.get());
    case ObjectFuture: return std::hash<const void*>()(objectFuture_.get());
    case User: return user_ ? user_->hash() : 0;
  }
  return 0;
}

// ---- JSON values as numbers -----------------------------------------------------------------

Ref<platform::Number> QMJSONValueAsNumber(const platform::Id& value) {
  // An existing number object passes through unchanged, so its kind is kept; only strings are
  // parsed.
  if (auto number = platform::cast<platform::Number>(value)) return number;
  auto string = platform::cast<platform::String>(value);
  if (!string) return nullptr;
  const std::string text = trimmed(*string);
  if (platform::equalsIgnoringASCIICase(text, "null")) return nullptr;
  if (platform::equalsIgnoringASCIICase(text, "true")) return platform::Number::withBool(true);
  if (platform::equalsIgnoringASCIICase(text, "false")) return platform::Number::withBool(false);
  // A point or an "e" anywhere in the text selects the double reading, not just one inside the
  // number: "12 apples" gives the double 12, while "12 cats" gives the integer 12.
  if (text.find_first_of(".eE") != std::string::npos) {
    if (const size_t length = leadingDoubleLength(text); length > 0) {
      // Only the measured prefix reaches strtod, which by itself would also accept hexadecimal,
      // "inf" and "nan". "0x1.8" has a prefix of length 1 and reads as 0.
      return platform::Number::withDouble(std::strtod(text.substr(0, length).c_str(), nullptr));
    }
  }
  // Unsigned goes first so that values above the signed maximum survive, such as
  // 18446744073709551615. Text starting with a minus gets nothing from it and falls to the signed
  // reading: "-5" gives -5.
  if (auto unsignedValue = leadingInteger(text, false)) return *unsignedValue;
  if (auto signedValue = leadingInteger(text, true)) return *signedValue;
  return nullptr;
}

// ---- Lists, accounts, tags, segments ----------------------------------------------------------

Ref<platform::Array> qm_user_names(const platform::Array& users) {
  // Elements that are not users, or have no name, are skipped without a placeholder, so positions
  // in the result need not match those in the input. Duplicate names are kept.
  auto names = platform::marr();
  for (const auto& element : users.objects()) {
    auto user = std::dynamic_pointer_cast<QMUser>(element);
    if (!user) continue;
    if (auto name = user->username()) names->addObject(name);
  }
  return names;
}

Ref<platform::MutableDictionary> QMLoginDeferredAccountUserDict(const Ref<platform::String>& pk,
                                                               const Ref<platform::String>& username,
                                                               const platform::Id& profilePicURL) {
  auto dictionary = platform::MutableDictionary::make();
  if (pk) dictionary->setObject(pk, "pk");
  if (username) dictionary->setObject(username, "username");
  if (profilePicURL) dictionary->setObject(profilePicURL, "profile_pic_url");
  // Set unconditionally, so the dictionary has this entry even when every argument is null.
  dictionary->setObject(platform::str("LOGIN_DEFERRED_ACCOUNT"), "switch_account_type");
  return dictionary;
}

Ref<platform::String> QMFundraiserTagEntityID(const QMAPIStandaloneFundraiserTag& tag) { return tag.fundraiserId(); }

Ref<platform::String> QMFundraiserTagEntityName(const QMAPIStandaloneFundraiserTag& tag) {
  return tag.fundraiserTitle();
}

std::string QMFundraiserTagPk(const QMAPIStandaloneFundraiserTag& tag) {
  // "%@" of nil prints "(null)".
  auto id = tag.fundraiserId();
  // An id of "42" gives "fundraiser_42".
  return "fundraiser_" + (id ? id->utf8() : std::string("(null)"));
}

int64_t QMCreatorSegmentationEnum(const QMAPICreatorInfo& info) {
  auto segment = info.creatorSegmentation();
  if (!segment) return 0;
  const std::string text = segment->utf8();
  // The position in this table is the result minus one, so reordering or inserting entries changes
  // the numbers returned. The loop bound must match the table's length.
  static constexpr const char* kSegments[] = {"pre_experimenting", "experimenting", "aspiring",
                                              "emerging",          "established",   "superstar"};
  for (int64_t i = 0; i < 6; ++i) {
    // The match is exact and case-sensitive: "aspiring" sits at index 2 and returns 3, "Aspiring"
    // returns 0.
    if (text == kSegments[i]) return i + 1;
  }
  return 0;
}

int QMCompareUsersByPk(const platform::Id& a, const platform::Id& b) {
  auto first = std::dynamic_pointer_cast<QMUser>(a);
  auto second = std::dynamic_pointer_cast<QMUser>(b);
  // Only the first user's pk is tested for being empty; an empty second pk goes through the
  // comparison.
  if (!first || !second || first->pk().empty()) return 0;
  const int order = platform::text::compare(platform::str(first->pk())->utf16(), platform::str(second->pk())->utf16(), 0);
  // Reduces the comparison to its sign, so callers can rely on exactly -1, 0 or 1.
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

Ref<XQTesselTreeUpdater> QMTreeUpdaterOfModelBuilder(const platform::Id& builder) {
  auto modelBuilder = platform::cast<XQGraphQLModelBuilder>(builder);
  // A model builder that has no tree builder also gives null.
  if (!modelBuilder || !modelBuilder->treeBuilder()) return nullptr;
  return modelBuilder->treeBuilder()->updater();
}
