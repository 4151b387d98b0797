// Header fields of HTTP responses; see url_session_task.h.
#include "platform/url/url_session_task.h"

#include "platform/objects/text_trim.h"

namespace platform {

namespace {

// Keeps response header fields in the order they were first added and matches names without regard
// to ASCII case. Fields go in through addField, which merges repeated names, so a lookup can stop
// at its first match. HTTPURLResponse converts the dictionary it receives to this type once, when
// it is made.
bool sameName(std::string_view a, std::string_view b) { return equalsIgnoringASCIICase(a, b); }

}  // namespace

Ref<HTTPHeaderFields> HTTPHeaderFields::withDictionary(const Dictionary& fields) {
  auto result = std::make_shared<HTTPHeaderFields>();
  fields.enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
    auto name = cast<String>(key);
    auto text = cast<String>(value);
    // A pair whose key or value is not a String is skipped and the others are kept.
    if (name && text) result->addField(name->utf8(), text->utf8());
  });
  return result;
}

void HTTPHeaderFields::addField(const std::string& name, const std::string& value) {
  for (auto& [existing, existingValue] : fields_) {
    if (sameName(existing->utf8(), name)) {
      // The first spelling and position stay: adding "X: 1" and then "x: 2" leaves "X: 1, 2".
      existingValue = str(existingValue->utf8() + ", " + value);
      return;
    }
  }
  fields_.emplace_back(str(name), str(value));
}

Ref<String> HTTPHeaderFields::valueForField(std::string_view name) const {
  for (const auto& [existing, value] : fields_) {
    if (sameName(existing->utf8(), name)) return value;
  }
  return nullptr;
}

Id HTTPHeaderFields::objectForKey(const Id& key) const {
  auto name = cast<String>(key);
  return name ? valueForField(name->utf8()) : nullptr;
}

void HTTPHeaderFields::enumerateKeysAndObjects(const Block& block) const {
  bool stop = false;
  for (const auto& [name, value] : fields_) {
    block(name, value, stop);
    if (stop) return;
  }
}

HTTPURLResponse::HTTPURLResponse(Ref<platform::URL> url, long long statusCode, Ref<Dictionary> headerFields)
    : URLResponse(std::move(url)), statusCode_(statusCode) {
  // A dictionary already of this type is shared, not rebuilt.
  if (std::dynamic_pointer_cast<HTTPHeaderFields>(headerFields)) {
    headerFields_ = std::move(headerFields);
  } else if (headerFields) {
    headerFields_ = HTTPHeaderFields::withDictionary(*headerFields);
  } else {
    headerFields_ = std::make_shared<HTTPHeaderFields>();
  }
}

Ref<String> HTTPURLResponse::valueForHTTPHeaderField(std::string_view name) const {
  // The static cast relies on each branch of the constructor storing an HTTPHeaderFields.
  return std::static_pointer_cast<HTTPHeaderFields>(headerFields_)->valueForField(name);
}

}  // namespace platform
