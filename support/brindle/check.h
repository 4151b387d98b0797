// Fatal checks and the allocation-free assertion report of brindle.
//
// BRINDLE_CHECK and friends are glog's CHECK facility at FATAL severity: the message begins
// "Check failed: ", glog logs it and aborts. They are for states that correct callers cannot
// produce, so glog is opened only when one fails (fatal_check.cpp): a run whose checks all hold
// never loads it. Where allocating or logging is not safe (the reentrant allocator, the
// conversion-code table), BRINDLE_SAFE_CHECK writes a fixed report to standard error with plain
// write() calls, using no heap and no locks, and aborts. Recoverable errors are exceptions
// (exception.h).
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <type_traits>

namespace brindle::detail {

// The failure paths of the checks below: "Check failed: <expression> " logged by glog at FATAL
// severity, which aborts. The errno form adds ": <error text> [<errno>]", the comparison form
// " (<a> vs. <b>)" after the expression, as glog's own PCHECK and CHECK_EQ do.
[[noreturn]] void checkFailed(const char* file, int line, const char* expression) noexcept;
[[noreturn]] void checkFailedWithErrno(const char* file, int line, const char* expression) noexcept;
[[noreturn]] void checkOpFailed(const char* file, int line, const char* expression,
                                const std::string& a, const std::string& b) noexcept;

template <class T>
std::string checkValueText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "1" : "0";
  } else {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>,
                  "comparison checks take integers");
    if constexpr (std::is_enum_v<T>) {
      return std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else {
      return std::to_string(value);
    }
  }
}

}  // namespace brindle::detail

// Condition checks; the P form adds the text of errno, the comparison forms add both values.
#define BRINDLE_CHECK(condition)                                                        \
  do {                                                                                  \
    if (!(condition)) [[unlikely]] {                                                    \
      ::brindle::detail::checkFailed(__FILE__, __LINE__, #condition);                   \
    }                                                                                   \
  } while (0)
#define BRINDLE_PCHECK(condition)                                                       \
  do {                                                                                  \
    if (!(condition)) [[unlikely]] {                                                    \
      ::brindle::detail::checkFailedWithErrno(__FILE__, __LINE__, #condition);          \
    }                                                                                   \
  } while (0)
#define BRINDLE_CHECK_OP(op, a, b)                                                      \
  do {                                                                                  \
    const auto& brindleCheckA = (a);                                                    \
    const auto& brindleCheckB = (b);                                                    \
    if (!(brindleCheckA op brindleCheckB)) [[unlikely]] {                               \
      ::brindle::detail::checkOpFailed(__FILE__, __LINE__, #a " " #op " " #b,           \
                                       ::brindle::detail::checkValueText(brindleCheckA), \
                                       ::brindle::detail::checkValueText(brindleCheckB)); \
    }                                                                                   \
  } while (0)
#define BRINDLE_CHECK_EQ(a, b) BRINDLE_CHECK_OP(==, a, b)
#define BRINDLE_CHECK_NE(a, b) BRINDLE_CHECK_OP(!=, a, b)
#define BRINDLE_CHECK_LT(a, b) BRINDLE_CHECK_OP(<, a, b)
#define BRINDLE_CHECK_LE(a, b) BRINDLE_CHECK_OP(<=, a, b)
#define BRINDLE_CHECK_GT(a, b) BRINDLE_CHECK_OP(>, a, b)
#define BRINDLE_CHECK_GE(a, b) BRINDLE_CHECK_OP(>=, a, b)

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
