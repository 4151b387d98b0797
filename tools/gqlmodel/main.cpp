// gqlmodel: selector hashes and GraphQL models over archive blobs.
//   gqlmodel hash NAME...
//   gqlmodel json --model MODEL.json [--options N] [--var NAME=TEXT]... BLOB
//   gqlmodel get --model MODEL.json [--var NAME=TEXT]... BLOB SELECTOR...
//   gqlmodel build --model MODEL.json [--from BLOB] SETTER=JSON... -o OUT
//   gqlmodel reachable --model MODEL.json BLOB [--require] [--var NAME=true|false]...
//   gqlmodel normalise --schemas SCHEMAS.json --type NAME IN.json
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphqlmodel/model/graphql_model.h"
#include "graphqlmodel/model/model_builder.h"
#include "graphqlmodel/model/model_info_loader.h"
#include "graphqlmodel/model/selector_cache.h"
#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/process/diagnostics.h"
#include "tessel/graphql/tree_scope.h"
#include "tessel/serialize/node_serializer.h"
#include "tools/gqlmodel/normalise.h"
#include "tools/tessel/json_form.h"
#include "tools/tessel/read_path.h"

namespace {

// Runs one of six commands over archive blobs, model descriptions and value schemas. Control goes
// from main through runTool to run, which picks the command by its first word. Arguments are
// checked before a file is opened: UsageError reports a wrong command line, Failure anything that
// goes wrong later. All commands but hash and normalise load a model set first; json, get and
// reachable then read a tree with the query variables, while build sends setters to a builder and
// writes a new blob. Results go to standard output, or to OUT for build.
const char* const kUsage =
    "Usage: gqlmodel hash NAME...\n"
    "       gqlmodel json --model MODEL.json [--options N] [--var NAME=TEXT]... BLOB\n"
    "       gqlmodel get --model MODEL.json [--var NAME=TEXT]... BLOB SELECTOR...\n"
    "       gqlmodel build --model MODEL.json [--from BLOB] SETTER=JSON... -o OUT\n"
    "       gqlmodel reachable --model MODEL.json BLOB [--require] [--var NAME=true|false]...\n"
    "       gqlmodel normalise --schemas SCHEMAS.json --type NAME IN.json\n"
    "\n"
    "hash   prints, one line per NAME, the name, its accessor form (0 IsNonNull, 1 Value,\n"
    "       2 plain), the hash of the name without its suffix and the hash of the whole\n"
    "       name, as signed 32-bit numbers.\n"
    "json   reads the root tree of the archive blob BLOB through the model that MODEL.json\n"
    "       describes and prints the model's JSON. Option bits: 1 sorted keys, 2 64-bit and\n"
    "       date values as strings, 4 wrapped as {\"type\",\"fields\"}.\n"
    "get    prints one JSON value per SELECTOR sent to that model (null for nil; nested\n"
    "       models as their JSON, dates as seconds since 1970).\n"
    "build  sends each SETTER (\"setName:\", the accessor name with its first character\n"
    "       upper-cased) with its JSON value to a model builder: over BLOB's root tree with\n"
    "       --from, else over a new root of the model's type (its identity from \"strong_id__\").\n"
    "       null stores an explicit null; a JSON object for a nested model is a nested build\n"
    "       of the same form ({\"setName:\": VALUE, ...}). Writes the built tree's blob to OUT.\n"
    "reachable prints the ids (16 hex digits, one per line, sorted) of the nodes the model\n"
    "       reaches from BLOB's root, then true, or false when the walk could not finish (an\n"
    "       edge to a missing node, or with --require a missing field).\n"
    "normalise runs the value schema walk over the JSON object in IN.json as a value of the\n"
    "       class NAME (storable fields become nodes, nothing is dropped leniently) and prints\n"
    "       the resulting store as `tessel dump` prints a blob, with the root. On a failed walk\n"
    "       it prints nothing and, on standard error, \"gqlmodel: CODE MESSAGE\" with the\n"
    "       value-object error that caused it.\n"
    "--var NAME=TEXT sets a query variable (\"true\" is a true boolean variable); for\n"
    "       reachable the value is a boolean, true or false.\n"
    "\n"
    "MODEL.json: {\"name\":N,\"fields\":[{\"key\":K,\"selector\":S,\"kind\":0-7,\"list\":B,\n"
    "  \"nonNull\":B,\"nullable\":B,\"model\":M,\"enum\":C,\"condition\":{\"variable\":V,\"type\":0-3},\n"
    "  \"to\":[{\"name\":T,\"conversion\":C}]}],\"conversions\":[{\"name\":C,\"typeCondition\":T,\n"
    "  \"model\":M}]}; M is a nested description or the name of one in the document.\n"
    "\n"
    "SCHEMAS.json: {CLASS:{\"type\":T,\"strongIdField\":F|null,\"requiresStrongId\":B,\n"
    "  \"entries\":[{\"json\":J,\"key\":K,\"kind\":0-17,\"nullable\":B,\"class\":C|null}]}}.\n"
    "\n"
    "Exit status: 0 done, 1 no answer (no model, an unrecognized selector or setter,\n"
    "unreadable input or output, a value without JSON form: a number that is not finite, or\n"
    "nested models deeper than 512, as a model naming itself over edges that lead back), 2 usage.\n";

// Ends a command with exit status 1 and this text. It derives from no standard exception, so the
// catch clauses for std::invalid_argument and std::runtime_error below let it pass, and a read
// error that already has its text gets no second path prefix.
struct Failure {
  std::string message;
};

// A file named on the command line, read whole through the one bounded read: a folder, a FIFO, a
// device or a file over the cap is refused before a byte is read. Models, schemas, documents and blobs of this system are kilobytes to a
// few megabytes; the cap keeps a stray large file from being taken as input at all.
constexpr uint64_t kMaxInputBytes = 128ull << 20;

std::string readInput(const std::string& path) {
  platform::Ref<platform::Error> error;
  std::optional<std::string> bytes = platform::fs::readFile(path, {.maxBytes = kMaxInputBytes}, &error);
  // The fallback text covers a read that fails without filling error.
  if (!bytes) throw Failure{error ? error->localizedDescription() : "cannot read " + path};
  // The move is written out because *bytes is not a plain local name; returning it without the
  // move would copy the whole input.
  return std::move(*bytes);
}

// A value as something the JSON writer takes; a nested model's dictionary may still hold what the
// writer refuses (checked by the caller), or be null when the model has no JSON form at all.
platform::Id jsonable(const platform::Id& value) {
  // A null result of this function means "no JSON form", so a nil value has to become a Null
  // object here to stay apart from that and print as null.
  if (!value) return platform::Null::null();
  if (const auto model = platform::cast<XQGraphQLModel>(value)) return model->jsonSerializeDict(0, nullptr);
  // Dates must be turned into numbers before the validity check at the end, where a value that
  // fails is printed as its description instead.
  if (const auto date = platform::cast<platform::Date>(value)) return platform::num(date->timeIntervalSince1970());
  if (const auto number = platform::cast<platform::Number>(value)) {
    // A number that is not finite has no JSON form (nor a text standing for it).
    if (number->kind() == platform::Number::Kind::Double && !std::isfinite(number->doubleValue())) return nullptr;
    return value;
  }
  // Arrays are rebuilt because their elements may be models or dates. One element without a JSON
  // form fails the whole array, so no shortened list is printed as if it were complete.
  if (const auto array = platform::cast<platform::Array>(value)) {
    std::vector<platform::Id> elements;
    for (const platform::Id& element : *array) {
      platform::Id json = jsonable(element);
      if (!json) return nullptr;
      elements.push_back(std::move(json));
    }
    return std::make_shared<platform::Array>(std::move(elements));
  }
  // The value is checked inside a one-element array, so a bare string or number is tested as an
  // element and not as a top-level object.
  if (platform::JSONSerialization::isValidJSONObject(platform::arr({value}))) return value;
  // Whatever the check refuses is given as its description, which the writer then prints as a JSON
  // string.
  return platform::str(value->description());
}

// Arguments of the four commands that need a model. What positional holds depends on the command:
// the BLOB alone for json and reachable, the BLOB followed by selectors for get, and SETTER=JSON
// assignments for build. Options that were not given stay empty, zero or false.
struct ModelArguments {
  std::string modelPath;
  unsigned options = 0;
  std::vector<std::string> variables;
  std::vector<std::string> positional;
  std::string fromPath;
  std::string outPath;
  bool require = false;
};

/// The operands and options of json, get, build or reachable as runTool read them: each option one
/// the command takes (its usage line says which); every --var, the last of another given twice.
ModelArguments parseModelArguments(const std::string& command, const CommandLine& line) {
  ModelArguments parsed;
  parsed.positional = line.operands;
  parsed.require = line.has("--require");
  parsed.modelPath = line.lastOr("--model", "");
  parsed.variables = line.all("--var");
  parsed.fromPath = line.lastOr("--from", "");
  parsed.outPath = line.lastOr("-o", "");
  // Every --options given is checked, even one that a later one overrides; the last number stays.
  for (const GivenOption* given : line.each("--options")) {
    const std::string& text = *given->value;
    unsigned number = 0;
    // from_chars takes no sign or leading space for an unsigned number and stops at the first
    // character that is no digit, so end must be compared with the end of the text: "4x" parses as
    // 4 but is refused. The limit 7 is all three option bits together; 5 asks for sorted keys (1)
    // and the wrapped form (4).
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number > 7) {
      throw UsageError{"--options takes a number from 0 to 7, not '" + text + "'"};
    }
    parsed.options = number;
  }
  // This catches a missing --model and one given with an empty value alike.
  if (parsed.modelPath.empty()) throw UsageError{command + " needs --model MODEL.json"};
  return parsed;
}

// Only a malformed description gets the path put in front here; a failed read leaves readInput as
// a Failure with its own text. Callers keep the returned set in a local for as long as they use
// the raw pointer that root() gives them.
std::shared_ptr<const XQGraphQLModelInfoSet> loadModel(const std::string& path) {
  try {
    return XQGraphQLModelInfoSet::fromJSON(readInput(path));
  } catch (const std::invalid_argument& e) {
    throw Failure{path + ": " + e.what()};
  }
}

tessel::TreePtr loadTree(const std::string& path, tessel::graphql::QueryVariablesPtr variables) {
  platform::Ref<platform::Error> error;
  // The bytes need a named local, as the view below points into them and is used again when the
  // failure text is made.
  const std::string input = readInput(path);
  const std::string_view bytes = input;
  tessel::TreePtr tree = tessel::graphql::readArchiveTree(bytes, &error, std::move(variables));
  if (!tree) {
    // The reader's own message is used when the error has one under "message". Without an error,
    // or with an entry that is no string, the general text below stands in.
    auto message = error ? platform::cast<platform::String>(error->userInfo()->objectForKey(platform::str("message")))
                         : nullptr;
    throw Failure{path + ": " +
                  (message ? tesseltool::readerFailureText(message->utf8(), bytes) : std::string("cannot read the tree"))};
  }
  return tree;
}

// Sends one setter with its value; a JSON object for a nested model becomes a nested build.
void sendSetter(XQGraphQLModelBuilder& builder, const std::string& selector, platform::Id value) {
  // Looking the setter up first turns an unknown name into a Failure before invoke is reached; the
  // row also tells which model a nested object is built for.
  const XQGraphQLModelFieldInfo* row = builder.setterRow(selector);
  if (row == nullptr) throw Failure{"the model has no setter \"" + selector + "\""};
  // Only dictionaries are converted; numbers, strings and Null objects come back unchanged. A
  // dictionary becomes a builder of the field's model, filled by calling sendSetter for each of
  // its entries, so objects may nest further and an inner build has all its values before the
  // outer setter is sent.
  const auto nestedBuild = [&](const platform::Id& element) -> platform::Id {
    const auto entries = platform::cast<platform::Dictionary>(element);
    if (!entries) return element;
    // A field without a model has no setters to send the object's entries to, so an object is
    // refused here.
    if (row->modelInfo == nullptr) throw Failure{"\"" + selector + "\" takes no object"};
    auto nested = XQGraphQLModelBuilder::withTreeBuilder(
        XQGraphQLTreeUpdater::rawBuilderWithType(row->modelInfo->name != nullptr ? row->modelInfo->name : ""),
        row->modelInfo);
    // Keys in sorted order, so the result does not depend on the dictionary's.
    std::vector<std::pair<std::string, platform::Id>> sorted;
    // The entries are collected before any is sent, so that they can be sorted first.
    entries->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& object, bool&) {
      const auto name = platform::cast<platform::String>(key);
      sorted.emplace_back(name ? name->utf8() : std::string(), object);
    });
    // For {"setB:":1,"setA:":2} this sends setA: first and setB: second. Setters on the command
    // line are not sorted; they go out in the order given.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, object] : sorted) sendSetter(*nested, name, object);
    return nested;
  };
  // A JSON null arrives as a Null object, while the builder is sent nil for an explicit null. This
  // has to come before the branches below, where nil skips the nested build. Null elements inside
  // an array are left as they are.
  if (platform::isKind<platform::Null>(value)) value = nullptr;
  if (const auto array = platform::cast<platform::Array>(value)) {
    std::vector<platform::Id> elements;
    // Conversion goes one level deep: objects directly in the array become nested builds, while an
    // array inside the array is passed on unchanged.
    for (const platform::Id& element : *array) elements.push_back(nestedBuild(element));
    value = std::make_shared<platform::Array>(std::move(elements));
  } else if (value) {
    value = nestedBuild(value);
  }
  (void)builder.invoke(selector, std::vector<platform::Id>{value});
}

// Parses every assignment before it loads a file, so one bad value stops the command with nothing
// sent. The setters then go through one builder in command-line order, and OUT is written only
// after the tree has been built.
int runBuild(const ModelArguments& parsed) {
  if (parsed.outPath.empty()) throw UsageError{"build needs -o OUT"};
  if (parsed.positional.empty()) throw UsageError{"build takes at least one SETTER=JSON"};
  std::vector<std::pair<std::string, platform::Id>> setters;
  for (const std::string& assignment : parsed.positional) {
    // The first equals sign splits the text, so the JSON may contain more of them: setName:="a=b"
    // gives the selector setName: and the value "a=b".
    const std::size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw UsageError{"a setter is SETTER=JSON, not \"" + assignment + "\""};
    }
    platform::Ref<platform::Error> error;
    // Fragments are allowed because most setter values are bare numbers, strings, booleans or
    // null, not objects or arrays.
    platform::Id value = platform::JSONSerialization::JSONObjectWithData(
        std::string_view(assignment).substr(equals + 1), platform::JSONSerialization::kFragmentsAllowed, &error);
    if (!value) throw UsageError{"the value of " + assignment.substr(0, equals) + " is no JSON"};
    setters.emplace_back(assignment.substr(0, equals), std::move(value));
  }
  const auto infos = loadModel(parsed.modelPath);
  const XQGraphQLModelInfo* info = infos->root();
  platform::Ref<XQGraphQLTreeUpdater> updater;
  // With --from the updater starts from the existing tree, read without query variables; otherwise
  // it starts from an empty type name or the one the model's root states.
  if (!parsed.fromPath.empty()) {
    updater = XQGraphQLTreeUpdater::updaterFromTree(XQTesselTree::withTreePtr(loadTree(parsed.fromPath, nullptr)));
  } else {
    updater = XQGraphQLTreeUpdater::rawBuilderWithType(info->name != nullptr ? info->name : "");
  }
  const auto builder = XQGraphQLModelBuilder::withTreeBuilder(updater, info);
  // The builder works on the updater, so all setters have to be sent before the updater is asked
  // for its tree below.
  for (auto& [selector, value] : setters) sendSetter(*builder, selector, value);
  // The cast gives null both when nothing was built and when the result is of another kind; either
  // way there is no tree to write.
  const auto tree = platform::cast<XQTesselTreeBase>(updater->buildWithModelInfo(info));
  if (!tree) throw Failure{"no tree could be built"};
  // The blob is made from the store of the tree's scope, with the root's key saying where reading
  // starts.
  const std::string blob = tessel::serialize::writeArchiveBlob(tree->tree()->scope()->store(), tree->tree()->root()->key());
  platform::Ref<platform::Error> error;
  if (!platform::fs::writeFile(parsed.outPath, blob, true, &error)) {
    throw Failure{platform::fs::writeFailureText(parsed.outPath, error.get())};
  }
  return 0;
}

// Boolean query variables: "NAME=true" or "NAME=false".
tessel::graphql::QueryVariablesPtr booleanVariables(const std::vector<std::string>& assignments) {
  auto parameters = std::make_shared<tessel::graphql::Parameters>();
  for (const std::string& assignment : assignments) {
    const std::size_t equals = assignment.find('=');
    // An assignment without an equals sign gets an empty text here and is refused by the check
    // below, which also refuses a missing name as in "=true". A name given twice keeps its last
    // value.
    const std::string text = equals == std::string::npos ? std::string() : assignment.substr(equals + 1);
    if (equals == std::string::npos || equals == 0 || (text != "true" && text != "false")) {
      throw UsageError{"--var takes NAME=true or NAME=false, not '" + assignment + "'"};
    }
    (*parameters)[assignment.substr(0, equals)] = tessel::graphql::ParameterValue{brindle::dynamic(text == "true"), text};
  }
  // The second set of parameters is left empty; all the command-line values are in the first.
  return std::make_shared<const tessel::graphql::QueryVariables>(std::move(parameters),
                                                                 std::make_shared<const tessel::graphql::Parameters>());
}

// A walk that could not finish is still an answer: the ids gathered so far are printed, then
// false, and the exit status stays 0.
int runReachable(const ModelArguments& parsed) {
  if (parsed.positional.size() != 1) throw UsageError{"reachable takes one BLOB"};
  const tessel::graphql::QueryVariablesPtr variables = booleanVariables(parsed.variables);
  const auto infos = loadModel(parsed.modelPath);
  const tessel::TreePtr tree = loadTree(parsed.positional[0], variables);
  tessel::NodeStore out;
  // The same variables serve the reading of the tree and this walk, so conditions in the model are
  // judged by the values the tree was read with.
  const bool complete = tessel::putReachableNodes(out, infos->root(), tree->root(), tree->scope()->store(), variables,
                                                  parsed.require, false);
  std::vector<uint64_t> ids;
  for (const auto& [key, node] : out) ids.push_back(key.id);
  // Sorting makes the output independent of the store's own order. As each id is padded to 16
  // digits, numeric order is also text order; id 255 prints as 00000000000000ff.
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) std::printf("%016" PRIx64 "\n", id);
  std::printf("%s\n", complete ? "true" : "false");
  return 0;
}

// Passes no option bits, unlike runBuild, which asks for fragments to be allowed in its setter
// values.
platform::Id readJSONFile(const std::string& path) {
  platform::Ref<platform::Error> error;
  platform::Id value = platform::JSONSerialization::JSONObjectWithData(readInput(path), 0, &error);
  if (!value) throw Failure{path + " is no JSON: " + errorText(error.get())};
  return value;
}

int runNormalise(const std::vector<std::string>& positional, const CommandLine& line) {
  const std::string schemasPath = line.lastOr("--schemas", "");
  const std::string typeName = line.lastOr("--type", "");
  if (schemasPath.empty()) throw UsageError{"normalise needs --schemas SCHEMAS.json"};
  if (typeName.empty()) throw UsageError{"normalise needs --type NAME"};
  if (positional.size() != 1) throw UsageError{"normalise takes one IN.json"};
  std::unique_ptr<gqlmodeltool::SchemaSet> schemas;
  try {
    // Errors in the schema description arrive as std::runtime_error and get the path in front; a
    // Failure from readJSONFile passes by this catch.
    schemas = gqlmodeltool::SchemaSet::fromJSON(readJSONFile(schemasPath));
  } catch (const std::runtime_error& e) {
    throw Failure{schemasPath + ": " + e.what()};
  }
  // The pointer leads into schemas, which therefore has to stay alive until the walk is done.
  const QMAPIValueObjectClass* valueClass = schemas->classNamed(typeName.c_str());
  if (valueClass == nullptr) throw Failure{"no schema of the class \"" + typeName + "\" in " + schemasPath};
  const platform::Id json = readJSONFile(positional[0]);
  platform::Ref<platform::Error> error;
  const auto result = gqlmodeltool::normalise(*schemas, *valueClass, json, &error);
  if (!result) {
    // The cause: the innermost error of the chain.
    platform::Ref<platform::Error> cause = error;
    // Each step goes to the error wrapped inside the current one and stops at one that wraps
    // nothing. For an error A around B around C, C's code and text are reported. With no error at
    // all the loop is skipped and the general text is used.
    while (cause) {
      auto inner = platform::cast<platform::Error>(cause->userInfo()->objectForKey(platform::Error::kUnderlyingErrorKey));
      if (!inner) break;
      cause = inner;
    }
    throw Failure{cause ? std::to_string(cause->code()) + " " + cause->localizedDescription() : "the walk failed"};
  }
  std::cout << tesseltool::dumpJson(4, result->root, result->store) << '\n';
  return 0;
}

// The command as runTool read it: its operands, and its options asked by name.
int run(const CommandLine& line) {
  // Operands without a command mean that the words stood after "--", which calls for a different
  // message than an empty command line.
  if (line.command.empty()) {
    throw UsageError{line.operands.empty() ? "a command is needed (hash, json, get, build, reachable or normalise)"
                                           : "the command comes before '--'"};
  }
  const std::string& command = line.command[0];
  // normalise and hash are handled before parseModelArguments, which would refuse them for having
  // no --model.
  if (command == "normalise") return runNormalise(line.operands, line);
  if (command == "hash") {
    const std::vector<std::string>& names = line.operands;
    if (names.empty()) throw UsageError{"hash takes at least one NAME"};
    for (const std::string& name : names) {
      const XQSelectorHashInfo info = XQSelectorHashInfoForName(name);
      std::cout << name << ' ' << info.form << ' ' << info.baseHash() << ' ' << info.fullHash() << '\n';
    }
    return 0;
  }
  const ModelArguments parsed = parseModelArguments(command, line);
  if (command == "build") return runBuild(parsed);
  if (command == "reachable") return runReachable(parsed);
  // These two checks also guarantee that positional[0] exists when it is taken as the blob path
  // below.
  if (command == "json" && parsed.positional.size() != 1) throw UsageError{"json takes one BLOB"};
  if (command == "get" && parsed.positional.size() < 2) throw UsageError{"get takes BLOB and at least one SELECTOR"};
  tessel::graphql::QueryVariablesPtr variables;
  try {
    variables = tesseltool::parseVariables(parsed.variables);
  } catch (const std::invalid_argument& e) {
    // A malformed --var is a mistake on the command line, so it is passed on as a UsageError and
    // not as a Failure.
    throw UsageError{e.what()};
  }

  const auto infos = loadModel(parsed.modelPath);
  const std::string& blobPath = parsed.positional[0];
  const tessel::TreePtr tree = loadTree(blobPath, variables);
  const auto model = XQGraphQLModel::withTree(XQTesselTree::withTreePtr(tree), infos->root());
  if (!model) throw Failure{"the model cannot be made over " + blobPath};

  if (command == "json") {
    platform::Ref<platform::Error> jsonError;
    const std::optional<std::string> text = model->jsonSerialize(parsed.options, &jsonError);
    if (!text) throw Failure{"the model has no JSON form"};
    std::cout << *text << '\n';
    return 0;
  }
  // Index 0 is the BLOB, so selectors start at 1. Each answer is printed as soon as it is found,
  // so the lines before a failing selector remain in the output although the exit status is 1.
  for (std::size_t i = 1; i < parsed.positional.size(); ++i) {
    const std::string& selector = parsed.positional[i];
    platform::Id value;
    try {
      value = model->invoke(selector);
    } catch (const platform::Exception&) {
      // Flushing first puts the answers already given ahead of the diagnostic, which is reported
      // later in main.
      std::cout.flush();
      throw Failure{"unrecognized selector \"" + selector + "\""};
    }
    const platform::Id json = jsonable(value);
    // A model over edges that lead back to it, or one holding a non-finite number.
    if (!json || !platform::JSONSerialization::isValidJSONObject(platform::arr({json}))) {
      std::cout.flush();
      throw Failure{"the value of \"" + selector + "\" has no JSON form"};
    }
    // Fragments are allowed because an answer is often a bare string, number or null.
    std::cout << platform::JSONSerialization::stringWithJSONObject(json,
                                                                   platform::JSONSerialization::kWritingFragmentsAllowed)
              << '\n';
  }
  return 0;
}

}  // namespace

// Failure is turned into status 1 inside the callback, so runTool does not see it; UsageError is
// not caught here and leaves the callback for runTool.
int main(int argc, char** argv) {
  return runTool("gqlmodel", kUsage, argc, argv, [&] {
    try {
      return run(toolCommandLine());
    } catch (const Failure& failure) {
      platform::reportDiagnostic(failure.message);  // one line, whatever the message quotes
      return 1;
    }
  });
}
