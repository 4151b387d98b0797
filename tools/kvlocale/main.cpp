// kvlocale: asks the localisation code what a program would get: the plural category of counts,
// the locale context for a language, and the localisation bundle chosen for it (expanding
// compressed bundles into the program's container, as a program does).
//
// Exit status: 0 with an answer; 1 when there is none (no localisation bundle matches); 2 for
// usage errors.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "localisation/i18n_context.h"
#include "localisation/kvt_string.h"
#include "localisation/languagepacks/plural_families.h"
#include "localisation/localization_bundles.h"
#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/locale/locale.h"

namespace {

constexpr const char* kUsage = R"(usage: kvlocale COMMAND ...

Commands:
  plural LOCALE N...      the plural category (zero one two few many other) of each count N
                          (a decimal 32-bit integer, negative ones included), one per line,
                          for a locale such as ru_RU or pt_PT
  context LANG [--script S] [--region R]
                          the locale context as JSON: {"identifier", "kvLocale", "derivatives"}
                          (derivatives most specific first, the default "en" included)
  bundle --bundle DIR [--container-root DIR] LANG [--script S] [--region R]
                          the localisation bundle of the application bundle DIR chosen for the
                          context, and the identifier that matched, tab-separated; compressed
                          (".zst") bundles are expanded into the container's
                          Documents/locales/<version>_<build>/ first
  render --bundle DIR [--container-root DIR] --lang L [--script S] [--region R] TEXT HASH
         [ARG...]
                          one kvt string rendered as the current context for LANG would render
                          it, with DIR as the main bundle (<id>.lproj/kvt_language_pack.bin):
                          the text on standard output, the source tag on standard error; HASH in
                          decimal or 0x-prefixed hexadecimal; each ARG is a parameter in order:
                          param:V (a text), plural:N (a count shown in the text) or
                          plural:N:hide (a count that only selects the variation)

Exit status: 0 with an answer, 1 when no localisation bundle matches or rendering gives nil
(printing (nil) then), 2 for usage errors.
Environment: KV_CONTAINER_ROOT, KV_PREFERRED_LANGUAGES, LANG.
)";

struct ContextArguments {
  std::string language;
  std::optional<std::string> script, region, bundle;
};

/// The context of a command's LANG operand (or --lang) and its options as runTool parsed them (of
/// one given twice, the last).
ContextArguments parseContext(const std::vector<std::string>& operands, const CommandLine& line, bool wantsBundle) {
  ContextArguments out;
  for (const GivenOption* given : line.each("--script")) out.script = *given->value;
  for (const GivenOption* given : line.each("--region")) out.region = *given->value;
  for (const GivenOption* given : line.each("--bundle")) out.bundle = *given->value;
  out.language = line.lastOr("--lang", "");
  for (const std::string& operand : operands) {
    if (!out.language.empty()) throw UsageError{"unexpected argument " + operand};
    out.language = operand;
  }
  if (out.language.empty()) throw UsageError{"missing LANG"};
  if (wantsBundle && !out.bundle) throw UsageError{"missing --bundle DIR"};
  return out;
}

platform::Ref<KORUI18NContext> contextFor(const ContextArguments& args) {
  return KORUI18NContext::make(args.language, args.script, args.region);
}

int plural(const std::vector<std::string>& args) {
  if (args.size() < 2) throw UsageError{"plural needs a locale and at least one count"};
  std::vector<int32_t> counts;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& text = args[i];
    int32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
    if (ec != std::errc() || end != text.data() + text.size())
      throw UsageError{"not a 32-bit decimal count: " + text};
    counts.push_back(n);
  }
  auto rule = halvern::i18n::variations::pluralRuleForLocale(args[0]);
  for (int32_t n : counts)
    std::printf("%s\n", std::string(halvern::i18n::variations::pluralCategoryName(rule->category(n))).c_str());
  return 0;
}

int context(const std::vector<std::string>& operands, const CommandLine& line) {
  auto ctx = contextFor(parseContext(operands, line, false));
  auto derivatives = platform::marr();
  for (const std::string& id : ctx->allDerivativeLanguageIdentifiers(true)) derivatives->addObject(platform::str(id));
  auto kv = ctx->kvLocaleString();
  auto out = platform::dict({{"identifier", platform::str(ctx->languageIdentifier())},
                             {"kvLocale", kv ? platform::Id(platform::str(*kv)) : platform::null()},
                             {"derivatives", derivatives}});
  auto data = platform::JSONSerialization::dataWithJSONObject(out, platform::JSONSerialization::kWritingSortedKeys |
                                                                       platform::JSONSerialization::kWritingWithoutEscapingSlashes);
  std::fwrite(data->bytes().data(), 1, data->bytes().size(), stdout);
  std::printf("\n");
  return 0;
}

// Whether the bundle folder is there; a missing one is a missing input (status 1, one line).
bool bundleFolderIsThere(const std::string& path) {
  bool isDirectory = false;
  if (platform::fs::fileExists(path, &isDirectory) && isDirectory) return true;
  std::fprintf(stderr, "kvlocale: no such bundle directory: %s\n", path.c_str());
  return false;
}

int bundle(const std::vector<std::string>& operands, const CommandLine& line) {
  ContextArguments parsed = parseContext(operands, line, true);
  if (!bundleFolderIsThere(*parsed.bundle)) return 1;
  // The given bundle plays the program's main bundle: its Info.plist names the version whose
  // expansion directory is used.
  platform::Bundle::setMainBundlePath(*parsed.bundle);
  auto main = platform::Bundle::mainBundle();
  std::string matched;
  auto chosen = KVCoreLocaleGetLocalizationBundleFromBundleGivenI18NContext(main, contextFor(parsed), &matched);
  if (!chosen) {
    std::fprintf(stderr, "kvlocale: no localisation bundle in %s matches\n", parsed.bundle->c_str());
    return 1;
  }
  std::printf("%s\t%s\n", chosen->bundlePath().c_str(), matched.c_str());
  return 0;
}

uint64_t parseHash(const std::string& text) {
  const bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  uint64_t value = 0;
  auto [stop, ec] = std::from_chars(begin, end, value, hex ? 16 : 10);
  if (begin == end || ec != std::errc() || stop != end) throw UsageError{"not a hash: " + text};
  return value;
}

std::unique_ptr<KVI18nKvtParameter> parseParameter(const std::string& text) {
  if (text.rfind("param:", 0) == 0) return std::make_unique<KVI18nKvtParam>(text.substr(6));
  if (text.rfind("plural:", 0) == 0) {
    std::string count = text.substr(7);
    bool show = true;
    if (count.size() > 5 && count.compare(count.size() - 5, 5, ":hide") == 0) {
      count.resize(count.size() - 5);
      show = false;
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n, 10);
    if (count.empty() || ec != std::errc() || end != count.data() + count.size())
      throw UsageError{"not a decimal count: " + text};
    return std::make_unique<KVI18nKvtPlural>(n, show);
  }
  throw UsageError{"a parameter is param:V, plural:N or plural:N:hide, not " + text};
}

int render(const std::vector<std::string>& operands, const CommandLine& line) {
  // The operands: the language (unless --lang gave it), the text, the hash and the parameters in
  // order.
  std::vector<std::string> rest = operands;
  std::vector<std::string> language;  // the language operand, when --lang is not given
  if (!line.has("--lang")) {
    if (rest.empty()) throw UsageError{"render needs a language (--lang L)"};
    language.push_back(rest.front());
    rest.erase(rest.begin());
  }
  if (rest.size() < 2) throw UsageError{"render needs TEXT and HASH"};
  ContextArguments parsed = parseContext(language, line, true);
  const std::string& text = rest[0];
  const uint64_t hash = parseHash(rest[1]);
  std::vector<std::unique_ptr<KVI18nKvtParameter>> owned;
  for (size_t i = 2; i < rest.size(); ++i) owned.push_back(parseParameter(rest[i]));
  if (!bundleFolderIsThere(*parsed.bundle)) return 1;

  platform::Bundle::setMainBundlePath(*parsed.bundle);
  // The user's preferred language becomes L[-R], and the text is rendered for that context as
  // the current one (also when DIR sits in no ".app", whose localisations would pick it).
  auto context = contextFor(parsed);
  platform::locale::setPreferredLanguages(std::vector<std::string>{context->languageIdentifier()});
  KORUI18NContext::resetForTesting();
  std::vector<const KVI18nKvtParameter*> parameters;
  for (const auto& p : owned) parameters.push_back(p.get());
  const char* tag = nullptr;
  auto rendered = kvtRenderString(text.c_str(), hash, parameters, context, &tag);
  if (tag != nullptr) std::fprintf(stderr, "%s\n", tag);
  if (!rendered) {
    std::printf("(nil)\n");
    return 1;
  }
  std::printf("%s\n", rendered->c_str());
  return 0;
}

int toolMain() {
  // The command as runTool read it: its operands, and its options asked by name.
  const CommandLine& line = toolCommandLine();
  if (auto bad = platform::Container::setRootFromArguments(line.all(platform::Container::kRootArgument))) throw UsageError{*bad};
  if (line.command.empty()) {
    return printUsageError("kvlocale", line.operands.empty() ? "a command is needed" : "the command comes before '--'");
  }
  const std::string& command = line.command[0];
  if (command == "plural") return plural(line.operands);
  if (command == "context") return context(line.operands, line);
  if (command == "bundle") return bundle(line.operands, line);
  return render(line.operands, line);  // the last command of the usage
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("kvlocale", kUsage, argc, argv, [] { return toolMain(); });
}
