// Keyed coding (`NSCoder` keyed methods): the interface that value objects and `QMDate` write
// themselves to and read themselves from, and `DictionaryCoder`, which keeps the entries in a
// dictionary (string key → Number / object). A keyed archive file format is not part of this
// file: an archiver implements `Coder` and puts the entries into its own format.
//
// Decoding never fails loudly: a missing key or a value of another type gives null, false or 0;
// integers are clamped to the requested width; an integer entry reads as a float or double and a
// real entry as an integer (truncated toward zero, saturating).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/core/object.h"

namespace foundation {

class Coder {
 public:
  virtual ~Coder() = default;

  virtual void encodeObject(const platform::Id& object, std::string_view key) = 0;
  virtual void encodeBool(bool value, std::string_view key) = 0;
  virtual void encodeInt32(int32_t value, std::string_view key) = 0;
  virtual void encodeInt64(int64_t value, std::string_view key) = 0;
  virtual void encodeFloat(float value, std::string_view key) = 0;
  virtual void encodeDouble(double value, std::string_view key) = 0;

  [[nodiscard]] virtual bool containsValueForKey(std::string_view key) const = 0;
  [[nodiscard]] virtual platform::Id decodeObject(std::string_view key) const = 0;
  [[nodiscard]] virtual bool decodeBool(std::string_view key) const = 0;
  [[nodiscard]] virtual int32_t decodeInt32(std::string_view key) const = 0;
  [[nodiscard]] virtual int64_t decodeInt64(std::string_view key) const = 0;
  [[nodiscard]] virtual float decodeFloat(std::string_view key) const = 0;
  [[nodiscard]] virtual double decodeDouble(std::string_view key) const = 0;
};

/// A coder over a dictionary: scalars are stored as Numbers of their kind, objects as they are
/// (a null object removes the entry). Not thread-safe.
class DictionaryCoder final : public Coder {
 public:
  /// Writes into a new empty dictionary.
  DictionaryCoder();
  /// Reads (and writes) `entries`.
  explicit DictionaryCoder(platform::Ref<platform::MutableDictionary> entries);

  [[nodiscard]] const platform::Ref<platform::MutableDictionary>& entries() const { return entries_; }

  void encodeObject(const platform::Id& object, std::string_view key) override;
  void encodeBool(bool value, std::string_view key) override;
  void encodeInt32(int32_t value, std::string_view key) override;
  void encodeInt64(int64_t value, std::string_view key) override;
  void encodeFloat(float value, std::string_view key) override;
  void encodeDouble(double value, std::string_view key) override;

  [[nodiscard]] bool containsValueForKey(std::string_view key) const override;
  [[nodiscard]] platform::Id decodeObject(std::string_view key) const override;
  [[nodiscard]] bool decodeBool(std::string_view key) const override;
  [[nodiscard]] int32_t decodeInt32(std::string_view key) const override;
  [[nodiscard]] int64_t decodeInt64(std::string_view key) const override;
  [[nodiscard]] float decodeFloat(std::string_view key) const override;
  [[nodiscard]] double decodeDouble(std::string_view key) const override;

 private:
  [[nodiscard]] platform::Ref<platform::Number> number(std::string_view key) const;
  platform::Ref<platform::MutableDictionary> entries_;
};

}  // namespace foundation
