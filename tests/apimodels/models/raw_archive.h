// Archives written by hand under a model's class name: what older versions wrote, or damaged
// ones, to see how decoding takes them.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"

class RawArchive final : public platform::Object, public platform::Coding {
 public:
  RawArchive(std::string className, std::function<void(platform::Coder&)> body)
      : className_(std::move(className)), body_(std::move(body)) {}
  std::string className() const override { return className_; }
  std::string classForCoder() const override { return className_; }
  void encodeWithCoder(platform::Coder& coder) const override { body_(coder); }

 private:
  std::string className_;
  std::function<void(platform::Coder&)> body_;
};

/// The archive of a RawArchive of `className` written by `body`.
inline platform::Ref<platform::Data> rawArchive(const std::string& className,
                                                std::function<void(platform::Coder&)> body) {
  return platform::KeyedArchiver::archivedDataWithRootObject(std::make_shared<RawArchive>(className, std::move(body)));
}
