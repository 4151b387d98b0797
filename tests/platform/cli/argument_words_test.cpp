// The programs' rule for the words of a command line against the table the scripts are tested
// against too (tests/tools/argument_words.tsv), so that a script and the program it hands its
// arguments to never disagree on what is an option, a number or an operand.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/cli/tool_main.h"

namespace platform {
namespace {

TEST(ArgumentWords, EachWordOfTheSharedTableIsWhatTheTableSays) {
  std::ifstream table(KV_ARGUMENT_WORDS);
  ASSERT_TRUE(table) << KV_ARGUMENT_WORDS;
  int rows = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.starts_with("#")) continue;
    const size_t tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos) << "no tab in: " << line;
    const std::string word = line.substr(0, tab), kind = line.substr(tab + 1);
    ASSERT_TRUE(kind == "option" || kind == "number" || kind == "dash" || kind == "operand") << line;
    EXPECT_EQ(isOptionWord(word), kind == "option") << "'" << word << "' is " << kind;
    EXPECT_EQ(isNumberWord(word), kind == "number") << "'" << word << "' is " << kind;
    ++rows;
  }
  EXPECT_GT(rows, 40) << "the table was not read whole";
}

}  // namespace
}  // namespace platform
