/*
 * Moves data between dictionaries and the user model, and reduces object graphs to JSON-compatible
 * ones. The user update parses first, checks identity second and writes last, so a response for
 * another user costs only the parsed values. The parsing block reports failures into an array it
 * shares with its maker, and the relationship blocks carry captured flags that take effect only
 * when run on a copier. Both biography patterns go through one compiling helper.
 */
#include "apimodels/user/user_parsing.h"

#include <stdexcept>

#include "apimodels/user/qm_base_user.h"
#include "apimodels/user/qm_user.h"
#include "foundation/object_map.h"

namespace {

using platform::Id;
using platform::Ref;

// Each call compiles and leaves one heap object behind. The "once" comes from the function-local
// statics of the callers, so call it only from such an initialiser.
const platform::text::Regex& compiledOnce(std::u16string_view pattern) {
  std::string error;
  auto regex = platform::text::Regex::make(pattern, 0, &error);
  // The patterns are constants of this file; one that does not compile is a programming error.
  if (!regex) throw std::logic_error("biography pattern does not compile: " + error);
  // Kept for the life of the process (never destroyed, so no exit-order questions arise).
  const auto* kept = new std::shared_ptr<const platform::text::Regex>(std::move(regex));
  return **kept;
}

}  // namespace

QMParseNestedValueObjectBlock QMMakeParseNestedValueObjectBlock(std::shared_ptr<const QMAPIStoreProviding> objectMaps,
                                                                Ref<platform::MutableArray> errors,
                                                                const QMAPIValueObjectClass& modelClass) {
  // The store and the error array are co-owned by the block, but the class is held by address:
  // `modelClass` must outlive every copy of the block.
  return [objectMaps = std::move(objectMaps), errors = std::move(errors), modelClass = &modelClass](
             const Id& dictionary) -> Id {
    Ref<platform::Error> error;
    Id value = QMAPIValueObjectWithJSONDictionary(*modelClass, dictionary, objectMaps.get(), &error);
    if (error && errors) errors->addObject(error);
    return value;
  };
}

QMRelationshipChangeBlock QMRelationshipSubscriptionChangeBlock(bool isEligibleToSubscribe, bool subscribed) {
  // The flags are captured by value, so the block can outlive this call; relationship fields not
  // named here are not set.
  return [=](QMAPIRelationshipInfoDict::Changes& copier) {
    copier.setIsEligibleToSubscribe(platform::boolean(isEligibleToSubscribe));
    copier.setSubscribed(platform::boolean(subscribed));
  };
}

QMRelationshipChangeBlock QMRelationshipFollowRequestChangeBlock(bool following, bool outgoingRequest) {
  return [=](QMAPIRelationshipInfoDict::Changes& copier) {
    copier.setFollowing(platform::boolean(following));
    copier.setOutgoingRequest(platform::boolean(outgoingRequest));
  };
}

QMRelationshipChangeBlock QMRelationshipFollowStateChangeBlock(bool following, bool followedBy,
                                                               bool outgoingRequest) {
  return [=](QMAPIRelationshipInfoDict::Changes& copier) {
    copier.setFollowing(platform::boolean(following));
    copier.setFollowedBy(platform::boolean(followedBy));
    copier.setOutgoingRequest(platform::boolean(outgoingRequest));
  };
}

bool QMUserUpdateFromResponseDictionary(const std::shared_ptr<QMBaseUser>& user, const Ref<platform::Dictionary>& response,
                                        QMUserUpdateIdentity identity, QMUserUpdateErrors* errors) {
  if (!user || !response) return false;
  QMUserUpdateErrors local;
  QMUserUpdateErrors& out = errors != nullptr ? *errors : local;
  // Runs before the identity check, so `errors->prepared` can be filled even when the update is
  // then refused.
  QMBaseUser_StorableObjects prepared = user->parseStorableObjectsWithDictionary(*response, &out.prepared);
  const std::optional<std::string> identifier = QMObjectIdentifierFromDictionary(response);
  const bool named = identifier.has_value();
  // `identity` counts only when the dictionary has no identifier. One that names a different user
  // is refused even under MayOmit.
  if (named ? !user->matchesPkEvenIfStripped(identifier) : identity == QMUserUpdateIdentity::MustName) {
    return false;  // the prepared values are dropped
  }
  user->batchUpdates(false, [&] { QMUserUpdateBatchBody(*response, *user, prepared, &out.written); });
  return true;
}

const platform::text::Regex& QMBiographyLineBreakRunsRegex() {
  // Each round needs a line break plus one more white space character. In "a\nb" nothing matches,
  // while in "a\n\nb" the second break serves as the `\s` and both are taken.
  static const platform::text::Regex& regex = compiledOnce(u"([\n\r]+\\s *)+");
  return regex;
}

const platform::text::Regex& QMBiographySpaceRunsRegex() {
  static const platform::text::Regex& regex = compiledOnce(u" {1,}");
  return regex;
}

Id QMJSONCompatibleObject(const Id& object) {
  // A null pointer means "nothing to write" and makes the containers below drop the entry; a
  // platform::Null object is a value and is kept.
  if (!object) return nullptr;
  if (platform::isKind<platform::Null>(object) || platform::isKind<platform::String>(object) ||
      platform::isKind<platform::Number>(object)) {
    return object;
  }
  if (auto array = platform::cast<platform::Array>(object)) {
    auto out = std::make_shared<platform::MutableArray>();
    for (const Id& element : *array) {
      // Dropped elements leave no gap, so later ones move up: [1, date, 2] becomes [1, 2].
      if (Id converted = QMJSONCompatibleObject(element)) out->addObject(std::move(converted));
    }
    return out;
  }
  if (auto dictionary = platform::cast<platform::Dictionary>(object)) {
    auto out = platform::MutableDictionary::make();
    dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
      Id converted = QMJSONCompatibleObject(value);
      if (!converted) return;
      if (platform::isKind<platform::String>(key)) {
        out->setObject(std::move(converted), key);
      } else if (auto number = platform::cast<platform::Number>(key)) {
        out->setObject(std::move(converted), platform::str(number->stringValue()));
      }
    });
    return out;
  }
  if (auto set = platform::cast<platform::Set>(object)) {
    // Going through the array branch gives set elements the same conversion and dropping.
    return QMJSONCompatibleObject(std::make_shared<platform::Array>(set->allObjects()));
  }
  return nullptr;
}
