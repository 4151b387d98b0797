// gqlmodel: selector hashes and GraphQL models over archive blobs.
//   gqlmodel hash NAME...
//   gqlmodel json --model MODEL.json [--options N] [--var NAME=TEXT]... BLOB
//   gqlmodel get --model MODEL.json [--var NAME=TEXT]... BLOB SELECTOR...
#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphqlmodel/model/graphql_model.h"
#include "graphqlmodel/model/model_info_loader.h"
#include "graphqlmodel/model/selector_cache.h"
#include "platform/core/file_system.h"
#include "platform/core/json.h"
#include "tessel/graphql/tree_scope.h"
#include "tools/tessel/read_path.h"
#include "tools/tool_main.h"

namespace {

const char* const kUsage =
    "Usage: gqlmodel hash NAME...\n"
    "       gqlmodel json --model MODEL.json [--options N] [--var NAME=TEXT]... BLOB\n"
    "       gqlmodel get --model MODEL.json [--var NAME=TEXT]... BLOB SELECTOR...\n"
    "\n"
    "hash   prints, one line per NAME, the name, its accessor form (0 IsNonNull, 1 Value,\n"
    "       2 plain), the hash of the name without its suffix and the hash of the whole\n"
    "       name, as signed 32-bit numbers.\n"
    "json   reads the root tree of the archive blob BLOB through the model that MODEL.json\n"
    "       describes and prints the model's JSON. Option bits: 1 sorted keys, 2 64-bit and\n"
    "       date values as strings, 4 wrapped as {\"type\",\"fields\"}.\n"
    "get    prints one JSON value per SELECTOR sent to that model (null for nil; nested\n"
    "       models as their JSON, dates as seconds since 1970).\n"
    "--var NAME=TEXT sets a query variable (\"true\" is a true boolean variable).\n"
    "\n"
    "MODEL.json: {\"name\":N,\"fields\":[{\"key\":K,\"selector\":S,\"kind\":0-7,\"list\":B,\n"
    "  \"nonNull\":B,\"nullable\":B,\"model\":M,\"enum\":C,\"condition\":{\"variable\":V,\"type\":0-3},\n"
    "  \"to\":[{\"name\":T,\"conversion\":C}]}],\"conversions\":[{\"name\":C,\"typeCondition\":T,\n"
    "  \"model\":M}]}; M is a nested description or the name of one in the document.\n"
    "\n"
    "Exit status: 0 done, 1 no answer (no model, an unrecognized selector, unreadable input),\n"
    "2 usage.\n";

struct Failure {
  std::string message;
};

std::string readInput(const std::string& path) {
  platform::Ref<platform::Error> error;
  std::optional<std::string> bytes = platform::fs::readFile(path, &error);
  if (!bytes) throw Failure{"cannot read " + path + ": " + std::strerror(error ? static_cast<int>(error->code()) : 0)};
  return std::move(*bytes);
}

// A value as something the JSON writer takes.
platform::Id jsonable(const platform::Id& value) {
  if (!value) return platform::Null::null();
  if (const auto model = platform::cast<XQGraphQLModel>(value)) return model->jsonSerializeDict(0, nullptr);
  if (const auto date = platform::cast<platform::Date>(value)) return platform::num(date->timeIntervalSince1970());
  if (const auto array = platform::cast<platform::Array>(value)) {
    std::vector<platform::Id> elements;
    for (const platform::Id& element : *array) elements.push_back(jsonable(element));
    return std::make_shared<platform::Array>(std::move(elements));
  }
  if (platform::JSONSerialization::isValidJSONObject(platform::arr({value}))) return value;
  return platform::str(value->description());
}

struct ModelArguments {
  std::string modelPath;
  unsigned options = 0;
  std::vector<std::string> variables;
  std::vector<std::string> positional;
};

ModelArguments parseModelArguments(const std::vector<std::string>& args, bool takesOptions) {
  ModelArguments parsed;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 == args.size()) throw UsageError{arg + " takes a value"};
      return args[++i];
    };
    if (arg == "--model") {
      parsed.modelPath = value();
    } else if (arg == "--var") {
      parsed.variables.push_back(value());
    } else if (arg == "--options" && takesOptions) {
      const std::string& text = value();
      unsigned number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end != text.data() + text.size() || number > 7) {
        throw UsageError{"--options takes a number from 0 to 7, not \"" + text + "\""};
      }
      parsed.options = number;
    } else if (arg.rfind("--", 0) == 0) {
      throw UsageError{"unknown option \"" + arg + "\""};
    } else {
      parsed.positional.push_back(arg);
    }
  }
  if (parsed.modelPath.empty()) throw UsageError{args[0] + " needs --model MODEL.json"};
  return parsed;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{"a command is needed (hash, json or get)"};
  const std::string& command = args[0];
  if (command == "hash") {
    if (args.size() < 2) throw UsageError{"hash takes at least one NAME"};
    for (std::size_t i = 1; i < args.size(); ++i) {
      const XQSelectorHashInfo info = XQSelectorHashInfoForName(args[i]);
      std::cout << args[i] << ' ' << info.form << ' ' << info.baseHash() << ' ' << info.fullHash() << '\n';
    }
    return 0;
  }
  if (command != "json" && command != "get") throw UsageError{"unknown command \"" + command + "\""};
  const ModelArguments parsed = parseModelArguments(args, command == "json");
  if (command == "json" && parsed.positional.size() != 1) throw UsageError{"json takes one BLOB"};
  if (command == "get" && parsed.positional.size() < 2) throw UsageError{"get takes BLOB and at least one SELECTOR"};
  tessel::graphql::QueryVariablesPtr variables;
  try {
    variables = tesseltool::parseVariables(parsed.variables);
  } catch (const std::invalid_argument& e) {
    throw UsageError{e.what()};
  }

  std::shared_ptr<const XQGraphQLModelInfoSet> infos;
  try {
    infos = XQGraphQLModelInfoSet::fromJSON(readInput(parsed.modelPath));
  } catch (const std::invalid_argument& e) {
    throw Failure{parsed.modelPath + ": " + e.what()};
  }
  const std::string& blobPath = parsed.positional[0];
  platform::Ref<platform::Error> error;
  tessel::TreePtr tree = tessel::graphql::readArchiveTree(readInput(blobPath), &error, variables);
  if (!tree) {
    auto message = error ? platform::cast<platform::String>(error->userInfo()->objectForKey(platform::str("message")))
                         : nullptr;
    throw Failure{blobPath + ": " + (message ? message->utf8() : std::string("cannot read the tree"))};
  }
  const auto model = XQGraphQLModel::withTree(XQTesselTree::withTreePtr(tree), infos->root());
  if (!model) throw Failure{"the model cannot be made over " + blobPath};

  if (command == "json") {
    platform::Ref<platform::Error> jsonError;
    const std::optional<std::string> text = model->jsonSerialize(parsed.options, &jsonError);
    if (!text) throw Failure{"the model has no JSON form"};
    std::cout << *text << '\n';
    return 0;
  }
  for (std::size_t i = 1; i < parsed.positional.size(); ++i) {
    const std::string& selector = parsed.positional[i];
    platform::Id value;
    try {
      value = model->invoke(selector);
    } catch (const platform::Exception&) {
      std::cout.flush();
      throw Failure{"unrecognized selector \"" + selector + "\""};
    }
    std::cout << platform::JSONSerialization::stringWithJSONObject(
                     jsonable(value), platform::JSONSerialization::kWritingFragmentsAllowed)
              << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("gqlmodel", kUsage, argc, argv, [&] {
    try {
      return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure& failure) {
      std::cerr << "gqlmodel: " << failure.message << "\n";
      return 1;
    }
  });
}
