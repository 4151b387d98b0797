// Small helpers of the user store: user references (a user, a future of one by name or by key),
// JSON values as numbers, user lists, the login-deferred account as a user dictionary, the
// fundraiser tag as a taggable entity, the creator segmentation as a number, the user order of
// sorted lists and the tree updater of a model builder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/objects/object.h"

class QMAPICreatorInfo;
class QMAPIStandaloneFundraiserTag;
class QMObjectFuture;
class QMUser;
class QMUsernameFuture;
class XQTesselTreeUpdater;

/// `QMUserReference`: exactly one of a name future (subtype 0), an object future (1) or a user
/// (2). Equal when the subtype and that member are.
class QMUserReference final : public platform::Object {
 public:
  enum Subtype : uint64_t { UsernameFuture = 0, ObjectFuture = 1, User = 2 };

  [[nodiscard]] static platform::Ref<QMUserReference> withUsernameFuture(std::shared_ptr<QMUsernameFuture> future);
  [[nodiscard]] static platform::Ref<QMUserReference> withObjectFuture(std::shared_ptr<QMObjectFuture> future);
  [[nodiscard]] static platform::Ref<QMUserReference> withUser(std::shared_ptr<QMUser> user);

  [[nodiscard]] Subtype subtype() const { return subtype_; }
  /// The user: the future's once fulfilled, or the user itself.
  [[nodiscard]] std::shared_ptr<QMUser> user() const;
  /// The pk: of the name future's user (null before it is fulfilled), the object future's own,
  /// or the user's.
  [[nodiscard]] platform::Ref<platform::String> pk() const;
  /// The user name: the name future's own, of the object future's object, or the user's.
  [[nodiscard]] platform::Ref<platform::String> username() const;

  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string className() const override { return "QMUserReference"; }

  QMUserReference(Subtype subtype, std::shared_ptr<QMUsernameFuture> usernameFuture,
                  std::shared_ptr<QMObjectFuture> objectFuture, std::shared_ptr<QMUser> user)
      : subtype_(subtype),
        usernameFuture_(std::move(usernameFuture)),
        objectFuture_(std::move(objectFuture)),
        user_(std::move(user)) {}

 private:
  const Subtype subtype_;
  const std::shared_ptr<QMUsernameFuture> usernameFuture_;
  const std::shared_ptr<QMObjectFuture> objectFuture_;
  const std::shared_ptr<QMUser> user_;
};

/// `QMJSONValue(Casting) asNumber`: a boolean as a boolean, a number as itself, a string by its
/// text (trimmed; "null" → null; "true"/"false" in any case → booleans; with ".", "e" or "E" a
/// leading double; else, or when that fails, a leading unsigned then signed 64-bit integer;
/// nothing readable → null); null, arrays and objects → null.
[[nodiscard]] platform::Ref<platform::Number> QMJSONValueAsNumber(const platform::Id& value);

/// `qm_user_names`: the user names of the elements that are users with one, in order.
[[nodiscard]] platform::Ref<platform::Array> qm_user_names(const platform::Array& users);

/// `QMDeviceBasedLoginDeferredAccount`'s user dictionary: {"pk", "username", "profile_pic_url",
/// "switch_account_type": "LOGIN_DEFERRED_ACCOUNT"}, absent values left out.
[[nodiscard]] platform::Ref<platform::MutableDictionary> QMLoginDeferredAccountUserDict(
    const platform::Ref<platform::String>& pk, const platform::Ref<platform::String>& username,
    const platform::Id& profilePicURL);

/// The fundraiser tag as a taggable, loggable entity: its id, its title, and "fundraiser_<id>".
[[nodiscard]] platform::Ref<platform::String> QMFundraiserTagEntityID(const QMAPIStandaloneFundraiserTag& tag);
[[nodiscard]] platform::Ref<platform::String> QMFundraiserTagEntityName(const QMAPIStandaloneFundraiserTag& tag);
[[nodiscard]] std::string QMFundraiserTagPk(const QMAPIStandaloneFundraiserTag& tag);

/// `creatorSegmentationEnum`: "pre_experimenting" 1, "experimenting" 2, "aspiring" 3,
/// "emerging" 4, "established" 5, "superstar" 6, anything else (or none) 0.
[[nodiscard]] int64_t QMCreatorSegmentationEnum(const QMAPICreatorInfo& info);

/// The order of users in sorted lists: two users, the first with a pk, by their pks (-1, 0, 1);
/// anything else compares as the same (0).
[[nodiscard]] int QMCompareUsersByPk(const platform::Id& a, const platform::Id& b);

/// The tree updater of a model builder (an `XQGraphQLModelBuilder`); null for anything else.
[[nodiscard]] platform::Ref<XQTesselTreeUpdater> QMTreeUpdaterOfModelBuilder(const platform::Id& builder);
