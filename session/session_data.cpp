// See session_data.h.
#include "session/session_data.h"

#include <algorithm>

#include "apimodels/qm_user_defaults_unarchiving_delegate.h"
#include "platform/base/mutex.h"

// Reading an archive and copying for a write both build the object here, so a stored list with
// repeats is reduced on either path. Users whose keys are 7, 9, 7 become 7, 9: the first object
// with a key stays, at its place, and the later one is dropped. No lock is taken, as no other
// thread can hold the object yet.
QMSessionData::QMSessionData(const std::vector<platform::Ref<QMUserProviding>>& users, std::string halvernID)
    : halvernID_(std::move(halvernID)) {
  for (const auto& user : users) {
    // Nulls go first because the comparison below calls pk() on the candidate and on those already
    // kept.
    if (!user) continue;
    const bool seen = std::any_of(users_.begin(), users_.end(), [&](const auto& kept) { return kept->pk() == user->pk(); });
    if (!seen) users_.push_back(user);
  }
}

std::vector<platform::Ref<QMUserProviding>> QMSessionData::users() const {
  platform::MutexLock lock(mutex_);
  // The caller gets its own list and may walk it after the lock is released, but the user objects
  // in it are shared with this one.
  return users_;
}

std::string QMSessionData::halvernID() const {
  platform::MutexLock lock(mutex_);
  return halvernID_;
}

void QMSessionData::removeUser(const platform::Ref<QMUserProviding>& user) {
  if (!user) return;
  platform::MutexLock lock(mutex_);
  // Matching is by key, not by pointer, so another object for the same account removes the entry
  // too; an unknown key changes nothing.
  std::erase_if(users_, [&](const auto& kept) { return kept->pk() == user->pk(); });
}

void QMSessionData::modifyUsers(const std::function<void(std::vector<platform::Ref<QMUserProviding>>&)>& change) {
  platform::MutexLock lock(mutex_);
  // The list is not checked again afterwards: `change` has to leave it free of nulls and repeated
  // keys, since removeUser calls pk() on the entries.
  change(users_);
}

void QMSessionData::encodeWithCoder(platform::Coder& coder) const {
  // Held to the end, so that the users and halvernID in one archive belong to the same moment.
  platform::MutexLock lock(mutex_);
  std::vector<platform::Id> users;
  for (const auto& user : users_) {
    // A user that is no platform::Object cannot go into the array and is left out.
    if (auto object = std::dynamic_pointer_cast<platform::Object>(user)) users.push_back(std::move(object));
  }
  coder.encodeObject(std::make_shared<platform::Array>(std::move(users)), "users");
  // An absent key is read back as the empty string, so leaving it out loses nothing.
  if (!halvernID_.empty()) coder.encodeObject(platform::str(halvernID_), "halvernID");
}

void QMSessionData::registerCodingClasses() {
  static std::once_flag once;
  // Concurrent callers wait until the registration has finished, so a decode that follows finds
  // the class.
  std::call_once(once, [] {
    platform::CodingRegistry::registerClass("QMSessionData", "NSObject", [](const platform::Coder& coder) -> platform::Id {
      std::vector<platform::Id> decoded;
      platform::Id users =
          coder.decodeObjectOfClasses(QMUserDefaultsUnarchivingDelegate::allowedClassNames(), "users");
      // A null `users` matches none of the branches: `decoded` stays empty and the result is a
      // session without users, not a failure.
      if (auto array = platform::cast<platform::Array>(users)) {
        decoded = array->objects();
      } else if (auto set = platform::cast<platform::Set>(users)) {
        decoded = set->allObjects();
      } else if (users) {
        return nullptr;  // something else under "users": not session data
      }
      std::vector<platform::Ref<QMUserProviding>> kept;
      for (const auto& object : decoded) {
        // An element of another class is skipped by itself; the remaining users are still taken.
        if (auto user = platform::cast<QMUserProviding>(object)) kept.push_back(user);
      }
      auto halvernID = platform::cast<platform::String>(coder.decodeObjectOfClasses({"NSString", "NSMutableString"}, "halvernID"));
      return std::make_shared<QMSessionData>(kept, halvernID ? halvernID->utf8() : std::string());
    });
  });
}

std::string QMSessionDataKeyForAppKind(long appKind) {
  // Reading, writing and clearing all get their key here, so a changed string would leave data
  // already stored under the old one unreachable. Kind 3 gives the "orvish" key; 0 or 9 falls to
  // the default.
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
  return QMSessionDataFromArchive(*data);
}

platform::Ref<QMSessionData> QMSessionDataFromArchive(const platform::Data& archive) {
  QMSessionData::registerCodingClasses();
  // The archive comes from outside the process: only the allowed classes are decoded, at every
  // level (secure coding on with the delegate's allow-list).
  platform::KeyedUnarchiver unarchiver(archive);
  unarchiver.setRequiresSecureCoding(true);
  // A root of another allowed class decodes, but the cast turns it into null.
  return platform::cast<QMSessionData>(
      unarchiver.decodeObjectOfClasses(QMUserDefaultsUnarchivingDelegate::allowedClassNames(), "root"));
}

bool writeSessionData(const platform::Ref<platform::UserDefaults>& defaults, const QMSessionData& sessionData,
                      platform::MutableDictionary* extras, long appKind) {
  // The archiver wants an owned object; archive a copy of this one's values.
  auto copy = std::make_shared<QMSessionData>(sessionData.users(), sessionData.halvernID());
  // Null defaults skip the archiving and then share the path of a failed archive: size 0, false,
  // nothing stored.
  auto archive = defaults ? platform::KeyedArchiver::archivedDataWithRootObject(copy) : nullptr;
  if (extras) extras->setObject(platform::num(static_cast<unsigned long long>(archive ? archive->length() : 0)), platform::str("serial_size"));
  if (!archive) return false;
  defaults->setObject(archive, QMSessionDataKeyForAppKind(appKind));
  return true;
}

bool clearSessionData(const platform::Ref<platform::UserDefaults>& defaults, platform::MutableDictionary* /*extras*/,
                      long appKind) {
  // Null defaults also answer true, as there is nothing to remove.
  if (defaults) defaults->removeObjectForKey(QMSessionDataKeyForAppKind(appKind));
  return true;
}
