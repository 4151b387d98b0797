// Small routines between the value-object run time and the user model: turning one nested JSON
// dictionary into a value object while collecting errors, the change blocks that flip relationship
// flags on a copy, updating a user from a response dictionary in one batch, the whitespace patterns
// of the biography cleaner, and reducing any object graph to JSON-compatible containers.
#pragma once

#include <functional>
#include <memory>

#include "apimodels/generated/api_types.h"
#include "platform/objects/object.h"
#include "platform/text/text.h"

class QMBaseUser;

// Builds one value of the captured class from a dictionary (or from nil, which fails); a failure
// appends its error to the captured array and gives null. Never throws.
using QMParseNestedValueObjectBlock = std::function<platform::Id(const platform::Id& dictionary)>;
// `objectMaps` gives the API store of the construction (may be null); `errors` collects the
// failures (may be null: they are then dropped).
[[nodiscard]] QMParseNestedValueObjectBlock QMMakeParseNestedValueObjectBlock(
    std::shared_ptr<const QMAPIStoreProviding> objectMaps, platform::Ref<platform::MutableArray> errors,
    const QMAPIValueObjectClass& modelClass);

// A change block for a copy of the viewer's relationship to a user; it sends the relationship's
// setters with the flags it captured.
using QMRelationshipChangeBlock = QMAPIRelationshipInfoDict::ChangesBlock;
// setIsEligibleToSubscribe, then setSubscribed.
[[nodiscard]] QMRelationshipChangeBlock QMRelationshipSubscriptionChangeBlock(bool isEligibleToSubscribe,
                                                                              bool subscribed);
// setFollowing, then setOutgoingRequest.
[[nodiscard]] QMRelationshipChangeBlock QMRelationshipFollowRequestChangeBlock(bool following, bool outgoingRequest);
// setFollowing, setFollowedBy, then setOutgoingRequest.
[[nodiscard]] QMRelationshipChangeBlock QMRelationshipFollowStateChangeBlock(bool following, bool followedBy,
                                                                             bool outgoingRequest);

// What an update does with a dictionary that names no user (no "id", "pk" or "external_id"): a
// server response must name its user; a bare dictionary of fields (a tool's input) may leave it out.
enum class QMUserUpdateIdentity { MustName, MayOmit };

// The errors of one update, by phase: field key → error (or array of element errors); each null
// when its phase recorded none.
struct QMUserUpdateErrors {
  platform::Ref<platform::Dictionary> prepared;
  platform::Ref<platform::Dictionary> written;
};

// Applies a user response dictionary to `user`: the storable fields are prepared first, then, only
// when the dictionary's identifier ("id", else "pk", else "external_id") names this user (a key
// with a suffix after "_" names it too), every field is written in one batch of updates (not
// critical). Whether it was applied; false for a null user or dictionary and for a dictionary
// that names another user (or none, unless `identity` allows it), which leave the user untouched.
bool QMUserUpdateFromResponseDictionary(const std::shared_ptr<QMBaseUser>& user,
                                        const platform::Ref<platform::Dictionary>& response,
                                        QMUserUpdateIdentity identity = QMUserUpdateIdentity::MustName,
                                        QMUserUpdateErrors* errors = nullptr);

// The biography cleaner's patterns, compiled on first use and kept for the process: runs of line
// breaks (each with the white space and spaces after it), and runs of spaces.
[[nodiscard]] const platform::text::Regex& QMBiographyLineBreakRunsRegex();
[[nodiscard]] const platform::text::Regex& QMBiographySpaceRunsRegex();

// The object reduced to what a JSON writer takes: null, strings and numbers as they are; arrays
// and dictionaries as new mutable containers of their converted elements (entries that convert to
// nothing left out; number keys become their string value, other non-string keys are left out);
// a set as the array of its elements in the set's order; anything else (a date, data) nothing.
[[nodiscard]] platform::Id QMJSONCompatibleObject(const platform::Id& object);
