// A JPEG read as libjpeg reads the same bytes, by the headers' reader and the decoder alike: stray
// bytes and fill before its header's markers skipped (within the walk's bound), a segment whose
// length is under 2 passed over or refused as djpeg does, a picture whose end marker is missing or
// whose last scan junk follows shown whole, one whose rows run past the file refused as cut short;
// and a bad Huffman code refused in a grey picture, whatever the feed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/images/decode_bounds.h"
#include "platform/images/decoded_image.h"
#include "platform/images/exif_fixture.h"
#include "platform/images/image.h"
#include "platform/images/image_metadata.h"
#include "platform/images/jpeg_fixture.h"
#include "platform/images/jpeg_segments.h"

namespace jpeg_reading_test {

using namespace platform;

/// `width` x `height` samples of noise, `components` a pixel.
std::vector<uint8_t> noiseRow(uint32_t width, int components, uint32_t y) {
  std::vector<uint8_t> row(size_t{width} * static_cast<size_t>(components));
  uint32_t state = y * 2654435761u + 7;
  for (uint8_t& sample : row) {
    state = state * 1103515245u + 12345u;
    sample = static_cast<uint8_t>(state >> 16);
  }
  return row;
}

/// A JPEG of noise: colour at 4:2:0 (or grey), baseline or progressive, or (`separate`) sequential
/// with each colour component in a scan of its own.
std::vector<uint8_t> noiseJPEG(uint32_t width, uint32_t height, bool progressive, bool grey = false,
                               bool separate = false) {
  const int components = grey ? 1 : 3;
  static const jpeg_scan_info kSeparate[] = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
  return jpeg_fixture::encoded(
      width, height, components, grey ? JCS_GRAYSCALE : JCS_RGB,
      [progressive, separate](jpeg_compress_struct& info) {
        jpeg_set_quality(&info, 90, TRUE);
        if (progressive) jpeg_simple_progression(&info);
        if (separate) {
          info.scan_info = kSeparate;
          info.num_scans = 3;
        }
      },
      {}, nullptr, [=](uint32_t y) { return noiseRow(width, components, y); });
}

/// A file of the test's in the temporary folder, removed when it goes. Its name carries the
/// process's id: test processes run side by side (the planted-fault check runs them so) never
/// write one another's.
struct ScratchFile {
  std::string path;
  explicit ScratchFile(const std::string& name)
      : path(::testing::TempDir() + "jpeg-reading-" + std::to_string(::getpid()) + "-" + name) {}
  ScratchFile(ScratchFile&& other) noexcept : path(std::move(other.path)) { other.path.clear(); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

ScratchFile written(const std::string& name, const std::vector<uint8_t>& bytes) {
  ScratchFile file(name);
  FILE* out = std::fopen(file.path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return file;
}

/// The picture decoded from `bytes` in memory and from their file, which must agree; null and the
/// refusal's words in `words` when refused.
Ref<DecodedImage> decoded(const std::string& name, const std::vector<uint8_t>& bytes, std::string& words) {
  PictureRefusal fromBytes, fromFile;
  Ref<DecodedImage> image =
      DecodedImage::imageWithBytes(bytes.data(), bytes.size(), DecodeBounds::ofBitmap(1u << 22), &fromBytes);
  const Ref<DecodedImage> file =
      DecodedImage::imageWithContentsOfFile(written(name, bytes).path, DecodeBounds::ofBitmap(1u << 22), &fromFile);
  EXPECT_EQ(image != nullptr, file != nullptr) << name;
  if (image != nullptr && file != nullptr) {
    EXPECT_EQ(image->rgba(), file->rgba()) << name;
  }
  EXPECT_EQ(fromBytes.words(), fromFile.words()) << name;
  words = fromBytes.words();
  EXPECT_EQ(words.find('\n'), std::string::npos) << words;
  return image;
}

/// Where each marker `marker` starts in `jpeg`'s header (before its first scan's data).
std::vector<size_t> markersAt(const std::vector<uint8_t>& jpeg, uint8_t marker) {
  std::vector<size_t> at;
  size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    if (jpeg[pos + 1] == marker) at.push_back(pos);
    if (jpeg[pos + 1] == 0xDA) break;
    pos += 2 + (jpeg[pos + 2] << 8 | jpeg[pos + 3]);
  }
  return at;
}

/// `jpeg` with `filler` put before each of its header's markers `markers`.
std::vector<uint8_t> withBefore(std::vector<uint8_t> jpeg, const std::vector<uint8_t>& markers,
                                const std::vector<uint8_t>& filler) {
  std::vector<size_t> at;
  for (uint8_t marker : markers) {
    for (size_t pos : markersAt(jpeg, marker)) at.push_back(pos);
  }
  std::sort(at.rbegin(), at.rend());
  for (size_t pos : at) jpeg.insert(jpeg.begin() + static_cast<long>(pos), filler.begin(), filler.end());
  return jpeg;
}

TEST(JPEGReading, StrayBytesAndFillBeforeTheHeadersMarkersAreSkippedAsLibjpegSkipsThem) {
  const std::vector<uint8_t> clean = exif_fixture::photo(96, 64, 6, std::string("Stray"));
  std::string words;
  const Ref<DecodedImage> expected = decoded("clean.jpg", clean, words);
  ASSERT_NE(expected, nullptr) << words;
  struct Case {
    const char* name;
    std::vector<uint8_t> markers;
    std::vector<uint8_t> filler;
  };
  const std::vector<uint8_t> every{0xDB, 0xC0, 0xC4, 0xDA};
  const Case cases[] = {
      {"one-zero.jpg", every, std::vector<uint8_t>(1, 0)},
      {"ten-zeros.jpg", every, std::vector<uint8_t>(10, 0)},
      {"fill.jpg", every, std::vector<uint8_t>(7, 0xFF)},
      {"stuffed.jpg", every, {0xFF, 0x00, 0x12}},
      {"zeros-then-fill.jpg", every, {0, 0, 0, 0xFF, 0xFF}},
      {"zeros-before-sof.jpg", {0xC0}, std::vector<uint8_t>(10, 0)},
      // As many stray bytes as the walk skips, all before one marker.
      {"bound.jpg", {0xC0}, std::vector<uint8_t>(kJPEGMaxStrayBytes, 0x20)},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = withBefore(clean, c.markers, c.filler);
    ASSERT_GT(bytes.size(), clean.size()) << c.name;
    // The headers' reader: the size and the EXIF block, from bytes and from the file.
    const std::optional<ImageMetadata> metadata = readImageMetadata(bytes.data(), bytes.size());
    ASSERT_TRUE(metadata) << c.name;
    EXPECT_EQ(metadata->width, 96u) << c.name;
    EXPECT_EQ(metadata->height, 64u) << c.name;
    EXPECT_EQ(metadata->exif.orientation, 6u) << c.name;
    EXPECT_EQ(metadata->exif.model, "Stray") << c.name;
    FILE* file = std::fopen(written(c.name, bytes).path.c_str(), "rb");
    const std::optional<ImageMetadata> fromFile = readImageMetadata(file, 0);
    std::fclose(file);
    ASSERT_TRUE(fromFile) << c.name;
    EXPECT_EQ(fromFile->width, 96u) << c.name;
    EXPECT_EQ(fromFile->exif.orientation, 6u) << c.name;
    // The decoder: the same pixels as the clean file's.
    const Ref<DecodedImage> image = decoded(c.name, bytes, words);
    ASSERT_NE(image, nullptr) << c.name << ": " << words;
    EXPECT_EQ(image->rgba(), expected->rgba()) << c.name;
  }
  // A byte more than the bound: no size from the headers' reader, and the decoder says why.
  const std::vector<uint8_t> over = withBefore(clean, {0xC0}, std::vector<uint8_t>(kJPEGMaxStrayBytes + 1, 0x20));
  const std::optional<ImageMetadata> metadata = readImageMetadata(over.data(), over.size());
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->width, 0u);
  EXPECT_EQ(decoded("over-bound.jpg", over, words), nullptr);
  EXPECT_EQ(words, "a JPEG whose header has more than 65,536 stray or fill bytes between its segments");
  // More markers before the first scan than the walk takes (empty comments): the same.
  std::vector<uint8_t> comments;
  for (size_t i = 0; i <= kJPEGMaxHeaderSegments; ++i) comments.insert(comments.end(), {0xFF, 0xFE, 0x00, 0x02});
  const std::vector<uint8_t> many = withBefore(clean, {0xC0}, comments);
  const std::optional<ImageMetadata> manyMetadata = readImageMetadata(many.data(), many.size());
  ASSERT_TRUE(manyMetadata);
  EXPECT_EQ(manyMetadata->width, 0u);
  EXPECT_EQ(decoded("many-markers.jpg", many, words), nullptr);
  EXPECT_EQ(words, "a JPEG whose header has more than 4,096 markers before its first scan");
}

/// What djpeg (libjpeg-turbo's own program) shows of `bytes`: its sides and RGB pixels, or nothing
/// where it refuses them. Its warnings (stray bytes skipped: exit status 2) still show the picture.
struct DjpegShown {
  bool shown = false;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

DjpegShown djpegShows(const std::string& name, const std::vector<uint8_t>& bytes) {
  const ScratchFile in = written(name, bytes), shownFile(name + ".ppm");
  const std::string& out = shownFile.path;
  const int status = std::system(("djpeg -ppm -outfile '" + out + "' '" + in.path + "' 2>/dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 2) << "djpeg (libjpeg-turbo-progs) ran: " << status;
  DjpegShown shown;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 1) return shown;
  FILE* ppm = std::fopen(out.c_str(), "rb");
  if (ppm == nullptr) return shown;
  unsigned width = 0, height = 0, levels = 0;
  if (std::fscanf(ppm, "P6 %u %u %u", &width, &height, &levels) == 3 && levels == 255 && std::fgetc(ppm) == '\n') {
    shown.rgb.resize(size_t{width} * height * 3);
    shown.shown = std::fread(shown.rgb.data(), 1, shown.rgb.size(), ppm) == shown.rgb.size();
    shown.width = width;
    shown.height = height;
  }
  std::fclose(ppm);
  return shown;
}

/// The RGB of straight RGBA pixels.
std::vector<uint8_t> rgbOf(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> rgb;
  rgb.reserve(rgba.size() / 4 * 3);
  for (size_t at = 0; at < rgba.size(); at += 4) rgb.insert(rgb.end(), rgba.begin() + at, rgba.begin() + at + 3);
  return rgb;
}

TEST(JPEGReading, ASegmentLengthUnderTwoIsWalkedAsLibjpegWalksIt) {
  // libjpeg takes a segment length of 0 or 1 as bogus: an APPn, COM or DNL segment it passes over
  // without a body, skipping the bytes after it to the next marker as stray; any other it refuses.
  // What djpeg shows decides: the size from the headers' reader is the size it draws, the decoder
  // draws its pixels, and bytes after a bogus APP1 are no EXIF block even when they hold one.
  const std::vector<uint8_t> clean = exif_fixture::photo(96, 64, std::nullopt, std::string("Stray"));
  std::string words;
  const Ref<DecodedImage> expected = decoded("bogus-clean.jpg", clean, words);
  ASSERT_NE(expected, nullptr) << words;
  std::vector<uint8_t> exifAfter = {'E', 'x', 'i', 'f', 0, 0};
  const std::vector<uint8_t> tiff = exif_fixture::tiff(3, std::string("Bogus"));
  exifAfter.insert(exifAfter.end(), tiff.begin(), tiff.end());
  const std::vector<uint8_t> profileName = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  const std::vector<uint8_t> text = {'a', ' ', 'n', 'o', 't', 'e'};
  struct Case {
    const char* name;
    uint8_t before;  // the marker the segment and what follows it are put before
    uint8_t marker;
    uint8_t length;
    std::vector<uint8_t> after;
    bool shown;
  };
  const Case cases[] = {
      {"app1-0-exif.jpg", 0xE1, 0xE1, 0, exifAfter, true},
      {"app0-1.jpg", 0xDB, 0xE0, 1, std::vector<uint8_t>(10, 0), true},
      {"app2-0-profile.jpg", 0xDB, 0xE2, 0, profileName, true},
      {"app15-1-nothing.jpg", 0xC0, 0xEF, 1, {}, true},
      {"com-0.jpg", 0xC4, 0xFE, 0, text, true},
      {"dnl-1.jpg", 0xDA, 0xDC, 1, {}, true},
      {"dqt-0.jpg", 0xDB, 0xDB, 0, {}, false},
      {"dht-1.jpg", 0xC4, 0xC4, 1, text, false},
      {"sof0-0.jpg", 0xC0, 0xC0, 0, {}, false},
      {"dri-0.jpg", 0xC4, 0xDD, 0, {}, false},
      {"sos-1.jpg", 0xDA, 0xDA, 1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::count(c.after.begin(), c.after.end(), 0xFF), 0);  // no marker among the stray bytes
    std::vector<uint8_t> segment = {0xFF, c.marker, 0, c.length};
    segment.insert(segment.end(), c.after.begin(), c.after.end());
    const std::vector<uint8_t> bytes = withBefore(clean, {c.before}, segment);
    ASSERT_GT(bytes.size(), clean.size());
    const DjpegShown shown = djpegShows(c.name, bytes);
    ASSERT_EQ(shown.shown, c.shown);
    const std::optional<ImageMetadata> metadata = readImageMetadata(bytes.data(), bytes.size());
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->width, shown.width);
    EXPECT_EQ(metadata->height, shown.height);
    const Ref<DecodedImage> image = decoded(c.name, bytes, words);
    if (!c.shown) {
      EXPECT_EQ(image, nullptr);
      continue;
    }
    EXPECT_EQ(metadata->exif.model, "Stray");
    EXPECT_EQ(metadata->exif.orientation, std::nullopt);
    ASSERT_NE(image, nullptr) << words;
    EXPECT_EQ(image->rgba(), expected->rgba());
    EXPECT_TRUE(rgbOf(image->rgba()) == shown.rgb);
  }
  // A file the fuzzer made: an APP1 of length 0 after the JFIF segment, then stray bytes that hold
  // a TIFF block of orientation 6 (no EXIF block: the picture stands as stored).
  std::ifstream in(std::string(KV_IMAGE_TESTS) + "/corpus/jpeg_decode_fuzz/appn-length0.jpg", std::ios::binary);
  const std::vector<uint8_t> found{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(found.size(), 1291u);
  const DjpegShown shown = djpegShows("appn-length0.jpg", found);
  ASSERT_TRUE(shown.shown);
  const std::optional<ImageMetadata> metadata = readImageMetadata(found.data(), found.size());
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->width, shown.width);
  EXPECT_EQ(metadata->height, shown.height);
  EXPECT_EQ(metadata->exif.orientation, std::nullopt);
  const Ref<DecodedImage> image = decoded("appn-length0.jpg", found, words);
  ASSERT_NE(image, nullptr) << words;
  EXPECT_EQ(image->width(), shown.width);
  EXPECT_EQ(image->height(), shown.height);
  EXPECT_TRUE(rgbOf(image->rgba()) == shown.rgb);
}

TEST(JPEGReading, APictureWhoseRowsAreAllInTheFileIsShownWithoutItsEndMarkerOrWithJunkAfterIt) {
  struct Kind {
    const char* name;
    bool progressive;
    bool grey;
    bool separate;
  };
  const Kind kinds[] = {{"baseline", false, false, false},
                        {"progressive", true, false, false},
                        {"grey", false, true, false},
                        {"grey-progressive", true, true, false},
                        {"separate-scans", false, false, true}};
  const std::string junk = "trailing bytes a writer left, no marker among them\n";
  for (const Kind& kind : kinds) {
    const std::vector<uint8_t> clean = noiseJPEG(240, 160, kind.progressive, kind.grey, kind.separate);
    ASSERT_EQ(clean[clean.size() - 2], 0xFF);
    ASSERT_EQ(clean.back(), 0xD9);
    std::string words;
    const Ref<DecodedImage> expected = decoded(std::string(kind.name) + ".jpg", clean, words);
    ASSERT_NE(expected, nullptr) << words;
    const std::vector<uint8_t> unended(clean.begin(), clean.end() - 2);
    std::vector<uint8_t> junkInstead = unended;
    junkInstead.insert(junkInstead.end(), junk.begin(), junk.end());
    std::vector<uint8_t> zerosInstead = unended;
    zerosInstead.resize(zerosInstead.size() + 5000, 0);
    std::vector<uint8_t> junkAfter = clean;
    junkAfter.insert(junkAfter.end(), junk.begin(), junk.end());
    const std::pair<const char*, const std::vector<uint8_t>*> variants[] = {
        {"unended", &unended}, {"junk-instead", &junkInstead}, {"zeros-instead", &zerosInstead}, {"junk-after", &junkAfter}};
    for (const auto& [variant, bytes] : variants) {
      const std::string name = std::string(kind.name) + "-" + variant + ".jpg";
      const Ref<DecodedImage> image = decoded(name, *bytes, words);
      ASSERT_NE(image, nullptr) << name << ": " << words;
      EXPECT_EQ(image->rgba(), expected->rgba()) << name;
    }
  }
}

TEST(JPEGReading, APictureWhoseRowsRunPastTheFileIsRefusedAsCutShort) {
  const std::vector<uint8_t> baseline = noiseJPEG(240, 160, false);
  const std::vector<uint8_t> progressive = noiseJPEG(240, 160, true);
  const std::vector<uint8_t> separate = noiseJPEG(240, 160, false, false, true);
  const auto [scanAt, scanEnd] = jpeg_fixture::firstScan(baseline);
  ASSERT_GT(scanEnd, scanAt);
  // The SOS markers of the progressive file past its header: where its later scans start.
  std::vector<size_t> scans;
  for (size_t at = jpeg_fixture::firstScan(progressive).second; at + 1 < progressive.size(); ++at) {
    if (progressive[at] == 0xFF && progressive[at + 1] == 0xDA) scans.push_back(at);
  }
  ASSERT_GE(scans.size(), 5u);
  // Where the separate file's third scan (its last component's) starts.
  size_t third = 0;
  for (size_t at = jpeg_fixture::firstScan(separate).second, seen = 1; at + 1 < separate.size() && third == 0; ++at) {
    if (separate[at] == 0xFF && separate[at + 1] == 0xDA && ++seen == 3) third = at;
  }
  ASSERT_NE(third, 0u);
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"baseline-inside.jpg", {baseline.begin(), baseline.begin() + static_cast<long>(scanAt + (scanEnd - scanAt) * 2 / 3)}},
      // Its last rows' data short by a few bytes: what the last MCUs need is not in the file.
      {"baseline-last-bytes.jpg", {baseline.begin(), baseline.end() - 12}},
      {"baseline-header.jpg", {baseline.begin(), baseline.begin() + static_cast<long>(scanAt / 2)}},
      {"progressive-between.jpg", {progressive.begin(), progressive.begin() + static_cast<long>(scans[3])}},
      {"progressive-last-scan.jpg", {progressive.begin(), progressive.begin() + static_cast<long>(scans.back())}},
      {"progressive-inside.jpg", {progressive.begin(), progressive.begin() + static_cast<long>(scans[2] + 600)}},
      {"progressive-last-bytes.jpg", {progressive.begin(), progressive.end() - 12}},
      // A component's scan missing, or the last one's rows short.
      {"separate-between.jpg", {separate.begin(), separate.begin() + static_cast<long>(third)}},
      {"separate-last-bytes.jpg", {separate.begin(), separate.end() - 12}},
  };
  for (const auto& [name, bytes] : cases) {
    std::string words;
    EXPECT_EQ(decoded(name, bytes, words), nullptr) << name;
    EXPECT_NE(words.find("cut short after " + byteWords(bytes.size()) + ", before its picture ends"), std::string::npos)
        << name << ": " << words;
  }
}

TEST(JPEGReading, ABadHuffmanCodeInAGreyPictureIsRefusedWhereverItLies) {
  // libjpeg-turbo decodes a bad code as zero without a word on its fast path, which it takes for
  // an MCU whenever 512 bytes a block are at hand: a grey picture's MCU is one block. Stuffed 0xFF
  // bytes (a run of 1 bits no Huffman table codes) at each of 16 places 64 bytes apart.
  const std::vector<uint8_t> clean = noiseJPEG(320, 240, false, true);
  const auto [scanAt, scanEnd] = jpeg_fixture::firstScan(clean);
  ASSERT_GT(scanEnd - scanAt, 8192u);
  for (size_t place = 0; place < 16; ++place) {
    std::vector<uint8_t> bytes = clean;
    const size_t at = ((scanAt + scanEnd) / 2 & ~size_t{1023}) + place * 64;
    for (size_t i = at; i < at + 16; i += 2) bytes[i] = 0xFF, bytes[i + 1] = 0x00;
    std::string words;
    EXPECT_EQ(decoded("grey-huffman-" + std::to_string(place) + ".jpg", bytes, words), nullptr) << "at " << at;
    EXPECT_NE(words.find("libjpeg says \"Corrupt JPEG data: bad Huffman code\""), std::string::npos) << words;
  }
}

}  // namespace jpeg_reading_test
