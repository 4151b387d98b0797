// See qm_user.h.
#include "apimodels/qm_user.h"

#include <functional>
#include <mutex>

#include "apimodels/qm_user_defaults_unarchiving_delegate.h"

void QMUser::registerCodingClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::CodingRegistry::registerClass("QMUser", "NSObject", [](const platform::Coder& coder) -> platform::Id {
      platform::Id value = coder.decodeObjectOfClasses(QMUserDefaultsUnarchivingDelegate::userKeyClassNames(), "pk");
      std::string pk;
      if (auto text = platform::cast<platform::String>(value)) {
        pk = text->utf8();
      } else if (auto number = platform::cast<platform::Number>(value)) {
        // A numeric key becomes decimal text, so 42 and "42" decode to equal users.
        pk = std::to_string(number->longLongValue());
      }
      // A key that is absent, of another class or empty text ends here, so no user is decoded
      // without one.
      if (pk.empty()) return nullptr;
      return std::make_shared<QMUser>(std::move(pk));
    });
  });
}

void QMUser::encodeWithCoder(platform::Coder& coder) const { coder.encodeObject(platform::str(pk_), "pk"); }

// The key alone decides, as in hash(), so equal users hash alike; an object of another class is
// unequal.
bool QMUser::isEqual(const platform::Object& other) const {
  const auto* user = dynamic_cast<const QMUser*>(&other);
  return user != nullptr && user->pk_ == pk_;
}

size_t QMUser::hash() const { return std::hash<std::string>{}(pk_); }
