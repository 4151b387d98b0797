// Models that profile screens consume directly: a fundraiser shown on a profile
// (`QMFundraiserProfileModel`), a user's active standalone fundraisers, the two business-extension
// records and the viewer's broadcast-chat preferences. All immutable. Four of them read a server
// JSON dictionary with `valueWithJSONDictionary`, which checks every field in a fixed order and
// reports the first failure as a JSON coding error (json_coding_error.h); a failing reader returns
// null and never a partly filled model.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/devirtualized_value_object.h"
#include "foundation/list_diff.h"
#include "foundation/value_object.h"
#include "platform/objects/object.h"

/// 0 owner, 1 co-host, 2 supporter, 3 none, 4 any other role text.
enum QMFundraiserUserRole : int64_t {
  QMFundraiserUserRoleOwner = 0,
  QMFundraiserUserRoleCohost = 1,
  QMFundraiserUserRoleSupporter = 2,
  QMFundraiserUserRoleNone = 3,
  QMFundraiserUserRoleUnknown = 4,
};
/// The role of a server text ("OWNER", "COHOST", "SUPPORTER", "NONE"; anything else, null
/// included, is Unknown).
[[nodiscard]] QMFundraiserUserRole QMFundraiserUserRoleFromString(const platform::String* text);

/// 0 hidden, 1 shown, -1 any other text.
enum QMFundraiserVisibilityOnProfileStatus : int64_t {
  QMFundraiserVisibilityOnProfileStatusUnknown = -1,
  QMFundraiserVisibilityOnProfileStatusHidden = 0,
  QMFundraiserVisibilityOnProfileStatusShown = 1,
};
/// "HIDDEN" 0, "SHOWN" 1, anything else (null included) -1.
[[nodiscard]] QMFundraiserVisibilityOnProfileStatus QMFundraiserVisibilityFromString(const platform::String* text);

class QMFundraiserProfileModel final : public foundation::KVValueObject, public foundation::QMListDiffable {
 public:
  QMFundraiserProfileModel() = default;  // for decoding
  /// initWithFundraiserId:fundraiserTitle:formattedGoalAmount:formattedProgressInfoText:
  /// percentRaised:ownerUsername:userRole:fundraiserVisibilityOnProfileStatus:endTime:
  /// canViewerDonate:charityQmUsername: (every object is copied).
  [[nodiscard]] static platform::Ref<QMFundraiserProfileModel> make(
      platform::Ref<platform::String> fundraiserId, platform::Ref<platform::String> fundraiserTitle,
      platform::Ref<platform::String> formattedGoalAmount, platform::Ref<platform::String> formattedProgressInfoText,
      platform::Ref<platform::Number> percentRaised, platform::Ref<platform::String> ownerUsername, int64_t userRole,
      int64_t fundraiserVisibilityOnProfileStatus, platform::Ref<platform::Date> endTime, bool canViewerDonate,
      platform::Ref<platform::String> charityQmUsername);
  /// Reads "fundraiser_id", "fundraiser_title", "formatted_goal_amount",
  /// "formatted_fundraiser_progress_info_text" (text, code 0), "percent_raised" (number, 0),
  /// "owner_username" (text, 0), "user_role" and "fundraiser_visibility_status_on_user_profile"
  /// (texts, code 1), "end_time" (number of seconds since 1970, 0), "can_viewer_donate" (number,
  /// 0) and the optional "charity_qm_username". Texts take strings, URLs and numbers' string values.
  [[nodiscard]] static platform::Ref<QMFundraiserProfileModel> valueWithJSONDictionary(
      const platform::Id& json, platform::Ref<platform::Error>* error);

  [[nodiscard]] bool canViewerDonate() const { return canViewerDonate_; }
  [[nodiscard]] const platform::Ref<platform::String>& fundraiserId() const { return fundraiserId_; }
  [[nodiscard]] const platform::Ref<platform::String>& fundraiserTitle() const { return fundraiserTitle_; }
  [[nodiscard]] const platform::Ref<platform::String>& formattedGoalAmount() const { return formattedGoalAmount_; }
  [[nodiscard]] const platform::Ref<platform::String>& formattedProgressInfoText() const {
    return formattedProgressInfoText_;
  }
  [[nodiscard]] const platform::Ref<platform::Number>& percentRaised() const { return percentRaised_; }
  [[nodiscard]] const platform::Ref<platform::String>& ownerUsername() const { return ownerUsername_; }
  [[nodiscard]] int64_t userRole() const { return userRole_; }
  [[nodiscard]] int64_t fundraiserVisibilityOnProfileStatus() const { return fundraiserVisibilityOnProfileStatus_; }
  [[nodiscard]] const platform::Ref<platform::Date>& endTime() const { return endTime_; }
  [[nodiscard]] const platform::Ref<platform::String>& charityQmUsername() const { return charityQmUsername_; }

  /// The object itself; content equality is `isEqual`.
  [[nodiscard]] platform::Id diffIdentifier() const override { return self(); }
  [[nodiscard]] bool isEqualToDiffableObject(const platform::Id& other) const override {
    return other && isEqual(*other);
  }

  /// Writes every key ("NSString*fundraiserId", ..., "BOOLcanViewerDonate",
  /// "NSString*charityQmUsername"), nil objects included.
  void encodeWithCoder(platform::Coder& coder) const override;
  /// Reads each key the archive holds; an entry of another class than its key's reads as absent.
  void initWithCoder(const platform::Coder& coder);
  /// Registers "QMFundraiserProfileModel" for decoding; idempotent, any thread.
  static void registerForCoding();

  [[nodiscard]] const foundation::FieldTable& fieldTable() const override;
  [[nodiscard]] std::string className() const override { return "QMFundraiserProfileModel"; }

 private:
  bool canViewerDonate_ = false;
  platform::Ref<platform::String> fundraiserId_;
  platform::Ref<platform::String> fundraiserTitle_;
  platform::Ref<platform::String> formattedGoalAmount_;
  platform::Ref<platform::String> formattedProgressInfoText_;
  platform::Ref<platform::Number> percentRaised_;
  platform::Ref<platform::String> ownerUsername_;
  int64_t userRole_ = 0;
  int64_t fundraiserVisibilityOnProfileStatus_ = 0;
  platform::Ref<platform::Date> endTime_;
  platform::Ref<platform::String> charityQmUsername_;
};

// The records below carry their fields in a class-info record (devirtualized_value_object.h),
// which gives them their accessors' names, equality, hashing, description and keyed coding (each
// field under its name). Each `make` is the record's initialiser: it stores the arguments in
// field order and finishes the object (object arguments copied).

/// Fields: kveAppId (may be nil), kveLabel, kvePartner (may be nil), kveUrl.
class QMBusinessKVEInfo final : public foundation::QMDevirtualizedValueObject {
 public:
  platform::Ref<platform::String> kveAppId;
  platform::Ref<platform::String> kveLabel;
  platform::Ref<platform::String> kvePartner;
  platform::Ref<platform::String> kveUrl;

  /// initWithKveAppId:kveLabel:kvePartner:kveUrl:
  [[nodiscard]] static platform::Ref<QMBusinessKVEInfo> make(platform::Ref<platform::String> kveAppId,
                                                             platform::Ref<platform::String> kveLabel,
                                                             platform::Ref<platform::String> kvePartner,
                                                             platform::Ref<platform::String> kveUrl);
  /// "kve_app_id" (optional text), "kve_label" (text, code 0), "kve_partner" (optional text),
  /// "kve_url" (text, code 0).
  [[nodiscard]] static platform::Ref<QMBusinessKVEInfo> valueWithJSONDictionary(const platform::Id& json,
                                                                                platform::Ref<platform::Error>* error);

  static const foundation::FieldTable& internal_classInfo();
  [[nodiscard]] const foundation::FieldTable& fieldTable() const override { return classInfo<QMBusinessKVEInfo>(); }
  [[nodiscard]] std::string className() const override { return "QMBusinessKVEInfo"; }
};

/// Fields: labelBundle (the instant-experience label bundle value), appID (may be nil), url,
/// partnerName (may be nil). No JSON reader.
class QMBusinessInstantExperienceInfo final : public foundation::QMDevirtualizedValueObject {
 public:
  platform::Id labelBundle;
  platform::Ref<platform::String> appID;
  platform::Ref<platform::String> url;
  platform::Ref<platform::String> partnerName;

  /// initWithLabelBundle:appID:url:partnerName:
  [[nodiscard]] static platform::Ref<QMBusinessInstantExperienceInfo> make(platform::Id labelBundle,
                                                                           platform::Ref<platform::String> appID,
                                                                           platform::Ref<platform::String> url,
                                                                           platform::Ref<platform::String> partnerName);

  static const foundation::FieldTable& internal_classInfo();
  [[nodiscard]] const foundation::FieldTable& fieldTable() const override {
    return classInfo<QMBusinessInstantExperienceInfo>();
  }
  [[nodiscard]] std::string className() const override { return "QMBusinessInstantExperienceInfo"; }
};

/// Fields: fundraisers (an array of QMFundraiserProfileModel), totalCount.
class QMActiveStandaloneFundraisersModel final : public foundation::QMDevirtualizedValueObject {
 public:
  platform::Ref<platform::Array> fundraisers;
  int64_t totalCount = 0;

  /// initWithFundraisers:totalCount:
  [[nodiscard]] static platform::Ref<QMActiveStandaloneFundraisersModel> make(platform::Ref<platform::Array> fundraisers,
                                                                              int64_t totalCount);
  /// "fundraisers" (array, code 1), each element read as a QMFundraiserProfileModel (the first
  /// that fails gives code 2 for "fundraisers" with the element's error underneath), then
  /// "total_count" (number, code 0).
  [[nodiscard]] static platform::Ref<QMActiveStandaloneFundraisersModel> valueWithJSONDictionary(
      const platform::Id& json, platform::Ref<platform::Error>* error);

  static const foundation::FieldTable& internal_classInfo();
  [[nodiscard]] const foundation::FieldTable& fieldTable() const override {
    return classInfo<QMActiveStandaloneFundraisersModel>();
  }
  [[nodiscard]] std::string className() const override { return "QMActiveStandaloneFundraisersModel"; }
};

/// Fields: subscriptionStatus (the notification setting type: 0, 1 or 2), statusCode,
/// isBroadcastChannelCreator.
class QMBroadcastChatPreferences final : public foundation::QMDevirtualizedValueObject {
 public:
  int64_t subscriptionStatus = 0;
  platform::Ref<platform::String> statusCode;
  bool isBroadcastChannelCreator = false;

  /// initWithSubscriptionStatus:statusCode:isBroadcastChannelCreator:
  [[nodiscard]] static platform::Ref<QMBroadcastChatPreferences> make(int64_t subscriptionStatus,
                                                                      platform::Ref<platform::String> statusCode,
                                                                      bool isBroadcastChannelCreator);
  /// "notification_setting_type" (a number equal to 0, 1 or 2, else code 2 for
  /// "subscriptionStatus"), "status_code" (text, code 0), "is_broadcast_chat_creator" (number,
  /// false when absent).
  [[nodiscard]] static platform::Ref<QMBroadcastChatPreferences> valueWithJSONDictionary(
      const platform::Id& json, platform::Ref<platform::Error>* error);

  static const foundation::FieldTable& internal_classInfo();
  [[nodiscard]] const foundation::FieldTable& fieldTable() const override {
    return classInfo<QMBroadcastChatPreferences>();
  }
  [[nodiscard]] std::string className() const override { return "QMBroadcastChatPreferences"; }
};

/// Registers the four records above for keyed decoding (and the fundraiser model the list holds);
/// idempotent, any thread.
void QMRegisterProfileModelCoding();
