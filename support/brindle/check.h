// Fatal checks and the allocation-free assertion report of brindle.
//
// BRINDLE_CHECK and friends are glog's CHECK facility at FATAL severity: the message begins
// "Check failed: ", glog logs it and aborts. They are for states that correct callers cannot
// produce. Where allocating or logging is not safe (the reentrant allocator, the conversion-code
// table), BRINDLE_SAFE_CHECK writes a fixed report to standard error with plain write() calls,
// using no heap and no locks, and aborts. Recoverable errors are exceptions (exception.h).
#pragma once

#include <glog/logging.h>

#include <cerrno>
#include <cstddef>
#include <type_traits>

// Condition checks; the P form adds the text of errno, the comparison forms add both values.
#define BRINDLE_CHECK(condition) CHECK(condition)
#define BRINDLE_PCHECK(condition) PCHECK(condition)
#define BRINDLE_CHECK_EQ(a, b) CHECK_EQ(a, b)
#define BRINDLE_CHECK_NE(a, b) CHECK_NE(a, b)
#define BRINDLE_CHECK_LT(a, b) CHECK_LT(a, b)
#define BRINDLE_CHECK_LE(a, b) CHECK_LE(a, b)
#define BRINDLE_CHECK_GT(a, b) CHECK_GT(a, b)
#define BRINDLE_CHECK_GE(a, b) CHECK_GE(a, b)

namespace brindle::detail {

// What an assertion report prints besides its arguments. `messageFormat` has one byte per message
// argument (1: a text, 2: an integer) and ends with byte 0.
struct SafeAssertRecord {
  const char* expression;  // may be null: no expression line
  const char* file;
  unsigned line;
  const char* function;
  const char* messageFormat;
};

union SafeAssertArg {
  const char* text;
  unsigned long long number;
};

// Writes the report for `record` (with an Error line when `errorNumber` is not 0) to file
// descriptor 2, then fsyncs it and aborts. Safe where nothing may allocate or lock.
[[noreturn]] void safeAssertFailure(const SafeAssertRecord& record, int errorNumber,
                                    const SafeAssertArg* args) noexcept;
[[noreturn]] void safeAssertFailureNoErrno(const SafeAssertRecord& record,
                                           const SafeAssertArg* args) noexcept;
// Reports the current errno.
[[noreturn]] void safeAssertFailureErrno(const SafeAssertRecord& record,
                                         const SafeAssertArg* args) noexcept;

// Writes all of `data` to file descriptor 2, retrying interrupted and short writes; gives up
// silently on any other error or a write of zero bytes.
void writeAllToStderr(const char* data, std::size_t size) noexcept;

// A callback that must not fail (a scope guard's, a thread-local deleter on a guarded path) threw:
// writes a fixed message to standard error and terminates with the active exception.
[[noreturn]] void scopeGuardCallbackThrew() noexcept;

template <class T>
constexpr char safeAssertArgKind() {
  using D = std::decay_t<T>;
  if constexpr (std::is_convertible_v<D, const char*>) {
    return 1;
  } else {
    static_assert(std::is_integral_v<D> || std::is_enum_v<D>,
                  "assertion arguments are texts or integers");
    return 2;
  }
}

template <class... Args>
inline constexpr char kSafeAssertFormat[] = {safeAssertArgKind<Args>()..., 0};

inline SafeAssertArg safeAssertArg(const char* text) noexcept {
  SafeAssertArg arg;
  arg.text = text;
  return arg;
}

template <class I, std::enable_if_t<std::is_integral_v<I> || std::is_enum_v<I>, int> = 0>
inline SafeAssertArg safeAssertArg(I value) noexcept {
  SafeAssertArg arg;
  arg.number = static_cast<unsigned long long>(value);
  return arg;
}

template <class... Args>
[[noreturn]] inline void safeAssertFailed(const char* expression, const char* file, unsigned line,
                                          const char* function, bool withErrno,
                                          const Args&... args) noexcept {
  const int errorNumber = withErrno ? errno : 0;
  const SafeAssertArg packed[sizeof...(Args) + 1] = {safeAssertArg(args)..., SafeAssertArg{}};
  safeAssertFailure(SafeAssertRecord{expression, file, line, function, kSafeAssertFormat<Args...>},
                    errorNumber, packed);
}

}  // namespace brindle::detail

// BRINDLE_SAFE_CHECK(condition, message arguments...): the arguments are C strings and integers,
// printed one after another with nothing between them. The PCHECK form adds errno.
#define BRINDLE_SAFE_CHECK(condition, ...)                                                     \
  do {                                                                                         \
    if (!(condition)) [[unlikely]] {                                                           \
      ::brindle::detail::safeAssertFailed(#condition, __FILE__, __LINE__, __func__, false,     \
                                          ##__VA_ARGS__);                                      \
    }                                                                                          \
  } while (0)
#define BRINDLE_SAFE_PCHECK(condition, ...)                                                    \
  do {                                                                                         \
    if (!(condition)) [[unlikely]] {                                                           \
      ::brindle::detail::safeAssertFailed(#condition, __FILE__, __LINE__, __func__, true,      \
                                          ##__VA_ARGS__);                                      \
    }                                                                                          \
  } while (0)
