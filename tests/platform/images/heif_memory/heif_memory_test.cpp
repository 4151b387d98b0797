// What a HEIF decode allocates (its libraries' pictures, padding and tables included) is within what
// the decode reckons it holds: counted by an allocator of this executable's own, which every
// library's malloc, calloc, realloc and aligned allocation goes through.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <new>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/images/heif_coding.h"
#include "platform/images/image.h"
#include "platform/process/diagnostics.h"
#include "tests/platform/images/heif_memory/counting_allocator.h"
#include "tests/platform/images/heif_fixtures.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<int64_t> allocated{0};
std::atomic<int64_t> peak{0};
/// When set, every aligned allocation fails (libde265's pictures' planes are taken so).
std::atomic<bool> failAligned{false};

void* counted(void* pointer) {
  if (pointer != nullptr) {
    const int64_t now = allocated += static_cast<int64_t>(malloc_usable_size(pointer));
    for (int64_t high = peak.load(); now > high && !peak.compare_exchange_weak(high, now);) {
    }
  }
  return pointer;
}

void uncount(void* pointer) {
  if (pointer != nullptr) allocated -= static_cast<int64_t>(malloc_usable_size(pointer));
}

}  // namespace

namespace counting_allocator {
int64_t allocated() { return ::allocated.load(); }
void restartPeak() { ::peak = ::allocated.load(); }
int64_t peak() { return ::peak.load(); }
}  // namespace counting_allocator

extern "C" {
void* malloc(size_t size) noexcept { return counted(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) noexcept { return counted(__libc_calloc(count, size)); }
void free(void* pointer) noexcept {
  uncount(pointer);
  __libc_free(pointer);
}
void* realloc(void* pointer, size_t size) noexcept {
  uncount(pointer);
  return counted(__libc_realloc(pointer, size));
}
void* memalign(size_t alignment, size_t size) noexcept { return counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) noexcept { return counted(__libc_memalign(alignment, size)); }
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (failAligned) return 12;  // ENOMEM
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return 12;  // ENOMEM
  *out = counted(pointer);
  return 0;
}
}

namespace {

/// The road a decode takes: into a bitmap (decodePicture), or written as PNG as its rows come
/// (writePictureAsPNG: no bitmap), its bytes let go as they are handed over.
bool toPNG = false;

/// `bytes` decoded at `minLongestSide` under `maxBytes`, from memory or as a file is read, on the
/// road `toPNG` says (written as PNG within a pixel bound of a square of `minLongestSide`).
bool decode(const std::vector<uint8_t>& bytes, bool fromFile, uint32_t minLongestSide, uint64_t maxBytes,
            platform::PictureRefusal* refusal = nullptr) {
  const uint32_t pixels = minLongestSide == 0 ? platform::DecodedImage::kMaxPixels : minLongestSide * minLongestSide;
  const platform::DecodeBounds bounds{toPNG ? pixels : platform::DecodedImage::kMaxPixels, maxBytes};
  FILE* file = fromFile ? fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb") : nullptr;
  if (fromFile && file == nullptr) return false;
  const platform::EncodedSource source = fromFile ? platform::EncodedSource{nullptr, 0, file}
                                                  : platform::EncodedSource{bytes.data(), bytes.size(), nullptr};
  bool decoded = false;
  if (toPNG) {
    const platform::PNGRoad road = platform::writePictureAsPNG(
        *platform::imageDecoder(platform::ImageSignature::heif), source, bounds, [](std::string_view) { return true; },
        refusal);
    EXPECT_NE(road, platform::PNGRoad::bitmap);
    decoded = road == platform::PNGRoad::written;
  } else {
    decoded = heif_fixture::decoded(source, bounds, minLongestSide, refusal) != nullptr;
  }
  if (file != nullptr) std::fclose(file);
  return decoded;
}

/// Whether a decode of `bytes` under `maxBytes` succeeds, and whether it told that it left out the
/// offset filter.
bool decodes(const std::vector<uint8_t>& bytes, bool fromFile, uint32_t minLongestSide, uint64_t maxBytes,
             bool& unfiltered, platform::PictureRefusal& refusal) {
  unfiltered = false;
  platform::setDiagnosticSinkForTesting([&](std::string_view line) {
    if (line.find("without its sample-adaptive-offset filter") != std::string_view::npos) unfiltered = true;
  });
  const bool decoded = decode(bytes, fromFile, minLongestSide, maxBytes, &refusal);
  platform::setDiagnosticSinkForTesting({});
  return decoded;
}

/// The least memory bound under which `bytes` decode (`filtered`: with the offset filter): what
/// the decode reckons it holds, its bitmap included.
void reckoned(const std::vector<uint8_t>& bytes, bool fromFile, uint32_t minLongestSide, bool filtered,
              uint64_t& account) {
  uint64_t low = 0, high = 64u << 20;
  while (high - low > (16u << 10)) {
    const uint64_t middle = (low + high) / 2;
    platform::PictureRefusal refusal;
    bool unfiltered = false;
    if (decodes(bytes, fromFile, minLongestSide, middle, unfiltered, refusal) && !(filtered && unfiltered)) {
      high = middle;
    } else {
      if (!unfiltered) {
        // Refused for its memory bound, and only for it.
        ASSERT_TRUE(refusal.kind == platform::RefusalKind::bound && refusal.memory) << refusal.words();
      }
      low = middle;
    }
  }
  account = high;
}

/// What a decode of `bytes` under `maxBytes` allocates at its peak beyond what was held before.
int64_t allocatedAtPeak(const std::vector<uint8_t>& bytes, bool fromFile, uint32_t minLongestSide, uint64_t maxBytes,
                        bool& unfiltered) {
  platform::PictureRefusal refusal;
  const int64_t before = allocated.load();
  peak = before;
  if (!decodes(bytes, fromFile, minLongestSide, maxBytes, unfiltered, refusal)) {
    ADD_FAILURE() << "not decoded under " << maxBytes << ": " << refusal.words();
  }
  return peak.load() - before;
}

TEST(HEIFMemory, WhatTheLibrariesAllocateIsWithinTheAccount) {
  // One picture of 8 and 10 bits (and turned by 'irot', its rows given upright; and one of 10 bits
  // with a 10-bit alpha picture, turned, as libheif's encoder writes it), a grid of 10-bit tiles; at full size and as a thumbnail; into a bitmap and written as PNG; from memory and from
  // a file; with the offset filter, and without it under the least bound the decode takes. The
  // reckoning is at least what is allocated at the peak, and within a quarter of it. The last
  // picture's sequence leaves the filter off: no copy is counted for it. A thumbnail of a sixth of
  // the picture's side is decoded without libde265's in-loop filters, whatever its bound: no copy
  // is counted for it either.
  const heif_fixture::Picture single = heif_fixture::pictureOf(heifFixture("single-8bit-1280.heic"));
  heif_fixture::File turned{{single}};
  turned.irot = 1;
  const std::vector<uint8_t> turnedBytes = heif_fixture::file(turned);
  for (const char* name : {"single-8bit-1280.heic", "single-10bit-1280.heic", "grid-10bit-1280.heic",
                           "single-8bit-1280-unfiltered.heic", "turned", "single-10bit-alpha-turned.heic"}) {
    for (uint32_t side : {0u, 200u}) {
      const bool alpha = std::string(name).find("alpha") != std::string::npos;
      for (const auto& [fromFile, png] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
        // The filter is left out under the least bound where that lowers it: wherever its sequence
        // has it and the picture is drawn at more than a quarter of its size (whole; the alpha
        // picture's 512 pixels drawn at 200 into a bitmap, though not as PNG within 200 x 200
        // pixels, a quarter of it). With alpha, its alpha picture's decode goes unfiltered too.
        const bool drawnSmall = side != 0 && (png || !alpha);
        const bool filteredPicture = std::string(name).find("unfiltered") == std::string::npos && !drawnSmall;
        toPNG = png;
        SCOPED_TRACE(std::string(name) + " at " + std::to_string(side) + (fromFile ? " from a file" : " from memory") +
                     (png ? " as PNG" : ""));
        const std::vector<uint8_t> bytes = std::string(name) == "turned" ? turnedBytes : heifFixture(name);
        ASSERT_FALSE(bytes.empty());
        // The decoder's libraries loaded and registered first: what they keep for the process is
        // no decode's.
        ASSERT_TRUE(decode(bytes, fromFile, side, 1u << 30));
        uint64_t filteredAccount = 0, account = 0;
        ASSERT_NO_FATAL_FAILURE(reckoned(bytes, fromFile, side, true, filteredAccount));
        ASSERT_NO_FATAL_FAILURE(reckoned(bytes, fromFile, side, false, account));
        bool unfiltered = false;
        // Under the least bound it decodes in, filtered: what a bound leaves spare may be taken (a
        // PNG deflated whole), so a larger one is no measure of it.
        const int64_t used = allocatedAtPeak(bytes, fromFile, side, filteredAccount, unfiltered);
        EXPECT_FALSE(unfiltered);
        EXPECT_LE(used, static_cast<int64_t>(filteredAccount)) << "allocated at the peak " << used << ", reckoned " << filteredAccount;
        // And not reckoned at more than a quarter over what it takes, which would refuse photos that
        // fit and admit fewer at once. (The offset filter is kept where its decode fits beside a
        // bitmap, whatever the road: as PNG, only the least bound's reckoning is held to it.)
        // A picture with an alpha picture, both filtered, is reckoned at up to 28% over: held to a
        // third.
        const int64_t over = alpha ? 3 : 4;
        if (!png) {
          EXPECT_GE(used + used / over, static_cast<int64_t>(filteredAccount)) << "allocated at the peak " << used << ", reckoned " << filteredAccount;
        }
        // The pictures are filtered by sample-adaptive offsets: without the filter, one picture's
        // decoder (its tables, its coded data) is gone before the bitmap is made, and the copy of
        // a plane the filter takes is not, so the filter is left out under the least bound.
        EXPECT_EQ(account < filteredAccount, filteredPicture);
        const int64_t least = allocatedAtPeak(bytes, fromFile, side, account, unfiltered);
        EXPECT_EQ(unfiltered, filteredPicture);
        EXPECT_LE(least, static_cast<int64_t>(account)) << "allocated at the peak " << least << ", reckoned " << account;
        EXPECT_GE(least + least / over, static_cast<int64_t>(account)) << "allocated at the peak " << least << ", reckoned " << account;
      }
    }
  }
}

TEST(HEIFMemory, FillerUnitsTakeNoMemory) {
  toPNG = false;
  // libde265 is handed a picture's parameter sets and slice segments only: fillers in its data
  // and in its configuration are skipped as they are read, never copied.
  const heif_fixture::Picture picture = heif_fixture::pictureOf(heifFixture("single-10bit-1280.heic"));
  ASSERT_EQ(picture.width, 1280u);
  const std::vector<uint8_t> plain = heif_fixture::file({{picture}});
  const std::vector<uint8_t> filled = heif_fixture::file({{heif_fixture::withFillers(picture, 100000, 20000)}});
  ASSERT_GT(filled.size(), 800000u);
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    ASSERT_TRUE(decode(plain, fromFile, 0, 1u << 30));
    bool unfiltered = false;
    const int64_t plainPeak = allocatedAtPeak(plain, fromFile, 0, 1u << 30, unfiltered);
    const int64_t filledPeak = allocatedAtPeak(filled, fromFile, 0, 1u << 30, unfiltered);
    // Beside the plain picture's: the configuration's fillers in the 'meta' box read from a file
    // (100 KB), and the file's read buffer.
    EXPECT_LE(filledPeak, plainPeak + (fromFile ? 100000 + 65536 : 0) + 16384) << plainPeak;
  }
}

TEST(HEIFMemory, ALackOfMemoryInsideTheDecoderIsThrown) {
  toPNG = false;
  // libde265 cannot have its picture's planes: the decode ends as any lack of memory does, for
  // its caller to tell (not as a damaged file, nor with a line of its own).
  const std::vector<uint8_t> bytes = heifFixture("single-8bit-1280.heic");
  ASSERT_TRUE(decode(bytes, false, 0, 1u << 30));
  for (bool fromFile : {false, true}) {
    failAligned = true;
    bool thrown = false;
    std::vector<std::string> lines;
    platform::setDiagnosticSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
    try {
      (void)decode(bytes, fromFile, 0, 1u << 30);
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    platform::setDiagnosticSinkForTesting({});
    failAligned = false;
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(lines.empty());
  }
}

// A picture's figure is worked out from its headers alone: of a one-picture 4032 x 3024 HEIC with a
// 1600 x 1200 thumbnail item (heif-enc -t 1600), and of a 2048 x 1536 grid with a 1280 x 960 item,
// the figure of a thumbnail the item covers is the item's, and working it out allocates no picture,
// its item's nor the image's (under 0.5 MB, where a 1280 x 960 picture's decode takes some 5 MB).
// The item is decoded once its rows start.
TEST(HEIFMemory, WorkingOutAFigureDecodesNoPicture) {
  heif_fixture::File grid{std::vector<heif_fixture::Picture>(32 * 24, heif_fixture::pictureOf(heifFixture("grid-8bit.heic"))),
                          32};
  grid.thumbnail = heif_fixture::pictureOf(heifFixture("single-8bit-1280.heic"));
  const platform::DecodeBounds bounds{platform::DecodedImage::kMaxPixels, 1u << 30};
  // The one picture's figure is the item's, a third of the image's (a grid's band may hold less than
  // its item: the item is given up for it only where the item's is over the bound).
  for (const auto& [name, bytes, covered, itemsFigure] :
       {std::tuple{"one picture", heifFixture("single-8bit-4032-thumbnail.heic"),
                   platform::DecodeRequest{platform::DecodeRequest::Size::covering, 1440, 1080}, true},
        std::tuple{"a grid", heif_fixture::file(grid),
                   platform::DecodeRequest{platform::DecodeRequest::Size::covering, 1200, 900}, false}}) {
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(decode(bytes, false, covered.width, 1u << 30));  // the libraries loaded first: no figure's
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(std::string(name) + (fromFile ? " from a file" : " from memory"));
      FILE* file = fromFile ? fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb") : nullptr;
      const platform::EncodedSource source = fromFile ? platform::EncodedSource{nullptr, 0, file}
                                                      : platform::EncodedSource{bytes.data(), bytes.size(), nullptr};
      const int64_t before = allocated.load();
      peak = before;
      const std::optional<uint64_t> figure =
          platform::reckonDecodeBytes(source, bounds, covered, platform::DecodeRoad::thumbnail);
      const int64_t used = peak.load() - before;
      ASSERT_TRUE(figure);
      std::printf("the figure %llu worked out allocating %lld bytes\n", static_cast<unsigned long long>(*figure),
                  static_cast<long long>(used));
      EXPECT_LT(used, 512 * 1024) << "allocated " << used << " bytes to work out the figure";
      const std::optional<uint64_t> whole = platform::reckonDecodeBytes(source, bounds, {}, platform::DecodeRoad::bitmap);
      ASSERT_TRUE(whole);
      if (itemsFigure) {
        EXPECT_LT(*figure * 3, *whole) << "the item's figure " << *figure << ", the image's " << *whole;
      }
      if (file != nullptr) std::fclose(file);
    }
  }
}

}  // namespace
