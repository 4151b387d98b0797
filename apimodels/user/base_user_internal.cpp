// The base user's dictionary parse and update: the first phase prepares the six storable-bearing
// fields (storable lists through the API store's creators, three value fields whose values hold
// storable objects), the second writes every field the dictionary holds through the generated
// setters, converted by the field's type. Enumeration strings are stored as the server sent them.
#include <array>
#include <cstdint>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "apimodels/api_store.h"
#include "apimodels/user/qm_base_user.h"
#include "apimodels/user/user_parsing.h"
#include "foundation/collection_extensions.h"
#include "support/json/json_wrappers.h"

namespace {

using platform::Id;
using platform::Ref;

constexpr std::string_view kExpiringDiscount = "expiring_discount";
constexpr std::string_view kUpcomingEvents = "upcoming_events";
constexpr std::string_view kChainingSuggestions = "chaining_suggestions";
constexpr std::string_view kProfileContextFacepileUsers = "profile_context_facepile_users";
constexpr std::string_view kCreatorShoppingInfo = "creator_shopping_info";
constexpr std::string_view kChainingUpsellCards = "chaining_upsell_cards";

// Field index by key, built once from the generated table: open addressing over FNV-1a hashes,
// since this lookup runs once per dictionary entry of every user update.
class FieldIndex {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  FieldIndex() {
    const auto fields = QMBaseUser::fields();
    for (size_t i = 0; i < fields.size(); ++i) {
      size_t slot = hash(fields[i].keyView.view()) & kMask;
      while (slots_[slot] != kEmpty) slot = (slot + 1) & kMask;
      slots_[slot] = static_cast<uint16_t>(i);
    }
  }

  [[nodiscard]] size_t find(std::string_view key) const {
    const auto fields = QMBaseUser::fields();
    for (size_t slot = hash(key) & kMask; slots_[slot] != kEmpty; slot = (slot + 1) & kMask) {
      if (fields[slots_[slot]].keyView.view() == key) return slots_[slot];
    }
    return kNone;
  }

 private:
  static constexpr size_t kSlots = 2048;  // a power of two, over four times the field count
  static constexpr size_t kMask = kSlots - 1;
  static constexpr uint16_t kEmpty = UINT16_MAX;

  static uint64_t hash(std::string_view key) {
    uint64_t h = 14695981039346656037ull;
    for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h ^ (h >> 29);
  }

  std::array<uint16_t, kSlots> slots_ = [] {
    std::array<uint16_t, kSlots> empty{};
    empty.fill(kEmpty);
    return empty;
  }();
};

const FieldIndex& fieldIndex() {
  static const FieldIndex* const index = new FieldIndex();
  return *index;
}

}  // namespace

const QMBaseUserField* QMBaseUserFieldForKey(std::string_view key) {
  const size_t at = fieldIndex().find(key);
  return at == FieldIndex::kNone ? nullptr : &QMBaseUser::fields()[at];
}

namespace {

// The record's pair for a field key, or null for the other fields.
QMBaseUser_StorableObjectsPair* preparedPair(QMBaseUser_StorableObjects& record, std::string_view key) {
  if (key == kExpiringDiscount) return &record.expiringDiscount;
  if (key == kUpcomingEvents) return &record.upcomingEvents;
  if (key == kChainingSuggestions) return &record.chainingSuggestions;
  if (key == kProfileContextFacepileUsers) return &record.profileContextFacepileUsers;
  if (key == kCreatorShoppingInfo) return &record.creatorShoppingInfo;
  if (key == kChainingUpsellCards) return &record.chainingUpsellCards;
  return nullptr;
}

// Per field of the table: whether the record holds it, found once.
const std::vector<bool>& preparedFields() {
  static const auto* const prepared = [] {
    const auto fields = QMBaseUser::fields();
    auto* flags = new std::vector<bool>(fields.size());
    QMBaseUser_StorableObjects probe;
    for (size_t i = 0; i < fields.size(); ++i) (*flags)[i] = preparedPair(probe, fields[i].keyView.view()) != nullptr;
    return flags;
  }();
  return *prepared;
}

Id valueOrNull(const Id& value) { return platform::isKind<platform::Dictionary>(value) ? value : nullptr; }

// A value of `valueClass` from the dictionary's value (nil for anything but a dictionary, which
// fails); the error goes under `key`.
Id buildValue(const QMAPIValueObjectClass& valueClass, const Id& json, const QMAPIStoreProviding* objectMaps,
              std::string_view key, platform::MutableDictionary& errors) {
  Ref<platform::Error> error;
  Id value = QMAPIValueObjectWithJSONDictionary(valueClass, valueOrNull(json), objectMaps, &error);
  if (error) errors.setObject(error, key);
  return value;
}

// The array's elements built as values of `valueClass`, failures dropped; the element errors, when
// there are any, go under `key`. Nil for anything but an array.
Id buildValueList(const QMAPIValueObjectClass& valueClass, const Id& json,
                  const std::shared_ptr<QMAPIStoreProviding>& objectMaps, std::string_view key,
                  platform::MutableDictionary& errors) {
  auto array = platform::cast<platform::Array>(json);
  if (!array) return nullptr;
  auto elementErrors = std::make_shared<platform::MutableArray>();
  auto parse = QMMakeParseNestedValueObjectBlock(objectMaps, elementErrors, valueClass);
  auto values = foundation::koru_compactMap(*array, [&](const Id& element) { return parse(valueOrNull(element)); });
  if (!elementErrors->empty()) errors.setObject(elementErrors, key);
  return values;
}

// The prepared pair of a value field whose values hold storable objects: clear when the class is
// unknown or the dictionary lacks the key.
QMBaseUser_StorableObjectsPair prepareValue(const char* className, std::string_view key,
                                            const platform::Dictionary& dictionary,
                                            const QMAPIStoreProviding* objectMaps, platform::MutableDictionary& errors) {
  const QMAPIValueObjectClass* valueClass = QMModelClassForName(className);
  if (valueClass == nullptr) return {};
  Id json = dictionary.objectForKey(key);
  if (!json) return {};
  return {true, buildValue(*valueClass, json, objectMaps, key, errors)};
}

// The prepared pair of a storable list: each element dictionary through the type's creator.
QMBaseUser_StorableObjectsPair prepareEdges(const char* typeName, std::string_view key,
                                            const platform::Dictionary& dictionary,
                                            const std::shared_ptr<QMAPIStore>& store) {
  Id json = dictionary.objectForKey(key);
  if (!json) return {};
  auto creator = store ? store->storableObjectCreatorWithTypeName(typeName) : nullptr;
  auto array = platform::cast<platform::Array>(json);
  if (!array) return {true, nullptr};
  // Without a creator every element gives nothing, so a present array becomes an empty one.
  return {true, foundation::koru_compactMap(*array, [&](const Id& element) -> Id {
            return creator ? creator->edgeObjectWithDict(element) : nullptr;
          })};
}

void handOut(const Ref<platform::MutableDictionary>& errors, Ref<platform::Dictionary>* errorDictionary) {
  if (errorDictionary != nullptr && errors && !errors->empty()) *errorDictionary = errors;
}

}  // namespace

QMBaseUser_StorableObjects QMBaseUser::parseStorableObjectsWithDictionary(const platform::Dictionary& dictionary,
                                                                         Ref<platform::Dictionary>* errorDictionary) {
  auto errors = platform::MutableDictionary::make();
  const std::shared_ptr<QMAPIStoreProviding> objectMaps = APIStoreProviding();
  const std::shared_ptr<QMAPIStore> store = APIStore();
  QMBaseUser_StorableObjects record;
  record.expiringDiscount =
      prepareValue("QMAPIExpiringDiscountDict", kExpiringDiscount, dictionary, objectMaps.get(), *errors);
  record.upcomingEvents = prepareEdges("QMAPIUpcomingEventDict", kUpcomingEvents, dictionary, store);
  record.chainingSuggestions = prepareEdges("QMAPIUserDict", kChainingSuggestions, dictionary, store);
  record.profileContextFacepileUsers = prepareEdges("QMAPIUserDict", kProfileContextFacepileUsers, dictionary, store);
  record.creatorShoppingInfo =
      prepareValue("QMAPICreatorShoppingInfoDict", kCreatorShoppingInfo, dictionary, objectMaps.get(), *errors);
  if (const QMAPIValueObjectClass* cards = QMModelClassForName("QMAPIChainingUpsellCardDict")) {
    if (Id json = dictionary.objectForKey(kChainingUpsellCards)) {
      record.chainingUpsellCards = {true, buildValueList(*cards, json, objectMaps, kChainingUpsellCards, *errors)};
    }
  }
  handOut(errors, errorDictionary);
  return record;
}

void QMBaseUser::updateStorableObjectWithDictionary(const platform::Dictionary& dictionary,
                                                    QMBaseUser_StorableObjects storableObjects,
                                                    Ref<platform::Dictionary>* errorDictionary) {
  auto errors = platform::MutableDictionary::make();
  const std::shared_ptr<QMAPIStoreProviding> objectMaps = APIStoreProviding();
  const auto table = fields();
  const FieldIndex& index = fieldIndex();
  const auto& prepared = preparedFields();

  // One pass over the dictionary finds the value of each field; the fields are then visited in
  // the table's order, so every field is written at most once and missing keys are never read.
  std::vector<Id> values(table.size());
  dictionary.enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
    const platform::String* text = platform::asText(*key);
    if (text == nullptr) return;
    if (const size_t at = index.find(text->utf8()); at != FieldIndex::kNone) values[at] = value;
  });

  for (size_t i = 0; i < table.size(); ++i) {
    const QMBaseUserField& field = table[i];
    if (prepared[i]) {
      const QMBaseUser_StorableObjectsPair* pair = preparedPair(storableObjects, field.keyView.view());
      if (pair->present) field.set(*this, pair->value);
      continue;
    }
    const Id& json = values[i];
    if (!json) continue;
    Id converted;
    switch (field.type) {
      case QMBaseUserFieldType::Bool:
      case QMBaseUserFieldType::Int:
      case QMBaseUserFieldType::Long:
      case QMBaseUserFieldType::Float:
        // Every platform number is a boxed boolean, integer and double alike.
        if (platform::isKind<platform::Number>(json)) converted = json;
        break;
      case QMBaseUserFieldType::String:
        converted = support::json::QMStringFromJSONValue(json);
        break;
      case QMBaseUserFieldType::Value: {
        const QMAPIValueObjectClass* valueClass = QMModelClassForName(field.className);
        if (valueClass == nullptr) continue;  // a class this program lacks: the field is never touched
        converted = buildValue(*valueClass, json, objectMaps.get(), field.keyView.view(), *errors);
        break;
      }
      case QMBaseUserFieldType::ValueList: {
        const QMAPIValueObjectClass* valueClass = QMModelClassForName(field.className);
        if (valueClass == nullptr) continue;
        converted = buildValueList(*valueClass, json, objectMaps, field.keyView.view(), *errors);
        break;
      }
      case QMBaseUserFieldType::StringList:
        if (auto array = platform::cast<platform::Array>(json)) {
          converted = foundation::koru_compactMap(
              *array, [](const Id& element) -> Id { return support::json::QMStringFromJSONValue(element); });
        }
        break;
      case QMBaseUserFieldType::IntList:
        if (auto array = platform::cast<platform::Array>(json)) {
          converted = foundation::koru_compactMap(*array, [](const Id& element) -> Id {
            return platform::isKind<platform::Number>(element) ? element : nullptr;
          });
        }
        break;
      case QMBaseUserFieldType::StorableList:
        continue;  // all three are prepared by the first phase
    }
    field.set(*this, converted);
  }
  handOut(errors, errorDictionary);
}

void QMBaseUser::updateStorableObjectWithDictionary(const Ref<platform::Dictionary>& dictionary) {
  (void)QMUserUpdateFromResponseDictionary(std::static_pointer_cast<QMBaseUser>(self()), dictionary);
}
