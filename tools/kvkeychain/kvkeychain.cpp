// kvkeychain: looks at and changes the keychain of a container from the command line, through the
// same calls the programs use (platform/keychain). Values are read from standard input only, so
// they never show in argument lists or shell histories, and they are never printed.
//
// Exit status: 0 on success (and for verify, when the stored value equals the given one); 1 for a
// keychain status other than success (the command, the item, "status <n>" and its meaning on
// standard error) or a value that differs; 2
// for usage errors.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/container.h"
#include "platform/cli/tool_main.h"
#include "platform/formats/json.h"
#include "platform/keychain/keychain.h"
#include "platform/process/diagnostics.h"

namespace kc = platform::keychain;
using platform::Dictionary;
using platform::MutableDictionary;

namespace {

constexpr const char* kUsage = R"(usage: kvkeychain [--container-root DIR] [--access-groups G,...] COMMAND [OPTIONS]

Commands:
  list [--group G]       one JSON object per item; values show as "<redacted>"
  add (--service S | --server H [--port N] [--protocol P] [--auth-type T])
      [--account A] [--group G] [--synchronizable] [--accessible CLASS] [--label L] [--comment C]
                         adds an item; its value is read from standard input
  update (--service S | --server H [--port N] [--protocol P] [--auth-type T])
      [--account A] [--group G] [--synchronizable] [--accessible CLASS] [--label L] [--comment C]
                         changes the matching items' --accessible, --label, --comment and,
                         when standard input is not empty, their value
  delete (--service S | --server H [--port N] [--protocol P] [--auth-type T])
      [--account A] [--group G] [--synchronizable] [--accessible CLASS] [--label L] [--comment C]
                         removes the matching items
  verify (--service S | --server H [--port N] [--protocol P] [--auth-type T])
      [--account A] [--group G] [--synchronizable] [--accessible CLASS] [--label L] [--comment C]
                         exit 0 when the stored value equals standard input, else 1

Item options:
  --service S                       a generic password of service S, or
  --server H [--port N] [--protocol P] [--auth-type T]
                                    an internet password (P e.g. HTTPS, T e.g. HTTPBasic)
  --account A  --group G  --synchronizable
  --accessible CLASS                e.g. AfterFirstUnlockThisDeviceOnly
  --label L  --comment C

One newline at the end of standard input is not part of the value.
Environment: KV_CONTAINER_ROOT, KV_KEYCHAIN_ACCESS_GROUPS, KV_KEYCHAIN_LOCK_STATE
(unlocked, locked, before-first-unlock).
)";

// An absent option and an empty value are different things here: `--label ""` sets an empty label,
// while no --label leaves that attribute out of the dictionaries.
struct Options {
  std::string command;
  std::optional<std::string> service, server, account, group, accessible, label, comment, protocol, authType;
  // Optional because 0 is an accepted port and could not also mean "not given".
  std::optional<long long> port;
  bool synchronizable = false;
};

// Puts ", " before every name but the first, so the names A and B give "A, B" and an empty list
// gives empty text.
std::string joined(std::span<const char* const> names) {
  std::string out;
  for (const char* name : names) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

// Compares the whole name with case, and returns the short form the user typed. The keychain's
// prefix is added later, in identity and describing, and the error lists the accepted names.
std::string checkedName(const std::string& option, const std::string& value, std::span<const char* const> names) {
  for (const char* name : names) {
    if (value == name) return value;
  }
  throw UsageError{option + " needs one of " + joined(names) + ", not '" + value + "'"};
}

/// Takes the access groups of "--access-groups G,..." (the last one given, before the command or after).
void setAccessGroups(const std::string& value) {
  std::vector<std::string> groups = kc::parseAccessGroups(value);
  // Tested before the groups are set, so a value without a name does not replace the groups in
  // force with an empty list.
  if (groups.empty()) throw UsageError{"--access-groups needs a group's name, not '" + value + "'"};
  kc::setAccessGroups(std::move(groups));
}

/// The command and its options as runTool read them: every option is one the command takes, each
/// value follows its option.
Options parseCommand(const CommandLine& line) {
  Options o;
  if (line.command.empty()) {
    // With no command word, operands can be present when the words were typed after "--"; they get
    // a message of their own.
    throw UsageError{line.operands.empty() ? "no command given" : "the command comes before '--'"};
  }
  o.command = line.command[0];
  // The commands take options alone, so a stray word, such as a service name typed without
  // --service, stops the tool instead of being ignored.
  if (!line.operands.empty()) throw UsageError{o.command + " takes no operand, not \"" + line.operands.front() + "\""};
  // `list` filters by group and names no item, so the rules on --service and --server at the end
  // do not apply to it.
  const bool itemCommand = o.command != "list";
  o.synchronizable = line.has("--synchronizable");
  for (const GivenOption& given : line.given) {  // each in order: the last of a repeated one wins
    const std::string& option = given.name;
    if (!given.value) continue;  // --synchronizable, the one flag
    const std::string& value = *given.value;
    if (option == "--group") {
      o.group = value;
    } else if (option == "--service") {
      o.service = value;
    } else if (option == "--server") {
      o.server = value;
    } else if (option == "--account") {
      o.account = value;
    } else if (option == "--label") {
      o.label = value;
    } else if (option == "--comment") {
      o.comment = value;
    } else if (option == "--accessible") {
      o.accessible = checkedName(option, value, kc::accessibilityNames());
    } else if (option == "--protocol") {
      o.protocol = checkedName(option, value, kc::protocolNames());
    } else if (option == "--auth-type") {
      o.authType = checkedName(option, value, kc::authenticationTypeNames());
    } else if (option == "--port") {
      char* end = nullptr;
      const long long port = std::strtoll(value.c_str(), &end, 10);
      // `end` must reach the terminator, so "80x" fails; empty text would pass that test with
      // nothing read and is refused first. A number too large for long long is clamped to its
      // limit and fails the range test, so errno is not needed. 65535 is accepted and 65536 is
      // not.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        throw UsageError{"--port needs a port number from 0 to 65535, not '" + value + "'"};
      }
      o.port = port;
    }
  }
  if (itemCommand) {
    // Equal answers mean both or neither were given, and both cases are refused. Past this point
    // an item command has exactly one of the two, which identity relies on.
    if (o.service.has_value() == o.server.has_value()) throw UsageError{o.command + " needs --service or --server"};
    // Only the server branch of identity reads these three, so with --service they would be
    // dropped silently if they were not refused here.
    if (o.service && (o.port || o.protocol || o.authType)) {
      throw UsageError{"--port, --protocol and --auth-type belong to --server items"};
    }
  }
  return o;
}

// The item's identity: what add writes and the other commands match.
platform::Ref<MutableDictionary> identity(const Options& o) {
  auto d = MutableDictionary::make();
  // Exactly one of server and service is set, as parseCommand has checked, so the other branch can
  // dereference `service` without a test.
  if (o.server) {
    d->setObject(platform::str(kc::kSecClassInternetPassword), kc::kSecClass);
    d->setObject(platform::str(*o.server), kc::kSecAttrServer);
    if (o.port) d->setObject(platform::num(*o.port), kc::kSecAttrPort);
    // The keychain's constants are a fixed prefix and a short name. The prefix is added here and
    // taken off again in listLine, so the name that is listed can be typed back as an option.
    if (o.protocol) d->setObject(platform::str(kc::kSecAttrProtocolPrefix + *o.protocol), kc::kSecAttrProtocol);
    if (o.authType) {
      d->setObject(platform::str(kc::kSecAttrAuthenticationTypePrefix + *o.authType), kc::kSecAttrAuthenticationType);
    }
  } else {
    d->setObject(platform::str(kc::kSecClassGenericPassword), kc::kSecClass);
    d->setObject(platform::str(*o.service), kc::kSecAttrService);
  }
  if (o.account) d->setObject(platform::str(*o.account), kc::kSecAttrAccount);
  if (o.group) d->setObject(platform::str(*o.group), kc::kSecAttrAccessGroup);
  // Written only when the flag was given; without it the attribute is left out, not set to false.
  if (o.synchronizable) d->setObject(platform::boolean(true), kc::kSecAttrSynchronizable);
  return d;
}

// Adds the descriptive attributes to whichever dictionary it is given, and that decides what they
// mean. For delete and verify they go into the query and narrow the match; for add they are
// stored; for update they go into the changes, so --label there is the new label, not a condition.
void describing(MutableDictionary& d, const Options& o) {
  if (o.accessible) d.setObject(platform::str(kc::kSecAttrAccessiblePrefix + *o.accessible), kc::kSecAttrAccessible);
  if (o.label) d.setObject(platform::str(*o.label), kc::kSecAttrLabel);
  if (o.comment) d.setObject(platform::str(*o.comment), kc::kSecAttrComment);
}

// What a keychain status means, for the line that reports it.
const char* statusText(kc::OSStatus status) {
  switch (status) {
    case kc::errSecUnimplemented: return "errSecUnimplemented, not available here";
    case kc::errSecDiskFull: return "errSecDiskFull, no space left on the device";
    case kc::errSecIO: return "errSecIO, the keychain's folder, lock or key cannot be used";
    case kc::errSecParam: return "errSecParam, a parameter the keychain refuses";
    case kc::errSecDuplicateItem: return "errSecDuplicateItem, an item with this key exists";
    case kc::errSecItemNotFound: return "errSecItemNotFound, no item matches";
    case kc::errSecInteractionNotAllowed: return "errSecInteractionNotAllowed, the keychain is locked";
    case kc::errSecMissingEntitlement: return "errSecMissingEntitlement, the group is not one of the access groups";
    // An unlisted status still gets a useful line, since `failed` prints the number beside this
    // text.
    default: return "an unknown status";
  }
}

// The keychain's diagnostic lines not yet printed (a group file that cannot be read, a key file
// that is not a regular file). They are printed before the line of a failed call, and a failure of
// the keychain's own files (errSecIO, errSecDiskFull) carries the last one, so a refused key file
// or a write that found no space is reported on one line that names it.
std::vector<std::string>& pendingDiagnostics() {
  // One list for the whole process: the handler installed in main appends to it, and `failed` and
  // printPendingDiagnostics take lines out.
  static std::vector<std::string> lines;
  return lines;
}

// Each line once, with the tool's name: a group read twice by one command meets its fault twice.
void printPendingDiagnostics() {
  for (const std::string& line : pendingDiagnostics()) platform::reportDiagnostic(line);
  // Emptied so that the call at the end of main prints just the lines that came after a failure
  // was reported.
  pendingDiagnostics().clear();
}

// "<command> [service|server "NAME"] [account "NAME"] [group "NAME"]: status N (meaning)[: diagnostic]".
int failed(const Options& o, kc::OSStatus status) {
  // Names the item by the options that select it, giving for example `delete service "mail" group
  // "g"`. The item's value is not part of it.
  std::string item = o.command;
  if (o.service) item += " service \"" + *o.service + "\"";
  if (o.server) item += " server \"" + *o.server + "\"";
  if (o.account) item += " account \"" + *o.account + "\"";
  if (o.group) item += " group \"" + *o.group + "\"";
  std::string why;
  // For other statuses a pending line may have nothing to do with the failure, so it is printed on
  // a line of its own rather than given as the cause.
  if ((status == kc::errSecIO || status == kc::errSecDiskFull) && !pendingDiagnostics().empty()) {
    why = pendingDiagnostics().back();
    // Removes every line equal to the one chosen, so the cause is not printed a second time just
    // below. `why` is a copy, which keeps it intact while the list is changed.
    std::erase(pendingDiagnostics(), why);
  }
  printPendingDiagnostics();
  std::fprintf(stderr, "kvkeychain: %s: status %d (%s)%s%s\n", item.c_str(), static_cast<int>(status),
               statusText(status), why.empty() ? "" : ": ", why.c_str());
  return 1;
}

// Equal bytes, in a time that does not depend on where they differ.
bool sameBytes(std::string_view a, std::string_view b) {
  // Different lengths answer at once, so the constant time holds for values of equal length.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // XOR gives 0 for equal bytes and OR keeps any bit once it is set: 0x41 against 0x43 leaves
  // 0x02, and equal bytes after it cannot clear that. The loop therefore runs to the end in every
  // case.
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// Fragments are allowed because the values passed in are single strings, numbers and booleans, not
// whole objects. A missing attribute becomes null, so a listed item shows all fields.
std::string json(const platform::Id& value) {
  if (!value) return "null";
  return platform::JSONSerialization::stringWithJSONObject(
      value, platform::JSONSerialization::kWritingFragmentsAllowed |
                 platform::JSONSerialization::kWritingWithoutEscapingSlashes);
}

// One listed item: its attributes in a fixed order, never its value.
std::string listLine(const Dictionary& item) {
  auto get = [&](const char* key) { return item.objectForKey(std::string_view(key)); };
  auto withoutPrefix = [&](const char* key, const char* prefix) -> platform::Id {
    auto text = platform::cast<platform::String>(get(key));
    if (!text) return nullptr;
    std::string_view name = text->utf8();
    // A name without the expected prefix is shown whole, so an unfamiliar stored value stays
    // visible.
    if (name.starts_with(prefix)) name.remove_prefix(std::string_view(prefix).size());
    return platform::str(std::string(name));
  };
  auto klass = platform::cast<platform::String>(get(kc::kSecClass));
  const bool internet = klass && klass->utf8() == kc::kSecClassInternetPassword;
  platform::Id accessible = withoutPrefix(kc::kSecAttrAccessible, kc::kSecAttrAccessiblePrefix);
  // An item can carry an access-control object in place of the plain attribute; its protection
  // class is then shown under the same field. The prefix length is cut without a test, so this
  // expects protection() to return the full prefixed name.
  if (auto control = platform::cast<kc::AccessControl>(get(kc::kSecAttrAccessControl)); control && !accessible) {
    accessible = platform::str(control->protection().substr(std::string_view(kc::kSecAttrAccessiblePrefix).size()));
  }
  // Only the length of this attribute is listed, with 0 when it is absent or not data; its bytes
  // are not printed.
  auto generic = platform::cast<platform::Data>(get(kc::kSecAttrGeneric));
  // An array rather than a dictionary, since its order is the order of the fields in the output
  // line.
  const std::pair<const char*, platform::Id> fields[] = {
      {"group", get(kc::kSecAttrAccessGroup)},
      {"class", platform::str(internet ? "InternetPassword" : "GenericPassword")},
      {"service", get(kc::kSecAttrService)},
      {"account", get(kc::kSecAttrAccount)},
      {"server", get(kc::kSecAttrServer)},
      {"port", get(kc::kSecAttrPort)},
      {"protocol", withoutPrefix(kc::kSecAttrProtocol, kc::kSecAttrProtocolPrefix)},
      {"authenticationType", withoutPrefix(kc::kSecAttrAuthenticationType, kc::kSecAttrAuthenticationTypePrefix)},
      {"accessible", accessible},
      {"synchronizable", get(kc::kSecAttrSynchronizable)},
      {"label", get(kc::kSecAttrLabel)},
      {"comment", get(kc::kSecAttrComment)},
      {"type", get(kc::kSecAttrType)},
      {"generic_bytes", platform::num(static_cast<unsigned long long>(generic ? generic->length() : 0))},
      {"value", platform::str("<redacted>")},
  };
  std::string line = "{";
  for (const auto& [key, value] : fields) {
    // A line of length 1 holds just the opening brace, so the first field gets no comma before it.
    if (line.size() > 1) line += ",";
    line += json(platform::str(key)) + ":" + json(value);
  }
  return line + "}";
}

int list(const Options& o) {
  // A query names one class, so there are two passes, with generic passwords listed before
  // internet passwords.
  for (const char* klass : {kc::kSecClassGenericPassword, kc::kSecClassInternetPassword}) {
    auto query = MutableDictionary::make();
    query->setObject(platform::str(klass), kc::kSecClass);
    query->setObject(platform::str(kc::kSecMatchLimitAll), kc::kSecMatchLimit);
    // Only attributes are requested, so the values are not asked for at all.
    query->setObject(platform::boolean(true), kc::kSecReturnAttributes);
    // Asks for synchronizable and other items alike, so that neither kind is left out of the list.
    query->setObject(platform::str(kc::kSecAttrSynchronizableAny), kc::kSecAttrSynchronizable);
    if (o.group) query->setObject(platform::str(*o.group), kc::kSecAttrAccessGroup);
    platform::Id result;
    const kc::OSStatus status = kc::SecItemCopyMatching(*query, &result);
    // A class without items is not an error: the loop goes on, and an empty keychain prints
    // nothing and returns 0. Any other failure stops the command, though items of the first class
    // may already be printed.
    if (status == kc::errSecItemNotFound) continue;
    if (status != kc::errSecSuccess) return failed(o, status);
    auto items = platform::cast<platform::Array>(result);
    // A result that is not an array makes `items` null, and the loop then runs zero times.
    for (size_t i = 0; items && i < items->count(); ++i) {
      if (auto item = platform::cast<Dictionary>(items->objectAtIndex(i))) std::cout << listLine(*item) << "\n";
    }
  }
  std::cout.flush();
  return 0;
}

int run(const Options& o) {
  if (o.command == "list") return list(o);
  auto query = identity(o);
  // Handled before standard input is read, so delete, like list above, does not wait for a value
  // to be typed or piped in.
  if (o.command == "delete") {
    describing(*query, o);
    const kc::OSStatus status = kc::SecItemDelete(*query);
    return status == kc::errSecSuccess ? 0 : failed(o, status);
  }
  platform::Ref<platform::Error> inputError;
  const std::optional<kc::SecretBytes> secret = kc::readSecretFromStandardInput(&inputError);
  // Input that cannot be read ends as a usage error before the keychain is called, so a failed
  // read is not taken for an empty value.
  if (!secret) throw UsageError{"standard input: " + inputError->localizedDescription()};
  // A view into `secret`, not a copy, so `secret` has to stay alive until the last use of `value`
  // below.
  const std::string_view value = secret->view();
  kc::OSStatus status = kc::errSecSuccess;
  if (o.command == "add") {
    describing(*query, o);
    query->setObject(platform::dataOf(value), kc::kSecValueData);
    status = kc::SecItemAdd(*query, nullptr);
  } else if (o.command == "update") {
    auto change = MutableDictionary::make();
    // Put into the changes while the query keeps the bare identity, so the item is found by its
    // service or server, account and group whatever its present label is.
    describing(*change, o);
    // Empty input leaves the stored value as it is, so a label can be changed on its own. It
    // follows that update cannot store an empty value, whereas add passes one on as given.
    if (!value.empty()) change->setObject(platform::dataOf(value), kc::kSecValueData);
    status = kc::SecItemUpdate(*query, *change);
  } else {  // verify
    describing(*query, o);
    // Asks for the item's data, which comes back as the result itself and is compared here without
    // being printed.
    query->setObject(platform::boolean(true), kc::kSecReturnData);
    platform::Id stored;
    status = kc::SecItemCopyMatching(*query, &stored);
    if (status == kc::errSecSuccess) {
      auto data = platform::cast<platform::Data>(stored);
      // A result that is not data counts as different, so the check fails instead of passing by
      // accident.
      const bool same = data && sameBytes(std::string_view(reinterpret_cast<const char*>(data->bytes().data()),
                                                           data->bytes().size()),
                                          value);
      if (!same) {
        // The keychain call succeeded, so there is no status to report; this branch returns 1
        // itself and the message shows neither value.
        std::fprintf(stderr, "kvkeychain: the stored value differs\n");
        return 1;
      }
      return 0;
    }
  }
  return status == kc::errSecSuccess ? 0 : failed(o, status);
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("kvkeychain", kUsage, argc, argv, [&]() -> int {
    const CommandLine& line = toolCommandLine();
    // Comes first so that the container root is settled before any keychain call. A returned
    // string describes what is wrong with the argument.
    if (auto bad = platform::Container::setRootFromArguments(line.all(platform::Container::kRootArgument))) throw UsageError{*bad};
    // Installed ahead of the calls below, so that diagnostic lines they cause are kept for
    // `failed` instead of being printed out of order.
    kc::setDiagnosticsHandler([](std::string_view text) { pendingDiagnostics().emplace_back(text); });
    // Runs for every occurrence in order, so each valid list replaces the one before it.
    for (const GivenOption* groups : line.each("--access-groups")) setAccessGroups(*groups->value);
    // Checked before the command is parsed, so a bad lock state in the environment is a usage
    // error for every command, list included.
    if (std::string problem = kc::lockStateEnvironmentProblem(); !problem.empty()) throw UsageError{problem};
    const Options options = parseCommand(line);
    const int status = run(options);
    // Prints what a run left pending, for example when list succeeded but met a fault on the way.
    // After `failed` has run for the last call the list is normally empty already.
    printPendingDiagnostics();
    return status;
  });
}
