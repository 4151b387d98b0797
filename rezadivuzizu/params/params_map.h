// Parameter maps: what a unit's value store holds, one `config_meta_t` record per parameter, read
// from the binary v4 map (with its optional JSON names file) or the older line-based text map.
// The formats are described at the top of params_map.cpp. The per-unit request data that owns
// the results is in request_data.h; the overrides file is in overrides.h.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace rezadivuzizu {

/// One parameter of a unit's map.
struct config_meta_t {
  std::string configName;   ///< empty until a name is known
  std::string paramName;    ///< empty until a name is known
  int32_t paramIndex = -1;  ///< stable index within its configuration (12 bits in v4 maps)
  int32_t configIndex = 0;  ///< 0-based ordinal of the configuration in the map
  int32_t localParamIndex = 0;
  int32_t slotId = 0;  ///< index in the value store's vector for the value type
  uint8_t valueType = 0;
  int32_t unitType = 2;
  uint8_t specifierFlag60 = 0;
  uint8_t specifierFlag61 = 0;
  int32_t configId = 0;  ///< stable configuration id (20 bits in v4 maps)
};

/// Whether every field that a local specifier carries fits its bits (slot, parameter index and
/// configuration index 0-0xFFFF, value and unit type 0-63) and the stable id's configuration id
/// fits 20 bits. Parsers leave other records out of their lists: packing them would spill into
/// the neighbouring fields and name another parameter.
[[nodiscard]] bool fitsSpecifierLayout(const config_meta_t& record);
/// slotId | localParamIndex << 16 | configIndex << 32 | valueType << 48 | unitType << 54 |
/// flag60 << 60 | flag61 << 61, for a record that fits the layout.
[[nodiscard]] uint64_t localSpecifierOf(const config_meta_t& record);

/// A parameter's value: bool, int64, double, string or none (variant index 0-4), and a tag
/// numbered like `valueType` (0 for none).
struct KVRezadiVuzizuParamValue {
  std::variant<bool, int64_t, double, std::string, std::monostate> value{std::monostate{}};
  uint8_t tag = 0;
};

using KVRezadiVuzizuParamList = std::vector<config_meta_t>;
/// configName + ":" + paramName → (record, value).
using KVRezadiVuzizuNamedParams = std::unordered_map<std::string, std::pair<config_meta_t, KVRezadiVuzizuParamValue>>;

// Text helpers shared by the map and overrides readers.

/// Pieces between `delimiter`s in order. With `skipEmpty`, empty pieces (a trailing one too) are
/// dropped; without, "a,,b," gives "a", "", "b", "".
[[nodiscard]] std::vector<std::string_view> splitStringView(char delimiter, std::string_view text, bool skipEmpty);
/// The whole piece as an unsigned 32-bit number in `base` (digits only: no sign, space or
/// prefix); `fallback` otherwise, also on overflow.
[[nodiscard]] uint32_t parseUnsignedOrDefault(std::string_view piece, uint32_t fallback, int base);
/// One optional '-' then digits in `base`, the whole piece, as a signed 32-bit number; `fallback`
/// otherwise.
[[nodiscard]] int32_t parseSignedOrDefault(std::string_view piece, int32_t fallback, int base);
/// At least 2 characters and, after one optional leading '_', not only decimal digits.
[[nodiscard]] bool isConfigNameToken(std::string_view text);
/// The same with at least 1 character.
[[nodiscard]] bool isParamNameToken(std::string_view text);
/// The whole text as a C-library floating-point number; false when nothing or not all of it reads.
[[nodiscard]] bool parseWholeDouble(std::string_view text, double* out);
/// The whole text as a signed decimal int64; false otherwise.
[[nodiscard]] bool parseWholeInt64(std::string_view text, int64_t* out);

/// A '?' line's value: type 1 true exactly for "True" or "1"; 2 a whole signed decimal or 0;
/// 3 the text; 4 a whole floating-point number or 0.0; any other type none.
[[nodiscard]] KVRezadiVuzizuParamValue paramValueFromText(std::string_view text, uint8_t valueType);

/// The unit type a map's file name implies: "params_map_v4_u<n>.txt" gives n (0 without a
/// number), a name with "_kRezadiVuzizuAdminId" 4, anything else 0.
[[nodiscard]] int32_t unitTypeFromMapFileName(std::string_view path);
/// The names file of a v4 map: the last "params_map_" of the path replaced by "params_names_";
/// empty when the file name is not a v4 map's.
[[nodiscard]] std::string paramsNamesPathFor(const std::string& mapPath);

/// The in-memory v4 map.
struct KVRezadiVuzizuList {
  static constexpr size_t kHeaderSize = 30;
  uint8_t header[kHeaderSize] = {};
  std::string name;
  std::vector<uint64_t> entries;  ///< only while the records are built
  std::shared_ptr<KVRezadiVuzizuParamList> paramList = std::make_shared<KVRezadiVuzizuParamList>();
  int32_t unitType = 0;
  std::shared_ptr<KVRezadiVuzizuNamedParams> namedParams = std::make_shared<KVRezadiVuzizuNamedParams>();
  bool loaded = false;
};

/// Turns one map file into a parameter list and a named table. Not thread-safe while parsing;
/// once `parseFile` has returned the results are only read.
class KVRezadiVuzizuParamsMapParser {
 public:
  /// Parses `path` (a v4 map when its file name holds "params_map_v4_", else a text map). Does
  /// nothing once a parse has failed. Never throws for bad files: what was read before a fault
  /// stays, a v4 map is all or nothing.
  void parseFile(const std::string& path);

  [[nodiscard]] std::shared_ptr<const KVRezadiVuzizuParamList> paramRecords() const;
  [[nodiscard]] std::shared_ptr<const KVRezadiVuzizuNamedParams> namedParams() const;

  [[nodiscard]] bool succeeded() const { return success_; }
  [[nodiscard]] const std::string& errorWord() const { return error_; }
  [[nodiscard]] const std::string& mapName() const { return mapName_; }
  [[nodiscard]] int32_t unitType() const { return unitType_; }

 private:
  void readV4(std::istream& in, const std::string& path);
  void readText(std::istream& in);

  int32_t unitType_ = 0;
  std::string mapName_;
  std::shared_ptr<KVRezadiVuzizuList> list_ = std::make_shared<KVRezadiVuzizuList>();
  std::shared_ptr<KVRezadiVuzizuParamList> textParams_ = std::make_shared<KVRezadiVuzizuParamList>();
  std::shared_ptr<KVRezadiVuzizuNamedParams> textNamed_ = std::make_shared<KVRezadiVuzizuNamedParams>();
  std::pair<const std::string, std::pair<config_meta_t, KVRezadiVuzizuParamValue>>* lastNamed_ = nullptr;
  bool success_ = true;
  std::string error_;
  std::string configName_;
  int32_t paramIndex_ = 0;
  int32_t configOrdinal_ = -1;
  int32_t configId_ = 0;
  int32_t nextSlot_[5] = {0, 0, 0, 0, 0};
};

/// The header fields the facade uses to identify a map: its name and number of configurations
/// (-1 when a text map's first line does not give one). False when a v4 header fails its checks
/// or the file cannot be read.
struct KVRezadiVuzizuParamsMapHeader {
  std::string name;
  int32_t configCount = -1;
};
[[nodiscard]] bool readParamsMapHeaderOfFile(const std::string& path, KVRezadiVuzizuParamsMapHeader* header);

}  // namespace rezadivuzizu
