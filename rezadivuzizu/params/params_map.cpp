// Reads parameter maps.
//
// v4 map (binary, little-endian), file name containing "params_map_v4_":
//   offset  size  field
//        0     2  not read
//        2     2  must lie in 10..500
//        4     2  must be 0x7FFF
//        6     2  number of configurations, at most 60000
//        8     2  number of parameters N, at most 60000
//   10..27        per-type counts and reserved bytes, not read
//       28     2  length L of the map name, at most 128
//       30     L  map name (cut at its first zero byte)
//   30 + L  8 × N entries, one uint64 per parameter; the file ends right after them
// Entry bits: 44-63 configId, 32-43 paramIndex, 16-31 slotId, 15 flag 61, 14 named, 11-13 value
// type, 10 unit choice (1 if set, 2 if clear, when the file name gives no unit type), 9 flag 60.
// Checks, each failing the whole map (empty list): (1) 30 header bytes; (2) offset 2 in range;
// (3) offset 4; (4) both counts; (5) L; (6) exactly 8 × N bytes after the name.
// The configuration ordinal starts at -1 and grows whenever configId changes from the previous
// entry's (which starts at 0), so a first entry of configuration 0 has ordinal -1 and is left out.
//
// Names file ("params_names_" in place of the last "params_map_"): a JSON array of strings
// "configId:configName[:paramIndex:paramName]...", configurations in entry order, parameters in
// entry order, matched with one cursor that only moves forward. The first malformed string or a
// name that does not match ahead of the cursor stops the names; what was applied stays. Elements
// that are not strings are skipped.
//
// Text map, one record per parameter line:
//   first line other than "END"   header: "v2,<name>,<configuration count>" (empty pieces skipped)
//   "END"                         the map is complete (later lines are still read)
//   ""                            end of input
//   "?<value>"                    value of the named parameter on the line just before
//   "*<name>[,<base>[,<id>[,<unit>]]]"   a configuration: index base and id in hexadecimal
//   "<name>,<step>[,<flags>[,<slot>]]"   a parameter: step, flags and slot in hexadecimal
// Flags: bit 0 flag 60, bit 1 unit choice, bits 2-4 value type, bit 5 named, bit 6 flag 61. A slot
// of FFFFFFFF or none takes the value type's next automatic slot; value types 5-7 have no slot
// counter and their lines are skipped.
#include "rezadivuzizu/params/params_map.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <optional>
#include <streambuf>
#include <limits>

#include "platform/files/file_system.h"
#include "platform/process/diagnostics.h"
#include "rezadivuzizu/storage/json_tree.h"

namespace rezadivuzizu {

namespace {

constexpr std::string_view kV4Marker = "params_map_v4_";

std::string_view fileNameOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Caps of the bounded reads (containerRead below). A v4 map is at most its header, a
// name of 128 bytes and 60000 entries; a longer file fails check 6 anyway. Text maps and names
// files have no limit of their own: the host app's hold a few thousand parameters (tens of KiB).
constexpr uint64_t kMaxV4MapBytes = KVRezadiVuzizuList::kHeaderSize + 128 + 8 * 60000;
constexpr uint64_t kMaxTextMapBytes = 4 << 20;
constexpr uint64_t kMaxNamesFileBytes = 4 << 20;

/// A file of the container, read whole: a refusal (not a regular file, a link, over `maxBytes`) is
/// reported as a diagnostic line.
std::optional<std::string> containerRead(const std::string& path, uint64_t maxBytes) {
  platform::Ref<platform::Error> error;
  std::optional<std::string> bytes =
      platform::fs::readFile(path, {.maxBytes = maxBytes, .finalLink = platform::fs::FinalLink::refuse}, &error);
  if (!bytes) platform::reportRefusedRead(path, error);
  return bytes;
}

/// A map file read whole by the bounded read, as the stream the readers below take; a file that
/// cannot be read (missing, refused) is a stream that failed at once.
class MapFileStream {
 public:
  explicit MapFileStream(const std::string& path)
      : bytes_(containerRead(
            path, fileNameOf(path).find(kV4Marker) != std::string_view::npos ? kMaxV4MapBytes : kMaxTextMapBytes)),
        buffer_(bytes_ ? &*bytes_ : nullptr),
        stream_(&buffer_) {
    if (!bytes_) stream_.setstate(std::ios::failbit);
  }
  MapFileStream(const MapFileStream&) = delete;
  MapFileStream& operator=(const MapFileStream&) = delete;
  [[nodiscard]] std::istream& stream() { return stream_; }

 private:
  // Reads the bytes in place, without a copy.
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::string* bytes) {
      if (bytes) setg(bytes->data(), bytes->data(), bytes->data() + bytes->size());
    }
  };
  std::optional<std::string> bytes_;
  Buffer buffer_;
  std::istream stream_;
};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool allDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isNameToken(std::string_view text, size_t minimumLength) {
  if (text.size() < minimumLength) return false;
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == '_') rest.remove_prefix(1);
  return !rest.empty() && !allDigits(rest);
}

/// Keeps records that fit the specifier layout and enters the named ones that fit.
void dropUnfitRecords(KVRezadiVuzizuParamList& list) {
  std::erase_if(list, [](const config_meta_t& r) { return !fitsSpecifierLayout(r); });
}

/// Reads the 30 header bytes and the name; false on any failed check.
bool readV4Header(std::istream& in, KVRezadiVuzizuList& list) {
  in.read(reinterpret_cast<char*>(list.header), KVRezadiVuzizuList::kHeaderSize);
  if (!in.good() || in.gcount() != static_cast<std::streamsize>(KVRezadiVuzizuList::kHeaderSize)) return false;
  uint16_t version = le16(list.header + 2);
  if (version < 10 || version > 500) return false;
  if (le16(list.header + 4) != 0x7FFF) return false;
  if (le16(list.header + 6) > 60000 || le16(list.header + 8) > 60000) return false;
  uint16_t nameLength = le16(list.header + 28);
  if (nameLength > 128) return false;
  char name[128];
  in.read(name, nameLength);
  if (in.gcount() != nameLength) return false;
  list.name.assign(name, strnlen(name, nameLength));
  return true;
}

bool readV4Entries(std::istream& in, KVRezadiVuzizuList& list) {
  size_t count = le16(list.header + 8);
  list.entries.resize(count);
  for (size_t i = 0; i < count; ++i) {
    uint8_t bytes[8];
    in.read(reinterpret_cast<char*>(bytes), 8);
    if (in.gcount() != 8) break;
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[b];
    list.entries[i] = v;
  }
  bool exact = !in.fail() && !in.bad() && in.peek() == std::char_traits<char>::eof();
  if (!exact) list.entries.clear();
  return exact;
}

void buildV4Records(KVRezadiVuzizuList& list) {
  auto& records = *list.paramList;
  records.assign(list.entries.size(), config_meta_t{});
  int32_t ordinal = -1;
  int32_t previousConfigId = 0;
  for (size_t i = 0; i < list.entries.size(); ++i) {
    uint64_t v = list.entries[i];
    config_meta_t& r = records[i];
    r.configId = static_cast<int32_t>(v >> 44);
    if (r.configId != previousConfigId) ++ordinal;
    r.configIndex = ordinal;
    r.paramIndex = r.localParamIndex = static_cast<int32_t>((v >> 32) & 0xFFF);
    r.slotId = static_cast<int32_t>((v >> 16) & 0xFFFF);
    r.valueType = static_cast<uint8_t>((v >> 11) & 7);
    r.specifierFlag60 = static_cast<uint8_t>((v >> 9) & 1);
    r.specifierFlag61 = static_cast<uint8_t>((v >> 15) & 1);
    r.unitType = list.unitType != 0 ? list.unitType : ((v >> 10) & 1 ? 1 : 2);
    previousConfigId = r.configId;
  }
}

/// Applies a names file to the records (still parallel to `list.entries`).
void applyParamNames(KVRezadiVuzizuList& list, const KVRezadiVuzizuJSONTree::Node& root) {
  if (!root.isArray()) return;
  auto& records = *list.paramList;
  size_t cursor = 0;
  for (size_t e = 0; e < root.size(); ++e) {
    auto element = root.at(e);
    if (!element.isString()) continue;  // nothing to name; the cursor stays
    auto pieces = splitStringView(':', element.string(), false);
    if (pieces.size() < 2 || pieces.size() % 2 != 0) return;
    int32_t configId = static_cast<int32_t>(parseUnsignedOrDefault(pieces[0], 0, 10));
    while (cursor < records.size() && records[cursor].configId != configId) ++cursor;
    if (cursor >= records.size()) return;
    for (size_t i = 2; i + 1 < pieces.size(); i += 2) {
      int32_t index = parseSignedOrDefault(pieces[i], -1, 10);
      while (cursor < records.size() && records[cursor].configId == configId && records[cursor].paramIndex != index)
        ++cursor;
      if (cursor >= records.size() || records[cursor].configId != configId) return;
      config_meta_t& r = records[cursor];
      r.configName = std::string(pieces[1]);
      r.paramName = std::string(pieces[i + 1]);
      if ((list.entries[cursor] >> 14) & 1 && fitsSpecifierLayout(r))
        list.namedParams->try_emplace(r.configName + ":" + r.paramName, r, KVRezadiVuzizuParamValue{});
      ++cursor;
    }
  }
}

}  // namespace

bool fitsSpecifierLayout(const config_meta_t& r) {
  auto within = [](int64_t v, int64_t hi) { return v >= 0 && v <= hi; };
  return within(r.slotId, 0xFFFF) && within(r.localParamIndex, 0xFFFF) && within(r.configIndex, 0xFFFF) &&
         r.valueType <= 0x3F && within(r.unitType, 0x3F) && within(r.configId, 0xFFFFF);
}

uint64_t localSpecifierOf(const config_meta_t& r) {
  return static_cast<uint64_t>(static_cast<uint32_t>(r.slotId) & 0xFFFF) |
         static_cast<uint64_t>(static_cast<uint32_t>(r.localParamIndex) & 0xFFFF) << 16 |
         static_cast<uint64_t>(static_cast<uint32_t>(r.configIndex) & 0xFFFF) << 32 |
         static_cast<uint64_t>(r.valueType & 0x3F) << 48 |
         static_cast<uint64_t>(static_cast<uint32_t>(r.unitType) & 0x3F) << 54 |
         static_cast<uint64_t>(r.specifierFlag60 & 1) << 60 | static_cast<uint64_t>(r.specifierFlag61 & 1) << 61;
}

std::vector<std::string_view> splitStringView(char delimiter, std::string_view text, bool skipEmpty) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find(delimiter, start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!skipEmpty || !piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

uint32_t parseUnsignedOrDefault(std::string_view piece, uint32_t fallback, int base) {
  if (piece.empty() || piece[0] == '-' || piece[0] == '+') return fallback;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, base);
  if (ec != std::errc() || end != piece.data() + piece.size()) return fallback;
  return value;
}

int32_t parseSignedOrDefault(std::string_view piece, int32_t fallback, int base) {
  if (piece.empty() || piece[0] == '+' || (piece.size() > 1 && piece[0] == '-' && piece[1] == '-')) return fallback;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, base);
  if (ec != std::errc() || end != piece.data() + piece.size()) return fallback;
  return value;
}

bool isConfigNameToken(std::string_view text) { return isNameToken(text, 2); }
bool isParamNameToken(std::string_view text) { return isNameToken(text, 1); }

bool parseWholeDouble(std::string_view text, double* out) {
  std::string copy(text);
  if (copy.empty() || copy.find('\0') != std::string::npos) return false;
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  *out = value;
  return true;
}

bool parseWholeInt64(std::string_view text, int64_t* out) {
  if (text.empty() || text[0] == '+') return false;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = value;
  return true;
}

KVRezadiVuzizuParamValue paramValueFromText(std::string_view text, uint8_t valueType) {
  KVRezadiVuzizuParamValue result;
  switch (valueType) {
    case 1:
      result.value = text == "True" || text == "1";
      break;
    case 2: {
      int64_t v = 0;
      result.value = parseWholeInt64(text, &v) ? v : int64_t{0};
      break;
    }
    case 3:
      result.value = std::string(text);
      break;
    case 4: {
      double v = 0.0;
      result.value = parseWholeDouble(text, &v) ? v : 0.0;
      break;
    }
    default:
      return result;
  }
  result.tag = valueType;
  return result;
}

int32_t unitTypeFromMapFileName(std::string_view path) {
  std::string_view name = fileNameOf(path);
  if (name.find("_v4_") != std::string_view::npos) {
    constexpr std::string_view prefix = "params_map_v4_u";
    size_t at = name.find(prefix);
    if (at == std::string_view::npos) return 0;
    std::string_view rest = name.substr(at + prefix.size());
    // As "%d" reads it: an optional sign and decimal digits; an out-of-range number saturates
    // (and then fits no specifier, so its records are left out).
    size_t i = 0;
    bool negative = false;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) negative = rest[i++] == '-';
    int64_t value = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
      value = std::min<int64_t>(value * 10 + (rest[i] - '0'), int64_t{1} << 32);
    value = negative ? -value : value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  }
  return name.find("_kRezadiVuzizuAdminId") != std::string_view::npos ? 4 : 0;
}

std::string paramsNamesPathFor(const std::string& mapPath) {
  if (fileNameOf(mapPath).find(kV4Marker) == std::string_view::npos) return {};
  size_t at = mapPath.rfind("params_map_");
  std::string path = mapPath;
  path.replace(at, std::strlen("params_map_"), "params_names_");
  return path;
}

void KVRezadiVuzizuParamsMapParser::parseFile(const std::string& path) {
  if (!success_) return;
  unitType_ = unitTypeFromMapFileName(path);
  MapFileStream file(path);
  if (fileNameOf(path).find(kV4Marker) != std::string_view::npos)
    readV4(file.stream(), path);
  else
    readText(file.stream());
}

void KVRezadiVuzizuParamsMapParser::readV4(std::istream& in, const std::string& path) {
  success_ = false;
  error_ = "unknown";
  auto& list = *list_;
  list.loaded = true;
  list.unitType = unitType_;
  if (!in.good()) return;
  if (!readV4Header(in, list)) return;
  mapName_ = list.name;
  if (!readV4Entries(in, list)) return;
  buildV4Records(list);
  std::string namesPath = paramsNamesPathFor(path);
  bool isDirectory = false;
  if (!namesPath.empty() && platform::fs::fileExists(namesPath, &isDirectory) && !isDirectory) {
    if (auto text = containerRead(namesPath, kMaxNamesFileBytes)) {
      auto tree = KVRezadiVuzizuJSONTree::parse(*text, 50);
      applyParamNames(list, tree.root());
    }
  }
  dropUnfitRecords(*list.paramList);
  list.entries.clear();
  list.entries.shrink_to_fit();
  success_ = true;
}

void KVRezadiVuzizuParamsMapParser::readText(std::istream& in) {
  bool headerExpected = true;
  success_ = false;
  error_ = "did_not_reach_end";
  std::string line;
  line.reserve(128);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view text = line;
    if (text == "END") {
      success_ = true;
      error_.clear();
      lastNamed_ = nullptr;
      continue;
    }
    if (headerExpected) {
      auto pieces = splitStringView(',', text, true);
      if (!pieces.empty() && pieces[0] == "v2") {
        mapName_ = pieces.size() > 1 ? std::string(pieces[1]) : std::string();
        list_->name = mapName_;
      } else {
        mapName_.clear();
        list_->name.clear();
      }
      headerExpected = false;
      continue;
    }
    if (text.empty()) break;
    if (text[0] == '?') {
      if (lastNamed_) {
        auto& [record, value] = lastNamed_->second;
        value = paramValueFromText(text.substr(1), record.valueType);
      }
      lastNamed_ = nullptr;
      continue;
    }
    lastNamed_ = nullptr;
    auto pieces = splitStringView(',', text, false);
    if (text[0] == '*') {
      configName_ = std::string(pieces[0].substr(1));
      paramIndex_ = static_cast<int32_t>(pieces.size() > 1 ? parseUnsignedOrDefault(pieces[1], 0, 16) : 0);
      configId_ = static_cast<int32_t>(pieces.size() > 2 ? parseUnsignedOrDefault(pieces[2], 0, 16) : 0);
      if (pieces.size() > 3) unitType_ = static_cast<int32_t>(parseUnsignedOrDefault(pieces[3], 0, 10));
      ++configOrdinal_;
      continue;
    }
    if (pieces.size() < 2 || pieces.size() > 4) break;
    uint32_t step = parseUnsignedOrDefault(pieces[1], 1, 16);
    uint32_t flags = pieces.size() > 2 ? parseUnsignedOrDefault(pieces[2], 4, 16) : 4;
    uint8_t valueType = pieces.size() == 2 ? 1 : static_cast<uint8_t>((flags >> 2) & 7);
    paramIndex_ = static_cast<int32_t>(static_cast<uint32_t>(paramIndex_) + step);
    uint32_t slot = pieces.size() > 3 ? parseUnsignedOrDefault(pieces[3], 0xFFFFFFFF, 16) : 0xFFFFFFFF;
    // Value types 5-7 name nothing a value store holds and have no slot counter of their own.
    if (valueType > 4) continue;
    if (slot == 0xFFFFFFFF) slot = static_cast<uint32_t>(nextSlot_[valueType]++);

    config_meta_t r;
    r.configName = configName_;
    r.paramName = std::string(pieces[0]);
    r.paramIndex = r.localParamIndex = paramIndex_;
    r.configIndex = configOrdinal_;
    r.slotId = static_cast<int32_t>(slot);
    r.valueType = valueType;
    r.unitType = unitType_ != 0 ? unitType_ : ((flags >> 1) & 1 ? 1 : 2);
    r.specifierFlag60 = flags & 1;
    r.specifierFlag61 = (flags >> 6) & 1;
    r.configId = configId_;
    if (!fitsSpecifierLayout(r)) continue;
    if ((flags >> 5) & 1) {
      auto [it, inserted] = textNamed_->try_emplace(r.configName + ":" + r.paramName, r, KVRezadiVuzizuParamValue{});
      lastNamed_ = &*it;
    }
    textParams_->push_back(std::move(r));
  }
}

std::shared_ptr<const KVRezadiVuzizuParamList> KVRezadiVuzizuParamsMapParser::paramRecords() const {
  return list_->loaded ? list_->paramList : textParams_;
}

std::shared_ptr<const KVRezadiVuzizuNamedParams> KVRezadiVuzizuParamsMapParser::namedParams() const {
  return list_->loaded ? list_->namedParams : textNamed_;
}

bool readParamsMapHeaderOfFile(const std::string& path, KVRezadiVuzizuParamsMapHeader* header) {
  MapFileStream file(path);
  std::istream& in = file.stream();
  if (!in.good()) return false;
  if (fileNameOf(path).find(kV4Marker) != std::string_view::npos) {
    KVRezadiVuzizuList list;
    if (!readV4Header(in, list)) return false;
    header->name = list.name;
    header->configCount = le16(list.header + 6);
    return true;
  }
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto pieces = splitStringView(',', line, true);
  header->name.clear();
  header->configCount = -1;
  if (!pieces.empty() && pieces[0] == "v2") {
    if (pieces.size() > 1) header->name = std::string(pieces[1]);
    if (pieces.size() > 2) header->configCount = parseSignedOrDefault(pieces[2], -1, 10);
  }
  return true;
}

}  // namespace rezadivuzizu
