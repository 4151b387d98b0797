// Glancewell's entry point. It plays the live-activity service's part for the widget: takes the
// activity the host app set (its attributes and current content state), decodes it as the
// service decodes it for the widget, and prints what the widget receives, re-encoded, with the
// widget URL a tap on the activity opens:
//
//   {"attributes":{...},"contentState":{...},"widgetURL":"corvane://..."}     ("widgetURL" null
//                                                                              when there is none)
//
//   glancewell decode [ACTIVITY.json | - | --attributes FILE --state FILE]
//
// An activity document is {"attributes":...,"contentState":...}; standard input by default. A
// payload the service would reject prints one line
//   glancewell: <keyNotFound|typeMismatch|valueNotFound|dataCorrupted> at <coding path>: <text>
// on standard error, with coding paths as in the activity document ("contentState.status").
//
// Exit status: 0 decoded; 1 payload rejected; 2 bad arguments or an unreadable file; 3 the
// plug-in registry's exports are not visible in this image.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "liveactivity/tap_url.h"
#include "liveactivity/upload_status_attributes.h"
#include "platform/codable/codable.h"
#include "platform/core/container.h"
#include "platform/core/json.h"
#include "programs/extension_process.h"
#include "programs/program_arguments.h"

namespace {

using platform::DecodingError;
using ContentState = QMUploadStatusLiveActivityAttributes::ContentState;

// The service carries a few kilobytes per activity; anything near this is not an activity.
constexpr size_t kMaxPayloadBytes = 1u << 20;

constexpr const char* kUsage =
    "usage: glancewell decode [ACTIVITY.json | - | --attributes FILE --state FILE]\n"
    "Decodes a live activity as the live-activity service hands it to the widget and prints it\n"
    "re-encoded with its tap URL: {\"attributes\",\"contentState\",\"widgetURL\"} (null without a URL).\n"
    "  ACTIVITY.json      {\"attributes\":{...},\"contentState\":{...}}; - or nothing: standard input\n"
    "  --attributes FILE  the attributes alone, with --state FILE the content state alone\n"
    "A rejected payload prints \"glancewell: <error kind> at <coding path>: <description>\".\n"
    "Exit status: 0 decoded, 1 payload rejected, 2 bad arguments or unreadable file, 3 the plug-in\n"
    "registry's exports are not visible.\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "glancewell: %s\n%s", message.c_str(), kUsage);
  return 2;
}

struct Options {
  std::optional<std::string> document;  // a path or "-"
  std::optional<std::string> attributes;
  std::optional<std::string> state;
};

std::optional<Options> parseArguments(int argc, char** argv, int& exitCode) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    exitCode = 0;
    return std::nullopt;
  }
  if (argc < 2 || std::strcmp(argv[1], "decode") != 0) {
    exitCode = usageError(argc < 2 ? "give a command: decode" : "unknown command '" + std::string(argv[1]) + "'");
    return std::nullopt;
  }
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      exitCode = 0;
      return std::nullopt;
    }
    if (arg == "--attributes" || arg == "--state") {
      if (i + 1 >= argc) {
        exitCode = usageError(arg + " needs a file");
        return std::nullopt;
      }
      std::optional<std::string>& slot = arg == "--attributes" ? options.attributes : options.state;
      if (slot) {
        exitCode = usageError(arg + " given twice");
        return std::nullopt;
      }
      slot = argv[++i];
    } else if (arg == "-" || (!arg.empty() && arg.front() != '-')) {
      if (options.document) {
        exitCode = usageError("one activity document at a time");
        return std::nullopt;
      }
      options.document = arg;
    } else {
      exitCode = usageError("unknown argument '" + arg + "'");
      return std::nullopt;
    }
  }
  if (options.attributes.has_value() != options.state.has_value()) {
    exitCode = usageError("--attributes and --state go together");
    return std::nullopt;
  }
  if (options.attributes && options.document) {
    exitCode = usageError("give either an activity document or --attributes and --state, not both");
    return std::nullopt;
  }
  if (!options.attributes && !options.document) options.document = "-";
  return options;
}

/// A file that cannot be read; exit status 2.
struct ReadError {
  std::string message;
};

std::string readInput(const std::string& path) {
  const bool fromStandardInput = path == "-";
  const std::string name = fromStandardInput ? "standard input" : path;
  std::FILE* file = fromStandardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw ReadError{name + ": cannot open: " + std::strerror(errno)};
  std::string bytes;
  char buffer[16384];
  size_t n;
  bool tooLarge = false;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.append(buffer, n);
    if (bytes.size() > kMaxPayloadBytes) {
      tooLarge = true;
      break;
    }
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  if (!fromStandardInput) std::fclose(file);
  if (tooLarge) throw ReadError{name + ": larger than the 1 MB an activity may have"};
  if (failed) throw ReadError{name + ": cannot read: " + std::strerror(error)};
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  std::optional<Options> options =
      programOptions(argc, argv, usageError, "--container-root needs a directory", parseArguments, exitCode);
  if (!options) return exitCode;

  // Without its exports every component's first registry lookup would abort; say why instead.
  if (!registryExportsVisible("glancewell")) return 3;

  UploadStatusActivity activity;
  try {
    if (options->document) {
      const std::string bytes = readInput(*options->document);
      activity = *UploadStatusActivity::decode(platform::KeyedDecoder::forJSON(bytes, ""));
    } else {
      const std::string attributes = readInput(*options->attributes);
      const std::string state = readInput(*options->state);
      activity.attributes = QMUploadStatusLiveActivityAttributes::decodeValue(platform::KeyedDecoder::forJSON(attributes, "attributes"));
      activity.contentState = ContentState::decodeValue(platform::KeyedDecoder::forJSON(state, "contentState"));
    }
  } catch (const ReadError& e) {
    std::fprintf(stderr, "glancewell: %s\n", e.message.c_str());
    endExtensionProcess(2);
  } catch (const DecodingError& e) {
    const std::string path = e.codingPath().empty() ? "top level" : e.codingPath();
    std::fprintf(stderr, "glancewell: %s at %s: %s\n", e.kindName(), path.c_str(), e.description().c_str());
    endExtensionProcess(1);
  }

  platform::Ref<platform::Error> error;
  std::optional<std::string> encoded = platform::JSONEncoder::encode(activity, &error);
  if (!encoded) {  // JSON holds every decoded value; only a fault of this program gets here
    std::fprintf(stderr, "glancewell: the activity could not be re-encoded: %s\n",
                 error ? error->localizedDescription().c_str() : "unknown error");
    endExtensionProcess(1);
  }
  std::string widgetURL = "null";
  if (platform::Ref<platform::URL> url = uploadStatusTapURL(activity.attributes, activity.contentState)) {
    widgetURL.clear();
    platform::JSONSerialization::appendStringLiteral(widgetURL, url->absoluteString());
  }
  encoded->pop_back();  // the closing brace: the widget URL joins the document
  std::printf("%s,\"widgetURL\":%s}\n", encoded->c_str(), widgetURL.c_str());
  endExtensionProcess(0);
}
