// See qm_user_defaults_unarchiving_delegate.h.
#include "apimodels/qm_user_defaults_unarchiving_delegate.h"

const std::vector<std::string>& QMUserDefaultsUnarchivingDelegate::allowedClassNames() {
  static const std::vector<std::string> names = {"QMSessionData", "QMUser",       "NSArray",  "NSMutableArray",
                                                 "NSSet",         "NSMutableSet", "NSString", "NSMutableString"};
  return names;
}

// NSNumber is allowed here though the session-data list lacks it, because the decoder of QMUser
// turns a numeric key into text; the collection classes are left out.
const std::vector<std::string>& QMUserDefaultsUnarchivingDelegate::userKeyClassNames() {
  static const std::vector<std::string> names = {"NSString", "NSMutableString", "NSNumber"};
  return names;
}
