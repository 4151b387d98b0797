// Scalar wrappers: the values an updater's argument dictionary carries for scalar fields, each
// holding one plain value read back through fieldValue(). Immutable once made.
#pragma once

#include <cstdint>
#include <string>

#include "platform/objects/object.h"

class XQScalarField : public platform::Object {
 public:
  std::string className() const override { return "XQScalarField"; }
};

class XQBool final : public XQScalarField {
 public:
  explicit XQBool(const platform::Number& value) : value_(value.boolValue()) {}
  bool fieldValue() const { return value_; }
  std::string className() const override { return "XQBool"; }

 private:
  bool value_;
};

class XQInteger final : public XQScalarField {
 public:
  explicit XQInteger(const platform::Number& value) : value_(value.intValue()) {}
  int32_t fieldValue() const { return value_; }
  std::string className() const override { return "XQInteger"; }

 private:
  int32_t value_;
};

class XQLong final : public XQScalarField {
 public:
  explicit XQLong(const platform::Number& value) : value_(value.longLongValue()) {}
  int64_t fieldValue() const { return value_; }
  std::string className() const override { return "XQLong"; }

 private:
  int64_t value_;
};

class XQDouble final : public XQScalarField {
 public:
  explicit XQDouble(const platform::Number& value) : value_(value.doubleValue()) {}
  double fieldValue() const { return value_; }
  std::string className() const override { return "XQDouble"; }

 private:
  double value_;
};

class XQString final : public XQScalarField {
 public:
  explicit XQString(platform::Ref<platform::String> value) : value_(std::move(value)) {}
  // The UTF-8 text (empty for a wrapper made without a string).
  std::string fieldValue() const { return value_ ? value_->utf8() : std::string(); }
  std::string className() const override { return "XQString"; }

 private:
  platform::Ref<platform::String> value_;
};

class XQDate final : public XQScalarField {
 public:
  explicit XQDate(platform::Ref<platform::Date> value) : value_(std::move(value)) {}
  // Whole seconds since 1970, truncated toward zero; a date beyond the 64-bit range saturates and
  // a missing or not-a-number date gives 0.
  int64_t fieldValue() const;
  std::string className() const override { return "XQDate"; }

 private:
  platform::Ref<platform::Date> value_;
};

// Stands for an explicit null.
class XQNull final : public XQScalarField {
 public:
  std::string className() const override { return "XQNull"; }
};

// The wrapper makers; XQBoolFromNumber returns one of two shared instances and XQNullValue the one
// shared null.
platform::Ref<XQBool> XQBoolFromNumber(const platform::Number& value);
platform::Ref<XQInteger> XQIntegerFromNumber(const platform::Number& value);
platform::Ref<XQLong> XQLongFromNumber(const platform::Number& value);
platform::Ref<XQDouble> XQDoubleFromNumber(const platform::Number& value);
platform::Ref<XQString> XQStringFromString(platform::Ref<platform::String> value);
const platform::Ref<XQNull>& XQNullValue();
