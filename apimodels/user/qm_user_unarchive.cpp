// The user's keyed-archive decode: `QMUser::initWithCoder`, with the field writes it gathers and
// the relationship it rebuilds from loose keys. The key lists live in qm_user_archive_keys.h, the
// encode in qm_user_archive.cpp.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "apimodels/qm_user_defaults_unarchiving_delegate.h"
#include "apimodels/runtime/value_object.h"
#include "apimodels/runtime/value_semantics.h"
#include "apimodels/user/qm_user.h"
#include "apimodels/user/qm_user_archive_keys.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/base/mutex.h"

using qm_user_archive::Id;
using qm_user_archive::Ref;
using qm_user_archive::ResolvedKey;
using qm_user_archive::broadcastSubscriptionFromText;
using qm_user_archive::codingKeys;
using qm_user_archive::fieldBoolean;
using qm_user_archive::fieldFor;
using qm_user_archive::kBoolKeys;
using qm_user_archive::kBooleanIntegerKeys;
using qm_user_archive::kCountKeys;
using qm_user_archive::kGatedArchiveKeys;
using qm_user_archive::kGuardedBoolKeys;
using qm_user_archive::kIntegerKeys;
using qm_user_archive::kLegacyBoolKeys;
using qm_user_archive::kLegacyObjectKeys;
using qm_user_archive::kObjectKeys;
using qm_user_archive::resolved;
using qm_user_archive::setFieldValue;

namespace {

// The classes an object may be decoded as, shared by every read (a list of class names built
// for each key cost an allocation per key and archive).
using ClassNames = std::vector<std::string>;
const ClassNames kNumberClass = {"NSNumber"};
const ClassNames kStringClass = {"NSString"};
const ClassNames kURLClass = {"NSURL"};
const ClassNames kDateClass = {"NSDate"};
const ClassNames kLocationClass = {"CLLocation"};
const ClassNames kBusinessNoticeClass = {"QMBusinessNotice"};
const ClassNames kGatingClasses = {"NSDictionary", "NSArray", "NSString", "NSNumber", "NSNull"};
const ClassNames kChannelListClasses = {"NSArray", "NSDictionary", "NSString", "NSNumber", "NSNull"};

// How an object of a field is decoded: as one of `classes`, or (a list) as an array keeping its
// elements of `classes`. No classes: the field is not read from archives.
struct FieldClasses {
  bool list = false;
  ClassNames classes;
};

FieldClasses makeFieldClasses(const QMBaseUserField& field) {
  switch (field.type) {
    case QMBaseUserFieldType::Bool:
    case QMBaseUserFieldType::Int:
    case QMBaseUserFieldType::Long:
    case QMBaseUserFieldType::Float:
      return {false, kNumberClass};
    case QMBaseUserFieldType::String:
      return {false, kStringClass};
    case QMBaseUserFieldType::Value:
      if (const QMAPIValueObjectClass* valueClass = QMModelClassForName(field.className)) {
        QMAPIValueObjectRegisterForCoding(*valueClass);
        return {false, {static_cast<const char*>(field.className)}};
      }
      return {};
    case QMBaseUserFieldType::StringList:
      return {true, kStringClass};
    case QMBaseUserFieldType::IntList:
      return {true, kNumberClass};
    case QMBaseUserFieldType::ValueList:
      if (const QMAPIValueObjectClass* valueClass = QMModelClassForName(field.className)) {
        QMAPIValueObjectRegisterForCoding(*valueClass);
        return {true, {static_cast<const char*>(field.className)}};
      }
      return {};
    case QMBaseUserFieldType::StorableList:
      return {};
  }
  return {};
}

// The classes of `field`, worked out (and its value class registered for coding) the first time
// an archive holds an object for it, then kept for the process.
const FieldClasses& classesFor(const QMBaseUserField& field) {
  static const auto table = QMBaseUser::fields();
  static auto* const cache = new std::vector<std::atomic<const FieldClasses*>>(table.size());
  std::atomic<const FieldClasses*>& slot = (*cache)[static_cast<size_t>(&field - table.data())];
  if (const FieldClasses* known = slot.load(std::memory_order_acquire)) return *known;
  static const FieldClasses kUnread;
  FieldClasses classes = makeFieldClasses(field);
  if (classes.classes.empty()) return kUnread;  // not kept: a value class may be known later
  auto* made = new FieldClasses(std::move(classes));
  const FieldClasses* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread was first
  return *expected;
}

// An integer key: absent, or holding an object (a string where a number belongs), reads as absent.
template <typename Key>
std::optional<int64_t> integerEntry(const platform::Coder& coder, const Key& key) {
  if (!coder.containsValueForKey(key) || coder.containsObjectForKey(key)) return std::nullopt;
  return coder.decodeInt64(key);
}

// The relationship rebuilt from the archive's loose keys, member by member: what `copyObject` of
// no relationship with those members set makes (the others stay unset, a null member is an
// explicit null), without its dictionary of changes: the members go straight into their places
// in the schema's order.
class RelationshipMembers {
 public:
  RelationshipMembers() : values_(keys().size(), QMAPITesselTreeUnsetNull::null()) {}

  // The member whose JSON key is `jsonKey` (one of the relationship's own keys).
  void set(std::string_view jsonKey, const Id& value) {
    const auto& known = keys();
    const auto at = std::find(known.begin(), known.end(), jsonKey);
    if (at == known.end()) throw std::logic_error("no relationship member " + std::string(jsonKey));
    values_[static_cast<size_t>(at - known.begin())] = value ? value : Id(platform::null());
  }

  // The relationship of these members. Users mostly share one of a few (all false but a flag or
  // two), so the last few made are kept and handed out again (values are immutable, their field
  // cache locked): members of a kind the signature does not tell apart are made afresh.
  [[nodiscard]] Ref<QMAPIRelationshipInfoDict> make() {
    std::string signature;
    if (!signatureOf(signature)) return QMAPIRelationshipInfoDict::valueWithProperties(platform::Array(std::move(values_)));
    static platform::Mutex mutex;
    static std::array<std::pair<std::string, Ref<QMAPIRelationshipInfoDict>>, 4> made;
    static size_t replace = 0;
    {
      platform::MutexLock lock(mutex);
      for (const auto& [madeSignature, relationship] : made) {
        if (relationship && madeSignature == signature) return relationship;
      }
    }
    auto relationship = QMAPIRelationshipInfoDict::valueWithProperties(platform::Array(std::move(values_)));
    if (relationship) {
      platform::MutexLock lock(mutex);
      made[replace] = {std::move(signature), relationship};
      replace = (replace + 1) % made.size();
    }
    return relationship;
  }

 private:
  static const std::vector<std::string_view>& keys() {
    static const std::vector<std::string_view> made = [] {
      const QMAPIValueObjectSchema& schema = *QMAPIRelationshipInfoDict::APIValueObjectSchema();
      std::vector<std::string_view> out;
      for (uint64_t i = 0; i < schema.fieldCount; ++i) out.push_back(schema.fields[i].json());
      return out;
    }();
    return made;
  }

  // One character a member (unset, null, false, true; an integer as its digits), or false for a
  // member of another kind.
  bool signatureOf(std::string& out) const {
    out.reserve(values_.size() + 8);
    for (const Id& value : values_) {
      if (value == QMAPITesselTreeUnsetNull::null()) {
        out.push_back('u');
      } else if (value == platform::null()) {
        out.push_back('n');
      } else if (auto* number = dynamic_cast<const platform::Number*>(value.get())) {
        if (number->kind() == platform::Number::Kind::Bool) {
          out.push_back(number->boolValue() ? 't' : 'f');
        } else if (number->kind() == platform::Number::Kind::Signed) {
          out.push_back('i');
          out.append(std::to_string(number->longLongValue()));
          out.push_back(';');
        } else {
          return false;
        }
      } else {
        return false;
      }
    }
    return true;
  }

  std::vector<Id> values_;
};

bool isURLKey(std::string_view key) {
  return key == "animatedProfilePicURL" || key == "externalURL" || key == "externalLinkShimURL";
}
bool isDateKey(std::string_view key) {
  return key == "latest_reel_media" || key == "reel_media_seen_timestamp" || key == "latest_besties_reel_media";
}

// Fields every decode writes alike, made once and shared by the users' nodes (fields are
// immutable): each boolean field's true and false, and every field's null. Built for a field the
// first time a decode writes it.
class SharedFields {
 public:
  enum Which : uint8_t { kNull, kFalse, kTrue };

  static const tessel::FieldPtr& get(const QMBaseUserField& field, Which which) {
    Table& table = Table::shared();
    std::atomic<const tessel::FieldPtr*>& slot = table.fields[table.row(field) * 3 + which];
    if (const tessel::FieldPtr* known = slot.load(std::memory_order_acquire)) return *known;
    const auto key = QMStorableFieldKey::constant(field.keyView.view());
    auto* made = new tessel::FieldPtr(which == kNull ? QMAPIStorableObject::nullFieldFor(key)
                                                     : QMAPIStorableObject::booleanFieldFor(platform::boolean(which == kTrue), key));
    const tessel::FieldPtr* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread was first
    return *expected;
  }

  // The field's key as a string, for the pending map's nil entries.
  static const Ref<platform::String>& mapKey(const QMBaseUserField& field) {
    Table& table = Table::shared();
    std::atomic<const Ref<platform::String>*>& slot = table.mapKeys[table.row(field)];
    if (const Ref<platform::String>* known = slot.load(std::memory_order_acquire)) return *known;
    auto* made = new Ref<platform::String>(platform::str(std::string(field.keyView.view())));
    const Ref<platform::String>* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *expected;
  }

 private:
  // The slots of every field of the user's table, made once for the process (one guard for both
  // kinds of slot on the per-field path).
  struct Table {
    std::span<const QMBaseUserField> rows = QMBaseUser::fields();
    std::vector<std::atomic<const tessel::FieldPtr*>> fields{rows.size() * 3};
    std::vector<std::atomic<const Ref<platform::String>*>> mapKeys{rows.size()};

    size_t row(const QMBaseUserField& field) const { return static_cast<size_t>(&field - rows.data()); }
    static Table& shared() {
      static auto* const table = new Table;
      return *table;
    }
  };
};

// The field writes of a decode, gathered and handed to the user's pending node in one step
// (`updateFields`: one lock for all of them) instead of a typed setter (and a lock) each. A write
// that is more than a plain field (a value or list object, which the setters turn into trees)
// first hands over what was gathered and then goes through its setter, so the fields land in the
// order they are read. `flush` before anything else reads or writes the user. The writes are
// gathered kChunk at a time in place (a buffer for all of a user's writes would be a large block
// to allocate and free for every decode) and handed over whenever that many are gathered.
class FieldWrites {
 public:
  explicit FieldWrites(QMUser& user) : user_(user) {}
  FieldWrites(const FieldWrites&) = delete;
  FieldWrites& operator=(const FieldWrites&) = delete;

  // What `field.set(user, value)` writes.
  void set(const QMBaseUserField& field, const Id& value) {
    const auto key = QMStorableFieldKey::constant(field.keyView.view());
    switch (field.type) {
      case QMBaseUserFieldType::Bool: {
        auto number = QMBaseUserFieldValueAs<platform::Number>(value);
        add(SharedFields::get(field, !number ? SharedFields::kNull
                                             : number->boolValue() ? SharedFields::kTrue : SharedFields::kFalse),
            field);
        return;
      }
      // A null value writes the field's shared null, the null field its setter would make.
      case QMBaseUserFieldType::Int:
      case QMBaseUserFieldType::Long: {
        auto number = QMBaseUserFieldValueAs<platform::Number>(value);
        return addOrNull(number ? QMAPIStorableObject::intFieldFor(number, key) : nullptr, field);
      }
      case QMBaseUserFieldType::Float: {
        auto number = QMBaseUserFieldValueAs<platform::Number>(value);
        return addOrNull(number ? QMAPIStorableObject::floatFieldFor(number, key) : nullptr, field);
      }
      case QMBaseUserFieldType::String: {
        auto text = QMBaseUserFieldValueAs<platform::String>(value);
        return addOrNull(text ? QMAPIStorableObject::stringFieldFor(text, key) : nullptr, field);
      }
      case QMBaseUserFieldType::StringList:
      case QMBaseUserFieldType::IntList:
        if (!platform::cast<platform::Array>(value)) return add(SharedFields::get(field, SharedFields::kNull), field);
        break;
      case QMBaseUserFieldType::Value:
      case QMBaseUserFieldType::ValueList:
      case QMBaseUserFieldType::StorableList:
        // Their nil writes record the field as nil in the pending map too.
        if (!value) return add(SharedFields::get(field, SharedFields::kNull), field, true);
        break;
    }
    flush();
    field.set(user_, value);
  }

  // Whether a nil write of `field` records it as nil in the pending map too.
  static bool nilGoesToMap(const QMBaseUserField& field) {
    return field.type == QMBaseUserFieldType::Value || field.type == QMBaseUserFieldType::ValueList ||
           field.type == QMBaseUserFieldType::StorableList;
  }

  // What `set` writes for a boolean field given a boolean.
  void setBool(const QMBaseUserField& field, bool value) {
    if (field.type != QMBaseUserFieldType::Bool) return set(field, fieldBoolean(value));
    add(SharedFields::get(field, value ? SharedFields::kTrue : SharedFields::kFalse), field);
  }

  void flush() {
    if (count_ == 0) return;
    user_.updateFields(std::span(writes_.data(), count_));  // moves the fields out
    count_ = 0;
  }

  static constexpr size_t kExpected = 384;  // about the fields an archived user writes

 private:
  static constexpr size_t kChunk = 64;

  void add(tessel::FieldPtr made, const QMBaseUserField& field, bool nilInMap = false) {
    if (count_ == kChunk) flush();
    // A place used before holds the moved-from field and its last write's other members.
    QMAPIStorableObject::FieldWrite& write = writes_[count_++];
    write.field = std::move(made);
    write.cacheKey = field.keyView.view();
    write.nilInMap = nilInMap;
    if (nilInMap) {
      write.mapKey = SharedFields::mapKey(field);
    } else if (write.mapKey) {
      write.mapKey = nullptr;
    }
  }
  // `made`, or the field's shared null when there was no value to make a field of.
  void addOrNull(tessel::FieldPtr made, const QMBaseUserField& field) {
    if (made) return add(std::move(made), field);
    add(SharedFields::get(field, SharedFields::kNull), field);
  }

  QMUser& user_;
  std::array<QMAPIStorableObject::FieldWrite, kChunk> writes_;
  size_t count_ = 0;
};

// An object key into its generated field, decoded with the classes the field allows. `Key` is the
// key's text or its coding key.
template <typename Key>
void readObjectField(FieldWrites& writes, const platform::Coder& coder, const QMBaseUserField* field, const Key& key) {
  if (field == nullptr) return;
  // Value classes are looked up only for objects the archive holds: archives of users known by
  // their pk alone never need the model-class table.
  if (!coder.containsObjectForKey(key)) {
    writes.set(*field, nullptr);
    return;
  }
  const FieldClasses& classes = classesFor(*field);
  if (classes.classes.empty()) return;
  if (classes.list) {
    // A list keeps its elements of the field's element class; one of another class (or of a
    // class this program does not know) is dropped, not the whole archive, as a user dictionary
    // drops its elements of the wrong type (a list left empty is one the dictionaries leave out).
    writes.set(*field, coder.decodeArrayOfObjectsOfClassesOrNull(classes.classes, key));
    return;
  }
  writes.set(*field, coder.decodeObjectOfClassesOrNull(classes.classes, key));
}
void readObjectField(FieldWrites& writes, const platform::Coder& coder, std::string_view key) {
  readObjectField(writes, coder, fieldFor(key), key);
}

// A boolean read with a guard: absent reads false, a value of another type reads as absent.
Id guardedBool(const platform::Coder& coder, const platform::CodingKey& key) {
  if (coder.containsObjectForKey(key)) {
    return platform::cast<platform::Number>(coder.decodeObjectOfClassesOrNull(kNumberClass, key));
  }
  return fieldBoolean(coder.decodeBool(key));
}

}  // namespace

std::shared_ptr<QMUser> QMUser::initWithCoder(const platform::Coder& coder) {
  Id pkValue = coder.decodeObjectOfClassesOrNull(QMUserDefaultsUnarchivingDelegate::userKeyClassNames(), "pk");
  std::string pk;
  if (auto text = platform::cast<platform::String>(pkValue)) {
    pk = text->utf8();
  } else if (auto number = platform::cast<platform::Number>(pkValue)) {
    pk = std::to_string(number->longLongValue());
  }
  if (pk.empty()) return nullptr;
  auto user = QMUser::make(std::move(pk));
  // The whole read is one batch: the fields land in the tree as one commit.
  user->batchUpdates(false, [&] { readArchivedFields(*user, coder); });
  return user;
}

void QMUser::readArchivedFields(QMUser& self, const platform::Coder& coder) {
  // The two value fields (the broadcast-chat status and the relationship) are written first,
  // while the pending node holds few fields: writing a value looks its field up in the pending
  // node, which is slow once the plain fields are in it and not yet in order. They depend on
  // the archive alone, and no other write of the decode touches their fields.
  // The user is fresh, so there are no preferences to start from.
  self.writeBroadcastChatSubscriptionStatus(broadcastSubscriptionFromText(platform::cast<platform::String>(
      coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("broadcast_chat_subscription_status")))), nullptr);
  const auto archivedSubscription = static_cast<int32_t>(coder.decodeInt64(KV_CODING_KEY("subscribedStatus")));
  // The subscription status as its setter applies it, less the relationship members it writes:
  // the rebuild below writes those (and replaces the relationship the setter would have copied).
  if (archivedSubscription == QMSubscribedStatusInProgress) {
    self.isSubscribeInProgressClientValue_ = true;
  } else {
    self.isSubscribeInProgressClientValue_ = false;
    self.set_private_fanClubStatusSyncInfo(nullptr);
  }

  // Privacy: the integer when present, else the legacy boolean as 0 or 1.
  const int64_t privacy = coder.containsValueForKey(KV_CODING_KEY("privacyStatusEnum"))
                              ? coder.decodeInt64(KV_CODING_KEY("privacyStatusEnum"))
                              : (coder.decodeBool(KV_CODING_KEY("privacyStatus")) ? 1 : 0);
  // Kept here as well: read back from the user in the middle of the batch, it would put every
  // field set so far in order a second time.
  Ref<platform::Number> isPrivate;
  if (privacy == QMPrivacyStatusPrivate) isPrivate = std::static_pointer_cast<platform::Number>(fieldBoolean(true));
  if (privacy == QMPrivacyStatusPublic) isPrivate = std::static_pointer_cast<platform::Number>(fieldBoolean(false));
  if (isPrivate) self.set_private_isPrivate(isPrivate);

  // The relationship is rebuilt from the loose keys plus what the archived follow status writes
  // into it. The user is fresh, so that is only following and the outgoing request, written for
  // the statuses 2, 3 and 4, and the subscription members the subscription status above wrote;
  // the other members a fresh relationship lacks (incoming request, blocking reel) stay absent.
  // They are derived rather than read back, so that users without relationship keys decode
  // without the model-class table. The follow status is applied once, after the rebuild: applied
  // before it as well, its relationship copy would be replaced by the rebuilt one and its overlay
  // set again, so the end state is the same with one copy less.
  const auto followStatus = static_cast<int32_t>(coder.decodeInt64(KV_CODING_KEY("followStatus")));
  const bool following = followStatus == QMFollowStatusFollowing;
  const bool requested = followStatus == QMFollowStatusRequested;
  const bool wroteRelationship = following || requested || followStatus == QMFollowStatusNotFollowing;
  // What the subscription status read above wrote: 2 neither, 3 both, 4 eligible only; any other
  // status leaves both absent on a fresh user.
  const bool wroteSubscription = archivedSubscription >= QMSubscribedStatusNotSubscribed &&
                                 archivedSubscription <= QMSubscribedStatusEligible;
  RelationshipMembers members;
#define KV_DECODE_MEMBER(key, getter, setter) members.set(key, fieldBoolean(coder.decodeBool(KV_CODING_KEY(key))));
  KV_RELATIONSHIP_BOOLS(KV_DECODE_MEMBER)
#undef KV_DECODE_MEMBER
  members.set("is_group_creation_reachable",
              fieldBoolean(!coder.containsValueForKey(KV_CODING_KEY("group_creation_reachable")) ||
                           coder.decodeBool(KV_CODING_KEY("group_creation_reachable"))));
  members.set("has_reached_invite_limit", fieldBoolean(coder.decodeBool(KV_CODING_KEY("has_reached_invite_limit"))));
  members.set("reachability_status",
              platform::num(static_cast<int>(coder.decodeInt64(KV_CODING_KEY("reachability_status")))));
  if (wroteRelationship) {
    members.set("following", fieldBoolean(following));
    members.set("outgoing_request", fieldBoolean(requested));
  }
  if (wroteSubscription) {
    members.set("subscribed", fieldBoolean(archivedSubscription == QMSubscribedStatusSubscribed));
    members.set("is_eligible_to_subscribe", fieldBoolean(archivedSubscription != QMSubscribedStatusNotSubscribed));
  }
  members.set("is_private", isPrivate);
  auto rebuilt = members.make();
  if (rebuilt) {
    self.set_private_friendshipStatus(rebuilt);
  } else {
    self.setSubscribedStatus(archivedSubscription);
  }
  // The rebuilt relationship already holds what the follow statuses 2, 3 and 4 write into it.
  if (rebuilt && wroteRelationship) {
    self.followStatusClientOrdinal_.reset();
  } else {
    self.setFollowStatus(followStatus);
  }

  // The plain fields go to the pending node together; the user's own setters below are called
  // only after what was gathered before them has been handed over.
  FieldWrites writes(self);
  // Their nil writes (most of them on a typical user) each add an entry to the pending map.
  static const size_t nilInMapFields = [] {
    auto count = [](const auto& keys) {
      return static_cast<size_t>(std::count_if(keys.begin(), keys.end(), [](const ResolvedKey& key) {
        return !key.special && key.field != nullptr && FieldWrites::nilGoesToMap(*key.field);
      }));
    };
    // And the few the user's own setters below write as nil (the nested values, the notice).
    constexpr size_t kBySetters = 16;
    return count(resolved<kObjectKeys>()) + count(resolved<kGatedArchiveKeys>()) +
           count(resolved<kLegacyObjectKeys>()) + kBySetters;
  }();
  self.reservePending(FieldWrites::kExpected, nilInMapFields);
  const auto& objectKeys = resolved<kObjectKeys>();
  const auto& objectCodingKeys = codingKeys<kObjectKeys>();
  for (size_t i = 0; i < objectKeys.size(); ++i) {
    const ResolvedKey& resolvedKey = objectKeys[i];
    const std::string_view key = resolvedKey.key;
    if (!resolvedKey.special) {
      readObjectField(writes, coder, resolvedKey.field, objectCodingKeys[i]);
      continue;
    }
    // The special keys go through the user's own setters.
    writes.flush();
    if (isURLKey(key)) {
      auto url = platform::cast<platform::URL>(coder.decodeObjectOfClassesOrNull(kURLClass, objectCodingKeys[i]));
      if (key == "animatedProfilePicURL") self.setAnimatedProfilePicURL(url);
      if (key == "externalURL") self.setExternalURL(url);
      if (key == "externalLinkShimURL") self.setExternalLinkShimURL(url);
    } else if (isDateKey(key)) {
      auto date = platform::cast<platform::Date>(coder.decodeObjectOfClassesOrNull(kDateClass, objectCodingKeys[i]));
      if (key == "latest_reel_media") self.setLatestReelMediaDate(date);
      if (key == "reel_media_seen_timestamp") self.setReelMediaSeenTimestamp(date);
      if (key == "latest_besties_reel_media") self.setLatestBestiesReelMedia(date);
    } else if (key == "public_coordinates") {
      self.setPublicCoordinates(
          platform::cast<platform::Location>(coder.decodeObjectOfClassesOrNull(kLocationClass, objectCodingKeys[i])));
    } else if (key == "gating") {
      self.setGating(platform::cast<platform::Dictionary>(
          coder.decodeObjectOfClassesOrNull(kGatingClasses, objectCodingKeys[i])));
    } else if (key == "account_delegate_qmid") {
      self.setAccountDelegateQmid(
          platform::cast<platform::String>(coder.decodeObjectOfClassesOrNull(kStringClass, objectCodingKeys[i])));
    } else if (key == "account_delegate_type") {
      self.setAccountDelegateType(
          platform::cast<platform::String>(coder.decodeObjectOfClassesOrNull(kStringClass, objectCodingKeys[i])));
    }
  }
  const auto& boolKeys = resolved<kBoolKeys>();
  const auto& boolCodingKeys = codingKeys<kBoolKeys>();
  for (size_t i = 0; i < boolKeys.size(); ++i) {
    if (boolKeys[i].field) writes.setBool(*boolKeys[i].field, coder.decodeBool(boolCodingKeys[i]));
  }
  const auto& guardedBoolKeys = resolved<kGuardedBoolKeys>();
  const auto& guardedBoolCodingKeys = codingKeys<kGuardedBoolKeys>();
  for (size_t i = 0; i < guardedBoolKeys.size(); ++i) {
    if (guardedBoolKeys[i].field) writes.set(*guardedBoolKeys[i].field, guardedBool(coder, guardedBoolCodingKeys[i]));
  }
  for (const auto& [key, field, view, special] : resolved<kLegacyBoolKeys>()) {
    if (field) writes.setBool(*field, coder.decodeBool(key));
  }
  writes.flush();
  self.setIsVerified(coder.decodeBool(KV_CODING_KEY("verified")));
  self.setAboutYourAccountEntrypointEnabled(coder.decodeBool(KV_CODING_KEY("about_your_account_entrypoint_enabled")));
  self.setIsBusiness(coder.decodeBool(KV_CODING_KEY("is_business")));
  self.setShouldAutoExpandChaining(coder.decodeBool(KV_CODING_KEY("auto_expand_chaining")));
  const auto& integerKeys = resolved<kIntegerKeys>();
  for (size_t i = 0; i < integerKeys.size(); ++i) {
    if (integerKeys[i].field == nullptr) continue;
    const std::optional<int64_t> value = integerEntry(coder, codingKeys<kIntegerKeys>()[i]);
    writes.set(*integerKeys[i].field, value ? Id(platform::num(static_cast<long long>(*value))) : nullptr);
  }
  const auto& countKeys = resolved<kCountKeys>();
  for (size_t i = 0; i < countKeys.size(); ++i) {
    const std::optional<int64_t> count = integerEntry(coder, codingKeys<kCountKeys>()[i]);
    if (countKeys[i].field) writes.set(*countKeys[i].field, count ? Id(platform::num(static_cast<long long>(*count))) : nullptr);
  }
  writes.flush();
  self.setThirdPartyDownloadsEnabled(coder.decodeInt64(KV_CODING_KEY("third_party_downloads_enabled")));
  self.setShoppableFeedType(coder.decodeInt64(KV_CODING_KEY("seller_shoppable_feed_type")));
  self.setMerchantCheckoutStyle(coder.decodeInt64(KV_CODING_KEY("merchant_checkout_style")));
  self.setShopManagementAccessState(coder.decodeInt64(KV_CODING_KEY("shop_management_access_state")));
  if (const std::optional<int64_t> type = integerEntry(coder, KV_CODING_KEY("account_type"))) self.setAccountType(*type);

  // Objects with a legacy boolean behind them.
  for (const auto& [key, legacy, field] : {std::tuple{"has_anonymous_profile_picture", "hasAnonymousProfilePicture",
                                                      "has_anonymous_profile_picture"},
                                           std::tuple{"has_highlight_reels_internal", "has_highlight_reels",
                                                      "has_highlight_reels"}}) {
    setFieldValue(self, field, coder.containsValueForKey(key) ? coder.decodeObjectOfClassesOrNull(kNumberClass, key)
                                                              : fieldBoolean(coder.decodeBool(legacy)));
  }
  auto category = coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("category_2"));
  if (!category) category = coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("category"));
  self.setPageCategory(platform::cast<platform::String>(category));
  if (coder.containsValueForKey(KV_CODING_KEY("allowed_commenter_type_internal"))) {
    setFieldValue(self, "allowed_commenter_type",
                  coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("allowed_commenter_type_internal")));
  } else {
    const int64_t legacy = coder.decodeInt64(KV_CODING_KEY("allowed_commenter_type"));
    setFieldValue(self, "allowed_commenter_type",
                  platform::str(legacy == 1 ? "following" : legacy == 2 ? "following_and_follower"
                                                          : legacy == 3 ? "follower" : "any"));
  }
  const int64_t autoArchive = coder.decodeInt64(KV_CODING_KEY("reel_auto_archive"));
  setFieldValue(self, "reel_auto_archive", platform::str(autoArchive == 0 ? "off" : autoArchive == 2 ? "none" : "on"));
  // An object under these integer keys leaves the setting absent.
  if (coder.containsObjectForKey(KV_CODING_KEY("allow_mention_setting"))) {
    setFieldValue(self, "allow_mention_setting", nullptr);
  } else {
    self.setMentionOption(coder.decodeInt32("allow_mention_setting"));
  }
  if (coder.containsObjectForKey(KV_CODING_KEY("allow_tag_setting"))) {
    setFieldValue(self, "allow_tag_setting", nullptr);
  } else {
    self.setTagOption(coder.decodeInt32("allow_tag_setting"));
  }
  setFieldValue(self, "category_id", coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("category_id")));
  setFieldValue(self, "is_muted_words_spamscam_enabled",
                coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("is_muted_words_spamscam_enabled")));
  setFieldValue(self, "is_potential_business", fieldBoolean(coder.decodeBool(KV_CODING_KEY("is_potential_business"))));
  setFieldValue(self, "is_interop_eligible", fieldBoolean(coder.decodeBool(KV_CODING_KEY("is_interop_eligible"))));
  setFieldValue(self, "pl_eligibility", platform::num(coder.decodeInt32("pl_eligibility")));

  if (const std::optional<int64_t> type = integerEntry(coder, KV_CODING_KEY("authenticity_type"))) {
    self.set_private_authenticityType(platform::num(static_cast<long long>(*type)));
  }
  self.isAutoBlockEnabled_ = coder.decodeBool(KV_CODING_KEY("is_auto_block_enabled"));
  self.shouldRetryRemovePseudoBlock_ = coder.decodeBool(KV_CODING_KEY("should_retry_remove_pseudo_block"));
  self.accountLinkingStatus_ = coder.decodeInt64(KV_CODING_KEY("account_linking_status"));
  self.isEligibleForRegMainAccount_ = coder.decodeInt64(KV_CODING_KEY("kUserNSCodingKeyIsEligibleForRegMainAccount")) != 0;

  for (const ResolvedKey& resolvedKey : resolved<kGatedArchiveKeys>()) {
    readObjectField(writes, coder, resolvedKey.field, resolvedKey.key);
  }
  for (const ResolvedKey& resolvedKey : resolved<kLegacyObjectKeys>()) {
    readObjectField(writes, coder, resolvedKey.field, resolvedKey.key);
  }
  writes.flush();
  self.allChannelsList_ = platform::cast<platform::Array>(coder.decodeObjectOfClassesOrNull(
      kChannelListClasses, KV_CODING_KEY("QMAPIPinnedChannelsInfoDict.all_channels_list")));
  if (coder.containsObjectForKey(KV_CODING_KEY("QMAPIPinnedChannelsInfoDict.pinned_channels_info"))) {
    readObjectField(writes, coder, "QMAPIPinnedChannelsInfoDict.pinned_channels_info");
    writes.flush();
  }
  // The business notice is read only when its class can be decoded here; an archived notice of an
  // unknown class must not fail the whole user, so it is left out and the notice stays nil.
  if (platform::CodingRegistry::isRegistered("QMBusinessNotice")) {
    self.setBusinessNotice(coder.decodeObjectOfClassesOrNull(kBusinessNoticeClass, KV_CODING_KEY("businessNotice")));
  }
  self.set_private_liveModeratorEligibility(
      liveModeratorEligibilityText(coder.decodeInt64(KV_CODING_KEY("live_moderator_eligibility"))));
  setFieldValue(self, "live_with_eligibility",
                platform::str(std::to_string(coder.decodeInt64(KV_CODING_KEY("new_live_with_eligibility")))));
  if (coder.containsValueForKey(KV_CODING_KEY("shopping_onboarding_state_enum"))) {
    self.setShoppingOnboardingState_DEPRECATED(coder.decodeInt64(KV_CODING_KEY("shopping_onboarding_state_enum")));
  } else {
    setFieldValue(self, "shopping_onboarding_state",
                  coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("shopping_onboarding_state")));
  }
  const int64_t promotion = coder.decodeInt64(KV_CODING_KEY("is_promotions_in_profile_enabled"));
  if (promotion == 2 || promotion == 1) setFieldValue(self, "is_promotions_in_profile_enabled", fieldBoolean(promotion == 2));
  for (std::string_view key : {"approval_request_status", "bc_approved_partner_status"}) {
    setFieldValue(self, key, coder.decodeObjectOfClassesOrNull(kStringClass, key));
  }
  for (const auto& [key, field, view, special] : resolved<kBooleanIntegerKeys>()) {
    if (field) field->set(self, platform::num(static_cast<long long>(coder.decodeInt64(key))));
  }
  // The avatar status and the fan-club info are rebuilt from their loose keys, each only when the
  // archive names it (so archives without them need no model classes).
  if (auto hasAvatar = coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("has_avatar"))) {
    QMAPIAvatarStatus::Fields fields;
    fields.hasAvatar = hasAvatar;
    if (auto status = QMAPIAvatarStatus::valueWith(fields)) self.set_private_avatarStatus(status);
  }
  if (auto fanClubId = coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("fan_club_id"))) {
    QMAPIFanClubInfoDict::Fields fields;
    // The two flags were archived as integers; the info's fields are booleans.
    fields.autosaveToExclusiveHighlight = platform::boolean(coder.decodeInt64(KV_CODING_KEY("autosave_to_exclusive_highlight")) != 0);
    fields.connectedMemberCount = coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("connected_member_count"));
    fields.fanClubId = fanClubId;
    fields.hasCreatedSsc = coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("has_created_ssc"));
    fields.hasEnoughSubscribersForSsc = platform::boolean(coder.decodeInt64(KV_CODING_KEY("has_enough_subscribers_for_ssc")) != 0);
    fields.isFanClubGiftingEligible = coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("is_fan_club_gifting_eligible"));
    fields.largestPublicBcId = coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("largest_public_bc_id"));
    fields.subscriberCount = coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("subscriber_count"));
    if (auto info = QMAPIFanClubInfoDict::valueWith(fields)) self.set_private_fanClubInfo(info);
  }
  if (coder.containsObjectForKey(KV_CODING_KEY("linked_kv_info"))) {
    readObjectField(writes, coder, "linked_kv_info");
    writes.flush();
  }
}
