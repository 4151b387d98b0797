// The payload encoder and the push tray contexts; the shapes and their order are documented at
// `encodeSchemaPayload` in velmar_schema.h.
#include "notificationservice/pushlogging/velmar_schema.h"

#include <cmath>
#include <typeinfo>

using platform::Array;
using platform::cast;
using platform::Dictionary;
using platform::Id;
using platform::Number;
using platform::Ref;
using platform::String;

namespace {

template <class Protocol>
bool conforms(const Id& object) {
  return dynamic_cast<const Protocol*>(object.get()) != nullptr;
}

template <class Protocol>
bool allConform(const Array& array) {
  for (const auto& element : array) {
    if (!conforms<Protocol>(element)) return false;
  }
  return true;
}

template <class Protocol>
Id loggable(const Id& object) {
  return dynamic_cast<const Protocol*>(object.get())->loggableValue();
}

template <class Protocol>
Ref<Array> loggableArray(const Array& array) {
  std::vector<Id> out;
  out.reserve(array.count());
  for (const auto& element : array) out.push_back(loggable<Protocol>(element));
  return std::make_shared<Array>(std::move(out));
}

bool isArrayOfStructs(const Id& object) {
  auto array = cast<Array>(object);
  return array && allConform<VelmarStruct>(*array);
}

/// Rebuilds `dictionary` with the same keys and each value replaced by `convert(value)`.
template <class Convert>
Ref<Dictionary> mapValues(const Dictionary& dictionary, Convert convert) {
  Dictionary::Entries entries;
  entries.reserve(dictionary.count());
  dictionary.enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
    entries.emplace_back(key, convert(value));
  });
  return Dictionary::make(entries);
}

Id encodeDictionary(const Ref<Dictionary>& dictionary) {
  bool textKeys = true;
  bool enums = true, structs = true, structLists = true;
  dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool& stop) {
    textKeys = textKeys && platform::isKind<String>(key);
    enums = enums && conforms<VelmarEnum>(value);
    structs = structs && conforms<VelmarStruct>(value);
    structLists = structLists && isArrayOfStructs(value);
    stop = !textKeys;
  });
  if (textKeys) {
    if (enums) return mapValues(*dictionary, loggable<VelmarEnum>);                      // shape 3
    if (structs) return mapValues(*dictionary, loggable<VelmarStruct>);                  // shape 4
    if (structLists) {                                                                   // shape 5
      return mapValues(*dictionary, [](const Id& value) { return loggableArray<VelmarStruct>(*cast<Array>(value)); });
    }
  }
  // Shape 6: text keys for every key that has a lossless text form.
  Dictionary::Entries entries;
  entries.reserve(dictionary->count());
  bool lossless = true;
  dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool& stop) {
    auto text = velmarKeyText(key);
    if (!text) {
      lossless = false;
      stop = true;
      return;
    }
    entries.emplace_back(platform::str(std::move(*text)), value);
  });
  if (!lossless) return dictionary;
  return Dictionary::make(entries);
}

Id encodeValue(const Id& value) {
  // Plain texts and numbers (most values) are neither lists nor dictionaries: told by their exact
  // class before the casts that fail slowly.
  if (value) {
    const platform::Object& object = *value;
    if (typeid(object) == typeid(String) || typeid(object) == typeid(Number)) return value;  // shape 7
  }
  if (auto array = cast<Array>(value)) {
    if (allConform<VelmarEnum>(*array)) return loggableArray<VelmarEnum>(*array);      // shape 1
    if (allConform<VelmarStruct>(*array)) return loggableArray<VelmarStruct>(*array);  // shape 2
    return value;
  }
  if (auto dictionary = cast<Dictionary>(value)) return encodeDictionary(dictionary);
  return value;  // shape 7
}

}  // namespace

std::optional<std::string> velmarKeyText(const Id& key) {
  if (auto text = cast<String>(key)) return text->utf8();
  auto number = cast<Number>(key);
  if (!number) return std::nullopt;
  if (number->isBool()) return number->boolValue() ? "true" : "false";
  std::string text = number->stringValue();
  // A real keeps a sign of being real, so 2.0 and 2 do not read alike.
  if (number->isFloatingPoint() && std::isfinite(number->doubleValue()) &&
      text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

Ref<Dictionary> encodeSchemaPayload(const VelmarSchemaList& list) {
  Dictionary::Entries entries;
  entries.reserve(list.size());
  for (const auto& [key, value] : list) {
    if (!value) continue;  // absent: left out, never written as null
    entries.emplace_back(platform::str(key), encodeValue(value));
  }
  return Dictionary::make(entries);
}

std::vector<Ref<KVStructuredLoggerTypes::Struct::Pushtraycontext>> buildPushTrayContexts(
    const std::vector<QMPushTrayContextModel>& models) {
  using KVStructuredLoggerTypes::Struct::Pushtraycontext;
  auto optionalNumber = [](const std::optional<int64_t>& value) -> Id {
    return value ? Id(platform::num(static_cast<long long>(*value))) : nullptr;
  };
  // A lone notification is the only one not grouped with others (an empty list never gets here).
  const bool grouped = models.size() != 1;
  std::vector<Ref<Pushtraycontext>> contexts;
  contexts.reserve(models.size());
  for (const auto& model : models) {
    contexts.push_back(Pushtraycontext::fromSchemaList({
        {"displayed_timestamp", platform::num(static_cast<long long>(model.displayedTimestamp))},
        {"group_local_id", optionalNumber(model.groupLocalId)},
        {"is_group_summary", nullptr},
        {"is_grouped", platform::boolean(grouped)},
        {"notification_type", model.notificationType ? Id(platform::str(*model.notificationType)) : nullptr},
        {"tray_group_id", nullptr},
        {"tray_ndid", nullptr},
        {"tray_position", platform::num(static_cast<long long>(model.trayPosition))},
        {"user_local_id", optionalNumber(model.userLocalId)},
    }));
  }
  return contexts;
}
