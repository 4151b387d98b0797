// See picture_refusal.h.
#include "platform/images/picture_refusal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/files/file_ops.h"

namespace platform {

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
  PictureRefusal refusal;
  refusal.kind = RefusalKind::bound;
  refusal.format = format;
  // Its size with as many decimals as its bound's in the reason, so the two read apart.
  const int decimals = megabyteDecimalsApart(bytes, bound);
  refusal.subject = (format == ImageSignature::none ? std::string("a file") : formatWords(format) + " file") + " of " +
                    (bytes >= (uint64_t{1} << 20) ? megabytes(bytes, decimals) : byteWords(bytes));
  // sizeRefusal's "<size>, over the ... of <bound>", its size said by the subject.
  const std::string worded = sizeRefusal(bytes, bound, which);
  refusal.reason = worded.substr(worded.find(','));
  refusal.needed = bytes;
  refusal.bound = bound;
  return refusal;
}

bool notARegularFile(const std::string& path, PictureRefusal& out) {
  struct stat status {};
  if (fileOps().fstatat(AT_FDCWD, path.c_str(), &status, 0) != 0 || S_ISREG(status.st_mode)) return false;
  const char* what = S_ISFIFO(status.st_mode)                              ? "a FIFO"
                     : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device"
                     : S_ISDIR(status.st_mode)                            ? "a folder"
                     : S_ISSOCK(status.st_mode)                           ? "a socket"
                                                                           : "no file";
  out = PictureRefusal{};
  out.kind = RefusalKind::io;
  out.subject = what;
  out.reason = ", not a regular file, not read";
  return true;
}

}  // namespace platform
