// What the apimodel tool prints, shared with its tests: a value as JSON through its getters, a
// schema as JSON, an error chain on one line, and the tool's API store of plain storable objects.
#pragma once

#include <memory>
#include <string>

#include "apimodels/api_store.h"
#include "apimodels/runtime/value_semantics.h"

// Thrown by the printers below for a value that has no JSON form: a number that is not finite
// (trees and archives keep NaN and infinities) or text that is not UTF-8. `what` says which.
struct ApimodelNoJSONForm {
  std::string what;
};

// {getter: value, ...} in schema order; nested values as objects, storable objects as {"pk"},
// fields that read as nil left out.
[[nodiscard]] std::string apimodelValueJSON(const QMAPIValueObject& value);
// Any value a getter gives: numbers, strings, arrays, value objects as above, storable objects as
// {"pk"}, hand-written models (foundation's value-object bases) as {field: value} in field order
// with nil fields left out, dates as seconds since 1970; "null" for anything else.
[[nodiscard]] std::string apimodelObjectJSON(const platform::Id& object);
// {typeName, strongIdName, requiresStrongId, containsStorableObjects, fields: [...]}.
[[nodiscard]] std::string apimodelSchemaJSON(const QMAPIValueObjectSchema& schema);
// The JSON writer's text of `object` with `options`; ApimodelNoJSONForm instead of the writer's
// exception when the object holds what JSON cannot carry.
[[nodiscard]] std::string apimodelJSONText(const platform::Id& object, unsigned options);
// "<code> <text> <- <code> <text> ..." from the outermost error inwards.
[[nodiscard]] std::string apimodelErrorChain(const platform::Ref<platform::Error>& error);

// An API store whose creators make plain storable objects keyed by the sub-tree's strong id (or
// its "pk" field); a sub-tree with neither fails. For the elements of a user's storable lists the
// creators of "QMAPIUserDict" and "QMAPIUpcomingEventDict" make a fresh storable user or event
// keyed by the element's "id", "pk" or "external_id" (an element without one gives nothing).
class ApimodelStore final : public QMAPIStore, public QMAPIStoreProviding,
                            public std::enable_shared_from_this<ApimodelStore> {
 public:
  std::shared_ptr<QMAPIStorableObjectCreating> storableObjectCreatorWithTypeName(const char* typeName) override;
  bool shouldContinueOnNullableFieldErrors() const override { return false; }
  bool shouldCacheFieldsInValueObjects() const override { return true; }
  std::shared_ptr<QMAPIStore> APIStore() const override {
    return std::const_pointer_cast<ApimodelStore>(shared_from_this());
  }
};

// The coding name of the tool's storable objects (archived as their pk).
inline constexpr const char* kApimodelStorableCodingName = "ApimodelStorableObject";
// Makes the tool's storable objects decodable by keyed unarchivers (once per process).
void apimodelRegisterCoding();
