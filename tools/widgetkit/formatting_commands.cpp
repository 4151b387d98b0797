/*
 * Turns command words into localised dates, counts and distances, printing one text for each
 * successful command. Control enters at runFormattingCommand, which replaces a POSIX locale, picks
 * the handler and returns its exit status. A handler checks options and operands, calls one
 * formatter and passes the optional text to print. Status 0 means a text was printed, 1 that a
 * value was refused or no text exists, and 2 that the command was used wrongly; -1 tells the
 * caller that the words belong to another command. The locale has to be settled before a formatter
 * runs, so the replacement comes before the dispatch.
 */
#include "formatting_commands.h"

#include "command_support.h"
#include "platform/cli/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "localisation/i18n_context.h"
#include "platform/cli/tool_main.h"
#include "platform/locale/locale.h"
#include "widgetsupport/formatting/localized_format_string.h"
#include "widgetsupport/formatting/number_formatting.h"
#include "widgetsupport/formatting/relative_date.h"

// The extern declaration in the header is what gives this constant external linkage; a const at
// namespace scope would otherwise be local to this source. The mode and style names are written
// out by hand, so a change to relativeDate, countStyles or kStyles needs one here too.
const char* const kFormattingUsage = R"(
Date, count and distance commands (texts in the current localisation; the locale from LC_ALL,
LC_MESSAGES or LANG, English (United States) for the POSIX locale "C";
--language CODE sets the language the count units follow, e.g. ja):
  reldate SECONDS_AGO [--mode shortened|partial|full] [--hide-seconds] [--just-now]
          [--include-years] [--floor] [--options 0|1]
                          how long ago a date SECONDS_AGO seconds in the past was (negative: in
                          the future); default mode full, options 1
  timer SECONDS           MM:SS, or HH:MM:SS from one hour on
  count STYLE N [--language CODE]
                          the count N (a signed 64-bit integer) in STYLE: follower, view,
                          reminder, interaction, live-viewer, abbreviated, lumora-abbreviated,
                          comma, story-social-context, conversation-started, like-bucket,
                          like-bucket-cjk, like-bucket-whole, voice-over, followers-phrase,
                          post-count-uppercase, likes, posts, public-posts
  distance METERS --metric|--imperial
                          the distance in meters or kilometers, or in feet or miles
  format-key HASH         the translation key (base 62) of a 32-bit format hash
  absdate EPOCH_SECONDS --style long|weekday-long|short-month|short-month-no-year|full|mdy|time
                          the date in an absolute format
)";

namespace {

// Accepts the text only if strtod consumes it to the end: "1e3" gives 1000, while "5s" gives
// nothing. The finite check turns away "inf" and "nan", and also "1e999", which overflows to
// infinity.
std::optional<double> parseReal(const std::string& text) {
  // For an empty text strtod returns 0 and leaves end at the start, which is also the end, so
  // without this test "" would pass as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Base 10 only, and the whole text must be used up, so "0x10" and "1.5" give nothing.
std::optional<int64_t> parseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on failure but does not clear it on success, so a stale ERANGE from an
  // earlier call would reject a good number. On overflow it returns the nearest limit:
  // 9223372036854775808 would become 9223372036854775807 if ERANGE were not tested.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// The common end of the handlers: a formatter that yields no text becomes a refusal with status 1,
// never an empty line.
int print(const std::optional<std::string>& text) {
  if (!text) return refuse("no text for these settings");
  std::printf("%s\n", text->c_str());
  return 0;
}

// Options are checked before the operand, so a wrong mode is reported even when the seconds are
// missing or malformed.
int relativeDate(const std::vector<std::string>& args, const CommandLine& line) {
  std::optional<double> seconds;
  QMRelativeDateStyle style;
  const std::vector<std::string> operands(args.begin() + 1, args.end());
  // Every --mode given is checked and the last one wins: "--mode partial --mode full" formats in
  // full, but an unknown mode in either place is an error.
  for (const GivenOption* given : line.each("--mode")) {
    const std::string& mode = *given->value;
    if (mode == "shortened") style.mode = QMRelativeDateShorteningMode::kShortened;
    else if (mode == "partial") style.mode = QMRelativeDateShorteningMode::kPartiallyShortened;
    else if (mode == "full") style.mode = QMRelativeDateShorteningMode::kFull;
    else return usageError("unknown mode: '" + mode + "'");
  }
  for (const GivenOption* given : line.each("--options")) {
    const std::string& options = *given->value;
    if (options != "0" && options != "1") return usageError("--options takes 0 or 1, not '" + options + "'");
    style.options = options == "0" ? kQMRelativeDateOptionsDefault : kQMRelativeDateOptionsLocalizationV2;
  }
  if (line.has("--hide-seconds")) style.hideSeconds = true;
  if (line.has("--just-now")) style.showJustNow = true;
  if (line.has("--include-years")) style.includeYears = true;
  if (line.has("--floor")) style.floorDaysWeeks = true;
  if (operands.size() > 1) return usageError("unexpected argument: " + operands[1]);
  if (!operands.empty()) {
    seconds = parseReal(operands[0]);
    if (!seconds) return refuse("not a number of seconds: " + operands[0]);
  }
  if (!seconds) return usageError("reldate takes SECONDS_AGO");
  // The operand counts seconds into the past while the formatter takes an offset from now, hence
  // the sign change: 3600 becomes -3600, an hour ago, and -60 becomes 60, a minute ahead.
  return print(QMFormattedDateRelativeToNow(-*seconds, style));
}

using CountStyle = std::function<std::optional<std::string>(int64_t, const QMContextRef&)>;

// The table is built on the first call and shared afterwards. The lambdas give formatters with
// different parameters one signature; those that leave the context unnamed (live-viewer, comma,
// likes, posts, public-posts) are unaffected by --language.
const std::map<std::string, CountStyle>& countStyles() {
  static const std::map<std::string, CountStyle> styles{
      {"follower", [](int64_t n, const QMContextRef& c) { return qm_stringForFollowerCount(n, c); }},
      {"view", [](int64_t n, const QMContextRef& c) { return qm_stringForViewCount(n, c); }},
      {"reminder", [](int64_t n, const QMContextRef& c) { return qm_stringForReminderCount(n, c); }},
      {"interaction", [](int64_t n, const QMContextRef& c) { return qm_stringForInteractionCount(n, c); }},
      {"live-viewer", [](int64_t n, const QMContextRef&) { return qm_stringForLiveViewerCount(n); }},
      {"abbreviated", [](int64_t n, const QMContextRef& c) { return qm_abbreviatedString(n, c); }},
      {"lumora-abbreviated", [](int64_t n, const QMContextRef& c) { return qm_lumoraAbbreviatedString(n, c); }},
      {"comma", [](int64_t n, const QMContextRef&) { return qm_commaSeparatedString(n); }},
      {"story-social-context",
       [](int64_t n, const QMContextRef& c) { return qm_stringForStorySocialContextCount(n, c); }},
      {"conversation-started",
       [](int64_t n, const QMContextRef& c) { return qm_stringForConversationStartedCount(n, c); }},
      {"like-bucket", [](int64_t n, const QMContextRef& c) { return qm_formatBucketedNumberOfLikeCount(n, c); }},
      {"like-bucket-cjk",
       [](int64_t n, const QMContextRef& c) {
         return qm_formatBucketedNumberOfLikeCountUsingLowerCJKAbbrevThreshold(n, c);
       }},
      {"like-bucket-whole",
       [](int64_t n, const QMContextRef& c) { return qm_formatBucketedNumberOfLikeCountAbbreviatedAsWholeNumbers(n, c); }},
      {"voice-over", [](int64_t n, const QMContextRef& c) { return qm_stringForCountVoiceOver(n, c); }},
      {"followers-phrase", [](int64_t n, const QMContextRef& c) { return qm_lumoraFollowerCount(n, c); }},
      {"post-count-uppercase",
       [](int64_t n, const QMContextRef& c) { return qm_formatNumberOfPostCountUppercase(n, c); }},
      {"likes", [](int64_t n, const QMContextRef&) { return qm_formatNumberOfLikes(n); }},
      {"posts", [](int64_t n, const QMContextRef&) { return qm_formatNumberOfPosts(n); }},
      {"public-posts", [](int64_t n, const QMContextRef&) { return qm_formatNumberOfPublicPosts(n); }},
  };
  return styles;
}

// Without --language the context stays null and is handed to the formatter that way. The style is
// resolved before N is parsed, so an unknown style gives status 2 even when N is malformed as
// well.
int count(const std::vector<std::string>& args, const CommandLine& line) {
  const std::vector<std::string> positional(args.begin() + 1, args.end());
  QMContextRef context;
  for (const GivenOption* language : line.each("--language")) {
    if (language->value->empty()) return usageError("--language takes a language code, not ''");
    context = KORUI18NContext::make(*language->value, std::nullopt, std::nullopt);
  }
  if (positional.size() != 2) return usageError("count takes STYLE N");
  // The name as typed is tried first, and a final "s" is dropped only if that fails and the
  // shorter name exists. So "views" becomes "view", while "likes" and "posts" are styles
  // themselves and keep their "s".
  std::string name = positional[0];
  // The plural forms read naturally too ("followers 10000").
  if (!countStyles().count(name) && name.size() > 1 && name.back() == 's' && countStyles().count(name.substr(0, name.size() - 1)))
    name.pop_back();
  auto style = countStyles().find(name);
  // Quotes the word as the user typed it, not the possibly shortened name.
  if (style == countStyles().end()) return usageError("unknown count style: " + positional[0]);
  auto n = parseInteger(positional[1]);
  if (!n) return refuse("not a signed 64-bit integer: " + positional[1]);
  return print(style->second(*n, context));
}

int absoluteDate(const std::vector<std::string>& args, const CommandLine& line) {
  std::optional<double> epoch;
  // The empty default stands for a missing option, so an empty --style value as the last one gets
  // the same usage error as none at all.
  const std::string style = line.lastOr("--style", "");
  const std::vector<std::string> operands(args.begin() + 1, args.end());
  if (operands.size() > 1) return usageError("unexpected argument: " + operands[1]);
  if (!operands.empty()) {
    epoch = parseReal(operands[0]);
    if (!epoch) return refuse("not a number of seconds: " + operands[0]);
  }
  if (!epoch || style.empty()) return usageError("absdate takes EPOCH_SECONDS --style STYLE");
  static const std::map<std::string, std::string (*)(const platform::Date&)> kStyles{
      {"long", qm_formattedDateInLongFormat},
      {"weekday-long", qm_formattedDateWithWeekdayInLongFormat},
      {"short-month", qm_formattedDateInShortenedMonthFormat},
      {"short-month-no-year", qm_formattedDateInShortenedMonthFormatWithoutYear},
      {"full", qm_formattedDateInFullDateFormat},
      {"mdy", qm_formattedDateInShortenedMonthDayYearFormat},
      {"time", qm_formattedTimeForDate},
  };
  // This loop is also what makes the unchecked find below valid: the style in use is one of the
  // values given, and each of them has been found in kStyles by then.
  for (const std::string& given : line.all("--style")) {  // each one given, not only the last
    if (kStyles.count(given) == 0) return usageError("unknown style: '" + given + "'");
  }
  auto format = kStyles.find(style);
  return print(format->second(*platform::Date::withTimeIntervalSince1970(*epoch)));
}

}  // namespace

// The POSIX locale ("C", or no locale variable at all) groups no digits and names no language: the
// texts here then follow English (United States), as a phone always has a real locale.
void useRealLocale() {
  // Only the POSIX identifier is replaced; any other locale stays as the environment chose it.
  if (platform::locale::currentLocale()->localeIdentifier() == "en_US_POSIX")
    platform::locale::setCurrentLocaleIdentifier("en_US");
}

// Expects args[0] to be the command word, which is why one operand means a size of 2 here and the
// handlers start at begin() + 1.
int runFormattingCommand(const std::string& command, const std::vector<std::string>& args, const CommandLine& line) {
  static const char* const kCommands[] = {"reldate", "timer", "count", "format-key", "absdate", "distance"};
  // A command added to the dispatch below must also be in kCommands, or it would format under the
  // POSIX locale. The switch happens for "distance" even when that branch then returns -1.
  if (std::find(std::begin(kCommands), std::end(kCommands), command) != std::end(kCommands)) useRealLocale();
  if (command == "reldate") return relativeDate(args, line);
  if (command == "timer") {
    if (args.size() != 2) return usageError("timer takes SECONDS");
    auto seconds = parseReal(args[1]);
    if (!seconds) return refuse("not a number of seconds: " + args[1]);
    return print(QMTimerString(*seconds));
  }
  if (command == "count") return count(args, line);
  if (command == "format-key") {
    if (args.size() != 2) return usageError("format-key takes HASH");
    auto hash = parseInteger(args[1]);
    // Parsing in 64 bits and checking the range first keeps the narrowing below exact. Otherwise
    // 4294967296 would wrap to 0 and -1 to 4294967295, each giving the key of a different hash.
    if (!hash || *hash < 0 || *hash > 0xffffffffLL) return refuse("not a 32-bit hash: " + args[1]);
    return print(KVLegacyStringKeyForHash(uint32_t(*hash)));
  }
  if (command == "absdate") return absoluteDate(args, line);
  if (command == "distance") {
    // The distance in a unit system (the other "distance" is the colours' one).
    const bool metric = line.has("--metric");
    // Returns before the operands are looked at, so the other "distance" command can judge its own
    // arguments without a usage error from here.
    if (!metric && !line.has("--imperial")) return -1;  // neither --metric nor --imperial
    if (metric && line.has("--imperial")) return usageError("distance takes one of --metric and --imperial");
    const std::vector<std::string> operands(args.begin() + 1, args.end());
    if (operands.size() != 1) return usageError("distance takes METERS and --metric or --imperial");
    auto meters = parseReal(operands[0]);
    if (!meters) return refuse("not a number of meters: " + operands[0]);
    // By now exactly one of the two options is present, so a false metric can only mean
    // --imperial.
    return print(qm_distanceStringUsingMetricSystem(*meters, metric));
  }
  return -1;
}
