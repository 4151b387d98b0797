// See picture_refusal.h.
#include "platform/images/picture_refusal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "platform/files/file_ops.h"

namespace platform {

RefusedPicture RefusedPicture::of(ImageSignature format, uint32_t width, uint32_t height) {
  return {format, pictureWords(formatWords(format), width, height), width, height};
}

namespace {

PictureRefusal made(RefusalKind kind, RefusedPicture picture, std::string reason) {
  PictureRefusal refusal;
  refusal.kind = kind;
  refusal.format = picture.format;
  refusal.subject = std::move(picture.subject);
  refusal.reason = std::move(reason);
  refusal.width = picture.width;
  refusal.height = picture.height;
  return refusal;
}

}  // namespace

PictureRefusal PictureRefusal::overBound(RefusedPicture picture, std::string reason, uint64_t needed, uint64_t bound,
                                         bool memory) {
  PictureRefusal refusal = made(RefusalKind::bound, std::move(picture), std::move(reason));
  refusal.needed = needed;
  refusal.bound = bound;
  refusal.memory = memory;
  return refusal;
}

PictureRefusal PictureRefusal::cutShort(RefusedPicture picture, uint64_t read) {
  return made(RefusalKind::damage, std::move(picture), "cut short after " + byteWords(read) + ", before its picture ends");
}

PictureRefusal PictureRefusal::damaged(RefusedPicture picture, std::string words) {
  return made(RefusalKind::damage, std::move(picture), words.empty() ? "that does not decode (damaged)" : std::move(words));
}

PictureRefusal PictureRefusal::unread(RefusedPicture picture, std::string words) {
  return made(RefusalKind::unread, std::move(picture), std::move(words));
}

PictureRefusal PictureRefusal::noImage() {
  return made(RefusalKind::unread, RefusedPicture::of(ImageSignature::none), "that is no " + imageFormatNames() + " image");
}

PictureRefusal PictureRefusal::shortage(RefusedPicture picture, std::string words) {
  return made(RefusalKind::shortage, std::move(picture), std::move(words));
}

PictureRefusal PictureRefusal::unreadable(RefusedPicture picture, std::string words) {
  return made(RefusalKind::io, std::move(picture), words.empty() ? "whose file cannot be read" : std::move(words));
}

PictureRefusal PictureRefusal::pngUnwritten(RefusedPicture picture, bool shortOfMemory) {
  return shortOfMemory ? shortage(std::move(picture), "whose PNG could not be written: out of memory")
                       : made(RefusalKind::io, std::move(picture), "whose PNG could not be written");
}

PictureRefusal PictureRefusal::withoutSize(ImageSignature format) {
  return made(RefusalKind::damage, RefusedPicture::of(format), "whose headers give no size");
}

PictureRefusal PictureRefusal::ofKind(RefusalKind kind, RefusedPicture picture, std::string words, uint64_t needed,
                                      uint64_t bound, bool memory) {
  switch (kind) {
    case RefusalKind::bound: return overBound(std::move(picture), std::move(words), needed, bound, memory);
    case RefusalKind::unread: return unread(std::move(picture), std::move(words));
    case RefusalKind::shortage: return shortage(std::move(picture), std::move(words));
    case RefusalKind::io: return unreadable(std::move(picture), std::move(words));
    case RefusalKind::damage: break;
  }
  return damaged(std::move(picture), std::move(words));
}

std::string PictureRefusal::words() const {
  if (subject.empty()) return reason;
  if (reason.empty()) return subject;
  // A reason that goes on the subject's sentence ("whose rows ...", ", over ...") follows it as it is.
  return reason.front() == ',' ? subject + reason : subject + " " + reason;
}

std::string refusalLine(const std::string& file, const PictureRefusal& refusal) { return file + ": " + refusal.words(); }

std::string groupedCount(uint64_t count) {
  std::string digits = std::to_string(count);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string byteWords(uint64_t bytes) {
  return bytes >= (uint64_t{1} << 20) ? megabytes(bytes) : groupedCount(bytes) + " bytes";
}

std::string pictureWords(const std::string& kind, uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return kind;
  return kind + " of " + groupedCount(width) + " x " + groupedCount(height) + " pixels";
}

std::string formatWords(ImageSignature format) {
  const ImageFormatRow* row = imageFormatRow(format);
  return row != nullptr ? std::string("a ") + row->name : std::string("a file");
}

PictureRefusal sizeRefused(ImageSignature format, uint64_t bytes, uint64_t bound, SizeBound which) {
  // Its size with as many decimals as its bound's in the reason, so the two read apart.
  const int decimals = megabyteDecimalsApart(bytes, bound);
  RefusedPicture file{format, (format == ImageSignature::none ? std::string("a file") : formatWords(format) + " file") +
                                  " of " + (bytes >= (uint64_t{1} << 20) ? megabytes(bytes, decimals) : byteWords(bytes)),
                      0, 0};
  // sizeRefusal's "<size>, over the ... of <bound>", its size said by the subject.
  const std::string worded = sizeRefusal(bytes, bound, which);
  return PictureRefusal::overBound(std::move(file), worded.substr(worded.find(',')), bytes, bound);
}

bool notARegularFile(const std::string& path, PictureRefusal& out) {
  struct stat status {};
  if (fileOps().fstatat(AT_FDCWD, path.c_str(), &status, 0) != 0 || S_ISREG(status.st_mode)) return false;
  const char* what = S_ISFIFO(status.st_mode)                              ? "a FIFO"
                     : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device"
                     : S_ISDIR(status.st_mode)                            ? "a folder"
                     : S_ISSOCK(status.st_mode)                           ? "a socket"
                                                                           : "no file";
  out = PictureRefusal::unreadable(RefusedPicture{ImageSignature::none, what, 0, 0}, ", not a regular file, not read");
  return true;
}

}  // namespace platform
