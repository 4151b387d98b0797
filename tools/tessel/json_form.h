// The JSON form of node stores that `tessel dump` prints and `tessel encode` reads:
//
//   {"version":V,"root":ID,"nodes":{ID:{NAME:[TAG,VALUE],...},...}}
//
// IDs are 16 lower-case hexadecimal digits (strings); "root" is absent for a persistence file.
// TAG is the byte-format tag; VALUE is null for 'n' and 'E', an ID for 'r', a list of IDs for
// 'R', and the JSON value otherwise. Nodes are printed in increasing id order, fields in name
// order.
//
// The form is strict JSON (RFC 8259, UTF-8) whatever the bytes hold:
// - a 'd' value or 'D' element that is not finite is the string "NaN", "Infinity" or "-Infinity";
// - a text (field name, 's' value, 'S' element) that is not UTF-8, or that begins with a zero
//   byte, is a zero character ("\u0000") followed by the lower-case hexadecimal digits of its
//   bytes ("\u0000" "61ff" for the bytes 61 FF). Any other text, zero bytes inside included, is
//   itself.
// The encoder reads both forms back into the same bytes (and still takes the NaN, Infinity and
// -Infinity literals of older dumps).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/brindle/dynamic.h"
#include "tessel/node_store.h"

namespace tesseltool {

std::string idText(uint64_t id);
// A finite double as a JSON number; for the plain JSON values `tessel read` and `tessel get`
// print, which have no escaped form: throws std::runtime_error ("... has no JSON form") for NaN
// and the infinities.
std::string finiteDoubleJson(double value);
// The id written as 1 to 16 hexadecimal digits; throws std::runtime_error starting with `where`.
uint64_t parseId(const brindle::dynamic& value, const std::string& where);

// The "nodes" object alone: {ID:{NAME:[TAG,VALUE],...},...}.
std::string nodesJson(const tessel::NodeStore& store);

std::string dumpJson(uint32_t version, std::optional<tessel::NodeKey> root, const tessel::NodeStore& store);

// A reader's failure text for `bytes`, as the tools print it: the version mismatch (whose text
// keeps the format's own spelling, "verisons", for the format's other readers) is said in the
// tools' words with the version found; any other text is itself.
std::string readerFailureText(std::string_view message, std::string_view bytes);

struct JsonForm {
  std::optional<tessel::NodeKey> root;
  tessel::NodeStore store;
};
// Reads the JSON form; "version" is optional and not used. Throws std::runtime_error naming the
// node and field at fault.
JsonForm parseJsonForm(const brindle::dynamic& document);

// Reads a "nodes" object. Throws std::runtime_error naming the node and field at fault.
tessel::NodeStore parseNodes(const brindle::dynamic& nodes);

// Bytes of `form`: an archive blob when it has a root (which must be one of its nodes), else a
// persistence file. Version 3 carries each id as an 'l' field "__primary_key__" instead.
std::string encodeJsonForm(const JsonForm& form, bool version3);

}  // namespace tesseltool
