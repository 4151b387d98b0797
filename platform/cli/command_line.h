// The one reading of a command line against its usage text. A tool's usage is the only place its
// commands and their options are written down: `readSynopsis` finds the synopsis in it, and
// `parseCommandLine` checks the words against that synopsis, so the usage shown, the options a
// command refuses and the place where a value must stand cannot drift apart.
//
// What counts as the synopsis:
//   - a line that begins (after blanks and an optional "usage:"/"Usage:") with the tool's name,
//     and the lines right after it that are indented deeper and begin with "[", "(" or "-";
//   - in a usage whose synopsis has the word COMMAND, every line after a "Commands:" (or
//     "commands:") heading that stands at the indentation of the first entry below it, begins
//     with a lower-case command word and has its description beside it (after two blanks) or on
//     deeper lines below, with its deeper "[" or "(" lines; its text ends at two blanks.
// In a synopsis, "[", "]", "(", ")" and "|" are punctuation; a word that begins with "-" (and is
// no number and not "-" alone) names an option; an option followed by a word that is neither
// punctuation nor an option takes a value (that word names it). The leading lower-case words of
// an entry (after the options that stand before them) are its command ("badge set"); a word
// joined to the next by "|" is an operand's choice, not a command.
//
// The rule the parser holds: an option word ("-x", "--name", not "-" alone or a number) that the
// command does not take is a usage error wherever it stands; an option that takes a value takes
// the next word, which must not be an option word, or the text after "=" ("--name=value", any
// text, a leading "-" or nothing included); a flag given "=" is a usage error; "--" ends the
// options and every word after it is an operand. An option written before the command in the
// synopsis may stand after it too; a command written on two lines takes the options of one of them.
// "--help" and "-h" are every command's flags: where an option stands they ask for the usage
// (`asksForUsage`) unless a word the command line refuses comes first (an option no command takes
// or another command's, no such command), where a value is due they leave the option without one.
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// A bad argument, thrown from anywhere inside `runTool`'s body.
struct UsageError {
  std::string message;
  /// The words name the first word of longer commands alone ("badge" of "badge set"): "--help"
  /// after it still answers, as the usage lists those commands.
  bool unfinishedCommand = false;
};

/// Whether `word` is a number as a command line writes one ("-1", "-0.5", "-1e3", "-inf"): the
/// whole word, in the C locale's form.
inline bool isNumberWord(std::string_view word) {
  double value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size();
}

/// Whether `word` is an option's name (or "--"): it begins with "-" and is neither "-" alone nor a
/// number. Such a word is never an option's value nor, before "--", an operand.
inline bool isOptionWord(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  if (word[1] == '-') return true;
  return !isNumberWord(word);
}

/// Whether `name` asks for the usage: "--help" or "-h", which every command takes.
inline bool isHelpWord(std::string_view name) { return name == "--help" || name == "-h"; }

/// One synopsis entry: the command words, the options it names and whether it names operands.
struct SynopsisEntry {
  std::vector<std::string> command;
  std::vector<std::string> leading;   // options written before the command words
  std::vector<std::string> trailing;  // options written after them
  std::vector<std::string> options;   // every option the entry names, leading ones included
};

/// What a usage text's synopsis says.
struct Synopsis {
  std::vector<SynopsisEntry> entries;
  std::map<std::string, bool, std::less<>> takesValue;  // every option of every entry
  bool hasCommands = false;                              // an entry has command words
};

namespace command_line_detail {

inline size_t indentOf(std::string_view line) {
  size_t at = 0;
  while (at < line.size() && line[at] == ' ') ++at;
  return at;
}

/// The text of a synopsis line up to a run of two blanks (where a description begins).
inline std::string_view untilDescription(std::string_view text) {
  const size_t gap = text.find("  ");
  return gap == std::string_view::npos ? text : text.substr(0, gap);
}

inline std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      flush();
    } else if (c == '[' || c == ']' || c == '(' || c == ')' || c == '|') {
      flush();
      out.emplace_back(1, c);
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

inline bool isPunctuation(std::string_view token) {
  return token == "[" || token == "]" || token == "(" || token == ")" || token == "|" || token == "..." ||
         token == "-" || token == "--";
}

inline bool isCommandWord(std::string_view token) {
  if (token.empty() || !std::islower(static_cast<unsigned char>(token[0]))) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-';
  });
}

/// Reads one entry's tokens (the tool's name already taken off) into `synopsis`.
inline void addEntry(Synopsis& synopsis, const std::vector<std::string>& words) {
  SynopsisEntry entry;
  bool commandDone = false;  // the command words (if any) are behind
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word != "--" && isOptionWord(word)) {
      const bool value = i + 1 < words.size() && !isPunctuation(words[i + 1]) && !isOptionWord(words[i + 1]);
      bool& known = synopsis.takesValue[word];
      known = known || value;
      entry.options.push_back(word);
      if (entry.command.empty() && !commandDone) {
        entry.leading.push_back(word);
      } else {
        entry.trailing.push_back(word);
      }
      if (value) ++i;
      continue;
    }
    if (isPunctuation(word)) {
      commandDone = commandDone || !entry.command.empty();
      continue;
    }
    const bool choice = (i + 1 < words.size() && words[i + 1] == "|") || (i > 0 && words[i - 1] == "|");
    if (!commandDone && isCommandWord(word) && !choice) {
      entry.command.push_back(word);
    } else {
      commandDone = true;
    }
  }
  synopsis.hasCommands = synopsis.hasCommands || !entry.command.empty();
  synopsis.entries.push_back(std::move(entry));
}

}  // namespace command_line_detail

/// The synopsis of the tool `name` in `usage` (see the top of this file).
inline Synopsis readSynopsis(std::string_view name, std::string_view usage) {
  using namespace command_line_detail;
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= usage.size();) {
    size_t end = usage.find('\n', start);
    if (end == std::string_view::npos) end = usage.size();
    lines.push_back(usage.substr(start, end - start));
    start = end + 1;
  }
  Synopsis synopsis;
  bool commandStyle = false;
  // A line and the deeper lines that continue it, as one text.
  auto withContinuations = [&](size_t& at, std::string_view first) {
    std::string text(untilDescription(first));
    const size_t indent = indentOf(lines[at]);
    while (at + 1 < lines.size()) {
      std::string_view next = lines[at + 1];
      const size_t nextIndent = indentOf(next);
      if (nextIndent <= indent || nextIndent == next.size()) break;
      const char c = next[nextIndent];
      if (c != '[' && c != '(' && c != '-') break;
      text += ' ';
      text += untilDescription(next.substr(nextIndent));
      ++at;
    }
    return text;
  };
  for (size_t at = 0; at < lines.size(); ++at) {
    std::string_view line = lines[at].substr(indentOf(lines[at]));
    for (std::string_view prefix : {"usage: ", "Usage: "}) {
      if (line.substr(0, prefix.size()) == prefix) line.remove_prefix(prefix.size());
    }
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.substr(0, name.size()) != name || (line.size() > name.size() && line[name.size()] != ' ')) continue;
    const std::vector<std::string> words = tokens(withContinuations(at, line.substr(name.size())));
    commandStyle = commandStyle || std::find(words.begin(), words.end(), "COMMAND") != words.end();
    addEntry(synopsis, words);
  }
  if (!commandStyle) return synopsis;
  // The listed commands; the options before COMMAND apply to each command.
  size_t listIndent = std::string_view::npos;
  bool inList = false;
  for (size_t at = 0; at < lines.size(); ++at) {
    const std::string_view line = lines[at];
    const size_t indent = indentOf(line);
    if (indent == line.size()) continue;
    if (line.substr(indent) == "Commands:" || line.substr(indent) == "commands:") {
      inList = true;
      continue;
    }
    if (!inList) continue;
    if (listIndent == std::string_view::npos) listIndent = indent;
    if (indent != listIndent) continue;
    const std::string_view first = line.substr(indent, line.find(' ', indent) - indent);
    // An entry has its description beside it or on the deeper lines below it; a line of a
    // paragraph at the entry's indentation has neither.
    const bool described = line.find("  ", indent) != std::string_view::npos ||
                           (at + 1 < lines.size() && indentOf(lines[at + 1]) > indent &&
                            indentOf(lines[at + 1]) < lines[at + 1].size());
    if (!isCommandWord(first) || !described) continue;
    addEntry(synopsis, tokens(withContinuations(at, line.substr(indent))));
  }
  std::vector<std::string> global;
  for (const SynopsisEntry& entry : synopsis.entries) {
    if (entry.command.empty()) global.insert(global.end(), entry.options.begin(), entry.options.end());
  }
  for (SynopsisEntry& entry : synopsis.entries) {
    if (entry.command.empty()) continue;
    entry.leading.insert(entry.leading.end(), global.begin(), global.end());
    entry.options.insert(entry.options.end(), global.begin(), global.end());
  }
  return synopsis;
}

/// One option as the command line gave it: its name and, for one that takes a value, the value.
struct GivenOption {
  std::string name;
  std::optional<std::string> value;
};

/// A command line as `parseCommandLine` read it: what a body asks, never the words again. An option
/// given more than once answers its last value (`last`), or each value in order where the body
/// takes every one (`all`: an option the synopsis marks "...").
struct CommandLine {
  std::vector<std::string> command;  // the command words ("badge", "set"); empty for a tool without
  /// The operands in order (every word after "--" among them, the "--" itself left out).
  std::vector<std::string> operands;
  /// Every option given, wherever it stood (before the command or among its options), in order,
  /// "--name=value" as the name and its value. A body whose options' order matters walks this.
  std::vector<GivenOption> given;

  /// The last `name` given (a repeated option: the last wins); null when it is not given.
  [[nodiscard]] const GivenOption* last(std::string_view name) const {
    for (auto it = given.rbegin(); it != given.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }
  /// The value of the last `name` given; nullopt when it is not given or takes no value.
  [[nodiscard]] std::optional<std::string> lastValue(std::string_view name) const {
    const GivenOption* option = last(name);
    return option ? option->value : std::nullopt;
  }
  /// The value of the last `name` given; `fallback` when it is not given.
  [[nodiscard]] std::string lastOr(std::string_view name, std::string fallback) const {
    return lastValue(name).value_or(std::move(fallback));
  }
  /// Every `name` given, in order. A body checks a value option's values so: the check runs for
  /// each value given (`for (const GivenOption* given : line.each(name))`), so a bad one is refused
  /// wherever it stands, and of good ones the last wins, as `--name a --name b` reads `b`.
  [[nodiscard]] std::vector<const GivenOption*> each(std::string_view name) const {
    std::vector<const GivenOption*> options;
    for (const GivenOption& option : given) {
      if (option.name == name) options.push_back(&option);
    }
    return options;
  }
  /// The values of every `name` given, in order; empty when it is not given.
  [[nodiscard]] std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> values;
    for (const GivenOption& option : given) {
      if (option.name == name && option.value) values.push_back(*option.value);
    }
    return values;
  }
  /// Whether `name` is given (a flag, or an option with any value).
  [[nodiscard]] bool has(std::string_view name) const { return last(name) != nullptr; }
};

/// Checks `words` (the arguments after the tool's name) against `synopsis`; a UsageError names the
/// first fault.
inline CommandLine parseCommandLine(const Synopsis& synopsis, const std::vector<std::string>& words) {
  CommandLine line;
  // The entries whose command the words name (the longest command that matches); before it is
  // known, only options some entry writes before its command may stand.
  std::vector<const SynopsisEntry*> matched;
  bool commandKnown = !synopsis.hasCommands;
  auto allowed = [&](std::string_view option) {
    for (const SynopsisEntry& entry : synopsis.entries) {
      if (!commandKnown) {
        if (std::find(entry.leading.begin(), entry.leading.end(), option) != entry.leading.end()) return true;
      } else if (synopsis.hasCommands ? std::find(matched.begin(), matched.end(), &entry) != matched.end() : true) {
        if (std::find(entry.options.begin(), entry.options.end(), option) != entry.options.end()) return true;
      }
    }
    return false;
  };
  auto matchCommand = [&](size_t at) -> size_t {
    size_t longest = 0;
    for (const SynopsisEntry& entry : synopsis.entries) {
      const size_t size = entry.command.size();
      if (size == 0 || at + size > words.size()) continue;
      if (std::equal(entry.command.begin(), entry.command.end(), words.begin() + static_cast<long>(at))) {
        longest = std::max(longest, size);
      }
    }
    for (const SynopsisEntry& entry : synopsis.entries) {
      if (longest > 0 && entry.command.size() == longest &&
          std::equal(entry.command.begin(), entry.command.end(), words.begin() + static_cast<long>(at))) {
        matched.push_back(&entry);
      }
    }
    return longest;
  };
  // An option no command names is told as such first, wherever it stands.
  for (const std::string& word : words) {
    if (word == "--") break;
    if (isOptionWord(word) && !isHelpWord(word.substr(0, word.find('='))) &&
        synopsis.takesValue.count(word.substr(0, word.find('='))) == 0) {
      throw UsageError{"unknown option '" + word + "'"};
    }
  }
  std::vector<std::string> usedBefore;  // options given before the command, checked once it is known
  std::vector<std::string> givenNames;  // every option given, each once
  bool operandsOnly = false;
  for (size_t at = 0; at < words.size(); ++at) {
    const std::string& word = words[at];
    if (operandsOnly) {
      line.operands.push_back(word);
      continue;
    }
    if (word == "--") {
      operandsOnly = true;
      continue;
    }
    if (isOptionWord(word)) {
      const size_t equals = word.find('=');
      const std::string name = word.substr(0, equals);
      // (A name no command has was refused above.) A one-letter option is never given "=".
      if (name.size() < 3 && equals != std::string::npos) throw UsageError{"unknown option '" + word + "'"};
      // Every command takes "--help" and "-h", a flag: runTool answers one that stands where an
      // option does before the words are read.
      if (isHelpWord(name)) {
        if (equals != std::string::npos) throw UsageError{"option '" + name + "' takes no value"};
        continue;
      }
      if (!allowed(name)) throw UsageError{"unknown option '" + name + "' for this command"};
      if (!commandKnown) usedBefore.push_back(name);
      if (std::find(givenNames.begin(), givenNames.end(), name) == givenNames.end()) givenNames.push_back(name);
      if (!synopsis.takesValue.find(name)->second) {
        if (equals != std::string::npos) throw UsageError{"option '" + name + "' takes no value"};
        line.given.push_back({name, std::nullopt});
        continue;
      }
      if (equals != std::string::npos) {
        line.given.push_back({name, word.substr(equals + 1)});
      } else if (at + 1 < words.size() && !isOptionWord(words[at + 1])) {
        line.given.push_back({name, words[++at]});
      } else {
        throw UsageError{name + " needs a value"};
      }
      continue;
    }
    if (!commandKnown) {
      const size_t size = matchCommand(at);
      if (size == 0) {
        // The first word of longer commands ("badge" of "badge set") names them.
        std::string longer;
        for (const SynopsisEntry& entry : synopsis.entries) {
          if (entry.command.size() > 1 && entry.command[0] == word) longer += (longer.empty() ? "" : ", ") + entry.command[1];
        }
        if (!longer.empty()) throw UsageError{word + " needs one of: " + longer, true};
        throw UsageError{"unknown command '" + word + "'"};
      }
      line.command.assign(words.begin() + static_cast<long>(at), words.begin() + static_cast<long>(at + size));
      at += size - 1;
      commandKnown = true;
      for (const std::string& option : usedBefore) {
        if (!allowed(option)) throw UsageError{"unknown option '" + option + "' for this command"};
      }
      continue;
    }
    line.operands.push_back(word);
  }
  // A command with more than one entry ("distance R G B A R G B A", "distance METERS --metric"):
  // the options given must all be one entry's.
  if (matched.size() > 1) {
    auto takes = [](const SynopsisEntry* entry, const std::string& option) {
      return std::find(entry->options.begin(), entry->options.end(), option) != entry->options.end();
    };
    for (size_t a = 0; a < givenNames.size(); ++a) {
      for (size_t b = 0; b < a; ++b) {
        const bool together = std::any_of(matched.begin(), matched.end(), [&](const SynopsisEntry* entry) {
          return takes(entry, givenNames[a]) && takes(entry, givenNames[b]);
        });
        if (!together) throw UsageError{"option '" + givenNames[a] + "' does not go with '" + givenNames[b] + "'"};
      }
    }
  }
  return line;
}

/// Where `words` name "--help" or "-h" first where an option stands before any "--", never where a
/// value is due ("--name --help" leaves "--name" without its value, a usage error); nullopt when
/// they do not. A word no command takes counts as a flag here: the words before the help word are
/// read whole before it answers (`asksForUsage`).
inline std::optional<size_t> usageWordAt(const std::map<std::string, bool, std::less<>>& takesValue,
                                         const std::vector<std::string>& words) {
  for (size_t at = 0; at < words.size(); ++at) {
    const std::string& word = words[at];
    if (word == "--") return std::nullopt;
    if (isHelpWord(word)) return at;
    if (!isOptionWord(word) || word.find('=') != std::string::npos) continue;
    const auto option = takesValue.find(word);
    if (option == takesValue.end() || !option->second) continue;
    if (at + 1 < words.size() && isOptionWord(words[at + 1])) return std::nullopt;  // its value is missing
    ++at;  // its value, whatever it reads
  }
  return std::nullopt;
}

/// Whether `words` ask for the usage (`usageWordAt`); throws the UsageError of the words before the
/// help word, read as a whole command line. So of the help word and a word the command line
/// refuses, the first decides, as GNU getopt_long's tools and argparse read them: "--bogus --help",
/// "--flag=1 --help", "get --scale 2 --help" (another command's option), "--scale 2 get --help" and
/// "nosuch --help" (no such command) are refused, "--help --bogus" is the usage. The first word of
/// longer commands alone ("badge --help", of "badge set") asks the usage, which lists them.
inline bool asksForUsage(const Synopsis& synopsis, const std::vector<std::string>& words) {
  const std::optional<size_t> at = usageWordAt(synopsis.takesValue, words);
  if (!at) return false;
  try {
    parseCommandLine(synopsis, std::vector<std::string>(words.begin(), words.begin() + static_cast<long>(*at)));
  } catch (const UsageError& error) {
    if (!error.unfinishedCommand) throw;
  }
  return true;
}
