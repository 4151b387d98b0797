// Building a value's nodes from field values (JSON entries or positional properties), and
// validating a tree against a schema. The one implementation of both: the model layer's tree
// builder and the value-object constructors call these.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>

#include "apimodels/runtime/value_object.h"
#include "tessel/node_store.h"

// State of one build; lives on the caller's stack.
struct QMAPIParseContext {
  tessel::NodeStore* builder = nullptr;       // collects the nodes of the build
  QMAPIStore* store = nullptr;                // makes storable objects; may be null
  int strict = 0;                             // strict builds never drop a field
  platform::Ref<platform::Error>* error = nullptr;  // may be null
  bool continueOnNullableFieldErrors = false; // drop a wrongly typed nullable field instead of failing
  // Storable fields (kinds 0 and 9) become nodes like nested values instead of objects in the
  // storable-object map: the normalised form of a whole response.
  bool storablesAsNodes = false;
  // The class of a nested field's class name; null: the model-class table (QMModelClassForName).
  std::function<const QMAPIValueObjectClass*(const char* className)> classForName;
};

// The value of one field: an object, platform Null for an explicit null, null or the unset
// sentinel for a field that is not set.
using QMAPIValueSource = std::function<platform::Id(const QMAPIValueObjectField& field, size_t index)>;

// The key text of a value's node: type name, 0x1F, strong id when the schema designates one and a
// strong id is given (it must be a string: error 9); error 8 when the schema requires one and
// none is given; otherwise `parentPath`, 0x1F, `component`. False after writing the error.
bool QMAPIValueObjectKeyText(const QMAPIValueObjectSchema& schema, const platform::Id& strongId,
                             std::string_view parentPath, std::string_view component, std::string* out,
                             platform::Ref<platform::Error>* error);

// Adds the nodes of the value (and of its nested values) to the context's builder, puts storable
// objects into `storableObjectMap` and returns the root node; null after writing an error, and
// then the builder holds what it held before (no node of the failed value is left behind).
tessel::NodePtr buildNodeStoreFromJSONDictionary(QMAPIParseContext& context, const QMAPIValueObjectSchema& schema,
                                                 const std::string& keyText,
                                                 platform::MutableDictionary& storableObjectMap,
                                                 const QMAPIValueSource& source);

// The strong id a JSON dictionary names: its "strong_id__" entry, else its "id", "pk" or
// "external_id" as a string; null when none.
[[nodiscard]] platform::Id QMAPIStrongIdFromJSONDictionary(const platform::Dictionary& json);
// The dictionary's "strong_id__" entry; null for anything that is not a dictionary.
[[nodiscard]] platform::Id strongIdFromDictionary(const platform::Id& object);

// The tree of a JSON object, or null (error 2 for input that is no dictionary).
std::shared_ptr<XQTesselTree> QMAPIValueObjectTreeFromJSON(QMAPIParseContext& context, const platform::Id& json,
                                                           const QMAPIValueObjectSchema& schema,
                                                           platform::MutableDictionary* storableObjectMap,
                                                           platform::Ref<platform::Error>* error);

// The same from JSON text, read into a flat tree rather than objects; the reader's error (code
// 3840) when the text is not JSON.
std::shared_ptr<XQTesselTree> QMAPIValueObjectTreeFromJSONText(QMAPIParseContext& context, std::string_view text,
                                                               const QMAPIValueObjectSchema& schema,
                                                               platform::MutableDictionary* storableObjectMap,
                                                               platform::Ref<platform::Error>* error);

// Validates the root node of `tree` against `schema`: every field that is not nullable, or that
// holds objects, must be present with a value of an accepted kind; storable objects are converted
// into `storableObjectMap`. `visited` holds the node ids already validated in this run.
bool QMAPIValueObjectValidate(const tessel::Tree& tree, const QMAPIValueObjectSchema& schema,
                              std::unordered_set<uint64_t>& visited, bool storableOnly, QMAPIStore* store,
                              platform::MutableDictionary& storableObjectMap, platform::Ref<platform::Error>* error);

// The kind-mismatch error code of a kind (11 to 20; 20 for every list kind: not an array).
[[nodiscard]] long long QMAPIValueObjectKindMismatchCode(uint64_t kind);
