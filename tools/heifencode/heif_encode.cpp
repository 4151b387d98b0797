// heif-encode: codes a picture with libheif's HEVC encoder (x265), as heif-enc codes it, shown
// turned by an EXIF orientation the way libheif's encoder writes one: 'irot' and 'imir' on the
// image, and an odd-sized picture turned a quarter (orientations 5 to 8) as a grid of one tile
// whose 'ispe' gives the size shown. heif-enc has no orientation option; scripts/lib/heif_files.py
// makes its `turned` files with this. With --alpha, an alpha picture of the colour picture's own
// depth; with --bits 10, 10-bit pictures (from two-byte samples), as heif-enc codes a 16-bit PNG.
//
//   heif-encode [--bits N] [--alpha] [--orientation N] [--quality N] SAMPLES WIDTH HEIGHT OUTPUT
//
// SAMPLES is a file of the picture's interleaved R, G, B (and A, with --alpha) samples, rows top to
// bottom: a byte each at 8 bits; at 10, two each, big-endian, 0 to 1023. Exit status 0 written; 1
// with one line for a file that cannot be read or written, or a picture libheif does not code;
// 2 for usage errors.

#include <libheif/heif.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"

namespace {

const char* const kName = "heif-encode";

const char* const kUsage =
    "usage: heif-encode [--bits N] [--alpha] [--orientation N] [--quality N] SAMPLES WIDTH HEIGHT OUTPUT\n"
    "Codes the picture of SAMPLES (interleaved R, G, B and, with --alpha, A samples, rows top to\n"
    "bottom: a byte each at 8 bits, two big-endian of 0 to 1023 at 10) of WIDTH x HEIGHT pixels with\n"
    "libheif's HEVC encoder into the HEIF file OUTPUT, shown turned by the EXIF orientation given\n"
    "the way libheif writes it ('irot', 'imir'; an odd-sized picture turned a quarter as a grid of\n"
    "one tile whose 'ispe' is the size shown).\n"
    "  --bits N           8 (default) or 10 bits a sample\n"
    "  --alpha            the samples have alpha: an alpha picture of the same depth\n"
    "  --orientation N    the EXIF orientation, 1 to 8 (default 1)\n"
    "  --quality N        the encoder's quality, 1 to 100 (default 85)\n"
    "Exit status: 0 written, 1 a file not read or written or a picture not coded, 2 usage.\n";

/// The whole number `text` within `least` to `most`; nullopt for anything else.
std::optional<uint32_t> whole(const std::string& text, uint32_t least, uint32_t most) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < least || value > most) return std::nullopt;
  return value;
}

/// The last value of option `name` (`fallback` when not given), each value given checked, wherever
/// it stands: one of `least` to `most` (`takes` words them), but for `unlike`.
bool option(const char* name, uint32_t least, uint32_t most, uint32_t fallback, uint32_t& out, const char* takes,
            uint32_t unlike = 0) {
  out = fallback;
  for (const GivenOption* given : toolCommandLine().each(name)) {
    const std::optional<uint32_t> value = whole(given->value.value_or(""), least, most);
    if (!value || (unlike != 0 && *value == unlike)) {
      printUsageError(kName, std::string(name) + " takes " + takes + ", not '" + given->value.value_or("") + "'");
      return false;
    }
    out = *value;
  }
  return true;
}

/// Writes libheif's file into `out`.
heif_error writeTo(heif_context* /*context*/, const void* data, size_t size, void* out) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(out);
  bytes->insert(bytes->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

int toolMain() {
  const CommandLine& line = toolCommandLine();
  uint32_t bits = 8, orientation = 1, quality = 85;
  if (!option("--bits", 8, 10, 8, bits, "8 or 10", 9) || !option("--orientation", 1, 8, 1, orientation, "1 to 8") ||
      !option("--quality", 1, 100, 85, quality, "1 to 100")) {
    return 2;
  }
  const bool alpha = line.has("--alpha");
  if (line.operands.size() != 4) return printUsageError(kName, "SAMPLES, WIDTH, HEIGHT and OUTPUT are four operands");
  const std::string& samples = line.operands[0];
  const std::string& output = line.operands[3];
  const std::optional<uint32_t> width = whole(line.operands[1], 1, 16384);
  const std::optional<uint32_t> height = whole(line.operands[2], 1, 16384);
  if (!width) return printUsageError(kName, "WIDTH is 1 to 16384, not '" + line.operands[1] + "'");
  if (!height) return printUsageError(kName, "HEIGHT is 1 to 16384, not '" + line.operands[2] + "'");

  const uint32_t channels = alpha ? 4 : 3, sampleBytes = bits > 8 ? 2 : 1;
  const size_t rowBytes = size_t{*width} * channels * sampleBytes;
  const size_t expected = rowBytes * *height;
  platform::Ref<platform::Error> readError;
  // Read up to the picture's bytes: a longer file is told as holding more than it needs, never by
  // the read's own limit.
  std::optional<std::string> read = platform::fs::readInput(samples, expected, &readError);
  const bool tooLong = !read && readError && readError->code() == EFBIG;
  if (!read && !tooLong) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", kName, samples.c_str(),
                 readError ? readError->localizedDescription().c_str() : "no bytes");
    return 1;
  }
  if (tooLong || read->size() != expected) {
    const std::string held = tooLong ? "more than" : std::to_string(read->size()) + " bytes, not";
    std::fprintf(stderr, "%s: %s holds %s the %zu bytes of %u x %u pixels of %u samples of %s\n", kName,
                 samples.c_str(), held.c_str(), expected, *width, *height, channels,
                 sampleBytes == 1 ? "a byte" : "2 bytes");
    return 1;
  }
  const std::string& bytes = *read;

  heif_image* image = nullptr;
  const heif_chroma chroma = bits > 8 ? (alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE)
                                      : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_error error = heif_image_create(static_cast<int>(*width), static_cast<int>(*height), heif_colorspace_RGB, chroma, &image);
  if (error.code == heif_error_Ok) {
    error = heif_image_add_plane(image, heif_channel_interleaved, static_cast<int>(*width), static_cast<int>(*height),
                                 static_cast<int>(bits));
  }
  std::vector<uint8_t> file;
  if (error.code == heif_error_Ok) {
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (uint32_t y = 0; y < *height; ++y) std::memcpy(plane + size_t{y} * stride, bytes.data() + y * rowBytes, rowBytes);
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    error = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
    if (error.code == heif_error_Ok) {
      heif_encoder_set_lossy_quality(encoder, static_cast<int>(quality));
      heif_encoding_options* options = heif_encoding_options_alloc();
      options->image_orientation = static_cast<heif_orientation>(orientation);
      error = heif_context_encode_image(context, image, encoder, options, nullptr);
      heif_encoding_options_free(options);
      heif_encoder_release(encoder);
    }
    if (error.code == heif_error_Ok) {
      heif_writer writer{1, writeTo};
      error = heif_context_write(context, &writer, &file);
    }
    heif_context_free(context);
  }
  if (image != nullptr) heif_image_release(image);
  if (error.code != heif_error_Ok) {
    std::fprintf(stderr, "%s: libheif does not code the picture: %s\n", kName, error.message);
    return 1;
  }
  platform::Ref<platform::Error> writeError;
  if (!platform::fs::writeFile(output, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), true,
                               &writeError)) {
    std::fprintf(stderr, "%s: %s\n", kName, platform::fs::writeFailureText(output, writeError.get()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool(kName, kUsage, argc, argv, [] { return toolMain(); });
}
