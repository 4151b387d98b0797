// What the keyed archiver (keyed_archiver.cpp), the unarchiver (keyed_unarchiver.cpp) and the
// class registry with its coding keys (coding_registry.cpp) share: the format's own keys, the
// escaping of coded keys, the registry's records, and a constant text as the archive writes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/hash_bytes.h"

namespace platform::keyed {

inline constexpr const char* kUidKey = "CF$UID";
inline constexpr const char* kClassKey = "$class";

// Coded keys starting with "$" would collide with the format's own keys ("$class").
inline std::string escapeKey(std::string_view key) {
  std::string out;
  if (!key.empty() && key.front() == '$') out.push_back('$');
  out.append(key);
  return out;
}

struct ClassRecord {
  std::string superclass;
  CodingRegistry::Factory factory;  // null for the built-in value classes
  CodingRegistry::NullResult nullResult = CodingRegistry::NullResult::Fails;
};

// The registered class `name`, if any.
[[nodiscard]] std::optional<ClassRecord> registeredClass(const std::string& name);
// Changes whenever a class is added or replaced.
[[nodiscard]] uint64_t registryGeneration();

// The classes whose values a property list can hold: always acceptable inside a decoded
// platform collection, in addition to what the caller allowed.
[[nodiscard]] const std::vector<std::string>& propertyListClasses();

// A text the archiver writes again and again (a constant key, a class name), with its hash and its
// text leaf worked out once, so that it is kept in an archive without being hashed or copied.
struct EncodedText {
  explicit EncodedText(std::string_view text) {
    // The text leaf's marker: the count in its low nibble, or 0xF and the count as an integer (one
    // byte up to 255 characters); longer texts are kept as text.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (text.size() < 15) {
      bytes.push_back(static_cast<char>(0x50 | text.size()));
    } else if (text.size() <= 0xFF) {
      bytes += "\x5F\x10";
      bytes.push_back(static_cast<char>(text.size()));
    }
    at = bytes.size();
    bytes += text;
    hash = hashBytes(text);
    leaf = ascii && at > 0;
  }
  EncodedText(const EncodedText&) = delete;
  EncodedText& operator=(const EncodedText&) = delete;

  [[nodiscard]] std::string_view text() const { return std::string_view(bytes).substr(at); }
  // Its text leaf, or empty when it is not ASCII or too long.
  [[nodiscard]] std::string_view encoded() const { return leaf ? std::string_view(bytes) : std::string_view(); }

  std::string bytes;  // the marker, then the text
  size_t at = 0;
  size_t hash = 0;
  bool leaf = false;
};

}  // namespace platform::keyed
