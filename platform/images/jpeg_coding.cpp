// See jpeg_coding.h.
#include "platform/images/jpeg_coding.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first, jerror.h jpeglib.h.
#include <jpeglib.h>
#include <jerror.h>

#include "platform/process/diagnostics.h"
#include "platform/images/inks.h"
#include "platform/images/byte_counts.h"
#include "platform/images/byte_order.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/decode_scale.h"
#include "platform/images/jpeg_segments.h"
#include "platform/images/jpeg_support.h"
#include "platform/images/source_reader.h"

namespace platform {

namespace {

/// The input as libjpeg reads it: the bytes in memory, or a file's read as the decoder goes
/// (source_reader.h) in blocks of 64 KB (libjpeg's own file source reads 4 KB at a time); either is
/// handed to libjpeg at most kHandedBytes at a time. libjpeg-turbo decodes a baseline scan by its
/// fast path whenever 512 bytes a block of the MCU are at hand, and that path decodes a bad Huffman
/// code as a zero without a word; handed less, every MCU takes the path that warns of one
/// (JWRN_HUFF_BAD_CODE), which stops the decode (onMessage). Measured on 12 MP pictures (in
/// process, best of 6): 1-6 % more of the decode's time, 8 % for a picture of noise.
constexpr size_t kHandedBytes = 511;

struct InputSource {
  SourceReader* reader = nullptr;
  const JOCTET* bytes = nullptr;  // the input's bytes in memory, or the file's block in `buffer`
  uint64_t bytesAt = 0;           // where they start in the input
  size_t size = 0;                // how many there are
  size_t handed = 0;              // of them handed to libjpeg so far
  bool ended = false;             // past the input's end: an end-of-image marker handed in its place
  JOCTET buffer[64 * 1024];
};

/// The next bytes of the input (`info->client_data` is its InputSource), the file's next block read
/// when those in hand are all handed. At its end an end-of-image marker, as libjpeg's own sources
/// hand one, so that a file whose end marker is missing or whose last scan junk follows ends its
/// picture there: whether its rows ran past the file is told by libjpeg as it decodes them
/// (JWRN_HIT_MARKER at that marker: onMessage) or, for a file of several scans, by what its scans
/// gave (wholeInput). Asked again past it (libjpeg read the marker as a segment's bytes), and in an
/// arithmetic-coded file (whose decoder pads its data with zeros without a word), the end is a file
/// cut short (JWRN_JPEG_EOF). A read that fails short of the file's end is an error (the decoding
/// stops), never taken for its end.
::boolean fillInput(j_decompress_ptr info) {
  auto* source = static_cast<InputSource*>(info->client_data);
  if (source->handed == source->size && source->reader->bytes() == nullptr) {
    const uint64_t next = source->bytesAt + source->size;
    const size_t n = source->reader->readSome(next, sizeof source->buffer, source->buffer);
    if (n == 0 && next < source->reader->size()) {
      info->err->msg_code = JERR_FILE_READ;
      info->err->error_exit(reinterpret_cast<j_common_ptr>(info));
    }
    source->bytes = source->buffer;
    source->bytesAt = next;
    source->size = n;
    source->handed = 0;
  }
  if (source->handed == source->size) {
    if (source->ended || info->arith_code) {
      info->err->msg_code = JWRN_JPEG_EOF;
      info->err->emit_message(reinterpret_cast<j_common_ptr>(info), -1);
    }
    static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
    source->ended = true;
    info->src->next_input_byte = kEnd;
    info->src->bytes_in_buffer = sizeof kEnd;
    return TRUE;
  }
  const size_t n = std::min(kHandedBytes, source->size - source->handed);
  info->src->next_input_byte = source->bytes + source->handed;
  info->src->bytes_in_buffer = n;
  source->handed += n;
  return TRUE;
}

void skipInput(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  auto remaining = static_cast<size_t>(count);
  while (remaining > info->src->bytes_in_buffer) {
    remaining -= info->src->bytes_in_buffer;
    fillInput(info);
  }
  info->src->next_input_byte += remaining;
  info->src->bytes_in_buffer -= remaining;
}

/// Why a decode was stopped by the guards below rather than by libjpeg itself.
enum class Stop { none, scans, badProgression, cutShort, badCode };

/// One APP2 marker of an ICC profile: its place among the profile's markers and where its bytes lie
/// in the input.
struct ProfilePiece {
  uint8_t number = 0;
  uint8_t count = 0;
  uint64_t at = 0;
  size_t size = 0;
};

/// The decoders' error manager: libjpeg's errors jump out (jpeg_support.h), warnings are looked at
/// here, and the progress monitor counts scans; and where the pieces of the file's ICC profile lie,
/// noted as the header's walk meets their markers. `errors` must come first: libjpeg's error calls reach this
/// through `info->err`. It lives in the decoding function's frame from before its setjmp, so a
/// jump skips none of its destructors.
struct DecodeGuards {
  jpeg::ErrorManager errors;
  jpeg_progress_mgr progress;
  Stop stop = Stop::none;
  std::vector<ProfilePiece> profilePieces;
  SourceReader* input = nullptr;         // where the input is read: its bytes in memory, or its file
  const InputSource* source = nullptr;   // what of it libjpeg is handed
  bool profileDropped = false;  // in more pieces than a profile has
  uint32_t scannedComponents = 0;  // the components a scan has given (bit by component index)
  ColorProfile profile;         // assembled once the header is read: of RGB pixels, kept with them
  ColorProfile convertedFrom;   // or of grey or ink pixels, which are converted from it to sRGB
  size_t profileBytes = 0;      // what the profile kept holds
};
// libjpeg hands back `info->err`, which guardsOf and errorExit read as the guards and as the error
// manager: both must start at the error manager's libjpeg part.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(DecodeGuards, errors) == 0 && offsetof(jpeg::ErrorManager, base) == 0,
              "info->err must point at DecodeGuards' first field, the error manager's libjpeg part");
#pragma GCC diagnostic pop

DecodeGuards& guardsOf(j_common_ptr info) { return *reinterpret_cast<DecodeGuards*>(info->err); }

[[noreturn]] void stopDecoding(j_common_ptr info, Stop stop) {
  guardsOf(info).stop = stop;
  info->err->error_exit(info);
  std::abort();  // error_exit jumps; never here
}

/// libjpeg's warnings: a file cut short (what would follow is libjpeg's padding: a scan's data that
/// runs into the marker handed at the input's end, fillInput) and a bad Huffman code stop the
/// decode, refused rather than drawn; in a multi-scan file, scans out of progression order stop it
/// too, as libjpeg-turbo's strict mode would. Other warnings (stray bytes before a marker, a scan
/// whose data ends at a marker of the file a few bytes early) and traces are dropped.
void onMessage(j_common_ptr info, int level) {
  if (level >= 0 || !info->is_decompressor) return;
  const int code = info->err->msg_code;
  // A file cut short, or whose entropy-coded data is damaged, is refused rather than drawn grey.
  if (code == JWRN_JPEG_EOF) stopDecoding(info, Stop::cutShort);
  const InputSource* source = guardsOf(info).source;
  if (code == JWRN_HIT_MARKER && source != nullptr && source->ended) stopDecoding(info, Stop::cutShort);
  if (code == JWRN_HUFF_BAD_CODE) stopDecoding(info, Stop::badCode);
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (!decompress->progressive_mode) return;
  if (code == JWRN_BOGUS_PROGRESSION) stopDecoding(info, Stop::badProgression);
}

/// The most APP2 markers of one profile (its count is one byte).
constexpr size_t kMaxProfilePieces = 255;

/// The "ICC_PROFILE\0" of an APP2 marker that holds a piece of a profile.
constexpr uint8_t kProfileTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};

/// Notes where the piece of a profile in the header's segment `segment` lies, when it holds one: an
/// APP2 marker of "ICC_PROFILE\0", the piece's number (from 1) and the count of pieces, then its
/// bytes. Pieces are noted up to kMaxProfilePieces, the file's own bound on a profile (16 MB at
/// most): their bytes are read once the header is, straight into the one buffer that holds them,
/// in the pieces' order whatever order they came in (assembleProfile); past the bound the profile
/// is dropped. false when the segment cannot be read.
bool noteProfilePiece(DecodeGuards& guards, const JPEGSegment& segment) {
  uint8_t head[sizeof kProfileTag + 2];
  if (segment.marker != JPEG_APP0 + 2 || segment.size < sizeof head) return true;
  if (!guards.input->readAt(segment.at, sizeof head, head)) return false;
  if (std::memcmp(head, kProfileTag, sizeof kProfileTag) != 0) return true;
  if (guards.profileDropped || guards.profilePieces.size() >= kMaxProfilePieces) {
    guards.profileDropped = true;
    return true;
  }
  ProfilePiece& piece = guards.profilePieces.emplace_back();
  piece.number = head[12];
  piece.count = head[13];
  piece.at = segment.at + sizeof head;
  piece.size = segment.size - sizeof head;
  return true;
}

/// Reads `count` bytes at `offset` of the input into `out`: from memory, or from the file where they
/// lie (libjpeg's source reads on from its own place: InputSource).
bool readInput(const DecodeGuards& guards, uint64_t offset, size_t count, uint8_t* out) {
  return guards.input->readAt(offset, count, out);
}

/// A profile's pieces in its order, as assembleProfile reads them: each piece's place in the input
/// and in the profile, and the profile's size.
struct ProfileLayout {
  std::vector<ProfilePiece> order;
  std::vector<uint64_t> starts;  // each piece's place in the profile, and its end
  uint64_t size = 0;

  /// Reads `bytes` of the profile at `offset` into `out`, piece by piece where they lie in the input.
  bool read(const DecodeGuards& guards, uint64_t offset, size_t bytes, uint8_t* out) const {
    if (offset > size || bytes > size - offset) return false;
    size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
    while (bytes > 0) {
      const uint64_t within = offset - starts[i];
      const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, order[i].size - within));
      if (!readInput(guards, order[i].at + within, n, out)) return false;
      out += n;
      offset += n;
      bytes -= n;
      ++i;
    }
    return true;
  }
};

/// The pieces noted laid out in the profile's order into `out`: every piece from 1 to their count
/// must come exactly once, in any order, within the input; false, the profile dropped told on one
/// line with the reason, when they do not (or there is none: told nowhere).
bool layOutProfile(const DecodeGuards& guards, ProfileLayout& out) {
  const std::vector<ProfilePiece>& pieces = guards.profilePieces;
  if (guards.profileDropped) {
    reportDroppedColorProfile("it is in more than " + std::to_string(kMaxProfilePieces) +
                              " markers, the most a JPEG gives one");
    return false;
  }
  if (pieces.empty()) return false;
  const size_t count = pieces.front().count;
  std::vector<const ProfilePiece*> order(count, nullptr);
  for (const ProfilePiece& piece : pieces) {
    if (piece.count != count) {
      reportDroppedColorProfile("its pieces disagree on how many there are (" + std::to_string(count) + " and " +
                                std::to_string(piece.count) + ")");
      return false;
    }
    if (piece.number == 0 || piece.number > count) {
      reportDroppedColorProfile("a piece of it is numbered " + std::to_string(piece.number) + " of " +
                                std::to_string(count));
      return false;
    }
    if (order[piece.number - 1] != nullptr) {
      reportDroppedColorProfile("its piece " + std::to_string(piece.number) + " of " + std::to_string(count) +
                                " comes twice");
      return false;
    }
    order[piece.number - 1] = &piece;
  }
  out.starts.assign(count + 1, 0);
  out.order.clear();
  for (size_t i = 0; i < count; ++i) {
    if (order[i] == nullptr) {
      reportDroppedColorProfile("its piece " + std::to_string(i + 1) + " of " + std::to_string(count) + " is missing");
      return false;
    }
    const uint64_t inputBytes = guards.input->size();
    if (order[i]->at > inputBytes || order[i]->size > inputBytes - order[i]->at) {
      reportDroppedColorProfile("its piece " + std::to_string(i + 1) + " of " + std::to_string(count) +
                                " runs past the end of the file");
      return false;
    }
    out.order.push_back(*order[i]);
    out.starts[i + 1] = out.starts[i] + order[i]->size;
  }
  out.size = out.starts[count];
  return out.size != 0;
}

/// The profile of the pieces noted, when littlecms can use it for `model` pixels and it fits in
/// what `room` spares for it (its bytes and what its transform keeps, beside the decode's own
/// memory), its transform built in what the decode has not taken yet (before its rows and bitmap);
/// null (sRGB) otherwise, a profile dropped told on one line with the reason (layOutProfile). Held
/// once: the whole profile (`forDrawing` false: the image is stored again with it) is read piece by
/// piece into one buffer of its size; for drawing, only the tags its conversion reads are
/// (colorProfileTagsForDrawing).
ColorProfile assembleProfile(DecodeGuards& guards, ColorModel model, bool forDrawing, const ProfileRoom& room) {
  const uint64_t spare = room.spare();
  ProfileLayout layout;
  if (!layOutProfile(guards, layout)) return nullptr;
  const uint64_t size = layout.size;
  const ColorProfileReader read = [&](uint64_t offset, size_t bytes, uint8_t* out) {
    return layout.read(guards, offset, bytes, out);
  };
  std::vector<uint8_t> bytes;
  if (forDrawing || model != ColorModel::rgb) {
    std::string problem;
    bytes = colorProfileTagsForDrawing(size, read, model, spare, problem);
    if (bytes.empty()) {
      reportDroppedColorProfile(problem);
      return nullptr;
    }
  } else {
    if (size > spare) {
      reportDroppedColorProfile(colorProfileOverMemory(size, spare));
      return nullptr;
    }
    bytes.resize(static_cast<size_t>(size));
    if (!read(0, bytes.size(), bytes.data())) {
      reportDroppedColorProfile("its pieces cannot be read from the file");
      return nullptr;
    }
  }
  const size_t held = bytes.size();
  guards.profileBytes = held;
  return usableColorProfile(std::move(bytes), model, static_cast<size_t>(std::min<uint64_t>(room.whileBuilt(held), SIZE_MAX)),
                            spare - held);
}

/// Called by libjpeg as it reads the file: stops a file of more than kJPEGMaxScans scans, and notes
/// the components the scan being read gives (wholeInput).
void onProgress(j_common_ptr info) {
  if (!info->is_decompressor) return;
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > kJPEGMaxScans) stopDecoding(info, Stop::scans);
  for (int i = 0; i < decompress->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
    const jpeg_component_info* component = decompress->cur_comp_info[i];
    if (component != nullptr && component->component_index >= 0 && component->component_index < 32) {
      guardsOf(info).scannedComponents |= 1u << component->component_index;
    }
  }
}

/// Installs the guards on `info` before it is created (libjpeg's errors then jump to
/// `guards.errors.jump`, which the caller has set).
void installGuards(const codecs::JPEG& lib, jpeg_decompress_struct& info, DecodeGuards& guards) {
  info.err = jpeg::install(lib, guards.errors);
  guards.errors.base.emit_message = onMessage;
  guards.progress = jpeg_progress_mgr{};
  guards.progress.progress_monitor = onProgress;
}

/// Creates the decompressor `info` with its guards installed (creating it clears its progress
/// monitor).
void createGuarded(const codecs::JPEG& lib, jpeg_decompress_struct& info, DecodeGuards& guards) {
  lib.createDecompressor(&info);
  info.progress = &guards.progress;
}

/// The words for a decode the guards stopped, after the picture's name and size; empty for none.
std::string stopWords(Stop stop) {
  switch (stop) {
    case Stop::none: break;
    case Stop::scans: return "has more than " + std::to_string(kJPEGMaxScans) + " scans";
    case Stop::badProgression: return "has scans out of progression order";
    case Stop::cutShort: return "cut short (libjpeg says \"Premature end of JPEG file\")";
    case Stop::badCode: return "that is damaged: a scan holds a bad Huffman code (libjpeg says \"Corrupt JPEG data: bad Huffman code\")";
  }
  return {};
}

/// Whether libjpeg gives the file's samples as inks (CMYK; YCCK is turned into CMYK by libjpeg).
bool isInks(const jpeg_decompress_struct& info) {
  return info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
}

/// The memory libjpeg holds, in proportion to the image, while it decodes `info` at its chosen
/// scale (header read, output dimensions calculated), the caller's rows aside:
/// - a file of several scans (progressive, or sequential with components in separate scans) is
///   gathered whole before its first row comes out: every component's DCT coefficients at full
///   size, whatever the scale (64 of 2 bytes a block, blocks rounded up to the sampling factors);
/// - every file: the main buffer of the components' sample rows (one block row group and its
///   context rows) and the upsampler's rows at the output width.
/// Its tables (Huffman, quantisation, IDCT, range limits) are of fixed size, under 100 KB.
uint64_t decoderBytes(const jpeg_decompress_struct& info) {
  const bool multipleScans = info.progressive_mode || info.comps_in_scan < info.num_components;
  uint64_t held = 0;
  int maxVerticalSampling = 1;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& component = info.comp_info[c];
    const uint64_t horizontal = std::max(1, component.h_samp_factor);
    const uint64_t vertical = std::max(1, component.v_samp_factor);
    maxVerticalSampling = std::max(maxVerticalSampling, component.v_samp_factor);
    if (multipleScans) {
      const uint64_t columns = (uint64_t{component.width_in_blocks} + horizontal - 1) / horizontal * horizontal;
      const uint64_t rows = (uint64_t{component.height_in_blocks} + vertical - 1) / vertical * vertical;
      held += columns * rows * DCTSIZE2 * sizeof(JCOEF);
    }
    const uint64_t scaled = std::max(1, component.DCT_scaled_size);
    held += uint64_t{component.width_in_blocks} * scaled * vertical * scaled * 3;
  }
  held += uint64_t{info.output_width} * static_cast<uint64_t>(maxVerticalSampling) * static_cast<uint64_t>(info.num_components);
  held += uint64_t{info.output_width} * 4;  // the merged upsampler's spare row
  return held;
}

/// The bytes above which libjpeg's own memory manager refuses to go (its second fence after
/// decoderBytes): the bound, and room for its fixed tables.
constexpr uint64_t kDecoderTableBytes = 512 * 1024;

/// A JPEG `reader` reads, given as its header, its profile and its rows (PictureRows): the one
/// reading of a JPEG, under the driver (decodePicture, and writePictureAsPNG alike). Its rows
/// come at libjpeg's DCT scales (RowSizes::eighths), RGBA (inks and grey or ink profiles converted
/// as they come: readRow). libjpeg's errors jump back into the method that called it (each sets
/// `guards_.errors.jump` first, and keeps no object with a destructor across a libjpeg call); the
/// decompressor lives as long as this.
class JPEGRows final : public PictureRows {
 public:
  JPEGRows(SourceReader& reader, const DecodeBounds& bounds) : reader_(reader), bounds_(bounds) {
    if (lib_ != nullptr) installGuards(*lib_, info_, guards_);
  }
  ~JPEGRows() override {
    if (created_) lib_->destroyDecompress(&info_);
  }
  JPEGRows(const JPEGRows&) = delete;
  JPEGRows& operator=(const JPEGRows&) = delete;

  bool readHeader(RowsHeader& out, std::string& reason) override;
  /// libjpeg's memory at that scale (decoderBytes), the scale set on a trial basis.
  uint64_t heldAt(const RowsHeader& header, uint32_t width, uint32_t height) override;
  /// Sets the scale that gives exactly `width` x `height`. libjpeg's decompression starts once the
  /// profile is read (beginRows): its transform is built before libjpeg takes its buffers (a
  /// progressive file's coefficients), in what they will take.
  bool startRows(uint32_t width, uint32_t height, std::string& reason) override;
  ColorProfile readProfile(const ProfileRoom& room) override;
  /// An RGB picture's profile kept for its file is checked as a drawing's is, holding only the tags
  /// its conversion reads, and its pieces read again where they lie as it is written: the profile
  /// of a picture written as it is decoded is never held whole, whatever its size.
  ProfileToWrite readProfileToWrite(const ProfileRoom& room) override;
  bool readRows(ScaledBitmap& bitmap, std::string& reason) override;

  /// Starts libjpeg's decompression (a multi-scan file is read whole here, its scans counted), its
  /// memory limit (the second fence after decoderBytes) what the bounds leave beside `besides`
  /// bytes (the bitmap and what scales into it, or a row) and the profile kept.
  bool beginRows(uint64_t besides, std::string& reason) override;

 private:
  /// Reads the next row, startRows' width of RGBA pixels, into `out`; false when none came.
  bool readRow(uint8_t* out, std::string& reason);
  /// readRow's work once its jump is set: a frame of its own, which a jump out of libjpeg leaves,
  /// so that no variable of it is held across the setjmp.
  [[gnu::noinline]] bool decodeRow(uint8_t* out);
  /// Reads the file to its end once every row is read; false for a file damaged past its rows (a
  /// marker libjpeg refuses after its scan: in a scan whose data a marker cut, its last rows were
  /// libjpeg's padding). Junk without a marker after the last scan, and a missing end marker, end
  /// at the marker handed at the input's end (fillInput).
  bool finish(std::string& reason);
  /// Whether a file of several scans that ended without its end marker gave every component, and
  /// in a progressive file every coefficient at its full precision (a file cut between its scans
  /// gives fewer).
  [[nodiscard]] bool wholeInput() const;
  [[nodiscard]] const char* kind() const { return info_.progressive_mode ? "a progressive JPEG" : "a JPEG"; }

  /// The numerator (of 8) of the scale that gives `width` x `height`; 0 for none.
  [[nodiscard]] unsigned scaleFor(uint32_t width, uint32_t height) const;
  /// Sets the scale `num`/8 and calculates the output's size; false when libjpeg refuses it.
  bool setScale(unsigned num);
  /// A decode libjpeg stopped: false, the reason the guards give (when they stopped it) in `reason`.
  bool stopped(std::string& reason) {
    // Whatever stopped a decode that had read to the input's end (libjpeg's error at the marker
    // handed there, or a segment run into it), the file is cut short; a bound is told as one.
    const bool overMemory = guards_.stop == Stop::none && info_.err != nullptr && info_.err->msg_code == JERR_OUT_OF_MEMORY;
    if (guards_.stop == Stop::cutShort || (source_.ended && guards_.stop != Stop::scans && !overMemory)) {
      reason = "cut short after " + byteWords(reader_.size()) + ", before its picture ends";
      return false;
    }
    if (guards_.stop != Stop::none) {
      reason = stopWords(guards_.stop);
      if (guards_.stop == Stop::scans) refusalKind = RefusalKind::bound;
      return false;
    }
    // libjpeg's own error, in its words; its memory limit, the second fence of the decode bound.
    char text[JMSG_LENGTH_MAX] = {0};
    if (info_.err != nullptr && info_.err->format_message != nullptr) {
      info_.err->format_message(reinterpret_cast<j_common_ptr>(&info_), text);
    }
    if (info_.err != nullptr && info_.err->msg_code == JERR_OUT_OF_MEMORY) {
      refusalKind = RefusalKind::bound;
      refusalOfMemory = true;
      refusalBound = bounds_.maxBytes;
    }
    if (text[0] != '\0') reason = std::string("that is damaged: libjpeg says \"") + text + "\"";
    return false;
  }

  const codecs::JPEG* lib_ = codecs::jpeg();
  SourceReader& reader_;
  DecodeBounds bounds_;
  jpeg_decompress_struct info_{};
  DecodeGuards guards_;
  InputSource source_;  // what of the input libjpeg is handed
  bool created_ = false;
  bool multipleScans_ = false;  // progressive, or its components in separate scans
  uint64_t profileBytes_ = 0;  // what the profile kept (of the image, or to convert its rows) holds
  ProfileLayout written_;      // where the pieces of a profile read as it is written lie
};

bool JPEGRows::readHeader(RowsHeader& out, std::string& reason) {
  if (lib_ == nullptr) return false;
  if (setjmp(guards_.errors.jump)) return stopped(reason);
  created_ = true;
  createGuarded(*lib_, info_, guards_);
  guards_.input = &reader_;
  // libjpeg's memory source over the input's first bytes, handed on by fillInput.
  source_.reader = &reader_;
  if (reader_.bytes() != nullptr) {
    source_.bytes = reader_.bytes();
    source_.size = static_cast<size_t>(reader_.size());
  } else {
    source_.bytes = source_.buffer;
    source_.size = reader_.readSome(0, sizeof source_.buffer, source_.buffer);
  }
  if (source_.size == 0) return false;
  // The header's segments walked as the headers' reader walks them (jpeg_segments.h): where the
  // profile's pieces lie, and within the walk's bounds, which libjpeg (skipping any stray bytes
  // and segments) does not keep.
  const uint64_t inputSize = reader_.size();
  const JPEGHeaderEnd walked = walkJPEGHeader(
      [this, inputSize](uint64_t offset, size_t count, uint8_t* out) -> size_t {
        if (offset >= inputSize) return 0;
        return reader_.readSome(offset, static_cast<size_t>(std::min<uint64_t>(count, inputSize - offset)), out);
      },
      [this](const JPEGSegment& segment) { return noteProfilePiece(guards_, segment); });
  if (walked == JPEGHeaderEnd::strayBytes) {
    reason = "whose header has more than " + groupedCount(kJPEGMaxStrayBytes) +
             " stray or fill bytes between its segments";
    return false;
  }
  if (walked == JPEGHeaderEnd::manySegments) {
    reason = "whose header has more than " + groupedCount(kJPEGMaxHeaderSegments) + " markers before its first scan";
    return false;
  }
  source_.handed = std::min(kHandedBytes, source_.size);
  guards_.source = &source_;
  lib_->memorySource(&info_, source_.bytes, static_cast<unsigned long>(source_.handed));
  info_.client_data = &source_;
  info_.src->fill_input_buffer = fillInput;
  info_.src->skip_input_data = skipInput;
  if (lib_->readHeader(&info_, TRUE) != JPEG_HEADER_OK || info_.image_width == 0 || info_.image_height == 0) {
    return false;
  }
  multipleScans_ = info_.progressive_mode || info_.comps_in_scan < info_.num_components;
  // As RGBA, or as CMYK for inks, which readRow turns into RGBA: 4 bytes a pixel all the same.
  info_.out_color_space = isInks(info_) ? JCS_CMYK : JCS_EXT_RGBA;
  out.width = info_.image_width;
  out.height = info_.image_height;
  out.sizes = RowSizes::eighths;
  out.kind = kind();
  out.opaque = true;
  // While the profile's transform is built, the decode holds libjpeg's tables and the header's
  // reading alone.
  out.heldAtProfile = kDecoderTableBytes;
  out.heldBytes = heldAt(out, out.width, out.height);
  return true;
}

unsigned JPEGRows::scaleFor(uint32_t width, uint32_t height) const {
  // The largest of the scales that give these sides (of a small picture, several do): the
  // picture's own for its own size.
  for (unsigned num = 8; num >= 1; --num) {
    if (scaledSide(info_.image_width, num) == width && scaledSide(info_.image_height, num) == height) return num;
  }
  return 0;
}

bool JPEGRows::setScale(unsigned num) {
  if (setjmp(guards_.errors.jump)) return false;
  info_.scale_num = num;
  info_.scale_denom = 8;
  lib_->calcOutputDimensions(&info_);
  return info_.output_width != 0 && info_.output_height != 0;
}

uint64_t JPEGRows::heldAt(const RowsHeader& /*header*/, uint32_t width, uint32_t height) {
  const unsigned num = scaleFor(width, height);
  // Not a size libjpeg gives (never asked): more than any bound, and no sum with it overflows.
  if (num == 0 || !setScale(num)) return UINT64_MAX / 4;
  return decoderBytes(info_);
}

bool JPEGRows::startRows(uint32_t width, uint32_t height, std::string& /*reason*/) {
  const unsigned num = scaleFor(width, height);
  return num != 0 && setScale(num) && info_.output_width == width && info_.output_height == height;
}

ColorProfile JPEGRows::readProfile(const ProfileRoom& room) {
  // The profile is held with the image (or, of grey or inks, while they are converted) in what the
  // decode can spare beside its own memory, or dropped: never the image for it.
  if (isInks(info_)) {
    guards_.convertedFrom = assembleProfile(guards_, ColorModel::cmyk, true, room);
  } else if (info_.jpeg_color_space == JCS_GRAYSCALE) {
    guards_.convertedFrom = assembleProfile(guards_, ColorModel::gray, true, room);
  } else {
    guards_.profile = assembleProfile(guards_, ColorModel::rgb, bounds_.profileForDrawing, room);
  }
  guards_.profilePieces = {};
  profileBytes_ = guards_.profile || guards_.convertedFrom ? guards_.profileBytes : 0;
  return std::move(guards_.profile);
}

ProfileToWrite JPEGRows::readProfileToWrite(const ProfileRoom& room) {
  ProfileToWrite out;
  if (isInks(info_) || info_.jpeg_color_space == JCS_GRAYSCALE) {
    out.held = readProfile(room);
    return out;
  }
  if (layOutProfile(guards_, written_)) {
    const ColorProfileReader read = [this](uint64_t offset, size_t bytes, uint8_t* to) {
      return written_.read(guards_, offset, bytes, to);
    };
    const uint64_t spare = room.spare();
    std::string problem;
    std::vector<uint8_t> tags = colorProfileTagsForDrawing(written_.size, read, ColorModel::rgb, spare, problem);
    const size_t held = tags.size();
    if (tags.empty()) {
      reportDroppedColorProfile(problem);
    } else if (usableColorProfile(std::move(tags), ColorModel::rgb,
                                  static_cast<size_t>(std::min<uint64_t>(room.whileBuilt(held), SIZE_MAX)), spare - held)) {
      // What checking it held is let go; what its transform keeps is within what the tags took.
      profileBytes_ = held;
      out.size = written_.size;
      out.read = read;
    }
  }
  guards_.profilePieces = {};
  return out;
}

bool JPEGRows::beginRows(uint64_t besides, std::string& reason) {
  if (setjmp(guards_.errors.jump)) return stopped(reason);
  const uint64_t taken = besides + profileBytes_;
  info_.mem->max_memory_to_use = static_cast<long>(
      std::min<uint64_t>((bounds_.maxBytes > taken ? bounds_.maxBytes - taken : 0) + kDecoderTableBytes, LONG_MAX));
  lib_->startDecompress(&info_);
  // A file of several scans is read whole by now: ended at the input's end, it gave its picture
  // whole or was cut between its scans.
  if (multipleScans_ && source_.ended && !wholeInput()) {
    guards_.stop = Stop::cutShort;
    return stopped(reason);
  }
  return true;
}

bool JPEGRows::wholeInput() const {
  for (int c = 0; c < info_.num_components; ++c) {
    if ((guards_.scannedComponents >> info_.comp_info[c].component_index & 1) == 0) return false;
    if (!info_.progressive_mode) continue;
    if (info_.coef_bits == nullptr) return false;
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (info_.coef_bits[info_.comp_info[c].component_index][k] != 0) return false;
    }
  }
  return true;
}

/// Grey values and inks with a profile of their own are converted from it to sRGB; inks without one
/// (or whose conversion fails) are turned into RGB by inksToRGBA.
bool JPEGRows::readRow(uint8_t* out, std::string& reason) {
  if (setjmp(guards_.errors.jump)) return stopped(reason);
  return decodeRow(out);
}

bool JPEGRows::decodeRow(uint8_t* out) {
  JSAMPROW pointer = out;
  // libjpeg pads a truncated file itself: no row comes only from a source that suspends, never these.
  if (lib_->readScanlines(&info_, &pointer, 1) != 1) return false;
  const ColorProfile& profile = guards_.convertedFrom;
  const bool inverted = info_.saw_Adobe_marker != 0;
  if (info_.out_color_space == JCS_CMYK) {
    if (!profile || !convertToSRGB(out, info_.output_width, inverted ? PixelOrder::invertedCMYK : PixelOrder::CMYK, *profile)) {
      inksToRGBA(out, info_.output_width, inverted);
    }
  } else if (profile) {
    (void)convertToSRGB(out, info_.output_width, PixelOrder::grayRGBA, *profile);  // unconverted: shown as sRGB
  }
  return true;
}

bool JPEGRows::finish(std::string& reason) {
  if (setjmp(guards_.errors.jump)) return stopped(reason);
  lib_->finishDecompress(&info_);
  return true;
}

bool JPEGRows::readRows(ScaledBitmap& bitmap, std::string& reason) {
  const uint32_t width = info_.output_width;
  const uint32_t height = info_.output_height;
  if (uint8_t* pixels = bitmap.wholePixels()) {
    // At the size asked: straight into the bitmap.
    for (uint32_t y = 0; y < height; ++y) {
      if (!readRow(pixels + size_t{y} * width * 4, reason)) return false;
    }
  } else {
    std::vector<uint8_t> row(size_t{width} * 4);
    for (uint32_t y = 0; y < height; ++y) {
      if (!readRow(row.data(), reason)) return false;
      bitmap.addRow(row.data());
    }
  }
  return finish(reason);
}

}  // namespace

std::unique_ptr<PictureRows> openJPEGRows(SourceReader& reader, const DecodeBounds& bounds) {
  if (codecs::jpeg() == nullptr) return nullptr;
  return std::make_unique<JPEGRows>(reader, bounds);
}


Ref<Data> imageJPEGRepresentation(const DecodedImage& image, double quality) {
  if (image.width() == 0 || image.height() == 0 ||
      image.rgba().size() != size_t{image.width()} * image.height() * 4) {
    return nullptr;
  }
  const codecs::JPEG* lib = codecs::jpeg();
  if (lib == nullptr) return nullptr;
  const int percent = static_cast<int>(std::lround(std::clamp(std::isnan(quality) ? 0.0 : quality, 0.0, 1.0) * 100));
  jpeg_compress_struct info;
  jpeg::ErrorManager errors;
  info.err = jpeg::install(*lib, errors);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (setjmp(errors.jump)) {
    lib->destroyCompress(&info);
    std::free(out);
    return nullptr;
  }
  lib->createCompressor(&info);
  lib->memoryDestination(&info, &out, &outSize);
  info.image_width = image.width();
  info.image_height = image.height();
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  lib->setDefaults(&info);
  lib->setQuality(&info, percent, TRUE);
  lib->startCompress(&info, TRUE);
  if (const ColorProfile& profile = image.colorProfile()) {
    lib->writeICCProfile(&info, profile->data(), static_cast<unsigned int>(profile->size()));
  }
  const size_t stride = size_t{image.width()} * 4;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(image.rgba().data()) + stride * info.next_scanline;
    lib->writeScanlines(&info, &row, 1);
  }
  lib->finishCompress(&info);
  lib->destroyCompress(&info);
  auto data = std::make_shared<Data>(out, static_cast<size_t>(outSize));
  std::free(out);
  return data;
}

}  // namespace platform
