// apimodel: the generated API value-object classes from the command line.
//
//   apimodel classes                       JSON array of the class names, in strcmp order
//   apimodel schema CLASS                  the class's schema as JSON
//   apimodel parse CLASS [FILE|-] [--strict]
//                                          parses a JSON object (a file, or standard input) into a
//                                          value of CLASS and prints it through its getters
//   apimodel equal CLASS A.json B.json     whether the two values are equal (true or false)
//   apimodel copy CLASS FILE [--set GETTER=JSON]... [--tojson]
//                                          a copy with the fields changed, printed as parse does
//                                          (or as its JSON form)
//   apimodel tojson CLASS FILE             the value's JSON form
//   apimodel archive CLASS FILE -o OUT     the value as a keyed archive
//   apimodel unarchive CLASS ARCHIVE       the archived value, printed as parse does
//   apimodel user-update [--pk PK] FILE... applies each file's dictionary in order to one fresh
//                                          base user; prints its fields and the last update's errors
//
// Exit status: 0 on success, 1 when the input does not parse, a copy does not validate, the JSON
// form fails, an archive holds no value or a user dictionary is not an object or names another
// user (one line "apimodel: <reason>"), 2 on a usage error or an unknown class.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apimodels/generated/api_types.h"
#include "apimodels/user/qm_base_user.h"
#include "apimodels/user/user_parsing.h"
#include "foundation/object_map.h"
#include "platform/core/json.h"
#include "tools/apimodel/value_json.h"
#include "tools/tool_main.h"

namespace {

constexpr const char* kUsage =
    "usage: apimodel classes\n"
    "       apimodel schema CLASS\n"
    "       apimodel parse CLASS [FILE|-] [--strict]\n"
    "       apimodel equal CLASS A.json B.json\n"
    "       apimodel copy CLASS FILE [--set GETTER=JSON]... [--tojson]\n"
    "       apimodel tojson CLASS FILE\n"
    "       apimodel archive CLASS FILE -o OUT.plist\n"
    "       apimodel unarchive CLASS FILE.plist\n"
    "       apimodel user-update [--pk PK] FILE...\n"
    "\n"
    "classes    prints the names of the generated value-object classes as a JSON array\n"
    "schema     prints a class's schema: type name, strong id, flags and fields in schema order\n"
    "parse      parses a JSON object (FILE, or standard input for '-' or none) into a value of\n"
    "           CLASS and prints it by getter name; --strict builds the strict tree first and\n"
    "           validates it. Storable objects print as {\"pk\": ...}.\n"
    "equal      parses two JSON objects into values of CLASS and prints true when they are equal\n"
    "copy       copies the value of FILE with each GETTER set to the JSON value after '=' (null\n"
    "           makes the field explicitly null; objects are parsed as the field's class) and\n"
    "           prints the copy as parse does, or its JSON form with --tojson\n"
    "tojson     prints the value's JSON form (fails for classes with storable fields)\n"
    "archive    writes the value as a keyed archive (binary property list) to OUT.plist\n"
    "unarchive  reads a keyed archive written by archive and prints the value as parse does\n"
    "user-update  applies each FILE's JSON object (a user dictionary, '-' for standard input) in\n"
    "           order to one fresh user whose pk is PK (default: the first dictionary's \"id\",\n"
    "           \"pk\" or \"external_id\", else \"0\") and prints {\"fields\": {getter: value},\n"
    "           \"errors\": {key: [code...]}}: the fields the user reads afterwards (nil ones left\n"
    "           out) and the error codes of the last update, one per failed value or list element.\n"
    "           A dictionary that names no user applies to it; one that names another user fails.\n"
    "Exit status: 0 success, 1 input that does not parse, a copy that does not validate, a JSON\n"
    "form that fails, an archive without a value, or a user dictionary that is not an object or\n"
    "names another user, 2 usage error or unknown class.\n";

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

// The input's JSON; null (after one line on standard error) when it is not JSON.
platform::Id readJSON(const std::string& path) {
  const std::string text = readInput(path);
  platform::Ref<platform::Error> error;
  platform::Id json =
      platform::JSONSerialization::JSONObjectWithData(text, platform::JSONSerialization::kFragmentsAllowed, &error);
  if (!json) {
    std::fprintf(stderr, "apimodel: the input is not JSON: %s\n", error ? error->localizedDescription().c_str() : "");
  }
  return json;
}

const std::shared_ptr<ApimodelStore>& toolStore() {
  static const auto store = std::make_shared<ApimodelStore>();
  return store;
}

// The value of CLASS the JSON file holds; null (after one line on standard error) when it does
// not parse.
std::shared_ptr<QMAPIValueObject> parseValue(const QMAPIValueObjectClass& valueClass, const std::string& path,
                                             bool strict = false) {
  platform::Id json = readJSON(path);
  if (!json) return nullptr;
  platform::Ref<platform::Error> error;
  std::shared_ptr<QMAPIValueObject> value;
  if (strict) {
    auto tree = QMAPIValueObjectStrictTreeWithJSON(valueClass, json, &error);
    if (tree) value = QMAPIValueObjectWithTree(valueClass, tree, nullptr, toolStore(), false, &error);
  } else {
    value = QMAPIValueObjectWithJSONDictionary(valueClass, json, toolStore().get(), &error);
  }
  if (!value) std::fprintf(stderr, "apimodel: %s\n", apimodelErrorChain(error).c_str());
  return value;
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
  auto value = parseValue(classNamed(className), path, strict);
  if (!value) return 1;
  std::printf("%s\n", apimodelValueJSON(*value).c_str());
  return 0;
}

int equalCommand(const std::vector<std::string>& args) {
  if (args.size() != 4) throw UsageError{"equal needs a CLASS and two files"};
  const QMAPIValueObjectClass& valueClass = classNamed(args[1]);
  auto a = parseValue(valueClass, args[2]);
  if (!a) return 1;
  auto b = parseValue(valueClass, args[3]);
  if (!b) return 1;
  std::printf("%s\n", a->isEqual(*b) ? "true" : "false");
  return 0;
}

// The JSON form on one line, keys sorted; 1 with the error chain when it fails.
int printJSONForm(const QMAPIValueObject& value) {
  platform::Ref<platform::Error> error;
  auto json = QMAPIValueObjectToJSON(value, &error);
  if (!json) {
    std::fprintf(stderr, "apimodel: %s\n", apimodelErrorChain(error).c_str());
    return 1;
  }
  std::printf("%s\n", platform::JSONSerialization::stringWithJSONObject(
                          json, platform::JSONSerialization::kWritingSortedKeys |
                                    platform::JSONSerialization::kWritingWithoutEscapingSlashes)
                          .c_str());
  return 0;
}

// What a --set value becomes for `field`: the JSON value itself (nested objects are built by the
// copy as the field's class, under the copy's own path), nil for null. Storable fields cannot be
// set from the command line: the copy has no API store to make storable objects.
platform::Id settingValue(const QMAPIValueObjectField& field, const std::string& text) {
  platform::Ref<platform::Error> error;
  platform::Id json =
      platform::JSONSerialization::JSONObjectWithData(text, platform::JSONSerialization::kFragmentsAllowed, &error);
  if (!json) throw UsageError{"the value of '" + std::string(field.getterName) + "' is not JSON"};
  if (json == platform::null()) return nullptr;
  if (field.kind == QMAPIValueObjectFieldKindStorableObject || field.kind == QMAPIValueObjectFieldKindStorableObjectList) {
    throw UsageError{"the storable field '" + std::string(field.getterName) + "' cannot be set here"};
  }
  return json;
}

int copyCommand(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> settings;
  bool toJSON = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--tojson") {
      toJSON = true;
    } else if (args[i] == "--set") {
      if (i + 1 >= args.size()) throw UsageError{"--set needs GETTER=JSON"};
      const std::string& setting = args[++i];
      const size_t eq = setting.find('=');
      if (eq == std::string::npos || eq == 0) throw UsageError{"--set needs GETTER=JSON, not '" + setting + "'"};
      settings.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
    } else if (args[i].size() > 1 && args[i][0] == '-' && args[i] != "-") {
      throw UsageError{"unknown option '" + args[i] + "'"};
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) throw UsageError{"copy needs a CLASS and a FILE"};
  const QMAPIValueObjectClass& valueClass = classNamed(positional[0]);
  std::vector<std::pair<std::string, platform::Id>> changes;
  for (const auto& [getter, text] : settings) {
    const QMAPIValueObjectField* field = QMAPIValueObjectFieldForGetter(*valueClass.schema, getter);
    if (field == nullptr) throw UsageError{"'" + getter + "' is no getter of " + valueClass.name};
    changes.emplace_back(QMAPIValueObjectChangesCopier::setterName(getter), settingValue(*field, text));
  }
  auto value = parseValue(valueClass, positional[1]);
  if (!value) return 1;
  auto copy = QMAPIValueObjectCopyWithChanges(*value, [&](QMAPIValueObjectChangesCopier& copier) {
    for (const auto& [setter, changed] : changes) (void)copier.setValueForSelector(setter, changed);
  });
  if (!copy) {
    std::fprintf(stderr, "apimodel: the changed fields do not make a valid %s\n", valueClass.name);
    return 1;
  }
  if (toJSON) return printJSONForm(*copy);
  std::printf("%s\n", apimodelValueJSON(*copy).c_str());
  return 0;
}

int tojsonCommand(const std::vector<std::string>& args) {
  if (args.size() != 3) throw UsageError{"tojson needs a CLASS and a FILE"};
  auto value = parseValue(classNamed(args[1]), args[2]);
  if (!value) return 1;
  return printJSONForm(*value);
}

int archiveCommand(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::string out;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-o") {
      if (i + 1 >= args.size()) throw UsageError{"-o needs a file"};
      out = args[++i];
    } else if (args[i].size() > 1 && args[i][0] == '-' && args[i] != "-") {
      throw UsageError{"unknown option '" + args[i] + "'"};
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2 || out.empty()) throw UsageError{"archive needs a CLASS, a FILE and -o OUT"};
  auto value = parseValue(classNamed(positional[0]), positional[1]);
  if (!value) return 1;
  platform::Ref<platform::Error> error;
  platform::Ref<platform::Data> data = QMAPIValueObjectArchivedData(*value, &error);
  if (!data) {
    std::fprintf(stderr, "apimodel: the value cannot be archived: %s\n",
                 error ? error->localizedDescription().c_str() : "");
    return 1;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data->bytes().data()), static_cast<std::streamsize>(data->length()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "apimodel: cannot write '%s'\n", out.c_str());
    return 1;
  }
  return 0;
}

int unarchiveCommand(const std::vector<std::string>& args) {
  if (args.size() != 3) throw UsageError{"unarchive needs a CLASS and an archive"};
  const QMAPIValueObjectClass& valueClass = classNamed(args[1]);
  const std::string bytes = readInput(args[2]);
  auto value = QMAPIValueObjectUnarchived(valueClass, platform::Data(bytes.data(), bytes.size()));
  if (!value) {
    std::fprintf(stderr, "apimodel: the archive holds no value of %s\n", valueClass.name);
    return 1;
  }
  std::printf("%s\n", apimodelValueJSON(*value).c_str());
  return 0;
}

// The error codes of an error dictionary's entry: one error, or an array of element errors.
std::string errorCodesJSON(const platform::Id& entry) {
  std::string out = "[";
  auto append = [&](const platform::Id& item) {
    if (auto error = platform::cast<platform::Error>(item)) {
      if (out.size() > 1) out += ',';
      out += std::to_string(error->code());
    }
  };
  if (auto array = platform::cast<platform::Array>(entry)) {
    for (const platform::Id& item : *array) append(item);
  } else {
    append(entry);
  }
  return out + "]";
}

int userUpdateCommand(const std::vector<std::string>& args) {
  std::optional<std::string> pk;
  std::vector<std::string> files;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--pk") {
      if (i + 1 >= args.size()) throw UsageError{"--pk needs a PK"};
      pk = args[++i];
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      throw UsageError{"unknown option '" + args[i] + "'"};
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.empty()) throw UsageError{"user-update needs at least one FILE"};
  std::vector<platform::Ref<platform::Dictionary>> dictionaries;
  for (const std::string& path : files) {
    platform::Id json = readJSON(path);
    if (!json) return 1;
    auto dictionary = platform::cast<platform::Dictionary>(json);
    if (!dictionary) {
      std::fprintf(stderr, "apimodel: %s: a user dictionary must be a JSON object\n", path.c_str());
      return 1;
    }
    dictionaries.push_back(std::move(dictionary));
  }
  if (!pk) pk = QMObjectIdentifierFromDictionary(dictionaries.front()).value_or("0");
  auto user = std::make_shared<QMBaseUser>(*pk);
  user->setQMAPIStoreProvidingOnce(toolStore());
  QMUserUpdateErrors errors;
  for (size_t i = 0; i < dictionaries.size(); ++i) {
    errors = {};
    if (!QMUserUpdateFromResponseDictionary(user, dictionaries[i], QMUserUpdateIdentity::MayOmit, &errors)) {
      std::fprintf(stderr, "apimodel: %s: the dictionary names the user %s, not %s\n", files[i].c_str(),
                   QMObjectIdentifierFromDictionary(dictionaries[i]).value_or("").c_str(), pk->c_str());
      return 1;
    }
  }
  std::string out = "{\"fields\":{";
  bool first = true;
  for (const QMBaseUserField& field : QMBaseUser::fields()) {
    platform::Id value = field.get(*user);
    if (!value) continue;
    if (!first) out += ',';
    first = false;
    platform::JSONSerialization::appendStringLiteral(out, field.getterName);
    out += ':' + apimodelObjectJSON(value);
  }
  out += "},\"errors\":{";
  // Both phases' entries, keys sorted (a key belongs to one phase only).
  std::map<std::string, std::string> codes;
  for (const auto& phase : {errors.prepared, errors.written}) {
    if (!phase) continue;
    phase->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& entry, bool&) {
      if (auto text = platform::cast<platform::String>(key)) codes[text->utf8()] = errorCodesJSON(entry);
    });
  }
  first = true;
  for (const auto& [key, list] : codes) {
    if (!first) out += ',';
    first = false;
    platform::JSONSerialization::appendStringLiteral(out, key);
    out += ':' + list;
  }
  std::printf("%s}}\n", out.c_str());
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
    if (args[0] == "user-update") return userUpdateCommand(args);
    apimodelRegisterCoding();
    if (args[0] == "equal") return equalCommand(args);
    if (args[0] == "copy") return copyCommand(args);
    if (args[0] == "tojson") return tojsonCommand(args);
    if (args[0] == "archive") return archiveCommand(args);
    if (args[0] == "unarchive") return unarchiveCommand(args);
    throw UsageError{"unknown command '" + args[0] + "'"};
  });
}
