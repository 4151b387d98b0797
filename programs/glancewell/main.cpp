// Glancewell's entry point. It plays the live-activity service's part for the widget: takes the
// activity the host app set (its attributes and current content state), decodes it as the
// service decodes it for the widget, and prints what the widget receives, re-encoded, with the
// widget URL a tap on the activity opens:
//
//   {"attributes":{...},"contentState":{...},"widgetURL":"corvane://..."}     ("widgetURL" null
//                                                                              when there is none)
//
//   glancewell decode [ACTIVITY.json | - | --attributes FILE --state FILE]
//   glancewell ring --gradient corvane|tamsin|COLOUR_JSON --progress P [--style compact|expanded]
//                   [--appearance light|dark] [--scale 1|2|3] -o FILE.png
//   glancewell webp-info FILE [--scale S] [--frames-dir DIR]
//   glancewell thumbnail (ACTIVITY | --attributes FILE --state FILE) --style compact|expanded
//                        [--scale 1|2|3] [--container-root DIR] -o FILE.png
//   glancewell render [ACTIVITY | - | --attributes FILE --state FILE] [--presentation NAME|all]
//                     [--appearance light|dark] [--device NAME] [--scale 1|2|3] [--progress P]
//                     [--out DIR] [--container-root DIR]
//
// `render` is the widget itself: it draws the activity's presentations as the system shows them
// (lock screen, expanded, compact leading and trailing, and minimal island) into
// DIR/<presentation>.png and prints
//   {"widgetURL":..,"statusText":..,"buttonLabel":..,
//    "views":[{"presentation":..,"file":..,"points":[w,h],"pixels":[w,h],"scale":..,
//              "texts":[{"text":..,"box":[x,y,w,h],"lines":[..],"truncated":..,"missing":..,
//                        "alignment":"left"|"right"|"mixed","in":"trailing"|null},..],
//              "boxes":{"thumbnail":[x,y,w,h],"trailing":[x,y,w,h]}},..]}
// (boxes in points in the presentation's canvas; "lines" the text of each line drawn, in order,
// an ellipsis that cuts the last one included; "missing" counts the characters drawn with no
// glyph in any font; "in" names the box a text belongs to, the ring's percentage being in
// "trailing"). --progress P draws the activity as uploading at P (0 to 1). On a system version
// without the widget (below 16.1) it writes nothing and exits 3.
//
// `webp-info` decodes a WebP file as the extension's WebP wrapper does and prints
//   {"animated":..,"loopCount":..,"frameDuration":..,"duration":..,"size":[w,h],"frames":[[w,h],..]}
// (sizes in points at the scale, 1 by default; durations in seconds, "duration" the sum of the
// frames'), writing frame N as DIR/frame-N.png when asked; data that does not demux prints
// "glancewell: not a WebP image" and exits 1, as does a file over the wrapper's 32 MB.
//
// `thumbnail` draws the activity's thumbnail (filling the style's square, 24 or 40 points) or its
// placeholder (at the placeholder's size, centred), transparent around it, at the scale (3 by
// default). The thumbnail is read only from the app group's or the extension's own container
// under the container root.
//
// `ring` draws the trailing square of an uploading activity (the progress ring with its
// percentage, 24 points compact, 40 expanded) on a transparent canvas at the scale (3 by
// default) and writes it as PNG. COLOUR_JSON is the host app's `mainColor` colour:
// {"components":{"red":..,...,"darkAlpha":..},"colorSpaceString":"kCGColorSpaceSRGB"}.
//
// An activity document is {"attributes":...,"contentState":...}; standard input by default. A
// payload the service would reject prints one line
//   glancewell: <keyNotFound|typeMismatch|valueNotFound|dataCorrupted> at <coding path>: <text>
// on standard error, with coding paths as in the activity document ("contentState.status").
//
// Exit status: 0 decoded or drawn; 1 an unreadable file, payload rejected, not a WebP image or the
// PNG not written; 2 bad arguments (a bad colour among them); 3 the plug-in registry's
// exports are not visible in this image, or (render) no widget on this system version.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "liveactivity/activity_images.h"
#include "liveactivity/activity_views.h"
#include "liveactivity/progress_ring.h"
#include "liveactivity/status_text.h"
#include "liveactivity/tap_url.h"
#include "liveactivity/upload_status_attributes.h"
#include "liveactivity/webp_image.h"
#include "platform/app/container.h"
#include "platform/app/device.h"
#include "platform/codable/codable.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/process/process_info.h"
#include "platform/ui/render.h"
#include "platform/ui/widget_host.h"
#include "programs/extension_process.h"
#include "programs/glancewell/glancewell_settings.h"
#include "programs/program_arguments.h"

namespace {

using platform::DecodingError;
using ContentState = QMUploadStatusLiveActivityAttributes::ContentState;

// The service carries a few kilobytes per activity; anything near this is not an activity.
constexpr size_t kMaxPayloadBytes = 1u << 20;

constexpr const char* kUsage =
    "usage: glancewell decode [ACTIVITY.json | - | --attributes FILE --state FILE]\n"
    "       glancewell ring --gradient corvane|tamsin|COLOUR_JSON --progress P [--style compact|expanded]\n"
    "                       [--appearance light|dark] [--scale 1|2|3] -o FILE.png\n"
    "       glancewell webp-info FILE [--scale S] [--frames-dir DIR]\n"
    "       glancewell thumbnail (ACTIVITY | --attributes FILE --state FILE) --style compact|expanded\n"
    "                            [--scale 1|2|3] [--container-root DIR] -o FILE.png\n"
    "       glancewell render [ACTIVITY | - | --attributes FILE --state FILE] [--presentation NAME|all]\n"
    "                         [--appearance light|dark] [--device NAME] [--scale 1|2|3] [--progress P]\n"
    "                         [--out DIR] [--container-root DIR]\n"
    "Decodes a live activity as the live-activity service hands it to the widget and prints it\n"
    "re-encoded with its tap URL: {\"attributes\",\"contentState\",\"widgetURL\"} (null without a URL).\n"
    "  ACTIVITY.json      {\"attributes\":{...},\"contentState\":{...}}; - or nothing: standard input\n"
    "  --attributes FILE  the attributes alone, with --state FILE the content state alone\n"
    "A rejected payload prints \"glancewell: <error kind> at <coding path>: <description>\".\n"
    "ring draws an uploading activity's progress ring (24 points compact, 40 expanded, the default)\n"
    "as a PNG on a transparent canvas:\n"
    "  --gradient         corvane, tamsin, or a colour as JSON for mainColor:\n"
    "                     {\"components\":{\"red\":1,\"green\":0,\"blue\":0,\"alpha\":1,\"darkRed\":1,...},\n"
    "                      \"colorSpaceString\":\"kCGColorSpaceSRGB\"}\n"
    "  --progress P       the fraction uploaded, 0 to 1\n"
    "  --appearance       light (default) or dark;  --scale  pixels per point, 1, 2 or 3 (default)\n"
    "webp-info decodes a WebP file and prints\n"
    "  {\"animated\",\"loopCount\",\"frameDuration\",\"duration\",\"size\":[w,h],\"frames\":[[w,h],...]}\n"
    "  (points at scale S, 1 by default; seconds); --frames-dir writes DIR/frame-N.png per frame\n"
    "thumbnail draws the content state's thumbnail (a file in the app group's or the extension's own\n"
    "  container) or its placeholder in the style's square (24 or 40 points), transparent around it\n"
    "render draws the activity as the system shows it, each presentation as DIR/<presentation>.png\n"
    "  (DIR: --out, the current directory by default), and prints\n"
    "  {\"widgetURL\",\"statusText\",\"buttonLabel\",\"views\":[{\"presentation\",\"file\",\"points\",\"pixels\",\"scale\",\n"
    "  \"texts\":[{\"text\",\"box\",\"lines\",\"truncated\",\"missing\",\"alignment\",\"in\"}],\"boxes\":{\"thumbnail\",\"trailing\"}}]}\n"
    "  (boxes [x,y,w,h] in points; lines: the text of each line drawn; missing: characters with no\n"
    "  glyph in any font)\n"
    "  --presentation     lock-screen, island-expanded, island-compact-leading, island-compact-trailing,\n"
    "                     island-minimal or all (default)\n"
    "  --appearance       light (default) or dark, for the lock screen (the island is always dark)\n"
    "  --device           iphone-6.1 (default) or iphone-6.7;  --scale  the device's (3) unless given\n"
    "  --progress P       draw the activity as uploading at P, 0 to 1\n"
    "Exit status: 0 decoded or drawn, 1 unreadable file, payload rejected, not a WebP image or PNG\n"
    "not written, 2 bad arguments (or a bad colour), 3 the plug-in registry's exports are not\n"
    "visible, or (render) the system version has no widget (below 16.1).\n";

int usageError(const std::string& message) { return printUsageError("glancewell", message); }

struct RingOptions {
  GradientStyle gradient;
  double progress = 0;
  ContainerStyle style = ContainerStyle::expanded;
  platform::ui::ColorScheme appearance = platform::ui::ColorScheme::Light;
  double scale = 3;
  std::string output;
};

struct WebPInfoOptions {
  std::string file;
  double scale = 1;
  std::optional<std::string> framesDirectory;
};

struct ThumbnailOptions {
  ContainerStyle style = ContainerStyle::expanded;
  double scale = 3;
  std::string output;
};

struct RenderOptions {
  std::vector<platform::ui::Presentation> presentations{std::begin(platform::ui::kAllPresentations),
                                                        std::end(platform::ui::kAllPresentations)};
  platform::ui::ColorScheme appearance = platform::ui::ColorScheme::Light;
  const platform::ui::DeviceProfile* device = &platform::ui::deviceProfiles().front();
  std::optional<double> scale;
  std::optional<double> progress;  // draw as uploading at this fraction
  std::string outputDirectory = ".";
};

struct Options {
  std::optional<RingOptions> ring;      // the ring command
  std::optional<RenderOptions> render;  // with the activity's input below
  std::optional<WebPInfoOptions> webpInfo;
  std::optional<ThumbnailOptions> thumbnail;  // with the activity's input below
  std::optional<std::string> document;  // a path or "-"
  std::optional<std::string> attributes;
  std::optional<std::string> state;
};

/// A `mainColor` colour from its JSON; none (with the reason) when it is not one.
std::optional<QMCodableColor> colorFromJSON(const std::string& text, std::string& reason) {
  platform::Ref<const platform::JSONTree> tree = platform::JSONTree::parse(text);
  if (!tree || (*tree)[0].type != platform::JSONTree::Type::Object) {
    reason = "is neither corvane, tamsin nor a colour's JSON object";
    return std::nullopt;
  }
  try {
    return QMCodableColor::decodeValue(platform::KeyedDecoder::forJSON(text, "gradient"));
  } catch (const DecodingError& e) {
    reason = "is not a colour: " + std::string(e.kindName()) + " at " + e.codingPath() + ": " + e.description();
    return std::nullopt;
  }
}

/// A progress fraction from an argument: a finite number from 0 to 1; none (and `problem` set)
/// otherwise, so no "-300" or "nan" is drawn.
std::optional<double> progressArgument(const std::string& value, std::string& problem) {
  char* end = nullptr;
  const double p = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || !std::isfinite(p) || p < 0 || p > 1) {
    problem = "--progress takes a fraction from 0 to 1, not '" + value + "'";
    return std::nullopt;
  }
  return p;
}

std::optional<Options> parseRing(const CommandLine& line, int& exitCode) {
  RingOptions ring;
  bool haveGradient = false, haveProgress = false;
  auto fail = [&](const std::string& message) {
    exitCode = usageError(message);
    return std::nullopt;
  };
  if (!line.operands.empty()) return fail("unknown argument '" + line.operands.front() + "'");
  for (const GivenOption& option : line.given) {  // every option of ring takes a value; the last wins
    const std::string& arg = option.name;
    const std::string& value = *option.value;
    if (arg == "--gradient") {
      haveGradient = true;
      if (value == "corvane") {
        ring.gradient = GradientStyle::corvane();
      } else if (value == "tamsin") {
        ring.gradient = GradientStyle::tamsin();
      } else {
        std::string reason;
        std::optional<QMCodableColor> color = colorFromJSON(value, reason);
        if (!color) return fail("--gradient " + reason + ", not '" + value + "'");
        ring.gradient = GradientStyle::mainColor(*color);
      }
    } else if (arg == "--progress") {
      std::string problem;
      const std::optional<double> p = progressArgument(value, problem);
      if (!p) return fail(problem);
      ring.progress = *p;
      haveProgress = true;
    } else if (arg == "--style") {
      if (value != "compact" && value != "expanded") return fail("--style is compact or expanded, not '" + value + "'");
      ring.style = value == "compact" ? ContainerStyle::compact : ContainerStyle::expanded;
    } else if (arg == "--appearance") {
      if (value != "light" && value != "dark") return fail("--appearance is light or dark, not '" + value + "'");
      ring.appearance = value == "dark" ? platform::ui::ColorScheme::Dark : platform::ui::ColorScheme::Light;
    } else if (arg == "--scale") {
      if (value != "1" && value != "2" && value != "3") return fail("--scale is 1, 2 or 3, not '" + value + "'");
      ring.scale = std::stod(value);
    } else {
      if (value.empty()) return fail("-o needs a file name");
      ring.output = value;
    }
  }
  if (!haveGradient) return fail("ring needs --gradient");
  if (!haveProgress) return fail("ring needs --progress");
  if (ring.output.empty()) return fail("ring needs -o FILE.png");
  Options options;
  options.ring = std::move(ring);
  return options;
}

/// One line for an output that could not be written: the target and the reason (without an error,
/// nothing was drawn).
void reportWriteFailure(const std::string& target, const platform::Ref<platform::Error>& error) {
  std::fprintf(stderr, "glancewell: %s\n", platform::fs::writeFailureText(target, error.get(), "nothing was drawn").c_str());
}

/// A run killed inside a write leaves its temporary file (".<name>.tmp-<UUID>") in the user's
/// folder: each run that writes `names` in `folder` (empty: the current one) first clears those
/// of each, whoever's run left them (a live writer's stays, held locked). One listing of the
/// folder for all of them; a folder that cannot be listed has nothing to clear.
void clearAbandonedWrites(const std::string& folder, const std::vector<std::string>& names) {
  const auto entries = platform::fs::contentsOfDirectory(folder.empty() ? "." : folder);
  if (!entries) return;
  for (const std::string& name : names) {
    (void)platform::fs::removeAbandonedTemporaryFiles(platform::fs::appendPathComponent(folder, name), *entries);
  }
}

/// clearAbandonedWrites of the one file `path`.
void clearAbandonedWrites(const std::string& path) {
  clearAbandonedWrites(platform::fs::deletingLastPathComponent(path), {platform::fs::lastPathComponent(path)});
}

/// Draws the ring; the exit status.
int drawRing(const RingOptions& ring) {
  clearAbandonedWrites(ring.output);
  const double side = trailingSide(ring.style);
  const platform::ui::View view = uploadingTrailingContainer(ring.gradient, ring.progress, ring.style);
  platform::Ref<platform::Error> error;
  if (!platform::ui::renderPNG(view, {side, side}, ring.scale, ring.appearance, ring.output, &error)) {
    reportWriteFailure(ring.output, error);
    return 1;
  }
  return 0;
}

std::optional<Options> parseWebPInfo(const CommandLine& line, int& exitCode) {
  WebPInfoOptions info;
  auto fail = [&](const std::string& message) {
    exitCode = usageError(message);
    return std::nullopt;
  };
  auto takeFile = [&](const std::string& operand) {
    if (!info.file.empty() || operand.empty()) {
      fail(info.file.empty() ? "webp-info needs a file name" : "one file at a time ('" + info.file + "' and '" + operand + "')");
      return false;
    }
    info.file = operand;
    return true;
  };
  for (const std::string& operand : line.operands) {
    if (!takeFile(operand)) return std::nullopt;
  }
  for (const GivenOption& option : line.given) {  // --scale S, --frames-dir DIR; the last wins
    const std::string& arg = option.name;
    const std::string& value = *option.value;
    if (arg == "--frames-dir") {
      if (value.empty()) return fail("--frames-dir needs a directory, not ''");
      info.framesDirectory = value;
      continue;
    }
    char* end = nullptr;
    const double scale = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !std::isfinite(scale) || scale <= 0) {
      return fail("--scale takes a positive number, not '" + value + "'");
    }
    info.scale = scale;
  }
  if (info.file.empty()) return fail("webp-info needs a file");
  Options options;
  options.webpInfo = std::move(info);
  return options;
}

/// The shortest text that reads back as `value`.
std::string jsonNumber(double value) {
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : "0";
}

std::string jsonSize(platform::Size size) { return "[" + jsonNumber(size.width) + "," + jsonNumber(size.height) + "]"; }

/// Decodes the file and prints what the wrapper found; the exit status.
int webpInfo(const WebPInfoOptions& info) {
  platform::Ref<platform::Error> error;
  std::optional<std::string> contents = platform::fs::readFile(info.file, {.maxBytes = kKVWebPMaxInputBytes}, &error);
  if (!contents && error && error->code() == EFBIG) {
    std::fprintf(stderr, "glancewell: %s: larger than the %zu MB a WebP image may have\n", info.file.c_str(),
                 kKVWebPMaxInputBytes >> 20);
    return 1;
  }
  if (!contents) {
    std::fprintf(stderr, "glancewell: %s\n",
                 error ? error->localizedDescription().c_str() : (info.file + ": cannot read").c_str());
    return 1;
  }
  const std::string_view bytes = *contents;
  platform::Ref<KVWebPImage> image =
      KVWebPImage::initWithData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), info.scale);
  if (!image) {
    std::fprintf(stderr, "glancewell: %s: not a WebP image\n", info.file.c_str());
    return 1;
  }
  std::string frames;
  for (const auto& frame : image->frames()) frames += (frames.empty() ? "" : ",") + jsonSize(frame->size());
  std::printf("{\"animated\":%s,\"loopCount\":%llu,\"frameDuration\":%s,\"duration\":%s,\"size\":%s,\"frames\":[%s]}\n",
              image->isAnimated() ? "true" : "false", static_cast<unsigned long long>(image->loopCount()),
              jsonNumber(image->frameDuration()).c_str(), jsonNumber(image->totalDuration()).c_str(),
              jsonSize(image->size()).c_str(), frames.c_str());
  if (info.framesDirectory) {
    const auto frameName = [](size_t number) { return "frame-" + std::to_string(number) + ".png"; };
    std::vector<std::string> names;
    for (size_t number = 1; number <= image->frames().size(); ++number) names.push_back(frameName(number));
    clearAbandonedWrites(*info.framesDirectory, names);
    size_t number = 0;
    for (const auto& frame : image->frames()) {
      const std::string path = platform::fs::appendPathComponent(*info.framesDirectory, frameName(++number));
      platform::Ref<platform::Error> error;
      if (!frame->writePNG(path, &error)) {
        reportWriteFailure(path, error);
        return 1;
      }
    }
  }
  return 0;
}

/// Draws the activity's thumbnail or placeholder; the exit status.
int drawThumbnail(const ThumbnailOptions& options, const UploadStatusActivity& activity) {
  using platform::ui::View;
  const double side = trailingSide(options.style);  // the leading square has the trailing one's side
  const UploadStatusLiveActivityShareType shareType = activity.attributes.postType;
  // A thumbnail fills the square and is clipped to it; the placeholder keeps its own size.
  View content = QMThumbnailPlaceholderView(shareType, options.style);
  const auto pixels = static_cast<uint32_t>(std::ceil(side * options.scale));
  if (platform::Ref<platform::Image> image =
          QMThumbnailImage(activity.contentState.thumbnailURL, QMThumbnailAllowedDirectories(), pixels)) {
    content = View::image(std::move(image)).resizable().aspectRatio(std::nullopt, platform::ui::ContentMode::Fill)
                  .frame(side, side).clipShape(platform::ui::Shape::rectangle());
  }
  const View view = content.frame(side, side);
  clearAbandonedWrites(options.output);
  platform::Ref<platform::Error> error;
  if (!platform::ui::renderPNG(view, {side, side}, options.scale, platform::ui::ColorScheme::Light, options.output, &error)) {
    reportWriteFailure(options.output, error);
    return 1;
  }
  return 0;
}

std::string jsonRect(const platform::Rect& r) {
  return "[" + jsonNumber(r.origin.x) + "," + jsonNumber(r.origin.y) + "," + jsonNumber(r.size.width) + "," +
         jsonNumber(r.size.height) + "]";
}

/// `,"texts":[...],"boxes":{...}` for a drawn presentation: every text with its box, its lines,
/// whether it was cut and its characters without a glyph, and the named boxes (thumbnail,
/// trailing square), so the layout can be checked without looking at pixels.
std::string layoutReport(const platform::ui::Box& root) {
  using platform::ui::Box;
  using Kind = platform::ui::Node::Kind;
  std::string texts, boxes;
  const std::function<void(const Box&, const std::string*)> visit = [&](const Box& box, const std::string* in) {
    if (box.node->kind == Kind::AccessibilityIdentifier) {
      in = &box.node->text;
      boxes += boxes.empty() ? "" : ",";
      platform::JSONSerialization::appendStringLiteral(boxes, *in);
      boxes += ":" + jsonRect(box.frame);
    } else if (box.node->kind == Kind::Text) {
      size_t rightToLeft = 0;
      for (const platform::ui::TextLine& line : box.text.lines) rightToLeft += line.rightToLeft ? 1 : 0;
      texts += texts.empty() ? "{\"text\":" : ",{\"text\":";
      platform::JSONSerialization::appendStringLiteral(texts, box.node->text);
      texts += ",\"box\":" + jsonRect(box.frame) + ",\"lines\":[";
      for (size_t i = 0; i < box.text.lines.size(); ++i) {
        if (i > 0) texts += ",";
        platform::JSONSerialization::appendStringLiteral(texts, box.text.lines[i].text);
      }
      texts += std::string("],\"truncated\":") + (box.text.truncated ? "true" : "false") +
               ",\"missing\":" + std::to_string(box.text.missingGlyphs) + ",\"alignment\":" +
               (rightToLeft == 0 ? "\"left\"" : rightToLeft == box.text.lines.size() ? "\"right\"" : "\"mixed\"") +
               ",\"in\":";
      if (in) {
        platform::JSONSerialization::appendStringLiteral(texts, *in);
      } else {
        texts += "null";
      }
      texts += "}";
    }
    for (const Box& child : box.children) visit(child, in);
  };
  visit(root, nullptr);
  return ",\"texts\":[" + texts + "],\"boxes\":{" + boxes + "}";
}

/// Draws the activity's presentations and prints what was drawn; the exit status.
int renderActivity(const RenderOptions& options, const UploadStatusActivity& given) {
  using platform::ui::Presentation;
  const std::vector<UploadStatusLiveActivity> widgets = LMRWidgetsGlancewell::body();
  if (widgets.empty()) {
    std::fprintf(stderr, "glancewell: no widget on system version %s (the activity needs 16.1 or later)\n",
                 platform::ProcessInfo::operatingSystemVersionString().c_str());
    return 3;
  }
  const UploadStatusLiveActivity& widget = widgets.front();
  UploadStatusActivity activity = given;
  if (options.progress) activity.contentState.status = UploadStatus::uploading(*options.progress);
  const UploadStatusActivityContext context{activity.attributes, activity.contentState, QMThumbnailAllowedDirectories()};
  platform::Ref<platform::Error> error;
  if (!platform::fs::createDirectory(options.outputDirectory, true, &error)) {
    // The folder is the target; a file standing in its path (EEXIST on a part) is "not a directory".
    const int code = error ? static_cast<int>(error->code()) : 0;
    std::fprintf(stderr, "glancewell: cannot create %s: %s\n", options.outputDirectory.c_str(),
                 code == 0 ? "it cannot be made" : std::strerror(code == EEXIST ? ENOTDIR : code));
    return 1;
  }
  // Those of every presentation, whichever this run draws.
  std::vector<std::string> files;
  for (Presentation presentation : platform::ui::kAllPresentations) {
    files.push_back(std::string(platform::ui::presentationName(presentation)) + ".png");
  }
  clearAbandonedWrites(options.outputDirectory, files);
  const double scale = options.scale.value_or(options.device->scale);
  // The screen the presentations are drawn for: the thumbnail is decoded once, at its pixels.
  platform::Screen::setMainScreen(platform::Screen::Metrics{options.device->lockScreenWidth, 0, scale});
  std::string views;
  for (Presentation presentation : options.presentations) {
    const std::string name = platform::ui::presentationName(presentation);
    const std::string file = options.outputDirectory + "/" + name + ".png";
    const platform::ui::PresentationContent content = widget.presentation(presentation, context, options.appearance);
    const platform::ui::RenderedPresentation drawn =
        platform::ui::renderPresentation(presentation, *options.device, scale, options.appearance, content);
    if (!drawn.canvas || !drawn.canvas->writePNG(file, &error)) {
      reportWriteFailure(file, error);
      return 1;
    }
    std::string entry = "{\"presentation\":";
    platform::JSONSerialization::appendStringLiteral(entry, name);
    entry += ",\"file\":";
    platform::JSONSerialization::appendStringLiteral(entry, file);
    entry += ",\"points\":" + jsonSize(drawn.points) + ",\"pixels\":" + jsonSize(drawn.canvas->pixelSize()) +
             ",\"scale\":" + jsonNumber(scale) + layoutReport(drawn.content) + "}";
    views += (views.empty() ? "" : ",") + entry;
  }
  std::string out = "{\"widgetURL\":";
  if (platform::Ref<platform::URL> url = uploadStatusTapURL(activity.attributes, activity.contentState)) {
    platform::JSONSerialization::appendStringLiteral(out, url->absoluteString());
  } else {
    out += "null";
  }
  out += ",\"statusText\":";
  platform::JSONSerialization::appendStringLiteral(out, uploadStatusText(activity.attributes, activity.contentState));
  out += ",\"buttonLabel\":";
  platform::JSONSerialization::appendStringLiteral(out, uploadStatusButtonLabel(activity.attributes.postType));
  out += ",\"views\":[" + views + "]}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

// The command line as runTool read it: the command, its operands and its options (every option of
// every command takes a value; of one given twice, the last wins).
std::optional<Options> parseArguments(const CommandLine& line, int& exitCode) {
  if (line.command.empty()) {
    exitCode = usageError("give a command: decode, render, ring, webp-info or thumbnail");
    return std::nullopt;
  }
  const std::string& command = line.command[0];
  if (command == "ring") return parseRing(line, exitCode);
  if (command == "webp-info") return parseWebPInfo(line, exitCode);
  const bool thumbnail = command == "thumbnail";
  const bool render = command == "render";
  Options options;
  bool haveStyle = false;
  if (thumbnail) options.thumbnail.emplace();
  if (render) options.render.emplace();
  auto takeDocument = [&](const std::string& operand) {
    if (operand.empty() || options.document) {
      exitCode = usageError(operand.empty() ? "an empty activity file name" : "one activity document at a time");
      return false;
    }
    options.document = operand;
    return true;
  };
  for (const std::string& operand : line.operands) {
    if (!takeDocument(operand)) return std::nullopt;
  }
  for (const GivenOption& option : line.given) {  // each in order: the last of a repeated one wins
    const std::string& arg = option.name;
    const std::string& value = *option.value;
    if (arg == "--container-root") continue;  // taken before (programOptions)
    if (thumbnail && (arg == "--style" || arg == "--scale" || arg == "-o")) {
      if (arg == "--style") {
        if (value != "compact" && value != "expanded") {
          exitCode = usageError("--style is compact or expanded, not '" + value + "'");
          return std::nullopt;
        }
        options.thumbnail->style = value == "compact" ? ContainerStyle::compact : ContainerStyle::expanded;
        haveStyle = true;
      } else if (arg == "--scale") {
        if (value != "1" && value != "2" && value != "3") {
          exitCode = usageError("--scale is 1, 2 or 3, not '" + value + "'");
          return std::nullopt;
        }
        options.thumbnail->scale = std::stod(value);
      } else {
        if (value.empty()) {
          exitCode = usageError("-o needs a file name, not ''");
          return std::nullopt;
        }
        options.thumbnail->output = value;
      }
      continue;
    }
    if (render && (arg == "--presentation" || arg == "--appearance" || arg == "--device" || arg == "--scale" ||
                   arg == "--progress" || arg == "--out")) {
      RenderOptions& r = *options.render;
      std::string problem;
      if (arg == "--presentation") {
        if (value == "all") {
          r.presentations.assign(std::begin(platform::ui::kAllPresentations), std::end(platform::ui::kAllPresentations));
        } else if (auto p = platform::ui::presentationNamed(value)) {
          r.presentations = {*p};
        } else {
          problem = "--presentation is lock-screen, island-expanded, island-compact-leading, "
                    "island-compact-trailing, island-minimal or all, not '" + value + "'";
        }
      } else if (arg == "--appearance") {
        if (value != "light" && value != "dark") problem = "--appearance is light or dark, not '" + value + "'";
        r.appearance = value == "dark" ? platform::ui::ColorScheme::Dark : platform::ui::ColorScheme::Light;
      } else if (arg == "--device") {
        r.device = platform::ui::deviceProfileNamed(value);
        if (!r.device) {
          std::string names;
          for (const auto& profile : platform::ui::deviceProfiles()) names += (names.empty() ? "" : ", ") + std::string(profile.name);
          problem = "--device is one of " + names + ", not '" + value + "'";
        }
      } else if (arg == "--scale") {
        if (value != "1" && value != "2" && value != "3") problem = "--scale is 1, 2 or 3, not '" + value + "'";
        else r.scale = std::stod(value);
      } else if (arg == "--progress") {
        r.progress = progressArgument(value, problem);
      } else {
        if (value.empty()) problem = "--out needs a directory";
        r.outputDirectory = value;
      }
      if (!problem.empty()) {
        exitCode = usageError(problem);
        return std::nullopt;
      }
      continue;
    }
    // --attributes FILE or --state FILE, the options left
    (arg == "--attributes" ? options.attributes : options.state) = value;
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
  if (thumbnail && !haveStyle) {
    exitCode = usageError("thumbnail needs --style compact or expanded");
    return std::nullopt;
  }
  if (thumbnail && options.thumbnail->output.empty()) {
    exitCode = usageError("thumbnail needs -o FILE.png");
    return std::nullopt;
  }
  return options;
}

/// A file that cannot be read; exit status 1.
struct ReadError {
  std::string message;
};

/// The document through the one bounded read ("-": standard input as a stream): a folder, a FIFO,
/// a device or a file over the cap is refused before a byte is read.
std::string readInput(const std::string& path) {
  const bool fromStandardInput = path == "-";
  const std::string name = fromStandardInput ? "standard input" : path;
  platform::Ref<platform::Error> error;
  std::optional<std::string> bytes = platform::fs::readFile(
      name, {.maxBytes = kMaxPayloadBytes, .descriptor = fromStandardInput ? STDIN_FILENO : -1}, &error);
  if (bytes) return std::move(*bytes);
  if (error && error->code() == EFBIG) throw ReadError{name + ": larger than the 1 MB an activity may have"};
  throw ReadError{error ? error->localizedDescription() : name + ": cannot read"};
}

// The program once runTool has answered --help.
int programMain() {
  int exitCode = 0;
  std::optional<Options> options =
      programOptions(usageError, parseArguments, exitCode);
  if (!options) return exitCode;

  // Without its exports every component's first registry lookup would abort; say why instead.
  if (!registryExportsVisible("glancewell")) return 3;

  if (options->ring) endExtensionProcess(drawRing(*options->ring));
  if (options->webpInfo) endExtensionProcess(webpInfo(*options->webpInfo));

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
    endExtensionProcess(1);
  } catch (const DecodingError& e) {
    const std::string path = e.codingPath().empty() ? "top level" : e.codingPath();
    std::fprintf(stderr, "glancewell: %s at %s: %s\n", e.kindName(), path.c_str(), e.description().c_str());
    endExtensionProcess(1);
  }

  if (options->thumbnail) endExtensionProcess(drawThumbnail(*options->thumbnail, activity));
  if (options->render) endExtensionProcess(renderActivity(*options->render, activity));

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

}  // namespace

int main(int argc, char** argv) {
  // What holds for the whole process, and why: platform/process/process_settings.h.
  platform::applyProcessSettings(kGlancewellProcessSettings);
  return runTool("glancewell", kUsage, argc, argv, [&] { return programMain(); });
}
