// See codec_libraries.h.
#include "platform/images/codec_libraries.h"

#include <atomic>
#include <new>
#include <string>

#include "platform/process/diagnostics.h"

namespace platform::codecs {

namespace {

/// Opens `soname` and binds the table's functions (`bindAll` takes the library and the error
/// text); a missing library or function is reported once and leaves the codec unusable. A library
/// the loader had not the memory to map sets `lackedMemory` instead (see `usable`).
template <class Table, class Bind>
const Table* load(const char* soname, bool& lackedMemory, Bind bindAll) {
  // Filled in place by the steps below and handed out only when complete. Should this allocation
  // throw, the exception leaves the caller's static initialiser unfinished, so the next call of
  // that accessor starts the load afresh.
  auto* table = new Table;  // never destroyed: coding may run on pool threads while the process ends
  std::string error;
  // The library is stored in the table itself, so it stays held as long as the function pointers
  // taken from it can be called.
  table->library = SharedLibrary::open(soname, error);
  // The order matters: the library is tested before it is dereferenced for the binding. A table
  // gets out only with each of its listed functions bound, so a caller tests the one table pointer
  // for null and not the single functions.
  if (table->library && bindAll(*table->library, *table, error)) return table;
  // Both failures arrive here with their text in the same string: the library that did not open,
  // and the function that was not found in it. The text decides whether memory ran short or the
  // codec counts as missing.
  if (loaderLackedMemory(error)) {
    // No diagnostic here, and no throw either. Throwing inside the caller's static initialiser
    // would leave the static unset and make the next call load again; the flag lets the load end
    // with a null table and `usable` throw afterwards.
    lackedMemory = true;
  } else {
    // An empty error text falls back to the library's file name, so the line still tells which
    // codec is meant: "libwebp.so.7", say.
    reportDiagnostic("images: " + unloadableLibraryText("the codec library", error.empty() ? std::string(soname) : error));
  }
  // The accessor keeps this null in its static, so a failed load is not tried again while the
  // process lives, even if the library is installed meanwhile.
  return nullptr;
}

/// The loaded table. Memory its library could not be loaded with is a lack of memory like any
/// other of the coding (std::bad_alloc), told by whoever meets it, not a codec missing.
template <class Table>
const Table* usable(const Table* table, bool lackedMemory) {
  // The flag is never cleared once set, so the accessor that met the shortage throws on later
  // calls too, and callers must be ready for the exception on any call, not just the first.
  if (lackedMemory) throw std::bad_alloc();
  // May be null: the library or one of its functions is missing, and the caller has to do without
  // the codec.
  return table;
}

}  // namespace

// The pattern of the accessors below: the first call loads and binds, later ones return the stored
// pointer. The language lets one thread run a static's initialiser while others arriving meanwhile
// wait for it, so the accessor needs no lock of its own.
const PNG* png() {
  // Declared before the table because the table's initialiser writes it through a reference, and
  // static so that later calls, which skip that initialiser, still see the result. It is written
  // within the guarded initialisation alone, hence a plain bool.
  static bool lacked = false;
  // The number after ".so." is the library's binary interface. It has to match the declarations
  // the table's function types follow, so changing it means checking those types too.
  static const PNG* const table = load<PNG>("libpng16.so.16", lacked, [](const SharedLibrary& l, PNG& t, std::string& e) {
    // The chain stops at the first function not found. A name listed here is thereby required:
    // adding one that an installed library lacks makes PNG unusable as a whole. The names are
    // strings, so a misspelling shows at run time and not in the build. png_set_longjmp_fn is the
    // function behind libpng's png_jmpbuf macro.
    return l.bind(t.createReadStruct, "png_create_read_struct", e) &&
           l.bind(t.destroyReadStruct, "png_destroy_read_struct", e) && l.bind(t.setReadFn, "png_set_read_fn", e) &&
           l.bind(t.setKeepUnknownChunks, "png_set_keep_unknown_chunks", e) &&
           l.bind(t.readInfo, "png_read_info", e) && l.bind(t.getValid, "png_get_valid", e) &&
           l.bind(t.getIHDR, "png_get_IHDR", e) && l.bind(t.setScale16, "png_set_scale_16", e) &&
           l.bind(t.setGrayToRGB, "png_set_gray_to_rgb", e) && l.bind(t.setExpand, "png_set_expand", e) &&
           l.bind(t.setGammaFixed, "png_set_gamma_fixed", e) && l.bind(t.getGAMAFixed, "png_get_gAMA_fixed", e) &&
           l.bind(t.getICCP, "png_get_iCCP", e) && l.bind(t.freeData, "png_free_data", e) &&
           l.bind(t.setAddAlpha, "png_set_add_alpha", e) &&
           l.bind(t.setInterlaceHandling, "png_set_interlace_handling", e) &&
           l.bind(t.readUpdateInfo, "png_read_update_info", e) && l.bind(t.readImage, "png_read_image", e) &&
           l.bind(t.readRow, "png_read_row", e) &&
           l.bind(t.longjmp, "png_longjmp", e) &&
           l.bind(t.createInfoStruct, "png_create_info_struct", e) &&
           l.bind(t.setLongjmpFn, "png_set_longjmp_fn", e) && l.bind(t.getIoPtr, "png_get_io_ptr", e) &&
           l.bind(t.error, "png_error", e);
  });
  return usable(table, lacked);
}

// Decoding and encoding share one table, so a library without, say, jpeg_write_icc_profile is
// turned down for reading JPEGs as well.
const JPEG* jpeg() {
  static bool lacked = false;
  static const JPEG* const table = load<JPEG>("libjpeg.so.62", lacked, [](const SharedLibrary& l, JPEG& t, std::string& e) {
    // jpeg_CreateDecompress and jpeg_CreateCompress, with their capital C, are the exported
    // functions; the lower-case jpeg_create_ forms are macros of the header that add the library
    // version and the structure's size, which a direct call has to pass itself.
    return l.bind(t.stdError, "jpeg_std_error", e) && l.bind(t.createDecompress, "jpeg_CreateDecompress", e) &&
           l.bind(t.destroyDecompress, "jpeg_destroy_decompress", e) &&
           l.bind(t.memorySource, "jpeg_mem_src", e) && l.bind(t.readHeader, "jpeg_read_header", e) &&
           l.bind(t.calcOutputDimensions, "jpeg_calc_output_dimensions", e) &&
           l.bind(t.startDecompress, "jpeg_start_decompress", e) &&
           l.bind(t.readScanlines, "jpeg_read_scanlines", e) &&
           l.bind(t.finishDecompress, "jpeg_finish_decompress", e) &&
           l.bind(t.setMarkerProcessor, "jpeg_set_marker_processor", e) &&
           l.bind(t.createCompress, "jpeg_CreateCompress", e) &&
           l.bind(t.destroyCompress, "jpeg_destroy_compress", e) && l.bind(t.memoryDestination, "jpeg_mem_dest", e) &&
           l.bind(t.setDefaults, "jpeg_set_defaults", e) && l.bind(t.setQuality, "jpeg_set_quality", e) &&
           l.bind(t.startCompress, "jpeg_start_compress", e) &&
           l.bind(t.writeScanlines, "jpeg_write_scanlines", e) && l.bind(t.finishCompress, "jpeg_finish_compress", e) &&
           l.bind(t.writeICCProfile, "jpeg_write_icc_profile", e);
  });
  return usable(table, lacked);
}

// Holds the still-picture functions. The container and animation functions come from a library of
// their own, through webpDemux(), and either table can be null while the other is usable.
const WebP* webp() {
  static bool lacked = false;
  static const WebP* const table = load<WebP>("libwebp.so.7", lacked, [](const SharedLibrary& l, WebP& t, std::string& e) {
    // The names ending in Internal are the exported ones: libwebp's header wraps them in inline
    // functions that add the ABI version, which a call through this table must supply.
    return l.bind(t.getInfo, "WebPGetInfo", e) && l.bind(t.decodeRGBAInto, "WebPDecodeRGBAInto", e) &&
           l.bind(t.initDecoderConfigInternal, "WebPInitDecoderConfigInternal", e) &&
           l.bind(t.getFeaturesInternal, "WebPGetFeaturesInternal", e) && l.bind(t.decode, "WebPDecode", e) &&
           l.bind(t.freeDecBuffer, "WebPFreeDecBuffer", e);
  });
  return usable(table, lacked);
}

const WebPDemux* webpDemux() {
  static bool lacked = false;
  static const WebPDemux* const table =
      load<WebPDemux>("libwebpdemux.so.2", lacked, [](const SharedLibrary& l, WebPDemux& t, std::string& e) {
        // WebPDemux, WebPAnimDecoderNew and WebPAnimDecoderOptionsInit are likewise inline
        // wrappers in the header, so their Internal forms are bound. Iterators and the animation
        // decoder have release functions of their own, bound beside those that fill or create
        // them.
        return l.bind(t.demuxInternal, "WebPDemuxInternal", e) && l.bind(t.demuxDelete, "WebPDemuxDelete", e) &&
               l.bind(t.getI, "WebPDemuxGetI", e) && l.bind(t.getFrame, "WebPDemuxGetFrame", e) &&
               l.bind(t.releaseIterator, "WebPDemuxReleaseIterator", e) &&
               l.bind(t.getChunk, "WebPDemuxGetChunk", e) &&
               l.bind(t.releaseChunkIterator, "WebPDemuxReleaseChunkIterator", e) &&
               l.bind(t.animDecoderOptionsInitInternal, "WebPAnimDecoderOptionsInitInternal", e) &&
               l.bind(t.animDecoderNewInternal, "WebPAnimDecoderNewInternal", e) &&
               l.bind(t.animDecoderGetNext, "WebPAnimDecoderGetNext", e) &&
               l.bind(t.animDecoderDelete, "WebPAnimDecoderDelete", e);
      });
  return usable(table, lacked);
}

const LCMS* lcms() {
  static bool lacked = false;
  static const LCMS* const table = load<LCMS>("liblcms2.so.2", lacked, [](const SharedLibrary& l, LCMS& t, std::string& e) {
    // The symbols ending in THR are Little CMS's variants that take a context as their first
    // argument; the fields' names drop the suffix, so the context is easily forgotten when reading
    // a call.
    return l.bind(t.createContext, "cmsCreateContext", e) && l.bind(t.deleteContext, "cmsDeleteContext", e) &&
           l.bind(t.getContextUserData, "cmsGetContextUserData", e) &&
           l.bind(t.openProfileFromMem, "cmsOpenProfileFromMemTHR", e) &&
           l.bind(t.createSRGBProfile, "cmsCreate_sRGBProfileTHR", e) && l.bind(t.closeProfile, "cmsCloseProfile", e) &&
           l.bind(t.getColorSpace, "cmsGetColorSpace", e) && l.bind(t.getDeviceClass, "cmsGetDeviceClass", e) &&
           l.bind(t.getHeaderRenderingIntent, "cmsGetHeaderRenderingIntent", e) &&
           l.bind(t.createTransform, "cmsCreateTransformTHR", e) && l.bind(t.doTransform, "cmsDoTransform", e) &&
           l.bind(t.deleteTransform, "cmsDeleteTransform", e) &&
           l.bind(t.createRGBProfile, "cmsCreateRGBProfileTHR", e) &&
           l.bind(t.buildParametricToneCurve, "cmsBuildParametricToneCurve", e) &&
           l.bind(t.freeToneCurve, "cmsFreeToneCurve", e) && l.bind(t.saveProfileToMem, "cmsSaveProfileToMem", e);
  });
  return usable(table, lacked);
}

const HEIF* heif() {
  static bool lacked = false;
  static const HEIF* const table = load<HEIF>("libheif.so.1", lacked, [](const SharedLibrary& l, HEIF& t, std::string& e) {
    // Besides reading files, the list takes in what a decoder plugin needs to register and to
    // build its output picture (heif_register_decoder_plugin, heif_image_create and the plane
    // functions). These are required like the rest: a libheif without them gives no HEIF decoding
    // at all.
    return l.bind(t.contextAlloc, "heif_context_alloc", e) && l.bind(t.contextFree, "heif_context_free", e) &&
           l.bind(t.setMaximumImageSizeLimit, "heif_context_set_maximum_image_size_limit", e) &&
           l.bind(t.setMaxDecodingThreads, "heif_context_set_max_decoding_threads", e) &&
           l.bind(t.readFromMemoryWithoutCopy, "heif_context_read_from_memory_without_copy", e) &&
           l.bind(t.primaryImageHandle, "heif_context_get_primary_image_handle", e) &&
           l.bind(t.handleRelease, "heif_image_handle_release", e) &&
           l.bind(t.handleWidth, "heif_image_handle_get_width", e) &&
           l.bind(t.handleHeight, "heif_image_handle_get_height", e) &&
           l.bind(t.handleHasAlpha, "heif_image_handle_has_alpha_channel", e) &&
           l.bind(t.handleLumaBits, "heif_image_handle_get_luma_bits_per_pixel", e) &&
           l.bind(t.handleChromaBits, "heif_image_handle_get_chroma_bits_per_pixel", e) &&
           l.bind(t.handleCodedWidth, "heif_image_handle_get_ispe_width", e) &&
           l.bind(t.handleCodedHeight, "heif_image_handle_get_ispe_height", e) &&
           l.bind(t.handleProfileType, "heif_image_handle_get_color_profile_type", e) &&
           l.bind(t.handleRawProfileSize, "heif_image_handle_get_raw_color_profile_size", e) &&
           l.bind(t.handleRawProfile, "heif_image_handle_get_raw_color_profile", e) &&
           l.bind(t.handleNclxProfile, "heif_image_handle_get_nclx_color_profile", e) &&
           l.bind(t.nclxProfileFree, "heif_nclx_color_profile_free", e) &&
           l.bind(t.decodingOptionsAlloc, "heif_decoding_options_alloc", e) &&
           l.bind(t.decodingOptionsFree, "heif_decoding_options_free", e) &&
           l.bind(t.decodeImage, "heif_decode_image", e) && l.bind(t.imageRelease, "heif_image_release", e) &&
           l.bind(t.imageColorspace, "heif_image_get_colorspace", e) &&
           l.bind(t.imageChroma, "heif_image_get_chroma_format", e) &&
           l.bind(t.imageWidth, "heif_image_get_width", e) && l.bind(t.imageHeight, "heif_image_get_height", e) &&
           l.bind(t.imageBitsRange, "heif_image_get_bits_per_pixel_range", e) &&
           l.bind(t.imagePlane, "heif_image_get_plane_readonly", e) &&
           l.bind(t.imageHasChannel, "heif_image_has_channel", e) &&
           l.bind(t.registerDecoderPlugin, "heif_register_decoder_plugin", e) &&
           l.bind(t.imageCreate, "heif_image_create", e) && l.bind(t.imageAddPlane, "heif_image_add_plane", e) &&
           l.bind(t.imageWritablePlane, "heif_image_get_plane", e) &&
           l.bind(t.nclxProfileAlloc, "heif_nclx_color_profile_alloc", e) &&
           l.bind(t.imageSetNclxProfile, "heif_image_set_nclx_color_profile", e);
  });
  return usable(table, lacked);
}

namespace {
// Atomic because de265() may set it on one thread while de265Mapped() reads it on another; it lies
// outside de265() so that both reach it.
std::atomic<bool> de265Opened{false};
}  // namespace

// Answers without loading anything. Relaxed order is enough for a lone flag, but true tells no
// more than that de265() has been entered: the load may still be running or have failed, so the
// table must come from de265() itself.
bool de265Mapped() { return de265Opened.load(std::memory_order_relaxed); }

const DE265* de265() {
  // Set ahead of the load, so the flag is already true while the library is being mapped, and also
  // when the call ends in null or in std::bad_alloc. Storing it again on later calls changes
  // nothing.
  de265Opened.store(true, std::memory_order_relaxed);
  static bool lacked = false;
  static const DE265* const table = load<DE265>("libde265.so.0", lacked, [](const SharedLibrary& l, DE265& t, std::string& e) {
    return l.bind(t.init, "de265_init", e) && l.bind(t.newDecoder, "de265_new_decoder", e) &&
           l.bind(t.freeDecoder, "de265_free_decoder", e) &&
           l.bind(t.setParameterBool, "de265_set_parameter_bool", e) &&
           l.bind(t.startWorkerThreads, "de265_start_worker_threads", e) &&
           l.bind(t.setImageAllocationFunctions, "de265_set_image_allocation_functions", e) &&
           l.bind(t.setImagePlane, "de265_set_image_plane", e) &&
           l.bind(t.pushNAL, "de265_push_NAL", e) && l.bind(t.flushData, "de265_flush_data", e) &&
           l.bind(t.decode, "de265_decode", e) && l.bind(t.reset, "de265_reset", e) &&
           l.bind(t.nextPicture, "de265_get_next_picture", e) &&
           l.bind(t.releaseNextPicture, "de265_release_next_picture", e) &&
           l.bind(t.imageWidth, "de265_get_image_width", e) && l.bind(t.imageHeight, "de265_get_image_height", e) &&
           l.bind(t.chromaFormat, "de265_get_chroma_format", e) && l.bind(t.bitsPerPixel, "de265_get_bits_per_pixel", e) &&
           l.bind(t.imagePlane, "de265_get_image_plane", e) &&
           l.bind(t.matrixCoefficients, "de265_get_image_matrix_coefficients", e) &&
           l.bind(t.colourPrimaries, "de265_get_image_colour_primaries", e) &&
           l.bind(t.transferCharacteristics, "de265_get_image_transfer_characteristics", e) &&
           l.bind(t.fullRangeFlag, "de265_get_image_full_range_flag", e);
  });
  return usable(table, lacked);
}

const GIF* gif() {
  static bool lacked = false;
  static const GIF* const table = load<GIF>("libgif.so.7", lacked, [](const SharedLibrary& l, GIF& t, std::string& e) {
    // giflib's decoding side alone (the DGif functions). The stream is walked record by record,
    // which is why the functions for skipping extension blocks and undecoded image codes stand
    // beside the one that reads a line.
    return l.bind(t.open, "DGifOpen", e) && l.bind(t.close, "DGifCloseFile", e) &&
           l.bind(t.recordType, "DGifGetRecordType", e) && l.bind(t.imageDesc, "DGifGetImageDesc", e) &&
           l.bind(t.line, "DGifGetLine", e) && l.bind(t.extension, "DGifGetExtension", e) &&
           l.bind(t.extensionNext, "DGifGetExtensionNext", e) && l.bind(t.codeNext, "DGifGetCodeNext", e);
  });
  return usable(table, lacked);
}

const TIFF* tiff() {
  static bool lacked = false;
  static const TIFF* const table = load<TIFF>("libtiff.so.6", lacked, [](const SharedLibrary& l, TIFF& t, std::string& e) {
    // The TIFFOpenOptions functions attach the memory limit and the message handlers to one opened
    // file instead of the whole process. They are required, so a libtiff.so.6 that lacks them is
    // not used. "Strile" is libtiff's word for a strip or a tile.
    return l.bind(t.optionsAlloc, "TIFFOpenOptionsAlloc", e) && l.bind(t.optionsFree, "TIFFOpenOptionsFree", e) &&
           l.bind(t.setMaxSingleMemAlloc, "TIFFOpenOptionsSetMaxSingleMemAlloc", e) &&
           l.bind(t.setErrorHandler, "TIFFOpenOptionsSetErrorHandlerExtR", e) &&
           l.bind(t.setWarningHandler, "TIFFOpenOptionsSetWarningHandlerExtR", e) &&
           l.bind(t.clientOpen, "TIFFClientOpenExt", e) && l.bind(t.close, "TIFFClose", e) &&
           l.bind(t.getField, "TIFFGetField", e) && l.bind(t.getFieldDefaulted, "TIFFGetFieldDefaulted", e) &&
           l.bind(t.setField, "TIFFSetField", e) && l.bind(t.isTiled, "TIFFIsTiled", e) && l.bind(t.scanlineSize, "TIFFScanlineSize64", e) &&
           l.bind(t.readScanline, "TIFFReadScanline", e) && l.bind(t.tileSize, "TIFFTileSize64", e) &&
           l.bind(t.readTile, "TIFFReadTile", e) && l.bind(t.numberOfStrips, "TIFFNumberOfStrips", e) &&
           l.bind(t.numberOfTiles, "TIFFNumberOfTiles", e) && l.bind(t.strileByteCount, "TIFFGetStrileByteCount", e);
  });
  return usable(table, lacked);
}

// Loaded apart from libdeflate below, so the lack of one leaves the other usable.
const ZLib* zlib() {
  static bool lacked = false;
  static const ZLib* const table = load<ZLib>("libz.so.1", lacked, [](const SharedLibrary& l, ZLib& t, std::string& e) {
    // deflateInit2_ is the function behind zlib's deflateInit2 macro, which adds the version
    // string and the size of the stream structure; a caller through the table passes both.
    return l.bind(t.initDeflateInternal, "deflateInit2_", e) && l.bind(t.runDeflate, "deflate", e) &&
           l.bind(t.endDeflate, "deflateEnd", e) && l.bind(t.crc, "crc32", e);
  });
  return usable(table, lacked);
}

const Deflate* deflate() {
  static bool lacked = false;
  static const Deflate* const table =
      load<Deflate>("libdeflate.so.0", lacked, [](const SharedLibrary& l, Deflate& t, std::string& e) {
        // libdeflate compresses a whole buffer in one call and does not stream. The bound function
        // gives the output size that is enough for a given input, so the buffer can be allocated
        // before compressing.
        return l.bind(t.allocCompressor, "libdeflate_alloc_compressor", e) &&
               l.bind(t.zlibCompress, "libdeflate_zlib_compress", e) &&
               l.bind(t.zlibCompressBound, "libdeflate_zlib_compress_bound", e) &&
               l.bind(t.freeCompressor, "libdeflate_free_compressor", e);
      });
  return usable(table, lacked);
}

}  // namespace platform::codecs
