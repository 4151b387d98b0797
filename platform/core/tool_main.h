// How every tool and program begins and refuses its arguments: each main is `runTool`. "--help"
// (or "-h") anywhere prints the usage on standard output and nothing else runs (status 0); a usage
// error prints one line on standard error, "<name>: <problem>; see '<name> --help'", and ends with
// status 2. The whole usage stays for --help: repeating it after every mistake would bury the line
// that says what was wrong. Below the programs (programs/) and the tools (tools/) alike, which
// both begin so. Before anything else it ignores SIGXFSZ (process_settings.h); memory or a thread
// that cannot be had in the body ends the program with one line and status 1
// (resource_exhaustion.h), never by `terminate`; a file-system error that escapes the body is one
// line naming its path and reason, status 1.
//
// One rule for arguments, checked here before the body does any work: a word that begins with "-"
// is an option (`isOptionWord`), except "-" alone (standard input, where a command takes it) and a
// number ("-1", "-0.5", "-inf"), and one that the usage does not name is a usage error ("unknown
// option '-v'"), whichever command it follows; so is "--" where the usage does not name it. A tool
// whose usage names "--" takes it as the end of the options: the words after it are operands and
// are not looked at, so an operand that must begin with "-" follows it. An option word is never an
// option's value (an option given without its value never swallows the next one), and a command
// refuses one that is not its own wherever it stands (`refuseOtherOptions`): an option of another
// command is never taken as an operand.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/core/process_settings.h"
#include "platform/core/resource_exhaustion.h"

/// A bad argument, thrown from anywhere inside `runTool`'s body.
struct UsageError {
  std::string message;
};

/// Prints the one-line usage error of `name` and gives the usage-error status 2.
inline int printUsageError(const char* name, const std::string& message) {
  std::fprintf(stderr, "%s: %s; see '%s --help'\n", name, message.c_str(), name);
  return 2;
}

/// Whether the arguments ask for the usage ("--help" or "-h" anywhere); if so it is printed.
inline bool printUsageIfAsked(const char* usage, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return true;
    }
  }
  return false;
}

/// Whether `word` is a number as a command line writes one ("-1", "-0.5", "-1e3", "-inf"): the
/// whole word, in the C locale's form.
inline bool isNumberWord(std::string_view word) {
  double value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size();
}

/// Whether `word` is an option's name (or "--"): it begins with "-" and is neither "-" alone nor a
/// number. Every parser asks it of the word after an option that takes a value (such a word is
/// never the value), and `refuseOtherOptions` of the words after a command.
inline bool isOptionWord(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  if (word[1] == '-') return true;
  return !isNumberWord(word);
}

/// Whether `usage` names `option` as a word of its own: not inside a longer option, the character
/// before it and the one after it neither a letter, a digit nor "-" ("[--container-root=DIR]"
/// names "--container-root").
inline bool usageNamesOption(std::string_view usage, std::string_view option) {
  for (size_t at = usage.find(option); at != std::string_view::npos; at = usage.find(option, at + 1)) {
    const bool startsWord = at == 0 || !(std::isalnum(static_cast<unsigned char>(usage[at - 1])) || usage[at - 1] == '-');
    const size_t end = at + option.size();
    const bool endsWord =
        end == usage.size() || !(std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-');
    if (startsWord && endsWord) return true;
  }
  return false;
}

/// Refuses the first option word among `words` that is not one of `own`, the options of the command
/// they follow: a usage error, whether it stands where an option, a value or an operand would
/// (values that begin with "-" are refused as values already); the words after "--" are not looked
/// at (a usage that does not name "--" has had it refused already). For a tool whose commands share one
/// walk over their arguments, so that no command takes another's option.
template <typename Words, typename Options>
void refuseOtherOptions(const Words& words, const Options& own) {
  for (const auto& word : words) {
    if (std::string_view(word) == "--") return;  // the operands after it are taken as they stand
    const std::string_view name = std::string_view(word).substr(0, std::string_view(word).find('='));
    if (!isOptionWord(word)) continue;
    bool known = false;
    for (const auto& option : own) known = known || name == std::string_view(option);
    if (!known) throw UsageError{"unknown option '" + std::string(word) + "' for this command"};
  }
}

/// The first argument that is an option the usage does not name; nothing when every one is named.
/// The options end at "--" when the usage names "--" as a word of its own.
inline std::optional<std::string> unknownOption(std::string_view usage, int argc, char** argv) {
  const bool endsAtDoubleDash = usageNamesOption(usage, "--");
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      if (endsAtDoubleDash) return std::nullopt;
      return std::string(arg);
    }
    if (!isOptionWord(arg)) continue;
    if (!usageNamesOption(usage, arg.substr(0, arg.find('=')))) return std::string(arg);
  }
  return std::nullopt;
}

/// A platform error's text, its domain and code beside it ("... (NSCocoaErrorDomain 4)"); "no
/// error given" for null. A template so that tools without the platform layer can include this.
template <typename Error>
std::string errorText(const Error* error) {
  if (error == nullptr) return "no error given";
  return error->localizedDescription() + " (" + error->domain() + " " + std::to_string(error->code()) + ")";
}

/// Runs `body` (which returns the exit status) as the tool `name` with the usage text `usage`.
template <typename Body>
int runTool(const char* name, const char* usage, int argc, char** argv, Body body) {
  platform::ignoreFileSizeLimitSignal();
  if (printUsageIfAsked(usage, argc, argv)) return 0;
  if (std::optional<std::string> option = unknownOption(usage, argc, argv)) {
    return printUsageError(name, "unknown option '" + *option + "'");
  }
  try {
    return body();
  } catch (const UsageError& error) {
    return printUsageError(name, error.message);
  } catch (const std::bad_alloc&) {
    platform::endForLackOfResources("out of memory: the program cannot go on");
  } catch (const std::filesystem::filesystem_error& error) {
    // A file-system call of the standard library's that failed: its path and its reason.
    // (Without a path, the call's own words: "filesystem error: CALL: REASON".)
    std::string line = std::string(name) + ": ";
    line += error.path1().empty() ? std::string(error.what()) : error.path1().string() + ": " + error.code().message();
    line += "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  } catch (const std::system_error& error) {
    // What the standard library throws when a thread cannot be started.
    platform::endForLackOfResources("a resource the program needs cannot be had", error.what());
  }
}
