// How every tool and program begins and refuses its arguments: each main is `runTool`. "--help"
// (or "-h") before any "--" prints the usage on standard output and nothing else runs (status 0),
// unless a word the command line refuses stands before it: an option no command takes or another
// command's, no such command ("--bogus --help" is a usage error, "--help --bogus" the usage: the
// first decides, as in GNU getopt_long's tools); a
// usage error prints one line on standard error, "<name>: <problem>; see '<name> --help'", and ends
// with status 2. The whole usage stays for --help: repeating it after every mistake would bury the
// line that says what was wrong. Below the programs (programs/) and the tools (tools/) alike, which
// both begin so. Before anything else it ignores SIGXFSZ (process_settings.h); memory or a thread
// that cannot be had in the body ends the program with one line and status 1
// (resource_exhaustion.h), never by `terminate`; a file-system error that escapes the body is one
// line naming its path and reason, status 1.
//
// One rule for arguments, checked here before the body does any work (command_line.h): the usage
// text's synopsis is the one list of each command's options. A word that begins with "-" is an
// option (`isOptionWord`), except "-" alone (standard input, where a command takes it) and a
// number ("-1", "-0.5", "-inf"); one that the command does not take is a usage error wherever it
// stands ("unknown option '-v'", or "unknown option '--scale' for this command" for another
// command's). An option that takes a value takes the next word, never an option word, or the text
// after "=" ("--name=-value"); a flag given "=" is a usage error. "--" ends the options: every word
// after it is an operand. The body asks that reading (`toolCommandLine()`), never the words again:
// the command, the operands, and each option by its name wherever it stood (`CommandLine::last`:
// its last value, for a repeated option the last wins; `each`: every one given, for a value the
// body checks, so a bad one is refused wherever it stands and the last good one wins; `all`: every
// value, for one the synopsis marks "..."; `has`: a flag), "--container-root", which the body
// hands to Container::takeRootArgument, among them. "--name --help" leaves "--name" without its
// value (a usage error), and "--help=VALUE" is refused: "--help" takes no value.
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

#include <vector>

#include "platform/cli/command_line.h"
#include "platform/process/process_settings.h"
#include "platform/process/resource_exhaustion.h"

/// Prints the one-line usage error of `name` and gives the usage-error status 2. A newline in the
/// message (a value quoted back: "not a number: 'a\nb'") is shown as "\n", so the error stays one
/// line.
inline int printUsageError(const char* name, const std::string& message) {
  std::string shown;
  for (const char c : message) {
    if (c == '\n') {
      shown += "\\n";
    } else {
      shown += c;
    }
  }
  std::fprintf(stderr, "%s: %s; see '%s --help'\n", name, shown.c_str(), name);
  return 2;
}

/// Whether the arguments ask for the usage ("--help" or "-h" where an option stands, before any
/// "--", and no word the command line refuses before it: `asksForUsage`, which throws that
/// refusal); if so it is printed.
inline bool printUsageIfAsked(const char* name, const char* usage, int argc, char** argv) {
  if (!asksForUsage(readSynopsis(name, usage), std::vector<std::string>(argv + 1, argv + argc))) return false;
  std::fputs(usage, stdout);
  return true;
}

/// The command line as `runTool` read it before the body (empty before).
inline CommandLine& toolCommandLine() {
  static CommandLine line;
  return line;
}

/// The process's own argument words, as the system gave them to main: what `ps` shows.
struct ProcessArguments {
  int argc = 0;
  char** argv = nullptr;
};
inline ProcessArguments& processArguments() {
  static ProcessArguments arguments;
  return arguments;
}

/// Blanks (with "x") every word of the process's own command line that is `word` or ends in
/// "=`word`", so that a secret given as an argument no longer shows in the process list.
inline void blankProcessArgument(std::string_view word) {
  const ProcessArguments& process = processArguments();
  for (int i = 1; i < process.argc; ++i) {
    const std::string_view given = process.argv[i];
    const bool valueOfOption = given.size() > word.size() && given.ends_with(word) &&
                               given[given.size() - word.size() - 1] == '=';
    if (given == word || valueOfOption) {
      const size_t from = given == word ? 0 : given.size() - word.size();
      std::memset(process.argv[i] + from, 'x', word.size());
    }
  }
}

/// Reads argv against the synopsis of `usage` into `toolCommandLine()`. Throws UsageError.
inline const CommandLine& readArguments(const char* name, const char* usage, int argc, char** argv) {
  processArguments() = {argc, argv};
  CommandLine& line = toolCommandLine();
  line = parseCommandLine(readSynopsis(name, usage), std::vector<std::string>(argv + 1, argv + argc));
  return line;
}

/// A platform error's text, its domain and code beside it ("... (NSCocoaErrorDomain 4)") unless the
/// text names its domain already (an error without a description of its own says "The operation
/// couldn’t be completed. (NSCocoaErrorDomain error 4.)"); "no error given" for null. A template
/// so that tools without the platform layer can include this.
template <typename Error>
std::string errorText(const Error* error) {
  if (error == nullptr) return "no error given";
  std::string text = error->localizedDescription();
  if (text.find(error->domain()) != std::string::npos) return text;
  return text + " (" + error->domain() + " " + std::to_string(error->code()) + ")";
}

/// Runs `body` (which returns the exit status) as the tool `name` with the usage text `usage`.
template <typename Body>
int runTool(const char* name, const char* usage, int argc, char** argv, Body body) {
  platform::ignoreFileSizeLimitSignal();
  try {
    if (printUsageIfAsked(name, usage, argc, argv)) return 0;
    readArguments(name, usage, argc, argv);
    return body();
  } catch (const UsageError& error) {
    return printUsageError(name, error.message);
  } catch (const std::bad_alloc&) {
    platform::endForLackOfResources(platform::kOutOfMemoryLine);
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
    platform::endForLackOfResources("a thread or memory the program needs cannot be had", error.what());
  }
}
