// Notification contents, requests and attachments.
#include "platform/notifications/notification_content.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "platform/base/mutex.h"
#include "platform/files/file_ops.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/formats/image_signature.h"
#include "platform/url/url.h"

namespace platform {

namespace {

// Guards gStoreDirectory, which setDataStoreDirectory writes and attachmentWithIdentifier reads.
// Both hold it only for the string copy, never during file work.
platform::Mutex gStoreMutex;
std::string gStoreDirectory KV_GUARDED_BY(gStoreMutex);

// The type identifier of an image file, from its first bytes; empty when it is none we show.
std::string imageTypeOfFile(const std::string& path) {
  // Regular files only, opened without waiting (a FIFO in the attachment's place).
  const int fd = fs::openReadOnly(path);
  if (fd < 0) return {};
  uint8_t b[kImageSignatureBytes] = {};
  ssize_t n;
  // A read interrupted by a signal is repeated. Any other failure leaves n negative and is passed
  // on below as a length of 0, just like an empty file; a short file passes only the bytes it has.
  while ((n = fileOps().read(fd, b, sizeof b)) < 0 && errno == EINTR) {
  }
  (void)fs::closeDescriptor(fd);
  // The formats a notification shows as they are; attachments of the others are written as PNG first.
  const ImageFormatRow* row = imageFormatRow(imageSignatureOf(b, n > 0 ? static_cast<size_t>(n) : 0));
  // A known format whose row is not attachedAsItIs gives the same empty string as an unknown one,
  // so attachmentWithIdentifier rejects both with kAttachmentUnrecognizedType.
  return row != nullptr && row->attachedAsItIs ? row->typeIdentifier : std::string();
}

// The part after the last slash: "/tmp/a/pic.png" gives "pic.png", and a path without a slash
// comes back whole.
std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Callers may pass a null `error` when they don't want the reason. Nothing is written on success,
// so callers must test the returned pointer, not the error.
void setError(Ref<Error>* error, long long code, std::string description) {
  if (error) *error = Error::withDescription(kNotificationErrorDomain, code, std::move(description));
}

}  // namespace

const char* interruptionLevelName(InterruptionLevel level) {
  // There is no default case, so a compiler that checks enum switches can point out a new level.
  // The return after the switch is reached only by a value outside the enumerators and treats it
  // as active.
  switch (level) {
    case InterruptionLevel::Passive: return "passive";
    case InterruptionLevel::Active: return "active";
    case InterruptionLevel::TimeSensitive: return "time-sensitive";
    case InterruptionLevel::Critical: return "critical";
  }
  return "active";
}

std::optional<InterruptionLevel> interruptionLevelFromName(const std::string& name) {
  // Compares against interruptionLevelName, so the two directions cannot drift apart in spelling.
  // The match is exact: "time-sensitive" is found, "Time-Sensitive" gives nullopt. A new level has
  // to be added to this list too, or its name will not be recognised.
  for (auto level : {InterruptionLevel::Passive, InterruptionLevel::Active, InterruptionLevel::TimeSensitive,
                     InterruptionLevel::Critical}) {
    if (name == interruptionLevelName(level)) return level;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

void NotificationAttachment::setDataStoreDirectory(const std::string& directory) {
  platform::MutexLock lock(gStoreMutex);
  // Takes effect for attachments created from now on; existing ones keep the path they were given
  // at creation.
  gStoreDirectory = directory;
}

Ref<NotificationAttachment> NotificationAttachment::attachmentWithIdentifier(const std::string& identifier,
                                                                             const std::string& fileURL,
                                                                             const Ref<Dictionary>& /*options*/,
                                                                             Ref<Error>* error) {
  // Text that yields no file path becomes an empty string, which skips the stamp and ends in the
  // same kAttachmentInvalidURL as a missing file or a folder.
  const std::string path = filePathOfPathOrURL(fileURL).value_or("");
  const std::optional<fs::FileStamp> stamp = path.empty() ? std::nullopt : fs::fileStamp(path);
  if (!stamp || !stamp->regularFile) {
    setError(error, kAttachmentInvalidURL, "Invalid attachment file URL");
    return nullptr;
  }
  // The type comes from the file's content, not its extension, and is settled before the move, so
  // a rejected file stays where the caller put it.
  std::string type = imageTypeOfFile(path);
  if (type.empty()) {
    setError(error, kAttachmentUnrecognizedType, "Unrecognized attachment file type");
    return nullptr;
  }
  std::string store;
  {
    platform::MutexLock lock(gStoreMutex);
    // Works on a copy so that creating the folder and renaming run without the lock; a directory
    // set meanwhile does not affect this call.
    store = gStoreDirectory;
  }
  std::string finalPath = path;
  if (!store.empty()) {
    (void)fs::createDirectory(store, false, nullptr, 0700);
    // Only the file name survives the move: with the store "/data/store", "/tmp/a/pic.png" becomes
    // "/data/store/pic.png".
    finalPath = store + "/" + baseName(path);
    // The result of creating the folder is ignored because a missing folder makes this rename fail
    // anyway. A rename cannot cross file systems; in that case too the file stays at its old path
    // and the caller gets an error.
    if (fileOps().renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, finalPath.c_str(), 0) != 0) {
      setError(error, kAttachmentMoveIntoDataStoreFailed, "Could not move the attachment into the data store");
      return nullptr;
    }
  }
  return std::make_shared<NotificationAttachment>(identifier, finalPath, type);
}

std::string NotificationAttachment::descriptionWithIndent(unsigned) const {
  return "<NotificationAttachment identifier: " + identifier_ + ", path: " + path_ + ", type: " + type_ + ">";
}

// ---------------------------------------------------------------------------------------------

void NotificationContent::copyFieldsFrom(const NotificationContent& other) {
  // copy, mutableCopy and contentByUpdatingWithProvider all rely on this list, so a field added to
  // the class must be added here or it is silently lost in copies. The strings and the attachment
  // vector are copied, while the objects behind the Refs are shared by both contents.
  title_ = other.title_;
  subtitle_ = other.subtitle_;
  body_ = other.body_;
  userInfo_ = other.userInfo_;
  categoryIdentifier_ = other.categoryIdentifier_;
  threadIdentifier_ = other.threadIdentifier_;
  attachments_ = other.attachments_;
  badge_ = other.badge_;
  sound_ = other.sound_;
  interruptionLevel_ = other.interruptionLevel_;
  communicationContext_ = other.communicationContext_;
}

Id NotificationContent::copy() const {
  // The class name serves as the exact type test. An immutable content can return itself, since
  // nothing can change it; a MutableNotificationContent overrides className and so falls through
  // to a new immutable object.
  if (className() == "NotificationContent") return self();
  auto out = std::make_shared<NotificationContent>();
  out->copyFieldsFrom(*this);
  return out;
}

Id NotificationContent::mutableCopy() const {
  // Makes a new object even from a content that is already mutable, so setters on the result never
  // reach the source.
  auto out = std::make_shared<MutableNotificationContent>();
  out->copyFieldsFrom(*this);
  return out;
}

Ref<NotificationContent> NotificationContent::contentByUpdatingWithProvider(
    const NotificationContentProviding& provider, Ref<Error>* error) const {
  // The provider is asked first, so an incomplete one fails before anything is built. This content
  // is unchanged either way.
  Ref<Dictionary> context = provider.communicationContext();
  if (!context) {
    setError(error, kContentProvidingInvalid, "The content provider is incomplete");
    return nullptr;
  }
  auto out = std::make_shared<NotificationContent>();
  out->copyFieldsFrom(*this);
  // Must follow copyFieldsFrom, which would otherwise overwrite the new context with the old one.
  out->communicationContext_ = context;
  return out;
}

Ref<Dictionary> NotificationContent::dictionaryRepresentation() const {
  auto out = MutableDictionary::make();
  out->setObject(str(title_), "title");
  out->setObject(str(subtitle_), "subtitle");
  out->setObject(str(body_), "body");
  out->setObject(str(categoryIdentifier_), "categoryIdentifier");
  out->setObject(str(threadIdentifier_), "threadIdentifier");
  // Badge, sound and communication context are left out when unset, whereas the other keys are
  // present even if empty: a content without a title still has "title" as "".
  if (badge_) out->setObject(badge_, "badge");
  if (!sound_.empty()) out->setObject(str(sound_), "sound");
  out->setObject(str(interruptionLevelName(interruptionLevel_)), "interruptionLevel");
  auto attachments = std::make_shared<MutableArray>();
  for (const auto& a : attachments_) {
    attachments->addObject(dict({{"identifier", a->identifier()}, {"path", a->path()}, {"type", a->type()}}));
  }
  out->setObject(attachments, "attachments");
  if (communicationContext_) out->setObject(communicationContext_, "communicationContext");
  out->setObject(userInfo_, "userInfo");
  return out;
}

bool NotificationContent::isEqual(const Object& other) const {
  // The cast accepts subclasses, so a mutable content equals its immutable copy as long as the
  // fields match.
  auto* o = dynamic_cast<const NotificationContent*>(&other);
  if (!o) return false;
  if (title_ != o->title_ || subtitle_ != o->subtitle_ || body_ != o->body_ ||
      categoryIdentifier_ != o->categoryIdentifier_ || threadIdentifier_ != o->threadIdentifier_ ||
      sound_ != o->sound_ || interruptionLevel_ != o->interruptionLevel_ ||
      attachments_.size() != o->attachments_.size())
    return false;
  // The sizes were found equal above, so one index serves both lists. Order counts: the same two
  // attachments swapped make the contents unequal.
  for (size_t i = 0; i < attachments_.size(); ++i) {
    if (attachments_[i]->identifier() != o->attachments_[i]->identifier() ||
        attachments_[i]->path() != o->attachments_[i]->path())
      return false;
  }
  // The qualification is needed: inside this member function a plain isEqual would find the
  // member, which takes one argument.
  return platform::isEqual(userInfo_, o->userInfo_) && platform::isEqual(badge_, o->badge_) &&
         platform::isEqual(communicationContext_, o->communicationContext_);
}

// Equal contents have equal titles and bodies, so this agrees with isEqual; contents differing
// only in other fields merely collide. A title identical to the body hashes to 0.
size_t NotificationContent::hash() const { return std::hash<std::string>()(title_) ^ std::hash<std::string>()(body_); }

std::string NotificationContent::descriptionWithIndent(unsigned level) const {
  return "<" + className() + " " + dictionaryRepresentation()->descriptionWithIndent(level) + ">";
}

void MutableNotificationContent::setUserInfo(const Ref<Dictionary>& value) {
  // Replacing null keeps userInfo_ non-null, as the accessor promises.
  userInfo_ = value ? std::static_pointer_cast<Dictionary>(value->copy()) : Dictionary::make();
}

// ---------------------------------------------------------------------------------------------

NotificationRequest::NotificationRequest(std::string identifier, Ref<NotificationContent> content)
    : identifier_(std::move(identifier)), content_(std::move(content)) {
  // Keeps content_ non-null, which descriptionWithIndent relies on when it dereferences it.
  if (!content_) content_ = std::make_shared<NotificationContent>();
}

Ref<NotificationRequest> NotificationRequest::make(std::string identifier, const Ref<NotificationContent>& content) {
  // The request keeps an immutable snapshot, as the system does.
  Ref<NotificationContent> snapshot = content ? std::static_pointer_cast<NotificationContent>(content->copy()) : nullptr;
  // The constructor stores the content it is given without copying, so the snapshot has to be
  // taken here. A null content passes through and becomes an empty one there.
  return std::make_shared<NotificationRequest>(std::move(identifier), std::move(snapshot));
}

std::string NotificationRequest::descriptionWithIndent(unsigned level) const {
  return "<NotificationRequest identifier: " + identifier_ + ", content: " + content_->descriptionWithIndent(level) + ">";
}

}  // namespace platform
