// tessel: the node-store byte format from the command line.
//
//   tessel normalise IN.json OUT     GraphQL-shaped JSON -> version 4 archive blob
//   tessel dump FILE [--store]       archive blob (or persistence file) -> JSON form
//   tessel encode IN.json OUT [--v3] JSON form -> bytes
//   tessel key TEXT                  the node id of a key text, in decimal
//   tessel read BLOB PATH... [--var NAME=TEXT]...   fields of the blob's root tree as JSON
//   tessel canonical NAME [--var NAME=TEXT]...      the canonical form of a field name
//   tessel get BLOB GETTER KEY [--var NAME=TEXT]... one tree-wrapper getter on the root tree
//   tessel blocklist TEXT            the block-list trie of a text form, as JSON
//   tessel script FILE [--two-level] [--incremental] [--field-pruning] [--min-fields N]
//                 [--retention] [--service [--defer] [--latency-ms N] [--prune-interval N]]
//                                   JSON operations against one consistency engine, directly
//                                   or through a consistency service
//
// Exit status: 0 done; 1 bad input (one line "tessel: <message>" on standard error; decoding
// errors carry the reader's own text); 2 usage.
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/process/diagnostics.h"
#include "support/brindle/json.h"
#include "tessel/graphql/tree_scope.h"
#include "tessel/serialize/node_serializer.h"
#include "tools/tessel/json_form.h"
#include "tools/tessel/normalise.h"
#include "tools/tessel/read_path.h"
#include "tools/tessel/script.h"
#include "tools/tessel/wrapper_get.h"

namespace {

// Runs one command per process: main hands the arguments to runTool, whose callback toolMain
// passes the parsed line to run. There each branch checks its operands and options, reads its
// input whole, and gives the bytes or text to the library or to a tesseltool helper. A usage
// problem comes back as a return value, while bad input travels up as a Failure or a standard
// exception, which toolMain reports before it returns 1. The usage text below is typed by hand, so
// its option defaults (500, 256) and its list of getters must be kept in step with ServiceOptions
// and kWrapperGetters.
constexpr const char* kUsage =
    "usage: tessel normalise IN.json OUT\n"
    "       tessel dump FILE [--store]\n"
    "       tessel encode IN.json OUT [--v3]\n"
    "       tessel key TEXT\n"
    "       tessel read BLOB PATH... [--var NAME=TEXT]...\n"
    "       tessel canonical NAME [--var NAME=TEXT]...\n"
    "       tessel get BLOB GETTER KEY [--var NAME=TEXT]...\n"
    "       tessel blocklist TEXT\n"
    "       tessel script FILE [--two-level] [--incremental] [--field-pruning] [--min-fields N]\n"
    "                          [--retention] [--service [--defer] [--latency-ms N] [--prune-interval N]]\n"
    "\n"
    "normalise  turns a GraphQL-shaped JSON document into nodes (key text: \"__typename\" 0x1F\n"
    "           \"strong_id__\"; else the parent's key text 0x1F the field name, list elements\n"
    "           adding 0x1F and the index; the top object otherwise \"ROOT\") and writes a version 4\n"
    "           archive blob rooted at the top object.\n"
    "dump       prints an archive blob (a persistence file with --store) as\n"
    "           {\"version\":V,\"root\":ID,\"nodes\":{ID:{NAME:[TAG,VALUE]}}}, in strict JSON: a\n"
    "           double that is not finite is the string \"NaN\", \"Infinity\" or \"-Infinity\"; a\n"
    "           text (name or string) that is not UTF-8 or begins with a zero byte is \"\\u0000\"\n"
    "           followed by the hexadecimal digits of its bytes.\n"
    "encode     writes that JSON form as bytes (the escaped forms back into their bytes): an\n"
    "           archive blob when it has a root, else a persistence file; version 3 records with --v3.\n"
    "key        prints the node id (SpookyHash V2, seed 0) of TEXT in decimal.\n"
    "read       reads each PATH from the root tree of the archive blob BLOB and prints one JSON\n"
    "           value per line. A path is field names joined by \".\", with \"[i]\" after a list\n"
    "           field to pick element i (owner.friends[2].name); edges are followed as child\n"
    "           trees. Scalars print as JSON, lists as arrays, an edge as {\"id\":ID}; a missing\n"
    "           field, a dangling edge or an edge list with a missing target prints null; a\n"
    "           number that is not finite has no JSON form (exit status 1).\n"
    "canonical  prints the canonical form of the field name NAME: each \"$var\" argument value\n"
    "           replaced by the variable's text, or \"def\" when no --var gives it.\n"
    "get        prints, as JSON, what one getter of the tree wrapper answers for KEY on the root\n"
    "           tree of the archive blob BLOB. GETTER is one of field, arrayField, numberField,\n"
    "           numberArrayField, stringField, isSet, hasFieldValue, booleanVariable (true only\n"
    "           for a --var whose text is exactly \"true\"), resolveField. Nil prints null, an edge\n"
    "           {\"id\":ID}, a boolean answer true or false.\n"
    "blocklist  builds the block-list trie from TEXT (paths separated by \",\", components by \".\",\n"
    "           nothing trimmed; a path needs a type and at least one field) and prints it as\n"
    "           nested objects: type names at the top, {} for a field without children.\n"
    "--var      gives the query variable NAME (without '$') whose canonical text is TEXT.\n"
    "script     runs one JSON operation per line of FILE against one consistency engine and prints\n"
    "           one JSON line per delivered update. S below is a \"nodes\" object as dump prints it.\n"
    "             {\"op\":\"publish\",\"store\":S,\"kind\":0|1|2|3,\"source\":NAME,\"mutation\":BOOL,\n"
    "              \"deferred\":BOOL}     kinds: 0 publish, 1 passive, 2 supplement, 3 passive\n"
    "                                  without post-processing; \"mutation\", \"deferred\" optional\n"
    "             {\"op\":\"subscribe\",\"id\":SUB,\"store\":S,\"fields\":{ID:[NAME...]|\"*\"},\n"
    "              \"deferred\":BOOL}     supplements S, then registers SUB or changes its fields\n"
    "             {\"op\":\"cancel\",\"id\":SUB}\n"
    "             {\"op\":\"mutate\",\"id\":MUT,\"store\":S}   an optimistic mutation writing S\n"
    "             {\"op\":\"commit\",\"id\":MUT,\"store\":S|null}   null rolls it back\n"
    "             {\"op\":\"prune\",\"partial\":BOOL}  {\"op\":\"flush\",\"max\":N}  {\"op\":\"snapshot\"}\n"
    "             {\"op\":\"persist\",\"path\":FILE}   writes the retained nodes as a persistence\n"
    "                                  file (retention: nodes published with \"mutation\":true)\n"
    "           Output: {\"subscriber\":SUB,\"sources\":[NAME...],\"first_field\":NAME,\"nodes\":S}\n"
    "           (S: the subscriber's view narrowed to its fields), {\"snapshot\":S},\n"
    "           {\"pruned\":[ID...]} and {\"flushed\":BOOL} (false while more are deferred).\n"
    "           --two-level and --incremental choose the prune mode; --field-pruning drops fields\n"
    "           no subscriber selects from nodes of at least --min-fields N fields; --retention\n"
    "           keeps nodes written by mutations through prunes. A malformed\n"
    "           line stops the run with exit status 1 naming its line number; a persist\n"
    "           whose file could not be written (a full disk) makes the run end with\n"
    "           exit status 1 and one line naming the file and the cause.\n"
    "--service  hands each line to a consistency service on a serial executor of its own\n"
    "           (subscribers are called on a second one) and prints the same lines once both\n"
    "           are idle. Two more operations:\n"
    "             {\"op\":\"block\",\"ms\":N}   holds the service's executor for N ms (at most 60000)\n"
    "             {\"op\":\"critical\",\"store\":S,\"source\":NAME}   a publish with the critical\n"
    "                                  flag (\"source\" optional, default \"critical\")\n"
    "           --defer holds notifications back while tasks wait longer than --latency-ms N\n"
    "           (default 500) or a critical publish is queued, and delivers them together once\n"
    "           the queue has caught up; --prune-interval N schedules a prune on every N-th\n"
    "           request (default 256, 0 every request, negative never).\n"
    "\n"
    "Exit status: 0 done, 1 bad input, 2 usage.\n";

// Carries a message that is ready to print. It does not derive from std::exception, so handlers
// for that type let it pass without adding a second prefix, and toolMain needs a clause of its own
// to catch it.
struct Failure {
  std::string message;
};

// Gives back the exit status instead of throwing or exiting, so a caller has to return the result;
// a bare call would print the problem and then carry on with the bad arguments.
int usage(const std::string& problem) { return printUsageError("tessel", problem); }

// A file named on the command line, read whole through the one bounded read: a folder, a FIFO, a
// device or a file over the cap is refused before a byte is read. Blobs, stores, documents and scripts of this system are kilobytes to a
// few megabytes; the cap keeps a stray large file from being taken as input at all.
constexpr uint64_t kMaxInputBytes = 128ull << 20;

// Throws Failure when the file cannot be read, so callers get either the complete contents or no
// string at all. An empty file is not a failure here: the optional then holds an empty string, and
// the parser or reader decides what to make of it.
std::string readInput(const std::string& path) {
  platform::Ref<platform::Error> error;
  std::optional<std::string> bytes = platform::fs::readFile(path, {.maxBytes = kMaxInputBytes}, &error);
  // The plus binds tighter than the conditional, so the path is appended only to the fallback
  // text; a description from the error is used as it stands.
  if (!bytes) throw Failure{error ? error->localizedDescription() : "cannot read " + path};
  // Returning a dereferenced optional would copy without the explicit move, and the contents can
  // be as large as kMaxInputBytes.
  return std::move(*bytes);
}

// Callers build the complete bytes before calling, so a conversion that throws never gets as far
// as touching the output path. The write itself is requested as atomic, so that a failed one does
// not leave half a file under that name.
void writeOutput(const std::string& path, const std::string& bytes) {
  platform::Ref<platform::Error> error;
  if (!platform::fs::writeFile(path, bytes, /*atomically=*/true, &error)) {
    throw Failure{platform::fs::writeFailureText(path, error.get())};
  }
}

brindle::dynamic readJson(const std::string& path) {
  const std::string text = readInput(path);
  brindle::json::ParseOptions options;
  options.bigIntegersAsDouble = true;  // integers beyond 64 bits are just numbers
  try {
    return brindle::parseJson(text, options);
  } catch (const std::exception& e) {
    // Only the parser runs inside the try, so this prefix is never put on a file that could not be
    // read; that failure keeps the text from readInput.
    throw Failure{path + ": not JSON: " + e.what()};
  }
}

// The document read into the flat tree the normaliser walks; a text that is not JSON fails with
// the reader's own description.
platform::Ref<const platform::JSONTree> readJsonTree(const std::string& path) {
  platform::Ref<platform::Error> error;
  platform::Ref<const platform::JSONTree> tree = platform::JSONTree::parse(readInput(path), &error);
  if (!tree) {
    // Stays null when there is no error object or it has no user info, and the message then falls
    // back to a plain "not JSON" after the path.
    auto detail = error && error->userInfo()
                      ? platform::cast<platform::String>(error->userInfo()->objectForKey(platform::str("NSDebugDescription")))
                      : nullptr;
    throw Failure{path + ": " + (detail ? detail->utf8() : std::string("not JSON"))};
  }
  return tree;
}

// One command as runTool read it: its operands, and its options asked by name.
int run(const CommandLine& line) {
  // Indexing is valid because toolMain turns away an empty command before calling run.
  const std::string& command = line.command[0];
  const std::vector<std::string>& operands = line.operands;
  if (command == "normalise") {
    const std::vector<std::string>& files = operands;
    if (files.size() != 2) return usage("normalise takes IN.json and OUT");
    tessel::NodeStore store;
    // The temporary Ref keeps the tree alive until the end of this statement. That is long enough:
    // the normaliser holds views into the tree only while it runs, and hands the field makers
    // std::string copies of names and texts, so the store can outlive the document.
    const tessel::NodeKey root = tesseltool::normaliseDocument(*readJsonTree(files[0]), store);
    writeOutput(files[1], tessel::serialize::writeArchiveBlob(store, root));
    return 0;
  }
  if (command == "dump") {
    const bool storeFile = line.has("--store");
    const std::vector<std::string>& files = operands;
    if (files.size() != 1) return usage("dump takes FILE and optionally --store");
    const std::string input = readInput(files[0]);
    // The view points into input, which therefore has to stay a named variable: both the readers
    // and the failure text in the handler below use these bytes.
    const std::string_view bytes = input;
    // Filled inside the try and printed after it, so a file that fails to decode leaves nothing on
    // standard output.
    std::string json;
    try {
      if (storeFile) {
        const tessel::serialize::NodeStoreFile file = tessel::serialize::readNodeStoreFile(bytes);
        // A persistence file has no root, so nullopt is passed and the printed form has no "root"
        // member. Feeding that form to encode gives a persistence file again, since encodeJsonForm
        // chooses the format by whether a root is there.
        json = tesseltool::dumpJson(file.version, std::nullopt, *file.store);
      } else {
        const tessel::serialize::ArchiveBlob blob = tessel::serialize::readArchiveBlob(bytes);
        json = tesseltool::dumpJson(blob.version, blob.root, *blob.store);
      }
    } catch (const std::exception& e) {
      // Puts the file and the expected format before the reader's text, as in "a.bin: not an
      // archive blob: ...". The bytes go along because readerFailureText names the version found
      // in them when the versions do not match.
      throw Failure{files[0] + (storeFile ? ": not a node-store file: " : ": not an archive blob: ") +
                    tesseltool::readerFailureText(e.what(), bytes)};
    }
    std::cout << json << "\n";
    return 0;
  }
  if (command == "encode") {
    const bool version3 = line.has("--v3");
    const std::vector<std::string>& files = operands;
    if (files.size() != 2) return usage("encode takes IN.json, OUT and optionally --v3");
    // The arguments are evaluated first, so reading, parsing and encoding have all succeeded
    // before writeOutput is entered.
    writeOutput(files[1], tesseltool::encodeJsonForm(tesseltool::parseJsonForm(readJson(files[0])), version3));
    return 0;
  }
  if (command == "key") {
    const std::vector<std::string>& text = operands;
    if (text.size() != 1) return usage("key takes one TEXT");
    std::cout << tessel::keyTextId(text[0]) << "\n";
    return 0;
  }
  if (command == "blocklist") {
    const std::vector<std::string>& text = operands;
    if (text.size() != 1) return usage("blocklist takes one TEXT");
    std::cout << tesseltool::blockListJson(text[0]) << "\n";
    return 0;
  }
  // These three share the parsing of --var, and part ways after it: canonical needs no blob and
  // returns early, while read and get go on to load the tree.
  if (command == "read" || command == "canonical" || command == "get") {
    // Positional arguments and any number of --var NAME=TEXT (their one option).
    const std::vector<std::string>& positional = operands;
    const std::vector<std::string> variables = line.all("--var");
    tessel::graphql::QueryVariablesPtr queryVariables;
    try {
      queryVariables = tesseltool::parseVariables(variables);
    } catch (const std::invalid_argument& e) {
      // A malformed --var is reported as a usage problem with status 2. Only std::invalid_argument
      // is treated so; another exception type would pass on to toolMain and end with status 1.
      return usage(e.what());
    }
    if (command == "canonical") {
      if (positional.size() != 1) return usage("canonical takes one NAME");
      std::cout << tessel::graphql::canonicalNameForField(positional[0], *queryVariables) << "\n";
      return 0;
    }
    // Filled for read only. For get it stays empty, and that command returns before the loop that
    // prints the paths.
    std::vector<std::vector<tesseltool::PathStep>> paths;
    if (command == "get") {
      if (positional.size() != 3) return usage("get takes BLOB, GETTER and KEY");
      // The getter name is checked before the blob is read, so a misspelt one gives status 2 even
      // when the blob does not exist.
      if (!tesseltool::isWrapperGetter(positional[1])) {
        return usage("unknown getter \"" + positional[1] + "\" (one of " + tesseltool::kWrapperGetters + ")");
      }
    } else {
      if (positional.size() < 2) return usage("read takes BLOB and at least one PATH");
      try {
        // Starts at 1 because operand 0 is the blob. For "read b.bin owner.name friends[0].id"
        // there are three operands and two paths, kept in the order given, which is also the order
        // of the output lines.
        for (std::size_t i = 1; i < positional.size(); ++i) paths.push_back(tesseltool::parsePath(positional[i]));
      } catch (const std::invalid_argument& e) {
        return usage(e.what());
      }
    }
    platform::Ref<platform::Error> error;
    const std::string input = readInput(positional[0]);
    const std::string_view bytes = input;
    // Reports failure by a null tree and a filled error, unlike the readers used by dump, which
    // throw; hence the test below in place of a handler.
    tessel::TreePtr tree = tessel::graphql::readArchiveTree(bytes, &error, queryVariables);
    if (!tree) {
      auto message = error ? platform::cast<platform::String>(error->userInfo()->objectForKey(platform::str("message")))
                           : nullptr;
      throw Failure{positional[0] + ": " +
                    (message ? tesseltool::readerFailureText(message->utf8(), bytes) : std::string("cannot read the tree"))};
    }
    if (command == "get") {
      std::cout << tesseltool::wrapperGetterJson(tree, positional[1], positional[2]) << "\n";
      return 0;
    }
    // Each path is evaluated as its line is printed. If a later one throws, for example on a
    // number that is not finite, the lines of the earlier paths have already gone to the stream
    // and the exit status is still 1.
    for (const auto& path : paths) std::cout << tesseltool::readPathJson(*tree, path) << "\n";
    return 0;
  }
  {  // script, the last command
    tessel::internal::EngineSettings settings;
    tesseltool::ServiceOptions serviceOptions;
    bool viaService = false;
    std::string serviceOnly;  // an option that needs --service
    for (const GivenOption& given : line.given) {  // each in order: the last of a repeated one wins
      const std::string& option = given.name;
      if (option == "--two-level") {
        settings.twoLevelPrune = true;
      } else if (option == "--incremental") {
        settings.incrementalPrune = true;
      } else if (option == "--retention") {
        settings.retention = true;
      } else if (option == "--field-pruning") {
        settings.fieldPruning = true;
      } else if (option == "--service") {
        viaService = true;
      } else if (option == "--defer") {
        serviceOptions.deferNotifications = true;
        serviceOnly = option;
      } else if (option == "--latency-ms" || option == "--prune-interval") {
        // The dereference relies on the command-line parser having stored a value for this option.
        const std::string& number = *given.value;
        int64_t value = 0;
        // from_chars takes a leading minus but no plus sign or blank, and stops at the first
        // character that does not fit. "12x" parses as 12 with end at the x, which is why end is
        // compared with the end of the text below; an empty text gives an error code.
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        const bool latency = option == "--latency-ms";
        // Parsing into 64 bits and then checking the 32-bit range covers both options: 3000000000
        // parses but is refused, and the cast to int32_t further down cannot change the value. A
        // negative number is refused for the latency only, since a negative prune interval means
        // never.
        if (error != std::errc() || end != number.data() + number.size() || (latency && value < 0) ||
            value > INT32_MAX || value < INT32_MIN) {
          return usage(option + (latency ? " takes a count of milliseconds" : " takes a whole number") + ", not '" +
                       number + "'");
        }
        if (latency) {
          serviceOptions.latencyMs = value;
        } else {
          serviceOptions.pruneInterval = static_cast<int32_t>(value);
        }
        // Remembers the option instead of testing viaService here, because --service may come
        // later on the line: "--defer --service" is as good as the other order. With several such
        // options, the last one is named in the message.
        serviceOnly = option;
      } else if (option == "--min-fields") {
        const std::string& count = *given.value;
        int32_t value = -1;
        const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), value);
        // Parsing straight into int32_t makes from_chars itself report 3000000000 as out of range.
        // "-1" parses without an error, so the sign needs its own test.
        if (error != std::errc() || end != count.data() + count.size() || value < 0) {
          return usage("--min-fields takes a count, not '" + count + "'");
        }
        settings.fieldPruneMinimumFields = value;
      }
    }
    if (operands.empty()) return usage("script takes FILE");
    if (operands.size() > 1) return usage("script takes one FILE");
    const std::string& file = operands[0];
    // Only runServiceScript receives serviceOptions. Without this check a direct run would
    // silently ignore --defer, --latency-ms and --prune-interval.
    if (!serviceOnly.empty() && !viaService) return usage(serviceOnly + " needs --service");
    // The script is in memory before its first operation runs, so a "persist" operation that
    // writes to the same path cannot alter the lines still to come.
    const std::string script = readInput(file);
    try {
      if (viaService) {
        tesseltool::runServiceScript(script, settings, serviceOptions, std::cout);
      } else {
        tesseltool::runScript(script, settings, std::cout);
      }
    } catch (const std::runtime_error& e) {
      // Updates from the operations before the bad line are real output. Flushing here puts them
      // out ahead of the diagnostic on standard error, even when standard output is buffered to a
      // pipe or file.
      std::cout.flush();
      throw Failure{file + ": " + e.what()};
    }
    return 0;
  }
}

// Gets the command line from toolCommandLine instead of a parameter, so it has to be called from
// within runTool, after the arguments have been parsed.
int toolMain() {
  const CommandLine& line = toolCommandLine();
  // Operands without a command mean that everything stood after "--", which gets its own message;
  // with no operands either, nothing was asked for.
  if (line.command.empty()) return usage(line.operands.empty() ? "no command" : "the command comes before '--'");
  try {
    return run(line);
  } catch (const Failure& failure) {
    platform::reportDiagnostic(failure.message);  // one line, whatever the message quotes
  } catch (const std::exception& e) {
    // Decoding errors keep the reader's own text; JSON errors name their line.
    platform::reportDiagnostic(e.what());
  }
  // Reached only from the two handlers. Success and usage problems have already returned their
  // status from inside the try.
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The callback takes no arguments, and its result is the exit status of the command.
  return runTool("tessel", kUsage, argc, argv, [] { return toolMain(); });
}
