// apimodel: the generated API value-object classes from the command line.
//
//   apimodel classes                       JSON array of the class names, in strcmp order
//   apimodel schema CLASS                  the class's schema as JSON
//   apimodel parse CLASS [FILE|-] [--strict]
//                                          parses a JSON object (a file, or standard input) into a
//                                          value of CLASS and prints it through its getters
//
// Exit status: 0 on success, 1 when the input does not parse (one line "apimodel: <error chain>"),
// 2 on a usage error or an unknown class.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "apimodels/generated/api_types.h"
#include "platform/core/json.h"
#include "tools/apimodel/value_json.h"
#include "tools/tool_main.h"

namespace {

constexpr const char* kUsage =
    "usage: apimodel classes\n"
    "       apimodel schema CLASS\n"
    "       apimodel parse CLASS [FILE|-] [--strict]\n"
    "\n"
    "classes  prints the names of the generated value-object classes as a JSON array\n"
    "schema   prints a class's schema: type name, strong id, flags and fields in schema order\n"
    "parse    parses a JSON object (FILE, or standard input for '-' or none) into a value of\n"
    "         CLASS and prints it by getter name; --strict builds the strict tree first and\n"
    "         validates it. Storable objects print as {\"pk\": ...}.\n"
    "Exit status: 0 success, 1 input that does not parse, 2 usage error or unknown class.\n";

const QMAPIValueObjectClass& classNamed(const std::string& name) {
  for (const QMAPIValueObjectClass* c : QMAPIGeneratedModelClasses()) {
    if (name == c->name) return *c;
  }
  throw UsageError{"unknown class '" + name + "'"};
}

std::string readInput(const std::string& path) {
  if (path.empty() || path == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{"cannot read '" + path + "'"};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int parseCommand(const std::vector<std::string>& args) {
  std::string className, path;
  bool strict = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--strict") {
      strict = true;
    } else if (args[i].size() > 1 && args[i][0] == '-' && args[i] != "-") {
      throw UsageError{"unknown option '" + args[i] + "'"};
    } else if (className.empty()) {
      className = args[i];
    } else if (path.empty()) {
      path = args[i];
    } else {
      throw UsageError{"too many arguments"};
    }
  }
  if (className.empty()) throw UsageError{"parse needs a CLASS"};
  const QMAPIValueObjectClass& valueClass = classNamed(className);
  const std::string text = readInput(path);
  platform::Ref<platform::Error> error;
  platform::Id json = platform::JSONSerialization::JSONObjectWithData(text, platform::JSONSerialization::kFragmentsAllowed, &error);
  if (!json) {
    std::fprintf(stderr, "apimodel: the input is not JSON: %s\n", error ? error->localizedDescription().c_str() : "");
    return 1;
  }
  auto store = std::make_shared<ApimodelStore>();
  std::shared_ptr<QMAPIValueObject> value;
  if (strict) {
    auto tree = QMAPIValueObjectStrictTreeWithJSON(valueClass, json, &error);
    if (tree) value = QMAPIValueObjectWithTree(valueClass, tree, nullptr, store, false, &error);
  } else {
    value = QMAPIValueObjectWithJSONDictionary(valueClass, json, store.get(), &error);
  }
  if (!value) {
    std::fprintf(stderr, "apimodel: %s\n", apimodelErrorChain(error).c_str());
    return 1;
  }
  std::printf("%s\n", apimodelValueJSON(*value).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("apimodel", kUsage, argc, argv, [&]() -> int {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) throw UsageError{"missing command"};
    if (args[0] == "classes") {
      if (args.size() != 1) throw UsageError{"classes takes no arguments"};
      std::string out = "[";
      for (const QMAPIValueObjectClass* c : QMAPIGeneratedModelClasses()) {
        if (out.size() > 1) out += ',';
        platform::JSONSerialization::appendStringLiteral(out, c->name);
      }
      std::printf("%s]\n", out.c_str());
      return 0;
    }
    if (args[0] == "schema") {
      if (args.size() != 2) throw UsageError{"schema needs one CLASS"};
      std::printf("%s\n", apimodelSchemaJSON(*classNamed(args[1]).schema).c_str());
      return 0;
    }
    if (args[0] == "parse") return parseCommand(args);
    throw UsageError{"unknown command '" + args[0] + "'"};
  });
}
