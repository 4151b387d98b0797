// usage_reading: prints how the command-line parser (readSynopsis, platform/cli/command_line.h)
// reads a usage text, so that the tests that try every command and option read the same commands
// and options the programs themselves take. The text is the program's --help, which is the usage
// runTool parses the program's arguments against.
//
//   usage_reading NAME < USAGE
//
// One line a command and option, tab-separated: NAME, the command's words ("-" for a program
// without commands), the option ("-" for a command without one), "value" or "flag", and "before"
// for an option the synopsis writes only before the command (the parser takes it after the
// command too) or "after" (every option of a program without commands). A command's options are those of every synopsis entry of it, in the order written.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/tool_main.h"

namespace {

/// Whether `option` is written only before the command words in `entries` (one command's): no
/// entry writes it after them, and one writes it before ("--container-root"). The parser takes
/// such an option after the command too, among the command's options (`CommandLine::given` holds
/// it wherever it stood).
bool writtenOnlyBefore(const std::vector<const SynopsisEntry*>& entries, std::string_view option) {
  for (const SynopsisEntry* entry : entries) {
    if (std::find(entry->trailing.begin(), entry->trailing.end(), option) != entry->trailing.end()) return false;
  }
  return std::any_of(entries.begin(), entries.end(), [&](const SynopsisEntry* entry) {
    return std::find(entry->leading.begin(), entry->leading.end(), option) != entry->leading.end();
  });
}

constexpr const char* kUsage =
    "usage: usage_reading NAME\n"
    "Reads the usage text of the program NAME on standard input and prints the parser's reading:\n"
    "one line a command and option (NAME, COMMAND, OPTION, value or flag, before or after).\n"
    "Exit status: 0, 1 when standard input holds no synopsis of NAME, 2 usage.\n";

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text.empty() ? "-" : text;
}

int toolMain() {
  const CommandLine& line = toolCommandLine();
  if (line.operands.size() != 1) throw UsageError{"one NAME is needed"};
  const std::string& name = line.operands[0];
  std::ostringstream usage;
  usage << std::cin.rdbuf();
  const Synopsis synopsis = readSynopsis(name, usage.str());
  if (synopsis.entries.empty()) {
    std::fprintf(stderr, "usage_reading: no synopsis of %s on standard input\n", name.c_str());
    return 1;
  }
  // The commands in the order written; without commands, the program is its own one.
  std::vector<std::vector<std::string>> commands;
  for (const SynopsisEntry& entry : synopsis.entries) {
    if (synopsis.hasCommands == entry.command.empty()) continue;
    if (std::find(commands.begin(), commands.end(), entry.command) == commands.end()) commands.push_back(entry.command);
  }
  std::string out;
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> options;
    std::vector<const SynopsisEntry*> entries;
    for (const SynopsisEntry& entry : synopsis.entries) {
      if (entry.command != command) continue;
      entries.push_back(&entry);
      for (const std::string& option : entry.options) {
        if (std::find(options.begin(), options.end(), option) == options.end()) options.push_back(option);
      }
    }
    const std::string prefix = name + "\t" + joined(command) + "\t";
    if (options.empty()) out += prefix + "-\t-\t-\n";
    for (const std::string& option : options) {
      const bool before = synopsis.hasCommands && writtenOnlyBefore(entries, option);
      out += prefix + option + "\t" + (synopsis.takesValue.find(option)->second ? "value" : "flag") + "\t" +
             (before ? "before" : "after") + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("usage_reading", kUsage, argc, argv, [] { return toolMain(); });
}
