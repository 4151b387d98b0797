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
//   apimodel user --pk PK [--dict FILE]... [--friendship FILE]... [--batch] [--simple-business]
//                 [--set NAME=VALUE]...    applies dictionaries, friendship responses and setters
//                                          in order to one user model; prints its derived state
//   apimodel model KIND FILE               reads a hand-written model (fundraiser,
//                                          active-fundraisers, kve, broadcast-prefs) from JSON
//   apimodel usermap FILE                  feeds a JSON array of user dictionaries to one session's
//                                          user map; prints the distinct users, their pks and the
//                                          parse announcements
//
// Exit status: 0 on success, 1 when an input file cannot be read (one line naming it and why), the
// input does not parse, a copy does not validate, the JSON
// form fails, a value has no JSON form ("apimodel: the value has no JSON form: ..."; a number
// that is not finite), an archive holds no value or a user dictionary is not an object or names another
// user (one line "apimodel: <reason>"), or a model's reader refuses its input (one line "apimodel:
// QMJSONCodingErrorDomain <code> <property>"), 2 on a usage error or an unknown class.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apimodels/generated/api_types.h"
#include "apimodels/models/json_coding_error.h"
#include "apimodels/models/profile_models.h"
#include "apimodels/user/qm_base_user.h"
#include "apimodels/user/qm_user.h"
#include "apimodels/user/user_parsing.h"
#include "foundation/object_map.h"
#include "graphqlmodel/batch_updater.h"
#include "graphqlmodel/session_consistency.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "tessel/consistency/engine.h"
#include "tessel/consistency/executor.h"
#include "tessel/consistency/service.h"
#include "tessel/graphql/consistency.h"
#include "tools/apimodel/usermap_command.h"
#include "tools/apimodel/value_json.h"
#include "widgetsupport/storables/subscription_config.h"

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
    "       apimodel user --pk PK [--dict FILE]... [--friendship FILE]... [--batch] [--simple-business]\n"
    "                     [--set NAME=VALUE]...\n"
    "       apimodel user-archive --pk PK [--dict FILE]... -o OUT.plist\n"
    "       apimodel user-unarchive FILE.plist\n"
    "       apimodel model fundraiser|active-fundraisers|kve|broadcast-prefs FILE\n"
    "       apimodel usermap FILE\n"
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
    "user       builds the user model PK and applies, in command-line order, each --dict FILE (a\n"
    "           user dictionary, as user-update does), each --friendship FILE (a friendship-status\n"
    "           response) and each --set NAME=VALUE (NAME one of followStatus, lastFollowStatus,\n"
    "           subscribedStatus, privacyStatus, accountType, mentionOption, tagOption,\n"
    "           allowedCommenterTypeEnum, storyArchiveAutoSaveStatus, interopUserType (integers);\n"
    "           blocking, isMessagingOnlyBlocking, isPseudoBlocking, isBusiness (true or false);\n"
    "           cityName, addressStreet (text)). --batch batches each friendship response into one\n"
    "           update, --simple-business reads the account type alone. Prints {\"followStatus\",\n"
    "           \"lastFollowStatus\", \"subscribedStatus\", \"privacyStatus\", \"blocking\",\n"
    "           \"isMessagingOnlyBlocking\", \"isGroupCreationReachable\", \"accountType\",\n"
    "           \"isBusiness\", \"hasBusinessTools\", \"accountTypeString\", \"mentionOption\",\n"
    "           \"allowedCommenterTypeEnum\", \"storyArchiveAutoSaveStatus\", \"formattedLocationName\",\n"
    "           \"publishedUpdates\" (tree updates the user published), \"blockingAnnouncements\"}.\n"
    "user-archive  builds the user PK from the --dict FILEs and writes its keyed archive to OUT.\n"
    "user-unarchive  prints the user a keyed archive holds, as user does, plus \"toUserDict\" and\n"
    "           \"toDirectUserDict\" (exit 1 when the archive gives no user).\n"
    "model      reads FILE's JSON ('-' for standard input) with the reader of a hand-written model\n"
    "           (fundraiser: a profile fundraiser; active-fundraisers: a user's active fundraiser\n"
    "           list; kve: the business-extension information; broadcast-prefs: the broadcast-chat\n"
    "           preferences) and prints it as JSON {field: value} (nil fields left out, dates as\n"
    "           seconds since 1970); when the reader refuses the input, prints\n"
    "           \"apimodel: QMJSONCodingErrorDomain <code> <property>\" and exits 1.\n"
    "usermap    feeds FILE's JSON array of user dictionaries, in order, to one user session's user\n"
    "           map and prints {\"users\": distinct users, \"pks\": [their pks, first seen first],\n"
    "           \"announced\": parse announcements}. A dictionary names its user by \"id\", \"pk\"\n"
    "           or \"external_id\"; one without them gives no user and no announcement. Exit 1\n"
    "           when FILE is not an array of objects.\n"
    "Exit status: 0 success, 1 an input file that cannot be read (missing, not a regular file,\n"
    "over 64 MiB), input that does not parse, a copy that does not validate, a JSON\n"
    "form that fails, a value without JSON form (a number that is not finite), an archive without a value, a user dictionary that is not an object or\n"
    "names another user, or a model the reader refuses, 2 usage error or unknown class.\n";

const QMAPIValueObjectClass& classNamed(const std::string& name) {
  for (const QMAPIValueObjectClass* c : QMAPIGeneratedModelClasses()) {
    if (name == c->name) return *c;
  }
  throw UsageError{"unknown class '" + name + "'"};
}

// An input file that cannot be read: one line naming it and why, exit status 1.
struct ReadFailure {
  std::string message;
};

// The most bytes of one input: user dictionaries, API responses and keyed archives of users and
// values are kilobytes to a few megabytes.
constexpr uint64_t kMaxInputBytes = 64ull << 20;

// `path`, or standard input ("-" or none), read whole through the one bounded read: a folder, a
// FIFO, a device or a file over the cap is refused before a byte is read.
std::string readInput(const std::string& path) {
  platform::Ref<platform::Error> error;
  std::optional<std::string> bytes = platform::fs::readInput(path.empty() ? "-" : path, kMaxInputBytes, &error);
  if (!bytes) throw ReadFailure{error ? error->localizedDescription() : "cannot read " + path};
  return std::move(*bytes);
}

// The input's JSON; null (after one line on standard error) when it is not JSON.
platform::Id readJSON(const std::string& path) {
  const std::string text = readInput(path);
  platform::Ref<platform::Error> error;
  platform::Id json =
      platform::JSONSerialization::JSONObjectWithData(text, platform::JSONSerialization::kFragmentsAllowed, &error);
  if (!json) {
    std::fprintf(stderr, "apimodel: the input is not JSON: %s\n", errorText(error.get()).c_str());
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

int parseCommand(const std::vector<std::string>& args, const CommandLine& line) {
  std::string className, path;
  const bool strict = line.has("--strict");
  const std::vector<std::string> positional(args.begin() + 1, args.end());
  if (positional.size() > 2) throw UsageError{"too many arguments"};
  if (positional.empty()) throw UsageError{"parse needs a CLASS"};
  className = positional[0];
  if (positional.size() == 2) path = positional[1];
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
  std::printf("%s\n", apimodelJSONText(json, platform::JSONSerialization::kWritingSortedKeys |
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
  if (!json) throw UsageError{"the value of '" + std::string(field.getterName()) + "' is not JSON"};
  if (json == platform::null()) return nullptr;
  if (field.kind == QMAPIValueObjectFieldKindStorableObject || field.kind == QMAPIValueObjectFieldKindStorableObjectList) {
    throw UsageError{"the storable field '" + std::string(field.getterName()) + "' cannot be set here"};
  }
  return json;
}

int copyCommand(const std::vector<std::string>& args, const CommandLine& line) {
  const std::vector<std::string> positional(args.begin() + 1, args.end());
  std::vector<std::pair<std::string, std::string>> settings;
  const bool toJSON = line.has("--tojson");
  for (const std::string& setting : line.all("--set")) {  // --set GETTER=JSON
    const size_t eq = setting.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError{"--set needs GETTER=JSON, not '" + setting + "'"};
    settings.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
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

// Writes an archive to `out`; 1 with a message when there is none (`error` says why) or the file
// cannot be written.
int writeArchive(const platform::Ref<platform::Data>& data, const platform::Ref<platform::Error>& error,
                 const char* what, const std::string& out) {
  if (!data) {
    std::fprintf(stderr, "apimodel: the %s cannot be archived: %s\n", what, errorText(error.get()).c_str());
    return 1;
  }
  platform::Ref<platform::Error> written;
  const std::string_view bytes(reinterpret_cast<const char*>(data->bytes().data()), data->length());
  // A file for a person: the modes any program's output gets (0666 before the umask).
  if (!platform::fs::writeFile(out, bytes, true, &written, 0666)) {
    std::fprintf(stderr, "apimodel: %s\n", platform::fs::writeFailureText(out, written.get()).c_str());
    return 1;
  }
  return 0;
}

int archiveCommand(const std::vector<std::string>& args, const CommandLine& line) {
  const std::vector<std::string> positional(args.begin() + 1, args.end());
  const std::string out = line.lastOr("-o", "");
  if (positional.size() != 2 || out.empty()) throw UsageError{"archive needs a CLASS, a FILE and -o OUT"};
  auto value = parseValue(classNamed(positional[0]), positional[1]);
  if (!value) return 1;
  platform::Ref<platform::Error> error;
  platform::Ref<platform::Data> data = QMAPIValueObjectArchivedData(*value, &error);
  return writeArchive(data, error, "value", out);
}

int unarchiveCommand(const std::vector<std::string>& args) {
  if (args.size() != 3) throw UsageError{"unarchive needs a CLASS and an archive"};
  const QMAPIValueObjectClass& valueClass = classNamed(args[1]);
  const std::string input = readInput(args[2]);
  const std::string_view bytes = input;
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

/// The user's key of --pk: each value given is checked (an empty one is refused wherever it stands)
/// and the last is taken; none when --pk is not given.
std::optional<std::string> userKey(const CommandLine& line) {
  std::optional<std::string> pk;
  for (const GivenOption* given : line.each("--pk")) {
    if (given->value->empty()) throw UsageError{"--pk needs a user's key, not ''"};
    pk = *given->value;
  }
  return pk;
}

int userUpdateCommand(const std::vector<std::string>& args, const CommandLine& line) {
  std::optional<std::string> pk = userKey(line);
  const std::vector<std::string> files(args.begin() + 1, args.end());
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
    platform::JSONSerialization::appendStringLiteral(out, static_cast<const char*>(field.getterName));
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

// Counts the blocking announcements a user makes.
class BlockingCounter final : public QMUserBlockingListener {
 public:
  void blockingStatusForUserDidUpdate(const QMUser&, bool, bool) override { ++count; }
  int64_t count = 0;
};

int64_t parseInteger(const std::string& name, const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) throw UsageError{"--set " + name + " needs an integer, not '" + text + "'"};
  return value;
}

bool parseBoolean(const std::string& name, const std::string& text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  throw UsageError{"--set " + name + " needs true or false, not '" + text + "'"};
}

// Applies `--set NAME=VALUE` to the user.
void applySetter(QMUser& user, const std::string& assignment) {
  const size_t equals = assignment.find('=');
  if (equals == std::string::npos || equals == 0) throw UsageError{"--set needs NAME=VALUE, not '" + assignment + "'"};
  const std::string name = assignment.substr(0, equals);
  const std::string value = assignment.substr(equals + 1);
  using IntSetter = void (*)(QMUser&, int64_t);
  using BoolSetter = void (*)(QMUser&, bool);
  static const std::map<std::string, IntSetter> integers = {
      {"followStatus", [](QMUser& u, int64_t v) { u.setFollowStatus(static_cast<int32_t>(v)); }},
      {"lastFollowStatus", [](QMUser& u, int64_t v) { u.setLastFollowStatus(static_cast<int32_t>(v)); }},
      {"subscribedStatus", [](QMUser& u, int64_t v) { u.setSubscribedStatus(static_cast<int32_t>(v)); }},
      {"privacyStatus", [](QMUser& u, int64_t v) { u.setPrivacyStatus(static_cast<int32_t>(v)); }},
      {"accountType", [](QMUser& u, int64_t v) { u.setAccountType(v); }},
      {"mentionOption", [](QMUser& u, int64_t v) { u.setMentionOption(v); }},
      {"tagOption", [](QMUser& u, int64_t v) { u.setTagOption(v); }},
      {"allowedCommenterTypeEnum", [](QMUser& u, int64_t v) { u.setAllowedCommenterTypeEnum(v); }},
      {"storyArchiveAutoSaveStatus", [](QMUser& u, int64_t v) { u.setStoryArchiveAutoSaveStatus(v); }},
      {"interopUserType", [](QMUser& u, int64_t v) { u.set_private_interopUserType(platform::num(static_cast<long long>(v))); }},
  };
  static const std::map<std::string, BoolSetter> booleans = {
      {"blocking", [](QMUser& u, bool v) { u.setBlocking(v); }},
      {"isMessagingOnlyBlocking", [](QMUser& u, bool v) { u.setIsMessagingOnlyBlocking(v); }},
      {"isPseudoBlocking", [](QMUser& u, bool v) { u.setIsPseudoBlocking(v); }},
      {"isBusiness", [](QMUser& u, bool v) { u.setIsBusiness(v); }},
  };
  if (auto found = integers.find(name); found != integers.end()) {
    found->second(user, parseInteger(name, value));
  } else if (auto flag = booleans.find(name); flag != booleans.end()) {
    flag->second(user, parseBoolean(name, value));
  } else if (name == "cityName") {
    user.setCityName(platform::str(value));
  } else if (name == "addressStreet") {
    user.setAddressStreet(platform::str(value));
  } else {
    throw UsageError{"--set: unknown NAME '" + name + "'"};
  }
}

// Prints what `user` and `user-unarchive` show of a user, as one JSON object.
void printUser(QMUser& user, int64_t published, int64_t announcements, bool withDictionaries = false) {
  auto location = user.formattedLocationName();
  std::string out = "{";
  auto add = [&](const char* key, const std::string& json) {
    if (out.size() > 1) out += ',';
    platform::JSONSerialization::appendStringLiteral(out, key);
    out += ':' + json;
  };
  auto text = [](const std::string& value) {
    std::string json;
    platform::JSONSerialization::appendStringLiteral(json, value);
    return json;
  };
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  add("followStatus", std::to_string(user.followStatus()));
  add("lastFollowStatus", std::to_string(user.lastFollowStatus()));
  add("subscribedStatus", std::to_string(user.subscribedStatus()));
  add("privacyStatus", std::to_string(user.privacyStatus()));
  add("blocking", flag(user.blocking()));
  add("isMessagingOnlyBlocking", flag(user.isMessagingOnlyBlocking()));
  add("isGroupCreationReachable", flag(user.isGroupCreationReachable()));
  add("accountType", std::to_string(user.accountType()));
  add("isBusiness", flag(user.isBusiness()));
  add("hasBusinessTools", flag(user.hasBusinessTools()));
  add("accountTypeString", text(user.accountTypeString()));
  add("mentionOption", std::to_string(user.mentionOption()));
  add("allowedCommenterTypeEnum", std::to_string(user.allowedCommenterTypeEnum()));
  add("storyArchiveAutoSaveStatus", std::to_string(user.storyArchiveAutoSaveStatus()));
  add("formattedLocationName", location ? text(location->utf8()) : "null");
  add("publishedUpdates", std::to_string(published));
  add("blockingAnnouncements", std::to_string(announcements));
  if (withDictionaries) {
    constexpr unsigned kSorted = platform::JSONSerialization::kWritingSortedKeys;
    add("toUserDict", apimodelJSONText(user.toUserDict(), kSorted));
    add("toDirectUserDict", apimodelJSONText(user.toDirectUserDict(), kSorted));
  }
  std::printf("%s}\n", out.c_str());
}

int userCommand(const std::vector<std::string>& args, const CommandLine& line) {
  struct Step {
    std::string option;
    std::string operand;
  };
  std::optional<std::string> pk = userKey(line);
  const bool batch = line.has("--batch");
  const bool simpleBusiness = line.has("--simple-business");
  std::vector<Step> steps;
  if (args.size() > 1) throw UsageError{"unknown argument '" + args[1] + "'"};  // it takes no operand
  for (const GivenOption& given : line.given) {  // --dict, --friendship or --set, applied in order
    if (given.name == "--dict" || given.name == "--friendship" || given.name == "--set") steps.push_back({given.name, *given.value});
  }
  if (!pk || pk->empty()) throw UsageError{"user needs --pk PK"};
  // Read every file first: a file that does not parse changes nothing.
  std::vector<platform::Ref<platform::Dictionary>> inputs(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].option == "--set") continue;
    platform::Id json = readJSON(steps[i].operand);
    if (!json) return 1;
    inputs[i] = platform::cast<platform::Dictionary>(json);
    if (!inputs[i]) {
      std::fprintf(stderr, "apimodel: %s: must hold a JSON object\n", steps[i].operand.c_str());
      return 1;
    }
  }
  auto user = QMUser::make(*pk);
  user->setQMAPIStoreProvidingOnce(toolStore());
  // The user publishes into a consistency service of its own, so that its tree updates can be
  // counted.
  auto service = tessel::consistency::Service::make(std::make_shared<tessel::internal::Engine>(),
                                                    std::make_shared<tessel::SerialAsyncExecutor>("apimodel.consistency"));
  auto consistency = std::make_shared<XQTesselGraphQLConsistency>(
      std::make_shared<tessel::graphql::ConsistencyService>(service), false, nullptr, false);
  user->subscribeToUpdates(std::make_shared<QMAPIStorableSubscriptionConfig>(
                               consistency, std::make_shared<QMBatchTesselUpdater>(consistency)),
                           nullptr);
  const int64_t publishedBefore = user->updateCounter();
  auto counter = std::make_shared<BlockingCounter>();
  user->blockingAnnouncer().addListener(counter);
  if (batch) user->enableBatchFriendshipStatusUpdates();
  if (simpleBusiness) user->enableSimpleIsBusiness();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].option == "--set") {
      applySetter(*user, steps[i].operand);
    } else if (steps[i].option == "--friendship") {
      user->updateFriendshipStatusWithResponse(inputs[i]);
    } else if (!QMUserUpdateFromResponseDictionary(user, inputs[i], QMUserUpdateIdentity::MayOmit)) {
      std::fprintf(stderr, "apimodel: %s: the dictionary names the user %s, not %s\n", steps[i].operand.c_str(),
                   QMObjectIdentifierFromDictionary(inputs[i]).value_or("").c_str(), pk->c_str());
      return 1;
    }
  }
  printUser(*user, user->updateCounter() - publishedBefore, counter->count);
  return 0;
}

// `user-archive --pk PK [--dict FILE]... -o OUT.plist`: a user built from the dictionaries,
// written as its keyed archive.
int userArchiveCommand(const std::vector<std::string>& args, const CommandLine& line) {
  std::optional<std::string> pk = userKey(line);
  const std::string out = line.lastOr("-o", "");
  const std::vector<std::string> dicts = line.all("--dict");
  if (args.size() > 1) throw UsageError{"unknown argument '" + args[1] + "'"};  // it takes no operand
  if (!pk || pk->empty() || out.empty()) throw UsageError{"user-archive needs --pk PK and -o OUT"};
  auto user = QMUser::make(*pk);
  user->setQMAPIStoreProvidingOnce(toolStore());
  for (const std::string& path : dicts) {
    auto dictionary = platform::cast<platform::Dictionary>(readJSON(path));
    if (!dictionary) {
      std::fprintf(stderr, "apimodel: %s: must hold a JSON object\n", path.c_str());
      return 1;
    }
    if (!QMUserUpdateFromResponseDictionary(user, dictionary, QMUserUpdateIdentity::MayOmit)) {
      std::fprintf(stderr, "apimodel: %s: the dictionary names another user than %s\n", path.c_str(), pk->c_str());
      return 1;
    }
  }
  platform::Ref<platform::Error> error;
  platform::Ref<platform::Data> data = platform::KeyedArchiver::archivedDataWithRootObject(user, &error);
  return writeArchive(data, error, "user", out);
}

// `user-unarchive FILE.plist`: prints the archived user as `user` does; exit 1 without one.
int userUnarchiveCommand(const std::vector<std::string>& args) {
  if (args.size() != 2) throw UsageError{"user-unarchive needs one FILE"};
  QMUser::registerCodingClass();
  const std::string input = readInput(args[1]);
  const std::string_view bytes = input;
  platform::Ref<platform::Error> error;
  auto user = std::dynamic_pointer_cast<QMUser>(
      platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", platform::Data(bytes.data(), bytes.size()), &error));
  if (!user) {
    std::fprintf(stderr, "apimodel: %s: the archive holds no user%s%s\n", args[1].c_str(), error ? ": " : "",
                 error ? errorText(error.get()).c_str() : "");
    return 1;
  }
  printUser(*user, 0, 0, true);
  return 0;
}

// The JSON reader of model class `M`.
template <class M>
platform::Id readModel(const platform::Id& json, platform::Ref<platform::Error>* error) {
  return M::valueWithJSONDictionary(json, error);
}

// `model KIND FILE`: one hand-written model read from JSON and printed; exit 1 when its reader
// refuses the input.
int modelCommand(const std::vector<std::string>& args) {
  using Reader = platform::Id (*)(const platform::Id&, platform::Ref<platform::Error>*);
  static constexpr std::pair<const char*, Reader> kReaders[] = {
      {"fundraiser", &readModel<QMFundraiserProfileModel>},
      {"active-fundraisers", &readModel<QMActiveStandaloneFundraisersModel>},
      {"kve", &readModel<QMBusinessKVEInfo>},
      {"broadcast-prefs", &readModel<QMBroadcastChatPreferences>},
  };
  if (args.size() != 3) throw UsageError{"model needs a KIND and one FILE"};
  Reader read = nullptr;
  for (const auto& [kind, reader] : kReaders) {
    if (args[1] == kind) read = reader;
  }
  if (!read) throw UsageError{"unknown model kind '" + args[1] + "'"};
  platform::Id json = readJSON(args[2]);
  if (!json) return 1;
  platform::Ref<platform::Error> error;
  platform::Id model = read(json, &error);
  if (!model) {
    auto property = error ? platform::cast<platform::String>(
                                error->userInfo()->objectForKey(apimodels::kQMJSONCodingErrorPropertyNameKey))
                          : nullptr;
    std::fprintf(stderr, "apimodel: %s %lld %s\n", error ? error->domain().c_str() : "?", error ? error->code() : -1,
                 property ? property->utf8().c_str() : "(none)");
    return 1;
  }
  std::printf("%s\n", apimodelObjectJSON(model).c_str());
  return 0;
}

// The command as runTool read it: `args` its word and its operands, which each command reads by
// place; each command asks `line` for its options.
int runCommand(const CommandLine& line) {
  if (line.command.empty()) throw UsageError{line.operands.empty() ? "missing command" : "the command comes before '--'"};
  std::vector<std::string> args = line.command;
  args.insert(args.end(), line.operands.begin(), line.operands.end());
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
  if (args[0] == "parse") return parseCommand(args, line);
  if (args[0] == "user-update") return userUpdateCommand(args, line);
  if (args[0] == "user") return userCommand(args, line);
  if (args[0] == "user-archive") return userArchiveCommand(args, line);
  if (args[0] == "usermap") {
    if (args.size() != 2) throw UsageError{"usermap needs one FILE"};
    platform::Id json = readJSON(args[1]);
    return json ? apimodelUserMapCommand(json, args[1]) : 1;
  }
  if (args[0] == "user-unarchive") return userUnarchiveCommand(args);
  if (args[0] == "model") return modelCommand(args);
  apimodelRegisterCoding();
  if (args[0] == "equal") return equalCommand(args);
  if (args[0] == "copy") return copyCommand(args, line);
  if (args[0] == "tojson") return tojsonCommand(args);
  if (args[0] == "archive") return archiveCommand(args, line);
  return unarchiveCommand(args);  // the last command of the usage
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("apimodel", kUsage, argc, argv, [&]() -> int {
    try {
      return runCommand(toolCommandLine());
    } catch (const ApimodelNoJSONForm& failure) {
      // Nothing of the value is printed: its JSON would be cut short or unreadable.
      std::fprintf(stderr, "apimodel: the value has no JSON form: %s\n", failure.what.c_str());
      return 1;
    } catch (const ReadFailure& failure) {
      std::fprintf(stderr, "apimodel: %s\n", failure.message.c_str());
      return 1;
    }
  });
}
