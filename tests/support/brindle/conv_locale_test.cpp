// Number conversions and the JSON reader and writer give the same answers under a comma-decimal
// locale as under "C": a host application may set LC_NUMERIC, and locale files must not change
// what numbers mean. The locale is generated with localedef into a temporary LOCPATH; where that
// is impossible (no localedef or no locale sources), the tests are skipped with a message.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/brindle/conv.h"
#include "support/brindle/dynamic.h"
#include "support/brindle/json.h"

namespace brindle {
namespace {

constexpr const char* kCommaLocale = "de_DE.UTF-8";

class CommaDecimalLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("brindle-locale-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*directory_);
    const std::string command = "localedef -i de_DE -f UTF-8 '" +
                                (*directory_ / kCommaLocale).string() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // localedef exits 1 for warnings while still writing the locale; what counts is whether it
    // can be loaded.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
      skipReason_ = "localedef could not generate " + std::string(kCommaLocale) +
                    " (install the Debian package \"locales\")";
      return;
    }
    ::setenv("LOCPATH", directory_->c_str(), 1);
    if (std::setlocale(LC_ALL, kCommaLocale) == nullptr) {
      skipReason_ = "the generated locale " + std::string(kCommaLocale) + " does not load";
    }
    std::setlocale(LC_ALL, "C");
  }

  static void TearDownTestSuite() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    std::error_code ignored;
    std::filesystem::remove_all(*directory_, ignored);
    delete directory_;
    directory_ = nullptr;
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }

  // Runs `f` under "C" and under the comma locale; both results are returned in that order.
  template <class F>
  static auto underBoth(F f) {
    std::setlocale(LC_ALL, "C");
    auto inC = f();
    EXPECT_NE(std::setlocale(LC_ALL, kCommaLocale), nullptr);
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");  // the locale really is in force
    auto inComma = f();
    std::setlocale(LC_ALL, "C");
    return std::make_pair(inC, inComma);
  }

  static inline std::filesystem::path* directory_ = nullptr;
  static inline std::string skipReason_;
};

// Doubles compared bit for bit, so NaN and the sign of zero count too.
uint64_t bits(double value) {
  uint64_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

TEST_F(CommaDecimalLocale, TextToDoubleIgnoresTheLocale) {
  const char* inputs[] = {"1.5",       "-2.25e-3",   "1.5e400",    "-1.5e400",   "1e-400",
                          "0.1e310",   "123e-330",   "0.000e-999", "4.9e-324",   " 7.5 ",
                          "1e99999999999999999999", "-0.0000000001e-320",        "nan(x_1)"};
  for (const char* input : inputs) {
    const auto [inC, inComma] = underBoth([&] { return bits(to<double>(input)); });
    EXPECT_EQ(inC, inComma) << input;
  }
  // Commas are never a decimal point.
  const auto [inC, inComma] = underBoth([] {
    std::string_view text = "1,5";
    const uint64_t value = bits(parseDouble(text).value());
    return std::make_pair(value, std::string(text));
  });
  EXPECT_EQ(inComma, inC);
  EXPECT_EQ(inComma.second, ",5");
}

TEST_F(CommaDecimalLocale, DoublesToTextIgnoreTheLocale) {
  const auto [inC, inComma] = underBoth([] {
    std::string out = doubleToString16g(1.5) + " " + doubleToString16g(-2.5e-300) + " ";
    toAppendDoubleMode(out, 0.25, DoubleMode::kShortest);
    out += " ";
    toAppendDoubleMode(out, 3.14159, DoubleMode::kFixed, 2);
    return out;
  });
  EXPECT_EQ(inC, "1.5 -2.5e-300 0.25 3.14");
  EXPECT_EQ(inComma, inC);
}

TEST_F(CommaDecimalLocale, JsonReadsAndWritesTheSameNumbers) {
  const char* documents[] = {"[1.5e400]", "[-1.5e400,1e-400]", "{\"a\":2.5,\"b\":[0.1,-7e-3]}",
                             "[12345678901234567890123]", "[1.0, 2]"};
  for (const char* document : documents) {
    const auto [inC, inComma] = underBoth([&] {
      json::ParseOptions options;
      options.bigIntegersAsDouble = true;
      return toJson(parseJson(document, options));
    });
    EXPECT_EQ(inC, inComma) << document;
  }
  const auto [inC, inComma] = underBoth([] { return dynamic("2.5").convertToDouble(); });
  EXPECT_EQ(inC, 2.5);
  EXPECT_EQ(inComma, 2.5);
}

}  // namespace
}  // namespace brindle
