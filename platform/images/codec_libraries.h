// The codec libraries (libpng, libdeflate, libjpeg, libwebp with its demuxer, libheif with its HEVC decoder,
// giflib, libtiff) and littlecms, which converts
// colours between profiles, internal to platform/images: each is opened
// when the first image of its format is decoded or written, and every coder of this layer calls
// it through the function table below, never by linking it. A run without images never loads or
// relocates them. A table is null when its library (or one of its functions) is missing: that is
// reported once as a diagnostic, and images of that format are refused as undecodable or
// unwritable.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <lcms2.h>
#include <lcms2_plugin.h>  // the memory plug-in's type
#include <zlib.h>
#include <libdeflate.h>
#include <gif_lib.h>
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>
#include <tiffio.h>

#include "platform/process/shared_library.h"

namespace platform::codecs {

struct PNG {
  std::unique_ptr<SharedLibrary> library;
  // Reading.
  decltype(&png_create_read_struct) createReadStruct = nullptr;
  decltype(&png_destroy_read_struct) destroyReadStruct = nullptr;
  decltype(&png_set_read_fn) setReadFn = nullptr;
  decltype(&png_set_keep_unknown_chunks) setKeepUnknownChunks = nullptr;
  decltype(&png_read_info) readInfo = nullptr;
  decltype(&png_get_valid) getValid = nullptr;
  decltype(&png_get_IHDR) getIHDR = nullptr;
  decltype(&png_set_scale_16) setScale16 = nullptr;
  decltype(&png_set_gray_to_rgb) setGrayToRGB = nullptr;
  decltype(&png_set_expand) setExpand = nullptr;
  decltype(&png_set_gamma_fixed) setGammaFixed = nullptr;
  decltype(&png_get_gAMA_fixed) getGAMAFixed = nullptr;
  decltype(&png_get_iCCP) getICCP = nullptr;
  decltype(&png_free_data) freeData = nullptr;
  decltype(&png_set_add_alpha) setAddAlpha = nullptr;
  decltype(&png_set_interlace_handling) setInterlaceHandling = nullptr;
  decltype(&png_read_update_info) readUpdateInfo = nullptr;
  decltype(&png_read_image) readImage = nullptr;
  decltype(&png_read_row) readRow = nullptr;
  decltype(&png_longjmp) longjmp = nullptr;
  decltype(&png_create_info_struct) createInfoStruct = nullptr;
  decltype(&png_set_longjmp_fn) setLongjmpFn = nullptr;
  decltype(&png_get_io_ptr) getIoPtr = nullptr;
  decltype(&png_error) error = nullptr;

  /// What libpng's `png_jmpbuf(png)` gives: the jump buffer its errors return to.
  std::jmp_buf& jumpBuffer(png_structp png) const { return *setLongjmpFn(png, std::longjmp, sizeof(std::jmp_buf)); }
};

struct JPEG {
  std::unique_ptr<SharedLibrary> library;
  decltype(&jpeg_std_error) stdError = nullptr;
  // Decoding.
  decltype(&jpeg_CreateDecompress) createDecompress = nullptr;
  decltype(&jpeg_destroy_decompress) destroyDecompress = nullptr;
  decltype(&jpeg_mem_src) memorySource = nullptr;
  decltype(&jpeg_read_header) readHeader = nullptr;
  decltype(&jpeg_calc_output_dimensions) calcOutputDimensions = nullptr;
  decltype(&jpeg_start_decompress) startDecompress = nullptr;
  decltype(&jpeg_read_scanlines) readScanlines = nullptr;
  decltype(&jpeg_finish_decompress) finishDecompress = nullptr;
  decltype(&jpeg_set_marker_processor) setMarkerProcessor = nullptr;
  // Encoding.
  decltype(&jpeg_CreateCompress) createCompress = nullptr;
  decltype(&jpeg_destroy_compress) destroyCompress = nullptr;
  decltype(&jpeg_mem_dest) memoryDestination = nullptr;
  decltype(&jpeg_set_defaults) setDefaults = nullptr;
  decltype(&jpeg_set_quality) setQuality = nullptr;
  decltype(&jpeg_start_compress) startCompress = nullptr;
  decltype(&jpeg_write_scanlines) writeScanlines = nullptr;
  decltype(&jpeg_finish_compress) finishCompress = nullptr;
  decltype(&jpeg_write_icc_profile) writeICCProfile = nullptr;

  /// `jpeg_create_decompress` / `jpeg_create_compress`: the macros pass the version and size
  /// this code was compiled against, which the library checks.
  void createDecompressor(j_decompress_ptr info) const { createDecompress(info, JPEG_LIB_VERSION, sizeof *info); }
  void createCompressor(j_compress_ptr info) const { createCompress(info, JPEG_LIB_VERSION, sizeof *info); }
};

struct WebP {
  std::unique_ptr<SharedLibrary> library;
  decltype(&WebPGetInfo) getInfo = nullptr;
  decltype(&WebPDecodeRGBAInto) decodeRGBAInto = nullptr;
  // The advanced decoding API (a configuration, features, output into the caller's buffer).
  decltype(&WebPInitDecoderConfigInternal) initDecoderConfigInternal = nullptr;
  decltype(&WebPGetFeaturesInternal) getFeaturesInternal = nullptr;
  decltype(&WebPDecode) decode = nullptr;
  decltype(&WebPFreeDecBuffer) freeDecBuffer = nullptr;

  /// `WebPInitDecoderConfig` / `WebPGetFeatures`: the inline wrappers pass the ABI version this
  /// code was compiled against, which the library checks.
  bool initDecoderConfig(WebPDecoderConfig* config) const {
    return initDecoderConfigInternal(config, WEBP_DECODER_ABI_VERSION) != 0;
  }
  VP8StatusCode getFeatures(const uint8_t* data, size_t size, WebPBitstreamFeatures* features) const {
    return getFeaturesInternal(data, size, features, WEBP_DECODER_ABI_VERSION);
  }
};

/// libwebpdemux: the RIFF container of animated and extended WebP files.
struct WebPDemux {
  std::unique_ptr<SharedLibrary> library;
  decltype(&WebPDemuxInternal) demuxInternal = nullptr;
  decltype(&WebPDemuxDelete) demuxDelete = nullptr;
  decltype(&WebPDemuxGetI) getI = nullptr;
  decltype(&WebPDemuxGetFrame) getFrame = nullptr;
  decltype(&WebPDemuxReleaseIterator) releaseIterator = nullptr;
  decltype(&WebPDemuxGetChunk) getChunk = nullptr;
  decltype(&WebPDemuxReleaseChunkIterator) releaseChunkIterator = nullptr;

  // The animation decoder: frames composed onto the canvas.
  decltype(&WebPAnimDecoderOptionsInitInternal) animDecoderOptionsInitInternal = nullptr;
  decltype(&WebPAnimDecoderNewInternal) animDecoderNewInternal = nullptr;
  decltype(&WebPAnimDecoderGetNext) animDecoderGetNext = nullptr;
  decltype(&WebPAnimDecoderDelete) animDecoderDelete = nullptr;

  /// `WebPDemux`: complete data only (no partial state).
  WebPDemuxer* demux(const WebPData* data) const { return demuxInternal(data, 0, nullptr, WEBP_DEMUX_ABI_VERSION); }
  /// `WebPAnimDecoderOptionsInit` / `WebPAnimDecoderNew`, with this code's ABI version.
  bool initAnimDecoderOptions(WebPAnimDecoderOptions* options) const {
    return animDecoderOptionsInitInternal(options, WEBP_DEMUX_ABI_VERSION) != 0;
  }
  WebPAnimDecoder* animDecoder(const WebPData* data, const WebPAnimDecoderOptions* options) const {
    return animDecoderNewInternal(data, options, WEBP_DEMUX_ABI_VERSION);
  }
};

/// libheif: HEIF files (their HEVC images through libde265, which libheif loads itself).
struct HEIF {
  std::unique_ptr<SharedLibrary> library;
  decltype(&heif_context_alloc) contextAlloc = nullptr;
  decltype(&heif_context_free) contextFree = nullptr;
  decltype(&heif_context_set_maximum_image_size_limit) setMaximumImageSizeLimit = nullptr;
  decltype(&heif_context_set_max_decoding_threads) setMaxDecodingThreads = nullptr;
  decltype(&heif_context_read_from_memory_without_copy) readFromMemoryWithoutCopy = nullptr;
  decltype(&heif_context_get_primary_image_handle) primaryImageHandle = nullptr;
  decltype(&heif_image_handle_release) handleRelease = nullptr;
  decltype(&heif_image_handle_get_width) handleWidth = nullptr;
  decltype(&heif_image_handle_get_height) handleHeight = nullptr;
  decltype(&heif_image_handle_has_alpha_channel) handleHasAlpha = nullptr;
  decltype(&heif_image_handle_get_luma_bits_per_pixel) handleLumaBits = nullptr;
  decltype(&heif_image_handle_get_chroma_bits_per_pixel) handleChromaBits = nullptr;
  decltype(&heif_image_handle_get_ispe_width) handleCodedWidth = nullptr;
  decltype(&heif_image_handle_get_ispe_height) handleCodedHeight = nullptr;
  decltype(&heif_image_handle_get_color_profile_type) handleProfileType = nullptr;
  decltype(&heif_image_handle_get_raw_color_profile_size) handleRawProfileSize = nullptr;
  decltype(&heif_image_handle_get_raw_color_profile) handleRawProfile = nullptr;
  decltype(&heif_image_handle_get_nclx_color_profile) handleNclxProfile = nullptr;
  decltype(&heif_nclx_color_profile_free) nclxProfileFree = nullptr;
  decltype(&heif_decoding_options_alloc) decodingOptionsAlloc = nullptr;
  decltype(&heif_decoding_options_free) decodingOptionsFree = nullptr;
  decltype(&heif_decode_image) decodeImage = nullptr;
  decltype(&heif_image_release) imageRelease = nullptr;
  decltype(&heif_image_get_colorspace) imageColorspace = nullptr;
  decltype(&heif_image_get_chroma_format) imageChroma = nullptr;
  decltype(&heif_image_get_width) imageWidth = nullptr;
  decltype(&heif_image_get_height) imageHeight = nullptr;
  decltype(&heif_image_get_bits_per_pixel_range) imageBitsRange = nullptr;
  decltype(&heif_image_get_plane_readonly) imagePlane = nullptr;
  decltype(&heif_image_has_channel) imageHasChannel = nullptr;
  // A decoder of HEVC pictures of the layer's own (heif_planes.h) and the pictures it makes.
  decltype(&heif_register_decoder_plugin) registerDecoderPlugin = nullptr;
  decltype(&heif_image_create) imageCreate = nullptr;
  decltype(&heif_image_add_plane) imageAddPlane = nullptr;
  decltype(&heif_image_get_plane) imageWritablePlane = nullptr;
  decltype(&heif_nclx_color_profile_alloc) nclxProfileAlloc = nullptr;
  decltype(&heif_image_set_nclx_color_profile) imageSetNclxProfile = nullptr;
};

/// libde265: HEVC pictures, decoded by the layer's own decoder plugin for libheif.
struct DE265 {
  std::unique_ptr<SharedLibrary> library;
  decltype(&de265_init) init = nullptr;  // its tables, made once a process (heif_planes.h)
  decltype(&de265_new_decoder) newDecoder = nullptr;
  decltype(&de265_free_decoder) freeDecoder = nullptr;
  decltype(&de265_set_parameter_bool) setParameterBool = nullptr;
  decltype(&de265_start_worker_threads) startWorkerThreads = nullptr;
  decltype(&de265_set_image_allocation_functions) setImageAllocationFunctions = nullptr;
  decltype(&de265_set_image_plane) setImagePlane = nullptr;
  decltype(&de265_push_NAL) pushNAL = nullptr;
  decltype(&de265_flush_data) flushData = nullptr;
  decltype(&de265_decode) decode = nullptr;
  decltype(&de265_reset) reset = nullptr;
  decltype(&de265_get_next_picture) nextPicture = nullptr;
  decltype(&de265_release_next_picture) releaseNextPicture = nullptr;
  decltype(&de265_get_image_width) imageWidth = nullptr;
  decltype(&de265_get_image_height) imageHeight = nullptr;
  decltype(&de265_get_chroma_format) chromaFormat = nullptr;
  decltype(&de265_get_bits_per_pixel) bitsPerPixel = nullptr;
  decltype(&de265_get_image_plane) imagePlane = nullptr;
  decltype(&de265_get_image_matrix_coefficients) matrixCoefficients = nullptr;
  decltype(&de265_get_image_colour_primaries) colourPrimaries = nullptr;
  decltype(&de265_get_image_transfer_characteristics) transferCharacteristics = nullptr;
  decltype(&de265_get_image_full_range_flag) fullRangeFlag = nullptr;
};

/// giflib: the records of a GIF file and the LZW decoding of an image's rows.
struct GIF {
  std::unique_ptr<SharedLibrary> library;
  decltype(&DGifOpen) open = nullptr;
  decltype(&DGifCloseFile) close = nullptr;
  decltype(&DGifGetRecordType) recordType = nullptr;
  decltype(&DGifGetImageDesc) imageDesc = nullptr;
  decltype(&DGifGetLine) line = nullptr;
  decltype(&DGifGetExtension) extension = nullptr;
  decltype(&DGifGetExtensionNext) extensionNext = nullptr;
  decltype(&DGifGetCodeNext) codeNext = nullptr;
};

/// libtiff: a TIFF file's directories, opened over the caller's bytes or file with options of its own
/// (a cap on every allocation, error handlers of the file's own).
struct TIFF {
  std::unique_ptr<SharedLibrary> library;
  decltype(&TIFFOpenOptionsAlloc) optionsAlloc = nullptr;
  decltype(&TIFFOpenOptionsFree) optionsFree = nullptr;
  decltype(&TIFFOpenOptionsSetMaxSingleMemAlloc) setMaxSingleMemAlloc = nullptr;
  decltype(&TIFFOpenOptionsSetErrorHandlerExtR) setErrorHandler = nullptr;
  decltype(&TIFFOpenOptionsSetWarningHandlerExtR) setWarningHandler = nullptr;
  decltype(&TIFFClientOpenExt) clientOpen = nullptr;
  decltype(&TIFFClose) close = nullptr;
  decltype(&TIFFGetField) getField = nullptr;
  decltype(&TIFFGetFieldDefaulted) getFieldDefaulted = nullptr;
  decltype(&TIFFSetField) setField = nullptr;  // JPEGCOLORMODE: JPEG's YCbCr read as RGB
  decltype(&TIFFIsTiled) isTiled = nullptr;
  decltype(&TIFFScanlineSize64) scanlineSize = nullptr;
  decltype(&TIFFReadScanline) readScanline = nullptr;
  decltype(&TIFFTileSize64) tileSize = nullptr;
  decltype(&TIFFReadTile) readTile = nullptr;
  // The pieces a file stores its rows in, and their sizes as stored (a file not in memory is read
  // a piece at a time).
  decltype(&TIFFNumberOfStrips) numberOfStrips = nullptr;
  decltype(&TIFFNumberOfTiles) numberOfTiles = nullptr;
  decltype(&TIFFGetStrileByteCount) strileByteCount = nullptr;
};

/// littlecms: ICC profiles read from memory and pixels converted between them, each in a context
/// of its caller's whose memory comes from the caller's plug-in (the context's user data).
struct LCMS {
  std::unique_ptr<SharedLibrary> library;
  decltype(&cmsCreateContext) createContext = nullptr;
  decltype(&cmsDeleteContext) deleteContext = nullptr;
  decltype(&cmsGetContextUserData) getContextUserData = nullptr;
  decltype(&cmsOpenProfileFromMemTHR) openProfileFromMem = nullptr;
  decltype(&cmsCreate_sRGBProfileTHR) createSRGBProfile = nullptr;
  decltype(&cmsCloseProfile) closeProfile = nullptr;
  decltype(&cmsGetColorSpace) getColorSpace = nullptr;
  decltype(&cmsGetDeviceClass) getDeviceClass = nullptr;
  decltype(&cmsGetHeaderRenderingIntent) getHeaderRenderingIntent = nullptr;
  decltype(&cmsCreateTransformTHR) createTransform = nullptr;
  decltype(&cmsDoTransform) doTransform = nullptr;
  decltype(&cmsDeleteTransform) deleteTransform = nullptr;
  // Profiles made from a description (a HEIF file's primaries and transfer curve).
  decltype(&cmsCreateRGBProfileTHR) createRGBProfile = nullptr;
  decltype(&cmsBuildParametricToneCurve) buildParametricToneCurve = nullptr;
  decltype(&cmsFreeToneCurve) freeToneCurve = nullptr;
  decltype(&cmsSaveProfileToMem) saveProfileToMem = nullptr;
};

/// zlib's deflating and checksum, for the PNGs this layer writes (png_coding.h: their chunks, a
/// picture deflated as its rows come, an iCCP chunk's profile).
struct ZLib {
  std::unique_ptr<SharedLibrary> library;
  decltype(&deflateInit2_) initDeflateInternal = nullptr;
  decltype(&deflate) runDeflate = nullptr;
  decltype(&deflateEnd) endDeflate = nullptr;
  decltype(&crc32) crc = nullptr;

  /// zlib's deflateInit2 (a macro over deflateInit2_ and the header's version).
  int initDeflate(z_stream* stream, int level, int method, int windowBits, int memLevel, int strategy) const {
    return initDeflateInternal(stream, level, method, windowBits, memLevel, strategy, ZLIB_VERSION,
                               static_cast<int>(sizeof(z_stream)));
  }
};

/// libdeflate, for a PNG's picture deflated whole (png_coding.h).
struct Deflate {
  std::unique_ptr<SharedLibrary> library;
  decltype(&libdeflate_alloc_compressor) allocCompressor = nullptr;
  decltype(&libdeflate_zlib_compress) zlibCompress = nullptr;
  decltype(&libdeflate_zlib_compress_bound) zlibCompressBound = nullptr;
  decltype(&libdeflate_free_compressor) freeCompressor = nullptr;
};

/// Libraries a format's decoder maps at its first use that nothing else of a process maps, as the
/// decoders' table names them (ImageDecoder::libraries, image_decoders.h): what they keep resident
/// once mapped, and whether this process has mapped them yet. The driver counts them in a decode's
/// figure and against its bound until they are mapped (a program's bound leaves them out of the
/// process's own memory: DecodeBounds::ofProcess).
struct FirstUseLibraries {
  uint64_t residentBytes;
  bool (*mapped)();

  /// What mapping them would add to this process now: their resident bytes until they are mapped.
  [[nodiscard]] uint64_t unmappedBytes() const { return mapped() ? 0 : residentBytes; }
};

/// Whether this process has opened libde265 (de265() called).
[[nodiscard]] bool de265Mapped();

/// What a HEIF's decoder maps: libde265 and the C++ runtime it links (libstdc++, libgcc_s), 1.8 MB
/// resident once mapped (a Release Pushmend: 13.3 MB before a HEIF's header is read, 15.2 to 15.5 MB
/// once it is; without it a 2001 x 1333 HEIC reckoned at 8.99 MB of a 9 MB bound peaked at 24,448
/// to 24,700 KiB of Pushmend's 24 MB).
inline constexpr FirstUseLibraries kHEVCLibraries{1792u * 1024u, de265Mapped};

/// The library's table, opened and bound on the first call (once per process, whatever the
/// outcome); null when it cannot be used. A library the loader had not the memory to map throws
/// std::bad_alloc at each call.
[[nodiscard]] const PNG* png();
[[nodiscard]] const JPEG* jpeg();
[[nodiscard]] const WebP* webp();
[[nodiscard]] const WebPDemux* webpDemux();
[[nodiscard]] const LCMS* lcms();
[[nodiscard]] const ZLib* zlib();
[[nodiscard]] const Deflate* deflate();
[[nodiscard]] const HEIF* heif();
[[nodiscard]] const DE265* de265();
[[nodiscard]] const GIF* gif();
[[nodiscard]] const TIFF* tiff();

}  // namespace platform::codecs
