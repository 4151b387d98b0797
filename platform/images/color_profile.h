// Colour profiles of decoded images. A decoded image knows its colour space: the ICC profile its
// file embeds (a JPEG's APP2 markers, a PNG's iCCP chunk, a WebP's ICCP chunk), or sRGB when it
// has none. A program that stores the image again writes the profile with it, byte for byte as
// the source had it (jpeg_coding.h, png_coding.h), so no colour is lost; a program that draws it
// converts its pixels to sRGB, the drawing's space, here. littlecms does the parsing and the
// converting; it is reached through codec_libraries.h like the codecs, so a run that meets no
// profile never loads it.
//
// A decoded image's pixels are RGB, so only an RGB profile travels with one. A grey or CMYK file
// with a profile of its own model is converted to sRGB as it is decoded (its grey values or inks
// through littlecms), and the image it gives carries no profile: a stored file never carries a
// profile of another colour model than its pixels.
//
// A profile littlecms cannot parse or convert from, one whose header or tag table is malformed,
// one of another colour model than the pixels it comes with, or one whose work is over the limits
// below is dropped as the file is decoded: the image is kept, as sRGB, never refused for it, and
// the reason (the limit passed) is told on one diagnostic line. A profile's size is no reason: its
// tags the conversion never reads (the other intents' tables, the tables back to the device, a
// gamut tag) cost the bytes they take and nothing more. Those bytes are held once, in what the
// decode that meets the profile can spare beside its own memory (image.h's DecodeBounds), or the
// profile is dropped, told on one line naming memory; a program that only draws keeps only the
// tags the conversion reads (colorProfileTagsForDrawing).
//
// A profile's work is bounded as a decode's is. Before littlecms sees a profile, the tags its
// conversion to sRGB will read (for the intent drawingIntent chooses) are counted by a
// bounds-checked reader of their bytes: littlecms evaluates every stage of the pipeline those tags
// make, and walks a segmented curve's segments one by one, for each of the tens of thousands of
// values it computes when it builds a transform, so a profile of 3 x 10,000 segments takes 0.7 s
// to build, one of 3,000 matrices 1.3 s (machine speed 16.9); the tables it reads it holds.
// littlecms is given a copy of the profile holding the bytes of only the tags counted (the others
// listed, of no type), so it holds no copy of the rest and reads nothing the count missed. Its
// memory is bounded whatever the count misses: littlecms builds each transform in a context of
// its own whose allocations are counted and capped (kMaxColorTransformBytes); past the cap an
// allocation fails, so does the transform, and the profile is dropped. The cap is each build's,
// and builds of different profiles run at once (kMaxColorTransformBytes gives the sum's bound).
//
// A transform is built once per distinct profile and intent in a process and kept in a small cache
// (kColorTransformCacheEntries): a share of a hundred photos from one camera builds one. It is
// built outside the cache's lock, so a slow profile holds up only the images that carry it. A
// transform that keeps more than the decode that met its profile can spare is let go as the profile
// is dropped, never left in the cache; what it kept is remembered (for the last 16 such profiles,
// by a hash of their bytes), so the next image with that profile is judged by it before the
// transform is built again: dropped the same way when its decode spares no more, built when it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

/// The most tags a profile may have (littlecms reads no more than 100; a printer's has about 30).
inline constexpr size_t kMaxColorProfileTags = 100;
/// The most segments of the segmented curves read, together (a v4 profile's float curves have one
/// to three each): littlecms walks them one by one for each value it computes.
inline constexpr size_t kMaxColorProfileCurveSegments = 64;
/// The most entries of the tables read, together: curve tables, a LUT's input, grid and output
/// tables, a sampled segment's samples (a CMYK press profile's 17^4 grid of three outputs is
/// 250,563); littlecms reads each once and holds it as 16-bit or float values.
inline constexpr size_t kMaxColorProfileTableEntries = 1u << 19;
/// The most stages of the pipelines read, weighed by what littlecms spends evaluating them at each
/// of the 35,937 (RGB, grey) or 83,521 (CMYK) points it samples a conversion on: a curve weighs
/// one (1.1 ms for RGB pixels), a matrix one for every nine coefficients (at least one), a grid
/// 2^(inputs - 2) (its interpolation doubles with each input: 8 inputs, 63 ms), any other stage
/// one (times at machine speed 15.7, as docs/architecture.md gives them). A table profile's five
/// stages weigh 12 for RGB, 15 for CMYK, and littlecms may read two.
inline constexpr size_t kMaxColorProfileStageWeight = 32;
/// The most bytes littlecms may hold for one transform, building and keeping it (the bytes of the
/// profile's tags read, which it copies, its tables, the transform's own table), each block counted with malloc's
/// overhead (a pipeline of 32,000 stages is mostly overhead). Measured: a Display P3 profile's
/// transform peaks at 0.23 MB and keeps 0.15 MB; a CMYK press profile's of 17^4 grid points
/// peaks at 2.1 MB (v4, 16-bit) to 2.6 MB (v2) and keeps 0.5 MB; the largest table the count
/// admits (20^4 x 3 entries) peaks at 3.9 MB. Eight megabytes is three press profiles' worth, and
/// what a program's memory limit can spare beside its decode (Pushmend's 24 MB, Glancewell's 30 MB).
/// It bounds each build, not their sum: the builds under way at once, one for each thread meeting
/// a profile not yet built, may hold this much each, so up to four times it in a Sharewell run
/// (its image workers, LMRSharewellImageWorkers).
inline constexpr size_t kMaxColorTransformBytes = 8u << 20;
/// The transforms kept built: one a distinct profile met (a share's photos come from a camera or
/// two), each with its profile's bytes.
inline constexpr size_t kColorTransformCacheEntries = 4;

/// An ICC profile as its file stored it; null for sRGB.
using ColorProfile = std::shared_ptr<const std::vector<uint8_t>>;

/// The colour model of pixels a profile comes with.
enum class ColorModel { rgb, gray, cmyk };

/// `bytes` as a profile the `model` pixels it came with may be converted from: null when they are
/// empty, over the work limits, malformed (a header or tag table the
/// stored files could not carry), describe another colour model, give no conversion to sRGB
/// (littlecms's building it needing more than kMaxColorTransformBytes among the reasons), or
/// when littlecms is missing. A profile given by its file and dropped is told on one diagnostic
/// line with the reason. Its transform is built here, once, for the conversions that follow.
[[nodiscard]] ColorProfile usableColorProfile(const uint8_t* bytes, size_t size, ColorModel model = ColorModel::rgb);
/// The same, the bytes handed over: a profile kept is held in them, not in a copy. Its transform,
/// when one has to be built, may take at most `transformMemory` (and kMaxColorTransformBytes) while
/// it is built: what the decode that met it can spare then, beside what it holds at that moment
/// (its profile's bytes, its header's reading; the rows and the bitmap it takes after). What the
/// built transform keeps, as littlecms's counted allocations give it, must be within `keptMemory`,
/// what the decode can spare once it holds all it will; else the profile is dropped, told on one
/// line naming memory.
[[nodiscard]] ColorProfile usableColorProfile(std::vector<uint8_t>&& bytes, ColorModel model = ColorModel::rgb,
                                              size_t transformMemory = kMaxColorTransformBytes,
                                              uint64_t keptMemory = UINT64_MAX);

/// Tells, on one diagnostic line, that a profile a file embeds is dropped and its image kept as
/// sRGB, and `why` (the words after "dropped ... :", as every dropped profile is told).
void reportDroppedColorProfile(const std::string& why);

/// Reads `count` bytes at `offset` of a profile into `out`: a profile held nowhere whole (a JPEG's
/// pieces, read where they lie in the file); false when they cannot be read.
using ColorProfileReader = std::function<bool(uint64_t offset, size_t count, uint8_t* out)>;

/// What a program that draws its images keeps of the profile of `size` bytes read through `read`
/// for `model` pixels: a profile of its own of the header and tag table whole and the bytes of only
/// the tags its conversion to sRGB reads (those littlecms is given to build the transform, its
/// black point's among them; the others listed, of no type), which converts as the whole profile
/// does. Its tags' work is counted on their first bytes before any is copied, so a table over the
/// limits is never held. Empty, `problem` saying why, when the header or tag table is malformed,
/// the profile describes no `model` pixels, its work is over the limits, or the copy would take
/// more than `maxBytes` (the words then name memory).
[[nodiscard]] std::vector<uint8_t> colorProfileTagsForDrawing(uint64_t size, const ColorProfileReader& read,
                                                              ColorModel model, uint64_t maxBytes, std::string& problem);

/// Why a profile of `bytes` is dropped that does not fit in `spare`, what its image's decode can
/// spare for it beside its own memory (reportDroppedColorProfile's words).
[[nodiscard]] std::string colorProfileOverMemory(uint64_t bytes, uint64_t spare);

/// What a decode bounded by `maxBytes` has for a profile its file embeds, the one rule every
/// format's decoder follows: the profile's bytes, and what its transform keeps, fit beside
/// `heldAtMost`, the most the decode holds at once besides them (its rows, bitmap and decoder);
/// the transform is built in what the decode has not taken yet: `maxBytes` less `heldNow`, what
/// it holds when it meets the profile, and the profile.
struct ProfileRoom {
  uint64_t maxBytes = 0;
  uint64_t heldNow = 0;
  uint64_t heldAtMost = 0;
  /// What the profile and what its transform keeps may take: `maxBytes` less `heldAtMost`.
  [[nodiscard]] uint64_t spare() const { return maxBytes > heldAtMost ? maxBytes - heldAtMost : 0; }
  /// What building the transform of a profile of `held` bytes may take.
  [[nodiscard]] uint64_t whileBuilt(uint64_t held) const {
    const uint64_t taken = heldNow + held;
    return maxBytes > taken ? maxBytes - taken : 0;
  }
};

/// The profile of `size` bytes at `bytes` a file embeds, held in what `room` spares for it
/// (`alsoHeld` more bytes of it held elsewhere while it decodes, a library's copy, counted with
/// it): dropped, told on one line naming memory (colorProfileOverMemory), when they do not fit,
/// never the image; otherwise usableColorProfile of a copy, its transform built in what the
/// decode has not taken yet and keeping what is left beside all it holds.
[[nodiscard]] ColorProfile colorProfileWithin(const uint8_t* bytes, size_t size, ColorModel model, const ProfileRoom& room,
                                              uint64_t alsoHeld = 0);
/// The same for a profile of `size` bytes read through `read` where it lies (a file read as it
/// decodes): its size judged before a byte of it is read or held.
[[nodiscard]] ColorProfile colorProfileWithin(uint64_t size, const ColorProfileReader& read, ColorModel model,
                                              const ProfileRoom& room, uint64_t alsoHeld = 0);

/// Why `bytes` are no profile usableColorProfile would keep for `model` pixels, checked without
/// littlecms: empty when their header, tag table and the work they ask are within bounds.
[[nodiscard]] std::string colorProfileProblem(const uint8_t* bytes, size_t size, ColorModel model);

/// How the pixels given to convertToSRGB lie, 4 bytes each, and so the colour model they are
/// converted from; RGB comes out in the same places:
/// - RGBA: straight R, G, B, A bytes (a decoded image);
/// - premultipliedBGRA: premultiplied B, G, R, A (the drawing surfaces);
/// - grayRGBA: a grey value in R (and G and B), then A; R, G, B are written, A kept;
/// - CMYK, invertedCMYK: inks C, M, Y, K (a file with an Adobe marker stores them inverted: 255
///   for no ink); R, G, B are written, A becomes 255.
enum class PixelOrder { RGBA, premultipliedBGRA, grayRGBA, CMYK, invertedCMYK };

/// Converts `count` pixels at `pixels` from `profile` (one usableColorProfile kept for their
/// colour model) to sRGB in place, with the intent drawingIntent chooses; false, the pixels as
/// they were, when no conversion could be made.
[[nodiscard]] bool convertToSRGB(uint8_t* pixels, size_t count, PixelOrder order, const std::vector<uint8_t>& profile);

/// The rendering intent the pixels of the profile `bytes` are drawn with, as littlecms converts
/// with it: the intent its header names, perceptual (0), relative colorimetric (1) or saturation
/// (2), whose table (A2Bn, or the float D2Bn before it) littlecms reads, or the perceptual A2B0
/// when the profile has none for that intent; absolute colorimetric (3) as relative colorimetric,
/// the same table without the source's white scaled in (a drawing has no paper to simulate: a
/// print profile's paper would tint every image); perceptual for a header that names none, and
/// for a profile whose only table is a perceptual float one (D2B0), which littlecms would not fall
/// back to. Reads the header and the tag table's signatures, within `size`.
[[nodiscard]] uint32_t drawingIntent(const uint8_t* bytes, size_t size);

/// How many transforms this process has built (for tests: one a distinct profile and intent).
[[nodiscard]] size_t colorTransformsBuilt();

/// For tests: the cap of the transforms built from now on instead of kMaxColorTransformBytes (0:
/// that again).
void setColorTransformMemoryCapForTesting(size_t bytes);
/// For tests: runs `use` with a littlecms context (a cmsContext) whose memory is counted and capped
/// at `cap` bytes as a transform's is, deleted when `use` returns.
void withColorContextForTesting(size_t cap, const std::function<void(void* context)>& use);
/// For tests: `hook` is called with a profile's bytes as a transform of them is about to be built
/// (`building`, outside every lock), and as a thread starts waiting for another's build of them
/// (under the cache's lock: the hook must not block then); an empty function removes it.
void setColorTransformHookForTesting(std::function<void(const std::vector<uint8_t>& profile, bool building)> hook);

}  // namespace platform
