// widgetkit: the colour, image and gradient operations of the widget's interface kit, from the
// command line: HSL both ways, colour distance, the colour under a point of a PNG, the share of
// opaque pixels, a gradient tint of a PNG's shape, and gradient-layer configurations; and the
// string and URL helpers of the support library's Foundation kit (digests, base 36, substitution
// distance, emoji checks, e-mail and user-name cleaning, combined click ids); query pairs and
// path-encoding repair of URLs; the image-URL size and quality parameters and the smart-fetch
// size; the view geometry of the interface kit (pixel alignment, size sanitising, lines); and
// relative and absolute dates, timers, counts, distances and legacy format keys.
//
// Exit status: 0 on success; 1 for bad or refused input (numbers, files, JSON, text that is not
// UTF-8, a value the helper refuses; nothing is printed on stdout then); 2 for usage errors.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formatting_commands.h"
#include "foundation/url_from_string.h"
#include "host_commands.h"
#include "liveactivity/dynamic_image_url.h"
#include "platform/app/container.h"
#include "platform/app/device.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/graphics/bitmap.h"
#include "platform/images/image_metadata.h"
#include "widgetsupport/services/string_extensions.h"
#include "widgetsupport/services/url_click_info.h"
#include "widgetsupport/ui/color_extensions.h"
#include "widgetsupport/ui/gradient_layer_config.h"
#include "widgetsupport/ui/image_extensions.h"
#include "widgetsupport/ui/view_geometry.h"

namespace {

using platform::Ref;

// The first part of the text wholeUsage assembles. The words "host-service commands below" under
// --extension rely on kHostUsage being appended after it. The ranges and exit statuses given here
// describe checks made in the command functions, so the two have to change together.
constexpr const char* kUsage = R"(usage: widgetkit [--container-root DIR] [--extension] COMMAND ...

  --container-root DIR    where the stand-in system keeps the containers (default:
                          KV_CONTAINER_ROOT, else $HOME/.kv-container)
  --extension             the host-service commands below play Glancewell's extension

Commands:
  hsl R G B A             hue (degrees), saturation, luminosity and alpha of an sRGB colour
                          (components 0…1) as JSON {"hue", "saturation", "luminosity", "alpha"}
  from-hsl H S L A        the colour of hue H (degrees), saturation, luminosity and alpha as
                          JSON {"red", "green", "blue", "alpha"} (0…1)
  distance R G B A R G B A
                          the distance of two colours: 100 × (sum of the four squared
                          differences) / 3
  pixel FILE.png X Y [--scale S]
                          the colour under point (X, Y) (points; the image has scale S, default
                          1) as JSON {"red", "green", "blue", "alpha"}; points outside sample the
                          nearest edge pixel
  opaque-percent FILE.png THRESHOLD
                          the percentage (integer) of pixels whose 8-bit alpha exceeds THRESHOLD
  tint FILE.png --gradient JSON -o OUT.png
                          the PNG's shape filled with the gradient JSON (as gradient-config)
  gradient-config JSON [--archive OUT.plist]
                          prints the description of the gradient-layer configuration
                          {"colors":[[r,g,b,a],...],"locations":[...],"start":[x,y],"end":[x,y]};
                          --archive also writes it as a keyed archive


String and URL commands (TEXT arguments are UTF-8):
  md5 TEXT                lower-case hex MD5 of the text's UTF-8 bytes
  sha256 TEXT             lower-case hex SHA-256 of the text's UTF-8 bytes
  base36-decode TEXT      the decimal value of base-36 TEXT (either case); refused (exit 1) for
                          other characters or a value above 2^64 - 1
  edit-distance TEXT NEEDLE
                          the fewest substitutions that turn NEEDLE into a subsequence of TEXT
                          (9223372036854775807 when NEEDLE is longer)
  match TEXT NEEDLE DISTANCE
                          true or false: DISTANCE -1 is plain containment, otherwise a
                          case-insensitive match within DISTANCE substitutions
  emoji TEXT              {"containsOnlyEmoji","textType","containedEmojis","containsOnlySingleEmoji"}
  valid-email TEXT        true or false
  clean-username TEXT [--prefix-allowed]
                          TEXT without the characters a user name may not hold (a-z, 0-9, "_",
                          "." and, with --prefix-allowed, "@"; letters in either case)
  remove-name-marks TEXT  TEXT without check-mark symbols
  click-id URL QUERY[:PREFIX]...
                          the click id combined from the URL's query parameters; refused (exit
                          1) for a text that is no URL or when no parameter gives a value

URL and image-URL commands (arguments are taken as bytes; a lone surrogate, written in
generalised UTF-8 such as ED A0 80, is text that is not well-formed):
  query-pair NAME [VALUE] [--after TEXT] [--no-set]
                          NAME=VALUE (NAME alone without VALUE) appended to TEXT (default empty,
                          "&" between), encoded with the query set without "&", "=" and "+";
                          --no-set passes no set, which encodes with that same set
  url-fix URL [--path-set-without-semicolon]
                          the URL of URL's components with ";" in the path kept literal; with the
                          flag the platform's path set lacks ";" (so "%3B" in the path becomes ";"),
                          without it the URL passes through
  ctp TEXT                size and quality parameter as JSON
                          {"size":[w,h]|null,"sizeMode":0|1|2,"quality":q|null}
  cstp TEXT               maximum-size parameter as JSON {"size":[w,h]}
  smart-fetch W H LIST    the square size [w,h] to fetch for a W x H pixel viewport from the
                          comma-separated integer allow-list LIST

View geometry commands (numbers may be inf or nan where a sanitiser takes them):
  pixel-align round|ceil|floor VALUE [--scale S]
                          VALUE aligned to the pixel grid of a screen of scale S (default: the
                          main screen's, KV_SCREEN)
  sanitize-size W H       the size as the geometry sanitiser leaves it, [w,h]
  line TYPE W H T         the frame [x,y,w,h] of a line of type TYPE (0 top, 1 bottom, 2 left,
                          3 right, 4 vertical centre, 5 horizontal centre) and thickness T added
                          to a W x H view; another type gives an empty frame

Exit status: 0 success, 1 bad or refused input, 2 usage error.
)";

// Returns the status as well as printing, so a command can end with "return usage(...)". The
// message is passed as a C string; callers that build one rely on the temporary living until the
// call returns.
int usage(const char* message) { return printUsageError("widgetkit", message); }

// Refuses input with status 1 and writes to stderr alone. The status is not negative, so toolMain
// takes the command as handled and does not try the next group.
int fail(const std::string& message) {
  std::fprintf(stderr, "widgetkit: %s\n", message.c_str());
  return 1;
}

// Accepts what strtod accepts, as long as it uses up the whole text and the value is finite. *out
// keeps its old value on failure.
bool parseNumber(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The end test refuses leftovers such as "1.5x" and also text with an embedded NUL, where strtod
  // stops early. The finite test refuses "inf", "nan" and "1e999", which overflows to infinity.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// A number, "inf" and "nan" included (for the operations that sanitise them).
bool parseAnyNumber(const std::string& text, double* out) {
  // strtod would skip leading white space, so it is refused here first. The cast matters because
  // isspace is undefined for negative char values, which bytes above 127 can be.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // There is no finite test here, so "1e999" passes as infinity, just as "inf" does.
  if (end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

// Parses count arguments starting at index from. The caller must have checked the argument count
// already, as the indexing is unchecked. It stops at the first argument that fails and copies it
// to *bad for the message; the entries of out before it are already filled.
bool parseNumbers(const std::vector<std::string>& args, size_t from, size_t count, double* out, std::string* bad) {
  for (size_t i = 0; i < count; ++i) {
    if (!parseNumber(args[from + i], &out[i])) {
      *bad = args[from + i];
      return false;
    }
  }
  return true;
}

// Seventeen significant digits are enough to read the same double back, at the price of output
// such as 0.10000000000000001 for 0.1. The longest result, a sign, 17 digits, a point and an
// exponent like e-308, has 24 characters and fits the buffer.
std::string num(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// Built by hand, which keeps the keys in the order red, green, blue, alpha rather than sorted.
std::string colorJSON(const platform::Color& c) {
  double r, g, b, a;
  c.getRed(&r, &g, &b, &a);
  return "{\"red\": " + num(r) + ", \"green\": " + num(g) + ", \"blue\": " + num(b) + ", \"alpha\": " + num(a) + "}";
}

// A list of exactly `count` finite numbers, else false.
bool numbersOf(const platform::Id& value, size_t count, std::vector<double>* out) {
  auto array = platform::cast<platform::Array>(value);
  // A count of 0 switches the length test off, so a list of any length passes, the empty one
  // included. parseGradient uses this for the locations and compares their number itself.
  if (!array || (count != 0 && array->count() != count)) return false;
  // The list is filled item by item, so after a false result it may hold the numbers before the
  // bad one.
  out->clear();
  for (const auto& item : *array) {
    auto n = platform::cast<platform::Number>(item);
    if (!n || !std::isfinite(n->doubleValue())) return false;
    out->push_back(n->doubleValue());
  }
  return true;
}

// Checks the keys in the order colors, locations, start, end and stops at the first problem, so
// *error names one fault at a time. It is written on each null return and left alone on success.
// The callers choose the exit path: tint treats a bad gradient as a usage error, gradient-config
// as refused input.
Ref<widgetsupport::QMGradientLayerConfig> parseGradient(const std::string& json, std::string* error) {
  auto object = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(json));
  if (!object) {
    *error = "the gradient is not a JSON object";
    return nullptr;
  }
  auto colors = platform::cast<platform::Array>(object->objectForKey("colors"));
  if (!colors) {
    *error = "\"colors\" must be a list of [r, g, b, a] lists";
    return nullptr;
  }
  std::vector<platform::Id> colorObjects;
  for (const auto& item : *colors) {
    std::vector<double> c;
    // Four numbers are required, so a colour without alpha, such as [1, 0, 0], is refused rather
    // than completed.
    if (!numbersOf(item, 4, &c)) {
      *error = "\"colors\" must be a list of [r, g, b, a] lists";
      return nullptr;
    }
    colorObjects.push_back(platform::Color::rgb(c[0], c[1], c[2], c[3]));
  }
  std::vector<double> locations, start, end;
  // Each location belongs to the colour at the same index. Two colours with the locations [0, 0.5,
  // 1] fail here, as 3 is not 2.
  if (!numbersOf(object->objectForKey("locations"), 0, &locations) || locations.size() != colorObjects.size()) {
    *error = "\"locations\" must be a list of numbers, one per colour";
    return nullptr;
  }
  // The exact length of 2 is what allows the indexing of start and end in the call below.
  if (!numbersOf(object->objectForKey("start"), 2, &start) || !numbersOf(object->objectForKey("end"), 2, &end)) {
    *error = "\"start\" and \"end\" must be [x, y] lists";
    return nullptr;
  }
  std::vector<platform::Id> locationObjects;
  // platform::num makes a number object for the array; the num defined above would give text.
  for (double l : locations) locationObjects.push_back(platform::num(l));
  return widgetsupport::QMGradientLayerConfig::make(std::make_shared<platform::Array>(colorObjects),
                                                    std::make_shared<platform::Array>(locationObjects), start[0],
                                                    start[1], end[0], end[1]);
}

// A text argument as a string; null when it is not UTF-8.
Ref<platform::String> textArgument(const std::string& arg) {
  // Checked before the conversion, so the helpers receive well-formed text and a bad argument is
  // reported as such.
  if (!platform::isValidUTF8(arg)) return nullptr;
  return platform::str(arg);
}

const char* yesNo(bool value) { return value ? "true" : "false"; }

// The string and URL commands; -1 when `command` is none of them.
int runTextCommand(const std::string& command, const std::vector<std::string>& args, const CommandLine& line) {
  // Says how many arguments after the command must be UTF-8 text. Arguments of another kind, the
  // distance of match and the parameters of click-id, are not counted here and get their own
  // checks.
  struct Shape {
    const char* name;
    size_t texts;  // leading text arguments
  };
  static constexpr Shape kShapes[] = {{"md5", 1},   {"sha256", 1},      {"base36-decode", 1},
                                      {"edit-distance", 2}, {"match", 2}, {"emoji", 1},
                                      {"valid-email", 1},   {"clean-username", 1}, {"remove-name-marks", 1},
                                      {"click-id", 1}};
  const Shape* shape = nullptr;
  for (const Shape& s : kShapes)
    if (command == s.name) shape = &s;
  // Leaves before any argument is looked at, so an unknown command reaches the next group without
  // an error message.
  if (!shape) return -1;
  // Counts the command word too. For match that makes 1 + 2 texts + 1 distance = 4, which rest
  // must meet with 3 elements.
  size_t expected = 1 + shape->texts;
  const bool prefixAllowed = line.has("--prefix-allowed");  // clean-username's
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "match") expected += 1;
  // click-id has no fixed number of arguments: it needs the URL and at least one parameter.
  if (command == "click-id" ? rest.size() < 2 : rest.size() + 1 != expected)
    return usage((command + ": wrong number of arguments").c_str());
  std::vector<Ref<platform::String>> texts;
  // Converts the texts before the branches, so each command below can rely on them. The count test
  // above guarantees that rest is long enough.
  for (size_t i = 0; i < shape->texts; ++i) {
    auto text = textArgument(rest[i]);
    if (!text) return fail("the text is not UTF-8");
    texts.push_back(text);
  }
  // Each entry of kShapes has at least one text, so the first element exists; a new entry with 0
  // would break this.
  const platform::String& text = *texts[0];
  if (command == "md5" || command == "sha256") {
    std::printf("%s\n", (command == "md5" ? widgetsupport::MD5(text) : widgetsupport::SHA256(text))->utf8().c_str());
  } else if (command == "base36-decode") {
    auto value = widgetsupport::decodeBase36String(text);
    if (!value) return fail("not base-36 text of a value below 2^64: " + text.utf8());
    std::printf("%s\n", value->utf8().c_str());
  } else if (command == "edit-distance") {
    std::printf("%lld\n", static_cast<long long>(widgetsupport::minSubstitutionEditDistanceForSubstring(text, *texts[1])));
  } else if (command == "match") {
    double distance;
    // The distance is parsed as a double, so "3e2" passes as 300 and "2.5" is refused. Up to 1e15,
    // which is below 2^53, a double holds each integer exactly, and the cast to int64_t loses
    // nothing.
    if (!parseNumber(rest[2], &distance) || distance != std::trunc(distance) || std::fabs(distance) > 1e15)
      return fail("the distance must be an integer");
    std::printf("%s\n", yesNo(widgetsupport::isMatchWithSubstring(text, *texts[1], static_cast<int64_t>(distance))));
  } else if (command == "emoji") {
    // Written by hand so the keys come in this fixed order.
    std::printf("{\"containsOnlyEmoji\": %s, \"textType\": %ld, \"containedEmojis\": %s, \"containsOnlySingleEmoji\": %s}\n",
                yesNo(widgetsupport::containsOnlyEmoji(text)), widgetsupport::textType(text),
                platform::JSONSerialization::stringWithJSONObject(widgetsupport::containedEmojis(text)).c_str(),
                yesNo(widgetsupport::containsOnlySingleEmoji(text)));
  } else if (command == "valid-email") {
    std::printf("%s\n", yesNo(widgetsupport::isValidEmail(text)));
  } else if (command == "clean-username") {
    std::printf("%s\n", widgetsupport::stringByRemovingInvalidUsernameCharactersPrefixAllowed(text, prefixAllowed)->utf8().c_str());
  } else if (command == "remove-name-marks") {
    std::printf("%s\n", widgetsupport::stringByRemovingInvalidNameCharacters(texts[0])->utf8().c_str());
  } else {  // click-id
    auto url = foundation::QMURLFromString(text.utf8(), false);
    if (!url) return fail("not a URL: " + text.utf8());
    std::vector<widgetsupport::ClickIDParameter> parameters;
    for (size_t i = 1; i < rest.size(); ++i) {
      // The first colon splits the argument: "id:x:y" gives the query "id" and the prefix "x:y".
      // Without a colon, substr takes the whole text as the query and the prefix keeps its
      // default.
      const auto colon = rest[i].find(':');
      widgetsupport::ClickIDParameter p;
      p.query = rest[i].substr(0, colon);
      if (colon != std::string::npos) p.prefix = rest[i].substr(colon + 1);
      // Tests the whole argument at once. That covers both halves, because a colon is ASCII and
      // cannot lie inside a longer UTF-8 sequence.
      if (!platform::isValidUTF8(rest[i])) return fail("the parameter is not UTF-8");
      parameters.push_back(std::move(p));
    }
    auto combined = widgetsupport::kv_clickIDCombined(*url, parameters);
    if (!combined) return fail("no parameter gives a click id");
    std::printf("%s\n", combined->utf8().c_str());
  }
  return 0;
}

// The [w, h] form shared by ctp, cstp, smart-fetch and sanitize-size.
std::string sizeJSON(platform::Size size) { return "[" + num(size.width) + ", " + num(size.height) + "]"; }

// The query-pair, URL and image-URL parameter commands; -1 when `command` is none of them.
int runURLCommand(const std::string& command, const std::vector<std::string>& args, const CommandLine& line) {
  if (command == "query-pair") {
    const std::vector<std::string> positional(args.begin() + 1, args.end());
    std::string output = line.lastOr("--after", "");
    const bool noSet = line.has("--no-set");
    if (positional.empty() || positional.size() > 2) return usage("query-pair takes NAME [VALUE]");
    platform::CharacterSet allowed = platform::CharacterSet::URLQueryAllowed();
    // These three have a meaning inside a query: "&" separates pairs, "=" separates a name from
    // its value, and "+" is often read as a space. Taking them out of the set has them
    // percent-encoded, so a value "a&b" becomes "a%26b" and stays one value.
    allowed.removeCharacters("&=+");
    // Empty means that no VALUE was given, which differs from a VALUE of empty text. The view
    // points into positional, which outlives the call below.
    std::optional<std::string_view> value;
    if (positional.size() == 2) value = positional[1];
    // output goes in holding the --after text and comes back with the pair appended. With --no-set
    // a null pointer is passed in place of the set.
    foundation::QMAppendQueryPair(output, positional[0], value, noSet ? nullptr : &allowed);
    std::printf("%s\n", output.c_str());
    return 0;
  }
  if (command == "url-fix") {
    const std::vector<std::string> positional(args.begin() + 1, args.end());
    const bool withoutSemicolon = line.has("--path-set-without-semicolon");
    if (positional.size() != 1) return usage("url-fix takes one URL");
    // A process-wide setting, so it is made before the URL is taken apart and put together again.
    platform::setURLPathAllowedContainsSemicolon(!withoutSemicolon);
    auto components = platform::URLComponents::withString(positional[0]);
    if (!components) return fail("not a URL: " + positional[0]);
    auto url = foundation::QMURLFixingPathEncoding(&*components);
    if (!url) return fail("the components make no URL: " + positional[0]);
    std::printf("%s\n", url->absoluteString().c_str());
    return 0;
  }
  if (command == "ctp" || command == "cstp") {
    // The two words differ in one letter and share this argument check; cstp returns inside its
    // own block, and what follows is for ctp.
    if (args.size() != 2) return usage((command + " takes one parameter text").c_str());
    using namespace QuilletDynamicImageURLStringUtils;
    if (command == "cstp") {
      auto param = CSTPParam::withString(args[1]);
      if (!param) return fail("refused maximum-size parameter: " + args[1]);
      std::printf("{\"size\": %s}\n", sizeJSON(param->size()).c_str());
      return 0;
    }
    auto param = CTPParam::withString(args[1]);
    if (!param) return fail("refused size and quality parameter: " + args[1]);
    // Size and quality may each be missing and are then printed as null. The c_str pointers belong
    // to temporaries that live until the printf call ends, so the calls have to stay inside this
    // statement.
    std::printf("{\"size\": %s, \"sizeMode\": %lld, \"quality\": %s}\n",
                param->size() ? sizeJSON(param->size()->size).c_str() : "null",
                static_cast<long long>(param->sizeMode()),
                param->quality() ? std::to_string(param->quality()->value).c_str() : "null");
    return 0;
  }
  if (command == "smart-fetch") {
    if (args.size() != 4) return usage("smart-fetch takes W H LIST");
    double side[2];
    // parseAnyNumber lets "inf" and "nan" through to the helper, unlike the finite parser used for
    // most measurements.
    for (int i = 0; i < 2; ++i)
      if (!parseAnyNumber(args[1 + i], &side[i])) return fail("not a number: " + args[1 + i]);
    std::vector<int64_t> allowlist;
    // An empty LIST is an empty allow-list, not an error. It needs this test because the loop
    // below would refuse it as an empty entry.
    if (!args[3].empty()) {
      // Cuts LIST at the commas. For "100,200" the first round takes "100" and moves from to 4;
      // the second finds no comma, takes "200" and ends. "100," leaves an empty last entry, which
      // is refused.
      for (size_t from = 0;;) {
        const size_t comma = args[3].find(',', from);
        const std::string entry = args[3].substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        char* end = nullptr;
        // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
        // otherwise refuse a good entry.
        errno = 0;
        const long long value = std::strtoll(entry.c_str(), &end, 10);
        // The empty test has to come first because entry[0] is looked at next. White space is
        // tested by hand as strtoll skips it, *end catches leftovers such as "12px", and ERANGE
        // catches values beyond 64 bits, which strtoll would clamp.
        if (entry.empty() || std::isspace(static_cast<unsigned char>(entry[0])) || *end != '\0' || errno == ERANGE) {
          return fail("not an integer in the allow-list: " + entry);
        }
        allowlist.push_back(value);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    std::printf("%s\n", sizeJSON(QuilletSmartFetchUtils::scaleWithViewPortSizeInPixels({side[0], side[1]}, allowlist)).c_str());
    return 0;
  }
  return -1;
}

// The view geometry commands; -1 when `command` is none of them.
int runGeometryCommand(const std::string& command, const std::vector<std::string>& args, const CommandLine& line) {
  // The rounding helpers take no scale, so --scale works by replacing the main screen they use.
  // Without the option the screen stays as it is. With a scale of 2 the grid has steps of 0.5.
  if (command == "pixel-align") {
    const std::vector<std::string> positional(args.begin() + 1, args.end());
    for (const GivenOption* given : line.each("--scale")) {
      double scale;
      if (!parseNumber(*given->value, &scale) || !(scale > 0)) return usage(("--scale must be a positive number, not '" + *given->value + "'").c_str());
      // Changing a copy and setting it back replaces the scale alone and keeps the screen's other
      // values.
      auto screen = platform::Screen::mainScreen();
      screen.scale = scale;
      platform::Screen::setMainScreen(screen);
    }
    if (positional.size() != 2) return usage("pixel-align takes round|ceil|floor VALUE");
    double value;
    if (!parseAnyNumber(positional[1], &value)) return fail("not a number: " + positional[1]);
    double aligned;
    if (positional[0] == "round") {
      aligned = widgetsupport::QMRoundToPixel(value);
    } else if (positional[0] == "ceil") {
      aligned = widgetsupport::QMCeilToPixel(value);
    } else if (positional[0] == "floor") {
      aligned = widgetsupport::QMFloorToPixel(value);
    } else {
      // The mode is looked at after the value, so when both are wrong the value is the one
      // reported.
      return usage(("pixel-align: unknown mode " + positional[0] + " (round, ceil or floor)").c_str());
    }
    std::printf("%s\n", num(aligned).c_str());
    return 0;
  }
  // Takes infinite and NaN sides on purpose, as the sanitiser exists to deal with them.
  if (command == "sanitize-size") {
    if (args.size() != 3) return usage("sanitize-size takes W H");
    double v[2];
    for (int i = 0; i < 2; ++i)
      if (!parseAnyNumber(args[1 + i], &v[i])) return fail("not a number: " + args[1 + i]);
    std::printf("%s\n", sizeJSON(widgetsupport::QMSanitizedSize({v[0], v[1]})).c_str());
    return 0;
  }
  if (command == "line") {
    if (args.size() != 5) return usage("line takes TYPE W H T");
    char* end = nullptr;
    errno = 0;
    const long long type = std::strtoll(args[1].c_str(), &end, 10);
    // Checks just that the text is an integer in range. An unknown type such as 9 is passed on and
    // answered with an empty frame, not refused.
    if (args[1].empty() || *end != '\0' || errno == ERANGE) return fail("the type must be an integer: " + args[1]);
    double v[3];
    std::string bad;
    // W, H and T are args[2] to args[4] and land in v[0] to v[2]; they must be finite here.
    if (!parseNumbers(args, 2, 3, v, &bad)) return fail("not a number: " + bad);
    auto view = platform::ui::kit::View::make({{0, 0}, {v[0], v[1]}});
    // From here on line is the added view and hides the CommandLine parameter, so options have to
    // be read before this point. The colour has to be given but does not show in the output, which
    // is the frame alone.
    auto line = widgetsupport::addLineOfType(*view, type, v[2], platform::Color::rgb(0, 0, 0, 1));
    const platform::Rect f = line->frame();
    std::printf("[%s, %s, %s, %s]\n", num(f.origin.x).c_str(), num(f.origin.y).c_str(), num(f.size.width).c_str(),
                num(f.size.height).c_str());
    return 0;
  }
  return -1;
}

// A PNG named on the command line: read whole through the one bounded read (a folder, a FIFO, a device
// or a file over the cap refused before a byte is read), and its declared size checked before the
// bitmap, allocated whole, is decoded. Widget images are icons and thumbnails; Glancewell's
// thumbnails are at most 8 MB and 4096 x 4096 pixels.
constexpr uint64_t kMaxPNGBytes = 64ull << 20;
// Applies to each side by itself, and a side of exactly 4096 passes. At four bytes a pixel, the
// largest image allowed needs 4096 x 4096 x 4 bytes, which is 64 MiB.
constexpr uint64_t kMaxPNGSide = 4096;

// The image, or null with `problem` naming the file and why.
Ref<platform::Image> loadPNG(const std::string& path, double scale, std::string* problem) {
  // Works in the order read, header, size, decode, and each step is cheaper than the one it
  // guards. scale is handed to the decoded image and plays no part in the checks, which count
  // pixels.
  Ref<platform::Error> error;
  std::optional<std::string> contents = platform::fs::readFile(path, {.maxBytes = kMaxPNGBytes}, &error);
  if (!contents) {
    *problem = error ? error->localizedDescription() : "cannot read " + path;
    return nullptr;
  }
  // Only a view: contents owns the bytes and has to stay unchanged until the decoding below is
  // done.
  const std::string_view bytes = *contents;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::optional<platform::ImageMetadata> metadata = platform::readImageMetadata(data, bytes.size());
  // The format comes from the bytes, not from the file name, so a JPEG named .png is refused here.
  if (!metadata || metadata->format != platform::ImageSignature::png || metadata->width == 0) {
    *problem = path + ": not a PNG image";
    return nullptr;
  }
  // Either side alone is enough to refuse: 5000 x 10 fails although it has few pixels. This must
  // stay ahead of fromPNGData, or a small file declaring a huge size would have its bitmap
  // allocated first.
  if (metadata->width > kMaxPNGSide || metadata->height > kMaxPNGSide) {
    *problem = path + ": " + std::to_string(metadata->width) + " x " + std::to_string(metadata->height) +
               " pixels, more than " + std::to_string(kMaxPNGSide) + " on a side";
    return nullptr;
  }
  // Can still fail after a good header, for example when the pixel data is damaged; the null image
  // is then returned with its own message.
  Ref<platform::Image> image = platform::Image::fromPNGData(data, bytes.size(), scale);
  if (!image) *problem = path + ": the PNG does not decode";
  return image;
}

// The usage: the tool's own commands, then the formatting and host commands.
const std::string& wholeUsage() {
  // Built on the first call and kept for the life of the process, so the c_str pointer that main
  // hands to runTool stays valid.
  static const std::string usage = std::string(kUsage) + kFormattingUsage + kHostUsage;
  return usage;
}

int toolMain() {
  // The command line has been parsed by runTool before this runs. toolMain settles the container
  // root, joins the words and operands, and offers the command to one group after another before
  // handling the colour and image commands itself.
  const CommandLine& line = toolCommandLine();
  // Comes before the commands, as the badge commands open stores under this root. A returned text
  // describes a bad argument and leaves as an exception, unlike the other usage errors here, which
  // are returned.
  if (auto bad = platform::Container::setRootFromArguments(line.all(platform::Container::kRootArgument))) throw UsageError{*bad};
  const bool extension = line.last("--extension") != nullptr;
  // Operands without a command word mean that everything stood behind "--", which gets its own
  // message.
  if (line.command.empty()) return usage(line.operands.empty() ? "no command" : "the command comes before '--'");
  // Each command reads its operands by place after its command words, and asks `line` for its
  // options by name.
  std::vector<std::string> args = line.command;
  // "badge set 5" becomes {"badge", "set", "5"}. The size tests in the commands therefore count
  // the command words as well.
  args.insert(args.end(), line.operands.begin(), line.operands.end());
  const std::string command = args[0];
  // Each group answers -1 for a command it does not know, and any other status ends the tool. A
  // name known to two groups would go to the earlier one, so new names must be unique.
  if (int status = runHostCommand(command, args, line, extension); status >= 0) return status;
  if (int status = runTextCommand(command, args, line); status >= 0) return status;
  if (int status = runURLCommand(command, args, line); status >= 0) return status;
  if (int status = runGeometryCommand(command, args, line); status >= 0) return status;
  if (int status = runFormattingCommand(command, args, line); status >= 0) return status;
  std::string bad;
  if (command == "hsl" || command == "from-hsl") {
    // Five is the command word and its four numbers; the distance command counts nine in the same
    // way.
    if (args.size() != 5) return usage((command + " takes four numbers").c_str());
    double v[4];
    if (!parseNumbers(args, 1, 4, v, &bad)) return fail("not a number: " + bad);
    if (command == "hsl") {
      // An sRGB component beyond 0…1 has no saturation HSL can give (white's luminosity with
      // red's spread is an infinite one): refused, as every answer is JSON.
      for (size_t i = 0; i < 4; ++i) {
        // Alpha is held to the same range as the three colour components. The message quotes the
        // argument as typed, which is why the index is shifted by one past the command word.
        if (!(v[i] >= 0 && v[i] <= 1)) return fail("hsl takes components from 0 to 1, not " + args[1 + i]);
      }
      double h, s, l, a;
      widgetsupport::qm_HSLGetHue(*platform::Color::rgb(v[0], v[1], v[2], v[3]), &h, &s, &l, &a);
      std::printf("{\"hue\": %s, \"saturation\": %s, \"luminosity\": %s, \"alpha\": %s}\n", num(h).c_str(),
                  num(s).c_str(), num(l).c_str(), num(a).c_str());
    } else {
      // Here the numbers go to the conversion without a range test; parseNumbers has only made
      // sure that they are finite.
      std::printf("%s\n", colorJSON(*widgetsupport::qm_UIColorFromHSL(v[0], v[1], v[2], v[3])).c_str());
    }
    return 0;
  }
  if (command == "distance") {
    if (args.size() != 9) return usage("distance takes eight numbers");
    double v[8];
    if (!parseNumbers(args, 1, 8, v, &bad)) return fail("not a number: " + bad);
    // The first four numbers are one colour and the last four the other. Opaque black against
    // opaque white has squared differences 1 + 1 + 1 + 0 = 3, so the formula in the usage gives
    // 100 x 3 / 3 = 100.
    std::printf("%s\n", num(widgetsupport::qm_distanceToColor(*platform::Color::rgb(v[0], v[1], v[2], v[3]),
                                                              *platform::Color::rgb(v[4], v[5], v[6], v[7])))
                            .c_str());
    return 0;
  }
  if (command == "pixel") {
    double scale = 1;
    const std::vector<std::string> positional(args.begin() + 1, args.end());
    // Each --scale is checked and the last one stays in scale; 1 remains when none is given.
    for (const GivenOption* given : line.each("--scale")) {
      if (!parseNumber(*given->value, &scale) || !(scale > 0)) return usage(("--scale must be a positive number, not '" + *given->value + "'").c_str());
    }
    if (positional.size() != 3) return usage("pixel takes FILE.png X Y");
    double xy[2];
    // positional leaves out the command word, so X and Y are at 1 and 2, after the file name.
    if (!parseNumbers(positional, 1, 2, xy, &bad)) return fail("not a number: " + bad);
    std::string problem;
    auto image = loadPNG(positional[0], scale, &problem);
    if (!image) return fail(problem);
    std::printf("%s\n", colorJSON(*widgetsupport::colorAtPoint(*image, {xy[0], xy[1]})).c_str());
    return 0;
  }
  if (command == "opaque-percent") {
    if (args.size() != 3) return usage("opaque-percent takes FILE.png THRESHOLD");
    double threshold;
    // The same integer test as for the distance of match: whole numbers up to 1e15 survive the
    // cast below exactly.
    if (!parseNumber(args[2], &threshold) || threshold != std::trunc(threshold) || std::fabs(threshold) > 1e15) {
      return fail("the threshold must be an integer");
    }
    std::string problem;
    auto image = loadPNG(args[1], 1, &problem);
    if (!image) return fail(problem);
    // Only alphas above the threshold count, so 255 gives 0 for any image, as no 8-bit alpha
    // exceeds it.
    std::printf("%lld\n", static_cast<long long>(widgetsupport::opaquePixelPercentageWithAlphaThreshold(
                              *image, static_cast<int64_t>(threshold))));
    return 0;
  }
  if (command == "tint") {
    std::string input;
    // Each --gradient given is checked, a bad one refused wherever it stands; the last one tints.
    Ref<widgetsupport::QMGradientLayerConfig> config;
    for (const GivenOption* given : line.each("--gradient")) {
      std::string error;
      config = parseGradient(*given->value, &error);
      if (!config) return usage(("--gradient needs a gradient (" + error + "), not '" + *given->value + "'").c_str());
    }
    const std::string output = line.lastOr("-o", "");
    const std::vector<std::string> operands(args.begin() + 1, args.end());
    if (operands.size() > 1) return usage(("unexpected argument: " + operands[1]).c_str());
    if (!operands.empty()) input = operands[0];
    // One test for the three required parts. An empty file name or an empty -o value counts as
    // missing, and no file is read before this passes.
    if (input.empty() || !config || output.empty()) return usage("tint takes FILE.png --gradient JSON -o OUT.png");
    std::string problem;
    auto image = loadPNG(input, 1, &problem);
    if (!image) return fail(problem);
    // config stays owned here; the helper gets a plain pointer for the duration of the call.
    auto tinted = widgetsupport::tintImage(*image, config.get());
    if (!tinted) return fail("the image is empty");
    // Holds the error of a failed write, in spite of its name, and is turned into the message
    // below.
    platform::Ref<platform::Error> written;
    if (!tinted->writePNG(output, &written)) return fail(platform::fs::writeFailureText(output, written.get()));
    return 0;
  }
  if (command == "gradient-config") {
    std::string json;
    const std::string archive = line.lastOr("--archive", "");
    // Tells a missing operand, a usage error, from an empty one, which goes on to parseGradient
    // and is refused there as not being a JSON object.
    bool haveJSON = false;
    const std::vector<std::string> operands(args.begin() + 1, args.end());
    if (operands.size() > 1) return usage(("unexpected argument: " + operands[1]).c_str());
    if (!operands.empty()) {
      json = operands[0];
      haveJSON = true;
    }
    if (!haveJSON) return usage("gradient-config takes a JSON configuration");
    std::string error;
    auto config = parseGradient(json, &error);
    if (!config) return fail(error);
    // The archive is written before the description is printed, so a failed write leaves stdout
    // empty.
    if (!archive.empty()) {
      platform::Ref<platform::Error> archiveError;
      auto data = platform::KeyedArchiver::archivedDataWithRootObject(config, &archiveError);
      if (!data) return fail("cannot archive the configuration");
      // Refers into data, which has to stay alive until writeFile returns.
      const auto& bytes = data->bytes();
      platform::Ref<platform::Error> written;
      if (!platform::fs::writeFile(archive, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                   true, &written)) {
        return fail(platform::fs::writeFailureText(archive, written.get()));
      }
    }
    std::printf("%s\n", config->description().c_str());
    return 0;
  }
  return usage(("unknown command: " + command).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The lambda passes no arguments on, as toolMain fetches the parsed command line from
  // toolCommandLine. Its status becomes the result that runTool works with.
  return runTool("widgetkit", wholeUsage().c_str(), argc, argv, [] { return toolMain(); });
}
