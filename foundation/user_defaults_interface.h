// The user-defaults interface: what code written against user defaults needs of them, so that the
// same code runs over the platform's user defaults or over a layered store that only looks like
// them (the marker logging policy takes either). Keys are text; values are property-list values.
#pragma once

#include <memory>
#include <string_view>

#include "platform/app/user_defaults.h"
#include "platform/objects/object.h"

namespace foundation {

class KVUserDefaultsInterface {
 public:
  virtual ~KVUserDefaultsInterface() = default;

  [[nodiscard]] virtual platform::Id objectForKey(std::string_view key) const = 0;
  /// A null value removes the key.
  virtual void setObject(const platform::Id& value, std::string_view key) = 0;
  virtual void removeObjectForKey(std::string_view key) = 0;
  [[nodiscard]] virtual platform::Ref<platform::Dictionary> dictionaryRepresentation() const = 0;
  /// Starts writing what is pending; true unless the implementation knows the write failed.
  virtual bool synchronize() = 0;

  // Typed reads: by default the stored value when it is of that class, else null; numbers read
  // as their value, NO or 0 when absent or not a number.
  [[nodiscard]] virtual platform::Ref<platform::String> stringForKey(std::string_view key) const;
  [[nodiscard]] virtual platform::Ref<platform::Array> arrayForKey(std::string_view key) const;
  [[nodiscard]] virtual platform::Ref<platform::Dictionary> dictionaryForKey(std::string_view key) const;
  [[nodiscard]] virtual platform::Ref<platform::Data> dataForKey(std::string_view key) const;
  [[nodiscard]] virtual bool boolForKey(std::string_view key) const;
  [[nodiscard]] virtual long long integerForKey(std::string_view key) const;
  [[nodiscard]] virtual float floatForKey(std::string_view key) const;
  [[nodiscard]] virtual double doubleForKey(std::string_view key) const;

  /// `valueForKey:` and `setValue:forKey:`: the same as `objectForKey` and `setObject`.
  [[nodiscard]] platform::Id valueForKey(std::string_view key) const { return objectForKey(key); }
  void setValue(const platform::Id& value, std::string_view key) { setObject(value, key); }

  // Typed writes: the value as a number.
  void setBool(bool value, std::string_view key) { setObject(platform::boolean(value), key); }
  void setInteger(long long value, std::string_view key) { setObject(platform::num(value), key); }
  void setFloat(float value, std::string_view key) { setObject(platform::num(value), key); }
  void setDouble(double value, std::string_view key) { setObject(platform::num(value), key); }
  /// `setObject` for every entry whose key is text.
  void setValuesForKeysWithDictionary(const platform::Dictionary& values);
};

/// The interface over a platform user-defaults object; every call is the platform's own.
class KVPlatformUserDefaults final : public KVUserDefaultsInterface {
 public:
  explicit KVPlatformUserDefaults(platform::Ref<platform::UserDefaults> defaults) : defaults_(std::move(defaults)) {}

  [[nodiscard]] const platform::Ref<platform::UserDefaults>& userDefaults() const { return defaults_; }

  [[nodiscard]] platform::Id objectForKey(std::string_view key) const override { return defaults_->objectForKey(key); }
  void setObject(const platform::Id& value, std::string_view key) override { defaults_->setObject(value, key); }
  void removeObjectForKey(std::string_view key) override { defaults_->removeObjectForKey(key); }
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryRepresentation() const override {
    return defaults_->dictionaryRepresentation();
  }
  bool synchronize() override { return defaults_->synchronize(); }
  [[nodiscard]] platform::Ref<platform::String> stringForKey(std::string_view key) const override {
    return defaults_->stringForKey(key);
  }
  [[nodiscard]] platform::Ref<platform::Array> arrayForKey(std::string_view key) const override {
    return defaults_->arrayForKey(key);
  }
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryForKey(std::string_view key) const override {
    return defaults_->dictionaryForKey(key);
  }
  [[nodiscard]] platform::Ref<platform::Data> dataForKey(std::string_view key) const override {
    return defaults_->dataForKey(key);
  }
  [[nodiscard]] bool boolForKey(std::string_view key) const override { return defaults_->boolForKey(key); }
  [[nodiscard]] long long integerForKey(std::string_view key) const override { return defaults_->integerForKey(key); }
  [[nodiscard]] float floatForKey(std::string_view key) const override { return defaults_->floatForKey(key); }
  [[nodiscard]] double doubleForKey(std::string_view key) const override { return defaults_->doubleForKey(key); }

 private:
  platform::Ref<platform::UserDefaults> defaults_;
};

}  // namespace foundation
