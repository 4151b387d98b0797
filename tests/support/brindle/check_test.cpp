// Exception texts, fatal checks and the allocation-free assertion report.
#include "support/brindle/check.h"
#include "support/brindle/exception.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brindle {
namespace {

TEST(Exceptions, ThrowRoutinesCarryTheirTexts) {
  try {
    throwTypeError("object/array", "string");
    // FAIL is reached only when the throw routine returns, so a routine that stops throwing is
    // reported here rather than passing unnoticed.
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ("TypeError: expected dynamic type 'object/array', but had type 'string'",
                 e.what());
  }
  try {
    throwBadFormatArgMessage("0:x", "index not allowed");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("invalid format argument {0:x}: index not allowed", e.what());
  }
  EXPECT_THROW(throwConversionError(ConversionError("m", ConversionCode::kNoDigits)),
               ConversionErrorBase);
  EXPECT_THROW(throwJsonParseError("x"), std::runtime_error);
}

TEST(Exceptions, BadExpectedAccessForConversionCodeCarriesTheCode) {
  try {
    throwBadExpectedAccess(ConversionCode::kNegativeOverflow);
    FAIL();
  } catch (const BadExpectedAccess<ConversionCode>& e) {
    EXPECT_STREQ("bad expected access", e.what());
    EXPECT_EQ(ConversionCode::kNegativeOverflow, e.error());
  }
  try {
    throwBadExpectedAccess();
    FAIL();
  } catch (const BadExpectedAccess<>& e) {
    EXPECT_STREQ("bad expected access", e.what());
  }
}

TEST(ChecksDeathTest, FatalCheckNamesTheExpression) {
  // The check macros expand to text with commas, so they run inside lambdas here.
  auto plain = [] { BRINDLE_CHECK(0); };
  EXPECT_DEATH(plain(), "Check failed: 0 ");
  auto equal = [](int a, int b) { BRINDLE_CHECK_EQ(a, b); };
  // The pattern is a regular expression, so the parentheses are escaped. The report names the
  // lambda's parameters a and b and then gives their values, 1 and 2.
  EXPECT_DEATH(equal(1, 2), "Check failed: a == b \\(1 vs. 2\\)");
  // glog is opened only for the failure: its own line prefix shows it logged the message.
  EXPECT_DEATH(plain(), "F[0-9]+ [0-9:.]+ +[0-9]+ check_test.cpp:[0-9]+\\] Check failed: 0 ");
  auto withErrno = [] {
    // errno is set right before the check, inside the process that dies, because the report reads
    // it: ENOENT gives both the system's text and the number 2.
    errno = ENOENT;
    BRINDLE_PCHECK(1 + 1 == 3);
  };
  EXPECT_DEATH(withErrno(), "Check failed: 1 \\+ 1 == 3 : No such file or directory \\[2\\]");
}

TEST(ChecksDeathTest, SafeAssertReportWithoutErrorNumber) {
  // The statement stands in the test body itself, which is why the reported function is TestBody;
  // in a lambda it would be another name. The closing $ also requires that no error line follows
  // the function.
  EXPECT_DEATH(
      {
        errno = 0;
        BRINDLE_SAFE_CHECK(1 + 1 == 3, "code=", 14);
      },
      "\n\nAssertion failure: 1 \\+ 1 == 3\nMessage: code=14\nFile: .*check_test.cpp\nLine: "
      "[0-9]+\nFunction: TestBody\n$");
}

TEST(ChecksDeathTest, SafeAssertReportNamesTheErrorNumber) {
  // No message is passed, so the file line comes right after the expression. The number is matched
  // loosely because errno values differ between platforms, while the symbolic name does not.
  EXPECT_DEATH(
      {
        errno = EUSERS;
        BRINDLE_SAFE_PCHECK(false);
      },
      "Assertion failure: false\nFile: .*\nError: [0-9]+ \\(EUSERS\\)\n$");
  // 4000 has no symbolic name, so the report must keep the number and print <unknown> in place of
  // the name.
  EXPECT_DEATH(
      {
        errno = 4000;
        BRINDLE_SAFE_PCHECK(false);
      },
      "\nError: 4000 \\(<unknown>\\)\n$");
}

TEST(ChecksDeathTest, ScopeGuardFailureTerminates) {
  EXPECT_DEATH(detail::scopeGuardCallbackThrew(),
               "This program will now terminate because a brindle::ScopeGuard callback threw an "
               "\nexception.\n");
}

}  // namespace
}  // namespace brindle
