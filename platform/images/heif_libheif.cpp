// See heif_libheif.h.
#include "platform/images/heif_libheif.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/images/heif_coding.h"
#include "platform/images/heif_planes.h"
#include "platform/images/orientation.h"

namespace platform::heif {

namespace {

/// An HEVC decoder for libheif over libde265 (HEVCPicture), for the pictures libheif makes whole
/// (an image with an alpha plane, a crop, an overlay): each picture in planes of its own samples.
struct HEVCDecoder {
  HEVCPicture picture;
  std::vector<uint8_t> units;  // the NAL units pushed, each after its length in 4 bytes
  bool failed = false;

  // The error carries its message as a bare pointer, so pass only text that outlives the call,
  // such as a string literal.
  static heif_error failure(const char* message) {
    return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message};
  }
  static const char* name() { return "platform HEVC"; }
  // libheif picks the plug-in that answers highest for a format; 0 turns the format down.
  static int supports(heif_compression_format format) { return format == heif_compression_HEVC ? 200 : 0; }
  // libheif holds the decoder as an untyped pointer until it hands it to release, whose cast back
  // lets delete run the destructor.
  static heif_error make(void** out) {
    *out = new HEVCDecoder;
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
  }
  static void release(void* decoder) { delete static_cast<HEVCDecoder*>(decoder); }
  // Appends a copy, since the buffer is libheif's again once the call returns; the pushes add up
  // until decode takes them all as one picture.
  static heif_error push(void* decoder, const void* data, size_t size) {
    auto* self = static_cast<HEVCDecoder*>(decoder);
    const auto* bytes = static_cast<const uint8_t*>(data);
    self->units.insert(self->units.end(), bytes, bytes + size);
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
  }
  // Decodes the units gathered so far and copies the planes into a new libheif image. The image
  // passes to libheif only when it is stored in out, as the last step, so a failure on the way
  // leaves out unset.
  static heif_error decode(void* decoder, heif_image** out) {
    auto* self = static_cast<HEVCDecoder*>(decoder);
    const codecs::HEIF& lib = *codecs::heif();
    // libheif hands the configuration's units and the picture's alike, each after 4 bytes of
    // length: an empty configuration of that length size.
    static constexpr uint8_t kConfiguration[23] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0};
    // Serves a decode on a thread where LibheifImage::rows has set no cap.
    PictureCap fallback;
    PictureCap& cap = pluginCap != nullptr ? *pluginCap : fallback;
    const bool pushed = self->picture.push(kConfiguration, sizeof kConfiguration, self->units.data(), self->units.size(), cap);
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity,
    // so this buffer is not held during the decode.
    std::vector<uint8_t>().swap(self->units);
    if (!pushed || !self->picture.decode()) return failure("no picture decoded");
    const DecodedPlanes& picture = self->picture.picture();
    const int width = picture.width[0], height = picture.height[0];
    const bool grey = picture.chroma == de265_chroma_mono;
    const heif_chroma chroma = grey                                 ? heif_chroma_monochrome
                               : picture.chroma == de265_chroma_420 ? heif_chroma_420
                               : picture.chroma == de265_chroma_422 ? heif_chroma_422
                                                                    : heif_chroma_444;
    heif_image* image = nullptr;
    if (lib.imageCreate(width, height, grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr, chroma, &image)
            .code != heif_error_Ok) {
      return failure("no picture");
    }
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    for (int c = 0; c < (grey ? 1 : 3); ++c) {
      const int w = picture.width[c], h = picture.height[c], bits = picture.bits[c];
      const int from = picture.stride[c];
      int to = 0;
      const uint8_t* source = picture.plane[c];
      // The image is still this function's own here, so it has to be released before the failure
      // is returned.
      if (source == nullptr || lib.imageAddPlane(image, channels[c], w, h, bits).code != heif_error_Ok) {
        lib.imageRelease(image);
        return failure("no plane");
      }
      uint8_t* target = lib.imageWritablePlane(image, channels[c], &to);
      // The two strides may differ, so only the samples' bytes are copied, row by row: 100 samples
      // of 10 bits are 200 bytes.
      const size_t rowBytes = size_t(w) * (bits > 8 ? 2 : 1);
      for (int y = 0; y < h; ++y) std::memcpy(target + size_t(y) * to, source + size_t(y) * from, rowBytes);
    }
    // The picture's own description of its colours, as libheif's decoder gives it.
    heif_color_profile_nclx* nclx = lib.nclxProfileAlloc();
    // When no profile can be allocated, the picture still goes out, without its colours described.
    if (nclx != nullptr) {
      nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(picture.matrix);
      nclx->color_primaries = static_cast<heif_color_primaries>(picture.primaries);
      nclx->transfer_characteristics = static_cast<heif_transfer_characteristics>(picture.transfer);
      nclx->full_range_flag = static_cast<uint8_t>(picture.fullRange);
      lib.imageSetNclxProfile(image, nclx);
      lib.nclxProfileFree(nclx);
    }
    *out = image;
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
  }
};

}  // namespace

// One per thread, because libheif's plug-in calls carry no argument through which a caller could
// pass a cap. This relies on HEIFFile asking for no decoding threads: a decode on another thread
// would find a null pointer here and use the fallback cap.
thread_local PictureCap* pluginCap = nullptr;

// The lambda runs on the first call only, and its answer, a failure too, is kept for every later
// one.
bool registerHEVCDecoder(const codecs::HEIF& lib) {
  static const bool registered = [&lib] {
    if (codecs::de265() == nullptr) return false;
    // Static because libheif keeps the pointer it is given, not a copy of the struct.
    static const heif_decoder_plugin plugin = {1,       HEVCDecoder::name,    nullptr,           nullptr,
                                               HEVCDecoder::supports, HEVCDecoder::make, HEVCDecoder::release,
                                               HEVCDecoder::push,     HEVCDecoder::decode, nullptr,
                                               nullptr};
    return lib.registerDecoderPlugin(&plugin).code == heif_error_Ok;
  }();
  return registered;
}

// Any failure leaves the handle null, which is how a caller tells. The context reads the bytes in
// place, so they must outlive this object.
HEIFFile::HEIFFile(const codecs::HEIF& lib, const uint8_t* bytes, size_t size) : lib_(lib), context_(lib.contextAlloc()) {
  if (context_ == nullptr) return;
  // Set before the file is read, so that the limit already holds while libheif parses it.
  lib.setMaximumImageSizeLimit(context_, static_cast<int>(kHEIFMaxSide));
  // A grid's tiles are decoded one after another on the caller's thread.
  lib.setMaxDecodingThreads(context_, 0);
  if (lib.readFromMemoryWithoutCopy(context_, bytes, size, nullptr).code != heif_error_Ok) return;
  if (lib.primaryImageHandle(context_, &handle_).code != heif_error_Ok) handle_ = nullptr;
}

HEIFFile::~HEIFFile() {
  // The handle belongs to the context's file, so it goes first.
  if (handle_ != nullptr) lib_.handleRelease(handle_);
  if (context_ != nullptr) lib_.contextFree(context_);
}

// Decodes the image to separate R, G, B and alpha planes, checks that each has the expected size,
// then builds every shown row by looking up where its pixels are stored. All checks come before
// the first row is added, so a false return has added none.
bool addRGBRows(const codecs::HEIF& lib, const heif_image_handle* handle, uint32_t width, uint32_t height, bool alpha,
                int orientation, ScaledBitmap& scaler) {
  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(lib.decodingOptionsAlloc(),
                                                                                   lib.decodingOptionsFree);
  if (!options) return false;
  options->convert_hdr_to_8bit = 1;
  heif_image* decoded = nullptr;
  if (lib.decodeImage(handle, &decoded, heif_colorspace_RGB, heif_chroma_444, options.get()).code != heif_error_Ok ||
      decoded == nullptr) {
    return false;
  }
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(decoded, lib.imageRelease);
  const int planeWidth = lib.imageWidth(decoded, heif_channel_R);
  const int planeHeight = lib.imageHeight(decoded, heif_channel_R);
  if (planeWidth != static_cast<int>(width) || planeHeight != static_cast<int>(height)) return false;
  const heif_channel channels[4] = {heif_channel_R, heif_channel_G, heif_channel_B, heif_channel_Alpha};
  const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int strides[4] = {0, 0, 0, 0};
  // When alpha is asked for but libheif made no such plane, three channels are read and each pixel
  // is made opaque.
  const int count = alpha && lib.imageHasChannel(decoded, heif_channel_Alpha) ? 4 : 3;
  // Planes of more than 8 bits (libheif keeps a deep picture's, and its alpha's, at their own
  // depths) hold a sample in two bytes, rounded here to 8 bits each at its own depth.
  int bits[4] = {8, 8, 8, 8};
  for (int c = 0; c < count; ++c) {
    bits[c] = lib.imageBitsRange(decoded, channels[c]);
    // Every channel is read at the same coordinates, so a plane of another size would be read out
    // of its bounds.
    if (bits[c] < 8 || bits[c] > 16 || lib.imageWidth(decoded, channels[c]) != planeWidth ||
        lib.imageHeight(decoded, channels[c]) != planeHeight) {
      return false;
    }
    planes[c] = lib.imagePlane(decoded, channels[c], &strides[c]);
    if (planes[c] == nullptr || strides[c] < planeWidth * (bits[c] > 8 ? 2 : 1)) return false;
  }
  // A deeper sample is clamped to its depth's top value and scaled with rounding: at 10 bits, 512
  // gives (512 * 255 + 511) / 1023 = 128, and 1023 gives 255.
  const auto sample = [&](int c, uint32_t x, uint32_t y) -> uint8_t {
    const uint8_t* line = planes[c] + size_t{y} * static_cast<size_t>(strides[c]);
    if (bits[c] == 8) return line[x];
    uint16_t value = 0;
    std::memcpy(&value, line + size_t{x} * 2, 2);
    const uint32_t top = (1u << bits[c]) - 1;
    return static_cast<uint8_t>((std::min<uint32_t>(value, top) * 255 + top / 2) / top);
  };
  const bool swaps = orientationSwapsSides(static_cast<uint32_t>(orientation));
  const uint32_t shownWidth = swaps ? height : width, shownHeight = swaps ? width : height;
  std::vector<uint8_t> row(size_t{shownWidth} * 4);
  for (uint32_t y = 0; y < shownHeight; ++y) {
    uint8_t* out = row.data();
    for (uint32_t x = 0; x < shownWidth; ++x, out += 4) {
      // The lookup takes the stored sides, not the shown ones, though x and y count in the shown
      // picture.
      const auto [sx, sy] = storedPlace(x, y, width, height, orientation);
      for (int c = 0; c < 3; ++c) out[c] = sample(c, sx, sy);
      out[3] = count == 4 ? sample(3, sx, sy) : 255;
    }
    scaler.addRow(row.data());
  }
  return true;
}

// A box with a 64-bit size has that size between its type and its body, so the four bytes before
// the body are not the type and the answer is false. A body offset under 8 leaves no room for a
// size and a type.
bool turnsRenamable(const HEIFLayout& layout) {
  for (size_t i = 0; i < layout.properties.size(); ++i) {
    const uint32_t type = layout.propertyTypes[i];
    if (type != fourCC("irot") && type != fourCC("imir")) continue;
    const size_t body = layout.properties[i].first;
    if (body < 8 || bigEndian32(layout.meta + body - 4) != type) return false;
  }
  return true;
}

// The reason is filled in only when libheif's reading of the file fails or disagrees with the
// layout; a missing library or a failed read returns false without one.
bool LibheifImage::start(const HEIFInput& input, const HEIFLayout& layout, bool asCoded, std::string& reason) {
  asCoded_ = asCoded;
  lib_ = codecs::heif();
  if (lib_ == nullptr || !registerHEVCDecoder(*lib_)) return false;
  const uint8_t* bytes = input.bytes;
  // libheif needs the file in memory, and the renaming below must not write into the caller's
  // bytes. Otherwise those bytes are used in place and must stay alive until the rows are made.
  if (input.file != nullptr || asCoded) {
    whole_.resize(static_cast<size_t>(input.size));
    if (!input.read(0, whole_.size(), whole_.data())) return false;
    bytes = whole_.data();
  }
  if (asCoded) {
    // Its 'irot' and 'imir' boxes renamed to free space, so that libheif gives the picture as
    // coded, the row filter turning it (libheif mirrors no picture of more than 8 bits; every
    // picture is turned so on either road).
    for (size_t i = 0; i < layout.properties.size(); ++i) {
      const uint32_t type = layout.propertyTypes[i];
      if (type != fourCC("irot") && type != fourCC("imir")) continue;
      // The property's offset counts from the start of 'meta', so the box's place in that is
      // added: with 'meta' at 100 and a body at 60, the type is at 156. Only the type changes;
      // sizes, offsets and the order of the properties stay, so the items' references to them
      // still hold. turnsRenamable must have held for the layout.
      const uint64_t at = layout.metaAt + layout.properties[i].first - 4;
      std::memcpy(whole_.data() + at, "free", 4);
    }
  }
  // Made after the renaming, because the constructor already parses the boxes.
  file_.emplace(*lib_, bytes, static_cast<size_t>(input.size));
  const uint32_t shownWidth = asCoded ? layout.codedWidth : layout.width;
  const uint32_t shownHeight = asCoded ? layout.codedHeight : layout.height;
  if (file_->handle() == nullptr ||
      !sizeClaimHolds(static_cast<uint32_t>(lib_->handleWidth(file_->handle())),
                      static_cast<uint32_t>(lib_->handleHeight(file_->handle())), shownWidth, shownHeight)) {
    reason = "that libheif does not read";
    return false;
  }
  return true;
}

// Only to be called after start has returned true, since the library and the file are used
// unchecked.
bool LibheifImage::rows(const HEIFLayout& layout, PictureCap& cap, ScaledBitmap& bitmap) {
  // The plug-in's cap is this decode's while libheif decodes, and no longer, however it ends.
  struct CapInUse {
    explicit CapInUse(PictureCap& cap) { pluginCap = &cap; }
    // Cleared on every way out, an exception too, or the next decode on this thread would use a
    // cap that no longer exists.
    ~CapInUse() { pluginCap = nullptr; }
    CapInUse(const CapInUse&) = delete;
    CapInUse& operator=(const CapInUse&) = delete;
  } inUse(cap);
  // Unless as coded, libheif has already made the turns, so orientation 1 keeps them from being
  // made twice.
  return addRGBRows(*lib_, file_->handle(), asCoded_ ? layout.codedWidth : layout.width,
                    asCoded_ ? layout.codedHeight : layout.height, layout.alpha, asCoded_ ? layout.orientation : 1,
                    bitmap);
}

}  // namespace platform::heif
