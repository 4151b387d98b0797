/*
 * Turns JSON text into a FlatBuffers body by feeding one parser the schema first and the text
 * second, and separately frames a finished body between a marked header and a two-byte trailer, so
 * a caller who wants a full file passes the first result to the second.
 */
#include "rezadivuzizu/storage/value_store_builder.h"

#include <flatbuffers/idl.h>

#include "rezadivuzizu/storage/config_table_schema.h"

namespace rezadivuzizu {

std::optional<std::string> valueStoreBodyFromJson(std::string_view json, std::string* error) {
  flatbuffers::IDLOptions options;
  options.strict_json = false;
  flatbuffers::Parser parser(options);
  if (!parser.Parse(kConfigTableSchema)) {
    if (error) *error = "schema: " + parser.error_;
    return std::nullopt;
  }
  std::string text(json);
  if (!parser.Parse(text.c_str())) {
    if (error) *error = parser.error_;
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(parser.builder_.GetBufferPointer()), parser.builder_.GetSize());
}

std::optional<std::string> envelopeValueStoreBody(std::string_view body, uint32_t headerSize) {
  if (headerSize < 8 || headerSize > 255) return std::nullopt;
  // Summed in 64 bits so that a huge body cannot wrap the total before the limit check.
  uint64_t total = uint64_t{headerSize} + body.size() + 2;
  if (total > UINT32_MAX) return std::nullopt;
  std::string file(headerSize, '\0');
  file[0] = '\x3C';
  file[1] = '\xF1';
  file[2] = 1;
  file[3] = static_cast<char>(headerSize);
  // Whole file size, least significant byte first: an 8-byte header and a 10-byte body give 20,
  // stored as 14 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<char>((total >> (8 * i)) & 0xFF);
  file.append(body);
  file += "\x3C\xF1";
  return file;
}

}  // namespace rezadivuzizu
