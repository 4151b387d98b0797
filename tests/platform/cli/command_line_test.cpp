// The one reading of a command line against its usage (command_line.h) and how runTool tells a
// usage error (tool_main.h).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cli/tool_main.h"
#include "platform/objects/object.h"

namespace platform {
namespace {

// The usage's synopsis is the one list of each command's options: what a command takes, whether an
// option takes a value, and which words are its command, all come from the text --help prints.
const char* const kCommandsUsage =
    "usage: kvtool [--root DIR] [--dry-run] COMMAND ...\n"
    "       kvtool get KEY [--as TYPE] [--] [WORD...]\n"
    "\n"
    "Commands:\n"
    "  badge set N [--clear] [--os VERSION]\n"
    "                  sets the badge\n"
    "  badge read      reads it\n"
    "  pick round|ceil VALUE [--scale S]   a choice is an operand, not a command\n"
    "  tint FILE --gradient JSON -o OUT.png\n"
    "      [--strict]  continued on a deeper line\n"
    "  paragraph text at the entries' indentation is no entry\n"
    "  nor is this line\n";

/// What a body asks of a reading, on one line: "COMMAND | OPERANDS | GIVEN", each given option as
/// its name or "name=value".
std::string reading(const CommandLine& line) {
  auto joined = [](const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
  };
  std::vector<std::string> given;
  for (const GivenOption& option : line.given) given.push_back(option.name + (option.value ? "=" + *option.value : ""));
  return joined(line.command) + " | " + joined(line.operands) + " | " + joined(given);
}

TEST(ToolArguments, TheSynopsisGivesEachCommandItsOptions) {
  const Synopsis synopsis = readSynopsis("kvtool", kCommandsUsage);
  std::map<std::string, std::vector<std::string>> byCommand;
  for (const SynopsisEntry& entry : synopsis.entries) {
    std::string command;
    for (const std::string& word : entry.command) command += (command.empty() ? "" : " ") + word;
    byCommand[command].insert(byCommand[command].end(), entry.options.begin(), entry.options.end());
  }
  using Options = std::vector<std::string>;
  EXPECT_EQ(byCommand.size(), 6u) << "the paragraph lines are no commands";
  EXPECT_EQ(byCommand["get"], (Options{"--as", "--root", "--dry-run"}));
  EXPECT_EQ(byCommand["badge set"], (Options{"--clear", "--os", "--root", "--dry-run"}));
  EXPECT_EQ(byCommand["badge read"], (Options{"--root", "--dry-run"}));
  EXPECT_EQ(byCommand["pick"], (Options{"--scale", "--root", "--dry-run"}));
  EXPECT_EQ(byCommand["tint"], (Options{"--gradient", "-o", "--strict", "--root", "--dry-run"}));
  for (const auto& [option, value] : std::vector<std::pair<std::string, bool>>{
           {"--root", true}, {"--dry-run", false}, {"--as", true}, {"--clear", false}, {"-o", true}, {"--strict", false}}) {
    EXPECT_EQ(synopsis.takesValue.at(option), value) << option;
  }
}

TEST(ToolArguments, ACommandTakesItsOwnOptionsAndNoOptionWordAsAValueOrOperand) {
  const Synopsis synopsis = readSynopsis("kvtool", kCommandsUsage);
  using Words = std::vector<std::string>;
  struct Case {
    Words args;
    std::optional<std::string> reading;  // what the body asks (`reading`); nullopt: a usage error
    std::string error = "";
  };
  const Case cases[] = {
      {{"--root", "/r", "badge", "set", "3", "--clear"}, "badge set | 3 | --root=/r --clear"},
      {{"--root=/r", "get", "k", "--as=-x"}, "get | k | --root=/r --as=-x"},
      {{"get", "k", "--as="}, "get | k | --as="},  // an empty value is a value
      {{"get", "--", "-x", "--as", "--bogus"}, "get | -x --as --bogus | "},
      {{"get", "-", "-1", "-0.5", "-inf"}, "get | - -1 -0.5 -inf | "},  // no options
      {{"get", "k", "--as", "-5"}, "get | k | --as=-5"},              // a number is a value
      {{"get", "-v"}, std::nullopt, "unknown option '-v'"},
      {{"get", "k", "-x"}, std::nullopt, "unknown option '-x'"},
      {{"get", "--clear"}, std::nullopt, "unknown option '--clear' for this command"},
      {{"badge", "read", "--os", "17"}, std::nullopt, "unknown option '--os' for this command"},
      {{"badge", "set", "--scale=2"}, std::nullopt, "unknown option '--scale' for this command"},
      {{"--os", "1", "badge", "set"}, std::nullopt, "unknown option '--os' for this command"},
      {{"get", "--dry"}, std::nullopt, "unknown option '--dry'"},  // a prefix of a named option
      {{"get", "k", "--as"}, std::nullopt, "--as needs a value"},
      {{"get", "k", "--as", "--dry-run"}, std::nullopt, "--as needs a value"},
      {{"get", "k", "--as", "-x"}, std::nullopt, "unknown option '-x'"},  // told before a missing value
      {{"--dry-run=yes", "get"}, std::nullopt, "option '--dry-run' takes no value"},
      {{"badge", "set", "--clear="}, std::nullopt, "option '--clear' takes no value"},
      {{"get", "k", "--help=1"}, std::nullopt, "option '--help' takes no value"},  // every command's flag
      {{"get", "k", "-h=1"}, std::nullopt, "unknown option '-h=1'"},
      {{"bogus"}, std::nullopt, "unknown command 'bogus'"},
      {{"badge"}, std::nullopt, "badge needs one of: set, read"},
      {{"pick", "round"}, "pick | round | "},
      // An option written before the command is taken after it too, in the order given.
      {{"badge", "set", "3", "--root", "/r"}, "badge set | 3 | --root=/r"},
      {{"get", "k", "--root=-r", "--dry-run", "--as", "t"}, "get | k | --root=-r --dry-run --as=t"},
      {{"get", "--", "--root", "/r"}, "get | --root /r | "},
      // A repeated option is each time given; the body asks for the last (or all).
      {{"--root", "a", "get", "--as", "t", "--root=b", "k", "--as", "u"}, "get | k | --root=a --as=t --root=b --as=u"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& word : c.args) joined += word + " ";
    SCOPED_TRACE(joined);
    if (c.reading) {
      EXPECT_EQ(reading(parseCommandLine(synopsis, c.args)), *c.reading);
      continue;
    }
    try {
      parseCommandLine(synopsis, c.args);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_EQ(error.message, c.error);
    }
  }

  // What may be an option's value or an operand: anything but an option word ("--" included);
  // "-" alone and a number may.
  for (const auto& [word, option] : std::vector<std::pair<std::string, bool>>{
           {"--root", true}, {"--x=1", true}, {"--x", true}, {"--", true}, {"-v", true}, {"-x1", true},
           {"-", false}, {"-5", false}, {"-0.5", false}, {"-1e3", false}, {"-inf", false}, {"", false},
           {"a--b", false}, {"x", false}}) {
    EXPECT_EQ(isOptionWord(word), option) << word;
  }
}

// A command written twice with options of its own each: the options given must be one entry's;
// the operands (every word after "--" among them) and the command's options come apart.
TEST(ToolArguments, EachEntryOfACommandHasItsOwnOptionsAndEveryWordAfterTheEndIsAnOperand) {
  const Synopsis synopsis = readSynopsis("kvtool", "usage: kvtool [--root DIR] COMMAND ...\n"
                                                   "Commands:\n"
                                                   "  distance R G B A  colours\n"
                                                   "  distance M --metric|--imperial  a length\n"
                                                   "  run [--delegate D] SCRIPT  one way\n"
                                                   "  run --product [--policy FILE] SCRIPT  the other\n");
  using Words = std::vector<std::string>;
  EXPECT_EQ(reading(parseCommandLine(synopsis, {"distance", "5", "--metric"})), "distance | 5 | --metric");
  EXPECT_EQ(reading(parseCommandLine(synopsis, {"run", "--product", "--policy", "p", "s", "--root", "r"})),
            "run | s | --product --policy=p --root=r");
  for (const auto& [args, error] : std::vector<std::pair<Words, std::string>>{
           {{"run", "--delegate", "d", "--policy", "p", "s"}, "option '--policy' does not go with '--delegate'"},
           {{"run", "--product", "--delegate", "d", "s"}, "option '--delegate' does not go with '--product'"}}) {
    try {
      parseCommandLine(synopsis, args);
      ADD_FAILURE() << "accepted: " << args[2];
    } catch (const UsageError& e) {
      EXPECT_EQ(e.message, error);
    }
  }
  const CommandLine line = parseCommandLine(synopsis, {"run", "--policy=--", "--product", "a", "--", "-x", "--policy"});
  // The value "--" goes with its option; the "--" after the operand ends the options.
  EXPECT_EQ(line.operands, (Words{"a", "-x", "--policy"}));
  EXPECT_EQ(line.lastOr("--policy", "none"), "--");
  EXPECT_TRUE(line.has("--product"));
  // Every option given, wherever it stood, with its value: the last of a name wins, `all` gives
  // each in order, and an option's name inside another's value or after "--" is no option.
  const CommandLine given =
      parseCommandLine(synopsis, {"--root", "a", "run", "--delegate=--root=b", "--root=c", "s", "--", "--root", "d"});
  EXPECT_EQ(reading(given), "run | s --root d | --root=a --delegate=--root=b --root=c");
  EXPECT_EQ(given.last("--root")->value, "c");
  EXPECT_EQ(given.lastOr("--root", "none"), "c");
  EXPECT_EQ(given.all("--root"), (Words{"a", "c"}));
  EXPECT_EQ(given.all("--delegate"), (Words{"--root=b"}));
  EXPECT_TRUE(given.all("--policy").empty());
  EXPECT_FALSE(given.has("--product"));
  const CommandLine flag = parseCommandLine(synopsis, {"run", "--product", "s", "--product"});
  EXPECT_EQ(flag.last("--product")->value, std::nullopt);
  EXPECT_TRUE(flag.has("--product"));
  EXPECT_TRUE(flag.all("--product").empty());  // a flag has no values
  const CommandLine none = parseCommandLine(synopsis, {"run", "s"});
  EXPECT_EQ(none.last("--root"), nullptr);
  EXPECT_EQ(none.lastOr("--root", "none"), "none");
}

// A tool without commands: every synopsis line's options are the tool's.
TEST(ToolArguments, AToolWithoutCommandsTakesTheOptionsOfEverySynopsisLine) {
  const Synopsis synopsis = readSynopsis("kvtool", "Usage: kvtool --config FILE [--sanitize] URL...\n"
                                                   "       kvtool --sanitize [--] TEXT...\n"
                                                   "  --sanitize   described here, not a synopsis\n");
  EXPECT_FALSE(synopsis.hasCommands);
  EXPECT_FALSE(synopsis.takesValue.at("--sanitize"));
  EXPECT_EQ(reading(parseCommandLine(synopsis, {"--sanitize", "--", "-x", "--config"})), " | -x --config | --sanitize");
  EXPECT_EQ(reading(parseCommandLine(synopsis, {"u", "--config=-"})), " | u | --config=-");
  EXPECT_THROW(parseCommandLine(synopsis, {"--config", "f", "--parse"}), UsageError);
}

// "--help" or "-h" where an option stands asks for the usage, wherever it stands before "--", unless
// a word the command line refuses comes first (an option no command takes, another command's, a
// flag given "=", no such command): the first decides. Where a value is due it is no value, and the option is left
// without one (a usage error of the full reading).
TEST(ToolArguments, TheUsageIsAskedWhereAnOptionStandsNeverWhereAValueIsDue) {
  const Synopsis synopsis = readSynopsis("kvtool", kCommandsUsage);
  using Words = std::vector<std::string>;
  auto answer = [&](const Words& words) -> std::string {
    try {
      return asksForUsage(synopsis, words) ? "usage" : "read";
    } catch (const UsageError& error) {
      return error.message;
    }
  };
  for (const auto& [words, expected] : std::vector<std::pair<Words, std::string>>{
           {{"--help"}, "usage"},
           {{"get", "k", "-h"}, "usage"},
           {{"get", "--as", "t", "--help"}, "usage"},
           {{"--dry-run", "--help"}, "usage"},  // after a flag
           {{"--bogus", "--help"}, "unknown option '--bogus'"},
           {{"--bogus", "x", "--help"}, "unknown option '--bogus'"},
           {{"--help", "--bogus"}, "usage"},
           {{"get", "-x", "-h"}, "unknown option '-x'"},
           {{"--dry-run=1", "--help"}, "option '--dry-run' takes no value"},
           {{"--help", "--dry-run=1"}, "usage"},
           {{"--help=1", "--help"}, "option '--help' takes no value"},
           // Another command's option, after the command, before it, or with none given.
           {{"get", "--scale", "2", "--help"}, "unknown option '--scale' for this command"},
           {{"get", "--scale=2", "-h"}, "unknown option '--scale' for this command"},
           {{"--scale", "2", "get", "--help"}, "unknown option '--scale' for this command"},
           {{"--scale", "2", "--help"}, "unknown option '--scale' for this command"},
           {{"get", "--help", "--scale", "2"}, "usage"},
           {{"--help", "get", "--scale", "2"}, "usage"},
           {{"pick", "--scale", "2", "--help"}, "usage"},
           {{"badge", "set", "--clear", "--as", "t", "--help"}, "unknown option '--as' for this command"},
           {{"nosuch", "--help"}, "unknown command 'nosuch'"},
           {{"--help", "nosuch"}, "usage"},
           // The first word of longer commands alone asks the usage, which lists them.
           {{"badge", "--help"}, "usage"},
           {{"badge", "--clear", "--help"}, "usage"},
           {{"get", "--as=t", "--help"}, "usage"},
           {{"get", "--as", "--help"}, "read"},  // where --as's value is due
           {{"--root", "-h", "get"}, "read"},
           {{"get", "--", "--help"}, "read"},  // an operand
           {{"get", "--as=--help"}, "read"},   // a value
           {{"--help=1"}, "read"},
       }) {
    std::string joined;
    for (const std::string& word : words) joined += word + " ";
    EXPECT_EQ(answer(words), expected) << joined;
  }
  try {
    parseCommandLine(synopsis, {"get", "--as", "--help"});
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& error) {
    EXPECT_EQ(error.message, "--as needs a value");
  }
}

// A body checks each value of a repeated option (`each`): a bad one is refused wherever it stands,
// and of good ones the last wins.
TEST(ToolArguments, EveryValueOfARepeatedOptionIsCheckedAndTheLastGoodOneWins) {
  const Synopsis synopsis = readSynopsis("kvtool", kCommandsUsage);
  auto scale = [&](const std::vector<std::string>& words) {
    std::optional<int> value;
    for (const GivenOption* given : parseCommandLine(synopsis, words).each("--scale")) {
      if (*given->value != "1" && *given->value != "2" && *given->value != "3") {
        throw UsageError{"--scale is 1, 2 or 3, not '" + *given->value + "'"};
      }
      value = std::stoi(*given->value);
    }
    return value;
  };
  EXPECT_EQ(scale({"pick", "round", "v"}), std::nullopt);
  EXPECT_EQ(scale({"pick", "round", "v", "--scale", "2", "--scale=3"}), 3);
  for (const std::vector<std::string>& words : {std::vector<std::string>{"pick", "round", "--scale", "9", "--scale", "2"},
                                                std::vector<std::string>{"pick", "round", "--scale", "2", "--scale=9"}}) {
    try {
      (void)scale(words);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_EQ(error.message, "--scale is 1, 2 or 3, not '9'");
    }
  }
}

// A value quoted back in a usage error shows each newline as "\n": the error stays one line.
TEST(ToolMessages, AUsageErrorStaysOneLine) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(printUsageError("kvtool", "not a number: 'a\nb\n'"), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kvtool: not a number: 'a\\nb\\n'; see 'kvtool --help'\n");
}

TEST(ToolMessages, AnErrorsDomainAndCodeAreNamedOnce) {
  const platform::Ref<platform::Error> described =
      platform::Error::withDescription("NSCocoaErrorDomain", 4, "no such file");
  const platform::Ref<platform::Error> bare = platform::Error::make("NSCocoaErrorDomain", 3840);
  EXPECT_EQ(errorText(described.get()), "no such file (NSCocoaErrorDomain 4)");
  EXPECT_EQ(errorText(bare.get()), "The operation couldn’t be completed. (NSCocoaErrorDomain error 3840.)");
  EXPECT_EQ(errorText(static_cast<const platform::Error*>(nullptr)), "no error given");
}

// A secret given as an argument is blanked where the process list reads it, the process's own
// argument words; given as "--name=value" too.
TEST(ToolArguments, ASecretIsBlankedInTheProcesssOwnWords) {
  char tool[] = "kvtool", set[] = "set", secret[] = "s3cret", other[] = "--token=s3cret", plain[] = "s3cretive";
  char* words[] = {tool, set, secret, other, plain, nullptr};
  int argc = 5;
  char** argv = words;
  const char* usage = "usage: kvtool set VALUE [--token TEXT] [WORD]\n";
  EXPECT_EQ(runTool("kvtool", usage, argc, argv, [&] {
              blankProcessArgument("s3cret");
              return 0;
            }),
            0);
  EXPECT_STREQ(secret, "xxxxxx");
  EXPECT_STREQ(other, "--token=xxxxxx");
  EXPECT_STREQ(plain, "s3cretive");
}

}  // namespace
}  // namespace platform
