// See session_data.h.
#include "session/session_data.h"

#include <algorithm>

#include "foundation/host_app_identity.h"

QMSessionData::QMSessionData(const std::vector<platform::Ref<QMUser>>& users, std::string halvernID)
    : halvernID_(std::move(halvernID)) {
  for (const auto& user : users) {
    if (!user) continue;
    const bool seen = std::any_of(users_.begin(), users_.end(), [&](const auto& kept) { return kept->pk() == user->pk(); });
    if (!seen) users_.push_back(user);
  }
}

std::vector<platform::Ref<QMUser>> QMSessionData::users() const {
  std::lock_guard lock(mutex_);
  return users_;
}

std::string QMSessionData::halvernID() const {
  std::lock_guard lock(mutex_);
  return halvernID_;
}

void QMSessionData::removeUser(const platform::Ref<QMUser>& user) {
  if (!user) return;
  std::lock_guard lock(mutex_);
  std::erase_if(users_, [&](const auto& kept) { return kept->pk() == user->pk(); });
}

void QMSessionData::encodeWithCoder(platform::Coder& coder) const {
  std::lock_guard lock(mutex_);
  std::vector<platform::Id> users(users_.begin(), users_.end());
  coder.encodeObject(std::make_shared<platform::Array>(std::move(users)), "users");
  if (!halvernID_.empty()) coder.encodeObject(platform::str(halvernID_), "halvernID");
}

void QMSessionData::registerCodingClasses() {
  QMUser::registerCodingClass();
  static std::once_flag once;
  std::call_once(once, [] {
    platform::CodingRegistry::registerClass("QMSessionData", "NSObject", [](const platform::Coder& coder) -> platform::Id {
      std::vector<platform::Id> decoded;
      platform::Id users = coder.decodeObject("users");
      if (auto array = platform::cast<platform::Array>(users)) {
        decoded = array->objects();
      } else if (auto set = platform::cast<platform::Set>(users)) {
        decoded = set->allObjects();
      } else if (users) {
        return nullptr;  // something else under "users": not session data
      }
      std::vector<platform::Ref<QMUser>> kept;
      for (const auto& object : decoded) {
        if (auto user = platform::cast<QMUser>(object)) kept.push_back(user);
      }
      auto halvernID = platform::cast<platform::String>(coder.decodeObject("halvernID"));
      return std::make_shared<QMSessionData>(kept, halvernID ? halvernID->utf8() : std::string());
    });
  });
}

std::string QMSessionDataKeyForAppKind(long appKind) {
  switch (appKind) {
    case 1: return "com.lumora.usersession.sessiondata";
    case 2: return "com.dravik.tamsin.usersession.sessiondata";
    case 3: return "com.dravik.orvish.usersession.sessiondata";
    case 4: return "com.halvern.playground.usersession.sessiondata";
    default: return "com.corvane.usersession.sessiondata";
  }
}

platform::Ref<QMSessionData> readSessionDataForAppType(const platform::Ref<platform::UserDefaults>& defaults,
                                                       long appKind) {
  if (!defaults) return nullptr;
  auto data = defaults->dataForKey(QMSessionDataKeyForAppKind(appKind));
  if (!data) return nullptr;
  QMSessionData::registerCodingClasses();
  platform::KeyedUnarchiver unarchiver(*data);
  unarchiver.setRequiresSecureCoding(false);
  return platform::cast<QMSessionData>(unarchiver.decodeObjectOfClass("QMSessionData", "root"));
}

size_t writeSessionData(const platform::Ref<platform::UserDefaults>& defaults, const QMSessionData& sessionData,
                        long appKind) {
  if (!defaults) return 0;
  // The archiver wants an owned object; archive a copy of this one's values.
  auto copy = std::make_shared<QMSessionData>(sessionData.users(), sessionData.halvernID());
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(copy);
  defaults->setObject(archive, QMSessionDataKeyForAppKind(appKind));
  return archive ? archive->length() : 0;
}

std::shared_ptr<QMSharedStorage> QMSharedStorage::sharedInstance() {
  // Made once, a null result included; never destroyed (readers may run on other threads at exit).
  static const auto* shared = new std::shared_ptr<QMSharedStorage>([]() -> std::shared_ptr<QMSharedStorage> {
    auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyApp);
    if (!group) return nullptr;
    return std::make_shared<QMSharedStorage>(group->userDefaults());
  }());
  return *shared;
}
