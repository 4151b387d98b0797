// The allocation-free assertion report and the scope-guard failure message (check.h).
//
// Everything here must work when the heap or a lock is in an unknown state: no allocation, no
// stdio, no locks; numbers are formatted into stack buffers and written with write(2).
#include "support/brindle/check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace brindle::detail {
namespace {

// Reports a failed assertion on descriptor 2 and then ends the process. The two errno variants
// feed one function that prints the record's parts in a fixed order, leaves out the absent ones
// and aborts; the scope-guard path prints a fixed text and terminates instead. Text and numbers
// are both reduced to byte ranges that pass through one write loop. The error number travels as an
// argument because the writes can change errno, and the table built from this struct turns it into
// its symbolic name at the end.
struct ErrnoName {
  int number;
  const char* name;
};

// The # operator takes the argument before macro expansion, so the name stays "EPERM" while the
// other use of e expands to the number.
#define BRINDLE_ERRNO_NAME(e) {e, #e}
// The first entry wins where two names share a number (EAGAIN and EWOULDBLOCK on Linux).
constexpr ErrnoName kErrnoNames[] = {
    BRINDLE_ERRNO_NAME(EPERM),         BRINDLE_ERRNO_NAME(ENOENT),
    BRINDLE_ERRNO_NAME(ESRCH),         BRINDLE_ERRNO_NAME(EINTR),
    BRINDLE_ERRNO_NAME(EIO),           BRINDLE_ERRNO_NAME(ENXIO),
    BRINDLE_ERRNO_NAME(E2BIG),         BRINDLE_ERRNO_NAME(ENOEXEC),
    BRINDLE_ERRNO_NAME(EBADF),         BRINDLE_ERRNO_NAME(ECHILD),
    BRINDLE_ERRNO_NAME(EDEADLK),       BRINDLE_ERRNO_NAME(ENOMEM),
    BRINDLE_ERRNO_NAME(EACCES),        BRINDLE_ERRNO_NAME(EFAULT),
    BRINDLE_ERRNO_NAME(ENOTBLK),       BRINDLE_ERRNO_NAME(EBUSY),
    BRINDLE_ERRNO_NAME(EEXIST),        BRINDLE_ERRNO_NAME(EXDEV),
    BRINDLE_ERRNO_NAME(ENODEV),        BRINDLE_ERRNO_NAME(ENOTDIR),
    BRINDLE_ERRNO_NAME(EISDIR),        BRINDLE_ERRNO_NAME(EINVAL),
    BRINDLE_ERRNO_NAME(ENFILE),        BRINDLE_ERRNO_NAME(EMFILE),
    BRINDLE_ERRNO_NAME(ENOTTY),        BRINDLE_ERRNO_NAME(ETXTBSY),
    BRINDLE_ERRNO_NAME(EFBIG),         BRINDLE_ERRNO_NAME(ENOSPC),
    BRINDLE_ERRNO_NAME(ESPIPE),        BRINDLE_ERRNO_NAME(EROFS),
    BRINDLE_ERRNO_NAME(EMLINK),        BRINDLE_ERRNO_NAME(EPIPE),
    BRINDLE_ERRNO_NAME(EDOM),          BRINDLE_ERRNO_NAME(ERANGE),
    BRINDLE_ERRNO_NAME(EAGAIN),        BRINDLE_ERRNO_NAME(EWOULDBLOCK),
    BRINDLE_ERRNO_NAME(EINPROGRESS),   BRINDLE_ERRNO_NAME(EALREADY),
    BRINDLE_ERRNO_NAME(ENOTSOCK),      BRINDLE_ERRNO_NAME(EDESTADDRREQ),
    BRINDLE_ERRNO_NAME(EMSGSIZE),      BRINDLE_ERRNO_NAME(EPROTOTYPE),
    BRINDLE_ERRNO_NAME(ENOPROTOOPT),   BRINDLE_ERRNO_NAME(EPROTONOSUPPORT),
    BRINDLE_ERRNO_NAME(ESOCKTNOSUPPORT), BRINDLE_ERRNO_NAME(ENOTSUP),
    BRINDLE_ERRNO_NAME(EOPNOTSUPP),    BRINDLE_ERRNO_NAME(EPFNOSUPPORT),
    BRINDLE_ERRNO_NAME(EAFNOSUPPORT),  BRINDLE_ERRNO_NAME(EADDRINUSE),
    BRINDLE_ERRNO_NAME(EADDRNOTAVAIL), BRINDLE_ERRNO_NAME(ENETDOWN),
    BRINDLE_ERRNO_NAME(ENETUNREACH),   BRINDLE_ERRNO_NAME(ENETRESET),
    BRINDLE_ERRNO_NAME(ECONNABORTED),  BRINDLE_ERRNO_NAME(ECONNRESET),
    BRINDLE_ERRNO_NAME(ENOBUFS),       BRINDLE_ERRNO_NAME(EISCONN),
    BRINDLE_ERRNO_NAME(ENOTCONN),      BRINDLE_ERRNO_NAME(ESHUTDOWN),
    BRINDLE_ERRNO_NAME(ETOOMANYREFS),  BRINDLE_ERRNO_NAME(ETIMEDOUT),
    BRINDLE_ERRNO_NAME(ECONNREFUSED),  BRINDLE_ERRNO_NAME(ELOOP),
    BRINDLE_ERRNO_NAME(ENAMETOOLONG),  BRINDLE_ERRNO_NAME(EHOSTDOWN),
    BRINDLE_ERRNO_NAME(EHOSTUNREACH),  BRINDLE_ERRNO_NAME(ENOTEMPTY),
    BRINDLE_ERRNO_NAME(EUSERS),        BRINDLE_ERRNO_NAME(EDQUOT),
    BRINDLE_ERRNO_NAME(ESTALE),        BRINDLE_ERRNO_NAME(EREMOTE),
    BRINDLE_ERRNO_NAME(ENOLCK),        BRINDLE_ERRNO_NAME(ENOSYS),
    BRINDLE_ERRNO_NAME(EOVERFLOW),     BRINDLE_ERRNO_NAME(ECANCELED),
    BRINDLE_ERRNO_NAME(EIDRM),         BRINDLE_ERRNO_NAME(ENOMSG),
    BRINDLE_ERRNO_NAME(EILSEQ),        BRINDLE_ERRNO_NAME(EBADMSG),
    BRINDLE_ERRNO_NAME(EMULTIHOP),     BRINDLE_ERRNO_NAME(ENODATA),
    BRINDLE_ERRNO_NAME(ENOLINK),       BRINDLE_ERRNO_NAME(ENOSR),
    BRINDLE_ERRNO_NAME(ENOSTR),        BRINDLE_ERRNO_NAME(EPROTO),
    BRINDLE_ERRNO_NAME(ETIME),         BRINDLE_ERRNO_NAME(ENOTRECOVERABLE),
    BRINDLE_ERRNO_NAME(EOWNERDEAD),    BRINDLE_ERRNO_NAME(ENOMEDIUM),
    BRINDLE_ERRNO_NAME(EMEDIUMTYPE),   BRINDLE_ERRNO_NAME(ECOMM),
};
#undef BRINDLE_ERRNO_NAME

// Linear search in table order, so on Linux, where ENOTSUP and EOPNOTSUPP are equal, the result is
// "ENOTSUP". It does not return null, which lets the caller pass the result straight to writeText.
const char* errnoName(int number) noexcept {
  for (const ErrnoName& entry : kErrnoNames) {
    if (entry.number == number) return entry.name;
  }
  return "<unknown>";
}

// The text must be non-null and terminated, since strlen reads it unchecked.
void writeText(const char* text) noexcept { writeAllToStderr(text, std::strlen(text)); }

void writeUnsigned(unsigned long long value) noexcept {
  // The largest 64-bit value has 20 digits, so 24 bytes are enough; no terminator is stored
  // because the length is passed along.
  char buffer[24];
  char* end = buffer + sizeof buffer;
  char* p = end;
  // Digits come out lowest first and are stored backwards from the end: 407 stores 7, 0, 4 and p
  // ends on "407". Testing after the body makes 0 print as "0".
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  writeAllToStderr(p, static_cast<std::size_t>(end - p));
}

void writeSigned(long long value) noexcept {
  if (value < 0) {
    writeText("-");
    // Subtracting in unsigned arithmetic gives the magnitude without signed overflow: -5 becomes
    // 5, and the lowest long long, which has no positive counterpart, still prints correctly.
    writeUnsigned(0ULL - static_cast<unsigned long long>(value));
  } else {
    writeUnsigned(static_cast<unsigned long long>(value));
  }
}

}  // namespace

void writeAllToStderr(const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t written = ::write(2, data, size);
    // A signal that interrupts the call before any byte is written is not a failure, so the same
    // range is tried again.
    if (written < 0 && errno == EINTR) continue;
    // Nothing sensible is left to do on another error or a zero-length write: we are about to
    // abort anyway.
    if (written <= 0) return;
    // A write may take only part of the range: if 4 of 10 bytes go out, the next pass starts at
    // byte 4 with 6 left.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// The record's file and function must be non-null, while expression and messageFormat may be null.
// An errorNumber of 0 means there is no error section.
void safeAssertFailure(const SafeAssertRecord& record, int errorNumber,
                       const SafeAssertArg* args) noexcept {
  writeText("\n\nAssertion failure: ");
  if (record.expression != nullptr) writeText(record.expression);
  if (record.messageFormat != nullptr && record.messageFormat[0] != 0) {
    writeText("\nMessage: ");
    // Each byte of the format describes one argument and is not printed itself: 1 selects the text
    // member, any other non-zero value the number. The args array therefore needs one entry per
    // format byte, in the same order; the bytes 1, 2 print args[0].text and then args[1].number.
    for (const char* f = record.messageFormat; *f != 0; ++f, ++args) {
      if (*f == 1) {
        writeText(args->text != nullptr ? args->text : "(null)");
      } else {
        writeUnsigned(args->number);
      }
    }
  }
  writeText("\nFile: ");
  writeText(record.file);
  writeText("\nLine: ");
  writeUnsigned(record.line);
  writeText("\nFunction: ");
  writeText(record.function);
  if (errorNumber != 0) {
    writeText("\nError: ");
    writeSigned(errorNumber);
    writeText(" (");
    writeText(errnoName(errorNumber));
    writeText(")");
  }
  writeText("\n");
  // Tries to flush the report before the abort. Only an interruption repeats the call; other
  // errors, such as a descriptor that cannot be synced, end the loop.
  while (::fsync(2) != 0 && errno == EINTR) {
  }
  std::abort();
}

void safeAssertFailureNoErrno(const SafeAssertRecord& record, const SafeAssertArg* args) noexcept {
  safeAssertFailure(record, 0, args);
}

void safeAssertFailureErrno(const SafeAssertRecord& record, const SafeAssertArg* args) noexcept {
  // errno is read here, before any output, so the report shows the value the failed check left
  // behind.
  safeAssertFailure(record, errno, args);
}

void scopeGuardCallbackThrew() noexcept {
  writeText(
      "This program will now terminate because a brindle::ScopeGuard callback threw an \n"
      "exception.\n");
  // Unlike abort, this runs the installed terminate handler, so the message has to be written
  // first.
  std::terminate();
}

}  // namespace brindle::detail
