// Property lists: writing and reading XML through libplist's node tree; the binary form is ours
// (bplist_writer.cpp, bplist_reader.cpp). See property_list.h for the limits.
#include "platform/formats/property_list.h"

#include "platform/formats/bplist_reader.h"
#include "platform/formats/bplist_writer.h"
#include "platform/objects/utf8.h"
#include "platform/process/shared_library.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace platform {

namespace {

// libplist's ABI name. The library is opened with the first XML list: binary lists (preferences,
// archives, bundles built for a run) need nothing from it, so most runs never load it.
constexpr const char* kPlistLibrary = "libplist-2.0.so.3";

// The library's functions this file calls, bound once; `error` says why XML cannot be used.
struct PlistLibrary {
  std::unique_ptr<SharedLibrary> library;
  std::string error;
  decltype(&::plist_free) free = nullptr;
  decltype(&::plist_new_string) newString = nullptr;
  decltype(&::plist_new_bool) newBool = nullptr;
  decltype(&::plist_new_uint) newUint = nullptr;
  decltype(&::plist_new_real) newReal = nullptr;
  decltype(&::plist_new_data) newData = nullptr;
  decltype(&::plist_new_date) newDate = nullptr;
  decltype(&::plist_new_array) newArray = nullptr;
  decltype(&::plist_new_dict) newDict = nullptr;
  decltype(&::plist_array_append_item) arrayAppendItem = nullptr;
  decltype(&::plist_array_get_size) arrayGetSize = nullptr;
  decltype(&::plist_array_get_item) arrayGetItem = nullptr;
  decltype(&::plist_dict_set_item) dictSetItem = nullptr;
  decltype(&::plist_dict_new_iter) dictNewIter = nullptr;
  decltype(&::plist_dict_next_item) dictNextItem = nullptr;
  decltype(&::plist_get_node_type) getNodeType = nullptr;
  decltype(&::plist_get_bool_val) getBoolVal = nullptr;
  decltype(&::plist_get_uint_val) getUintVal = nullptr;
  decltype(&::plist_get_real_val) getRealVal = nullptr;
  decltype(&::plist_get_string_ptr) getStringPtr = nullptr;
  decltype(&::plist_get_data_ptr) getDataPtr = nullptr;
  decltype(&::plist_get_date_val) getDateVal = nullptr;
  decltype(&::plist_get_uid_val) getUidVal = nullptr;
  decltype(&::plist_to_xml) toXML = nullptr;
  decltype(&::plist_to_xml_free) toXMLFree = nullptr;
  decltype(&::plist_from_memory) fromMemory = nullptr;
};

const PlistLibrary& xmlLibrary() {
  static const PlistLibrary* const loaded = [] {
    auto* p = new PlistLibrary;  // never destroyed: other threads may still read lists at exit
    p->library = SharedLibrary::open(kPlistLibrary, p->error);
    const SharedLibrary* l = p->library.get();
    std::string& e = p->error;
    const bool bound =
        l && l->bind(p->free, "plist_free", e) && l->bind(p->newString, "plist_new_string", e) &&
        l->bind(p->newBool, "plist_new_bool", e) && l->bind(p->newUint, "plist_new_uint", e) &&
        l->bind(p->newReal, "plist_new_real", e) && l->bind(p->newData, "plist_new_data", e) &&
        l->bind(p->newDate, "plist_new_date", e) && l->bind(p->newArray, "plist_new_array", e) &&
        l->bind(p->newDict, "plist_new_dict", e) && l->bind(p->arrayAppendItem, "plist_array_append_item", e) &&
        l->bind(p->arrayGetSize, "plist_array_get_size", e) && l->bind(p->arrayGetItem, "plist_array_get_item", e) &&
        l->bind(p->dictSetItem, "plist_dict_set_item", e) && l->bind(p->dictNewIter, "plist_dict_new_iter", e) &&
        l->bind(p->dictNextItem, "plist_dict_next_item", e) && l->bind(p->getNodeType, "plist_get_node_type", e) &&
        l->bind(p->getBoolVal, "plist_get_bool_val", e) && l->bind(p->getUintVal, "plist_get_uint_val", e) &&
        l->bind(p->getRealVal, "plist_get_real_val", e) && l->bind(p->getStringPtr, "plist_get_string_ptr", e) &&
        l->bind(p->getDataPtr, "plist_get_data_ptr", e) && l->bind(p->getDateVal, "plist_get_date_val", e) &&
        l->bind(p->getUidVal, "plist_get_uid_val", e) && l->bind(p->toXML, "plist_to_xml", e) &&
        l->bind(p->toXMLFree, "plist_to_xml_free", e) && l->bind(p->fromMemory, "plist_from_memory", e);
    if (!bound && e.empty()) e = std::string(kPlistLibrary) + ": cannot be loaded";
    return p;
  }();
  return *loaded;
}

struct NodeDeleter {
  void operator()(plist_t node) const { xmlLibrary().free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

struct MallocDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, MallocDeleter>;

// --- Objects → XML nodes --------------------------------------------------------------------

struct NotXml {
  std::string why;
};

// The first character of `text` that an XML property list cannot give back unchanged, as
// "U+XXXX", or "" when there is none. XML 1.0 has no way to write U+0000–U+001F other than tab
// and line feed (not even as a character reference), nor U+FFFE and U+FFFF; a carriage return
// is allowed but every XML reader turns it into a line feed. Text that is not UTF-8 is refused too.
std::string characterXMLCannotCarry(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  auto name = [](char32_t c) {
    std::string out = "U+";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
    return out;
  };
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 && byte != '\t' && byte != '\n') return name(byte);
      ++i;
      continue;
    }
    char32_t c = 0;
    size_t n = utf8SequenceAt(text, i, &c);
    if (n == 0) return "a byte that is not UTF-8";
    if (c == 0xFFFE || c == 0xFFFF) return name(c);
    i += n;
  }
  return "";
}

std::string checkedXMLText(const String& text, const char* what) {
  std::string bad = characterXMLCannotCarry(text.utf8());
  if (!bad.empty()) throw NotXml{std::string(what) + " holding " + bad + ", which XML cannot carry"};
  return text.utf8();
}

Node toNode(const Id& object, size_t depth) {
  if (depth > PropertyListSerialization::kMaxDepth) throw NotXml{"nesting deeper than the limit"};
  if (!object) throw NotXml{"nil"};
  if (auto s = cast<String>(object)) return Node(xmlLibrary().newString(checkedXMLText(*s, "text").c_str()));
  if (auto n = cast<Number>(object)) {
    switch (n->kind()) {
      case Number::Kind::Bool: return Node(xmlLibrary().newBool(n->boolValue() ? 1 : 0));
      case Number::Kind::Signed: return Node(xmlLibrary().newUint(static_cast<uint64_t>(n->longLongValue())));
      case Number::Kind::Unsigned:
        if (n->unsignedLongLongValue() > static_cast<uint64_t>(INT64_MAX))
          return Node(xmlLibrary().newReal(n->doubleValue()));
        return Node(xmlLibrary().newUint(n->unsignedLongLongValue()));
      case Number::Kind::Double: return Node(xmlLibrary().newReal(n->doubleValue()));
    }
  }
  if (auto d = cast<Data>(object)) {
    const auto& b = d->bytes();
    return Node(xmlLibrary().newData(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  if (auto date = cast<Date>(object)) {
    // The library holds a date as 32-bit seconds since 2001: refuse what it would shift.
    const double t = date->timeIntervalSinceReferenceDate();
    const double whole = std::floor(t);
    if (!(whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max()))
      throw NotXml{"date outside " + std::string(PropertyListSerialization::kXMLDateRange) + ", which XML holds"};
    auto usec = static_cast<int32_t>(std::llround((t - whole) * 1e6));
    auto sec = static_cast<int64_t>(whole);
    if (usec >= 1000000 && sec < std::numeric_limits<int32_t>::max()) {
      usec -= 1000000;
      ++sec;
    }
    usec = std::min(usec, 999999);
    return Node(xmlLibrary().newDate(static_cast<int32_t>(sec), usec));
  }
  if (auto a = cast<Array>(object)) {
    Node node(xmlLibrary().newArray());
    for (const Id& item : *a) xmlLibrary().arrayAppendItem(node.get(), toNode(item, depth + 1).release());
    return node;
  }
  if (auto dict = cast<Dictionary>(object)) {
    Node node(xmlLibrary().newDict());
    for (const auto& [k, v] : dict->entries()) {
      auto key = cast<String>(k);
      if (!key) throw NotXml{"dictionary key of class " + k->className() + " (keys must be strings)"};
      // The key is checked before the value's node exists: a throw in between would leak it.
      const std::string text = checkedXMLText(*key, "key");
      xmlLibrary().dictSetItem(node.get(), text.c_str(), toNode(v, depth + 1).release());
    }
    return node;
  }
  throw NotXml{"object of class " + object->className()};
}

// --- Nodes → objects ------------------------------------------------------------------------

struct Corrupt {
  std::string why;
};

Id fromNode(plist_t node, unsigned options, size_t depth) {
  if (depth > PropertyListSerialization::kMaxDepth) throw Corrupt{"nesting deeper than the limit"};
  bool mutableContainers = options != PropertyListSerialization::kImmutable;
  bool mutableLeaves = options == PropertyListSerialization::kMutableContainersAndLeaves;
  switch (xmlLibrary().getNodeType(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      xmlLibrary().getBoolVal(node, &b);
      return boolean(b != 0);
    }
    case PLIST_UINT: {
      // The library keeps every integer as 64 bits; values at or above 2^63 are read as the
      // negative numbers they almost always are.
      uint64_t u = 0;
      xmlLibrary().getUintVal(node, &u);
      return Number::withLongLong(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      xmlLibrary().getRealVal(node, &d);
      return Number::withDouble(d);
    }
    case PLIST_STRING: {
      // The pointer getter: the copying one asserts (aborts) on strings holding a NUL byte.
      uint64_t length = 0;
      const char* text = xmlLibrary().getStringPtr(node, &length);
      std::string s = text ? std::string(text, static_cast<size_t>(length)) : std::string();
      // The XML reader hands bytes through as they stand; text must be UTF-8 (a binary list could
      // not carry anything else, so such a value would not survive being written again).
      if (!isValidUTF8(s)) throw Corrupt{"text that is not UTF-8"};
      if (mutableLeaves) return std::make_shared<MutableString>(std::move(s));
      return str(std::move(s));
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const auto* bytes = reinterpret_cast<const uint8_t*>(xmlLibrary().getDataPtr(node, &length));
      std::vector<uint8_t> v;
      if (bytes) v.assign(bytes, bytes + length);
      if (mutableLeaves) return std::make_shared<MutableData>(std::move(v));
      return dataOf(std::move(v));
    }
    case PLIST_DATE: {
      int32_t sec = 0;
      int32_t usec = 0;
      xmlLibrary().getDateVal(node, &sec, &usec);
      return date(static_cast<double>(sec) + static_cast<double>(usec) / 1e6);
    }
    case PLIST_UID: {
      uint64_t uid = 0;
      xmlLibrary().getUidVal(node, &uid);
      return dict({{"CF$UID", Number::withLongLong(static_cast<int64_t>(uid))}});
    }
    case PLIST_ARRAY: {
      std::vector<Id> items;
      uint32_t n = xmlLibrary().arrayGetSize(node);
      items.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        plist_t child = xmlLibrary().arrayGetItem(node, i);
        if (!child) throw Corrupt{"missing array element"};
        items.push_back(fromNode(child, options, depth + 1));
      }
      if (mutableContainers) return std::make_shared<MutableArray>(std::move(items));
      return std::make_shared<Array>(std::move(items));
    }
    case PLIST_DICT: {
      Dictionary::Entries entries;
      plist_dict_iter it = nullptr;
      xmlLibrary().dictNewIter(node, &it);
      Malloced<void> iterOwner(it);
      for (;;) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        xmlLibrary().dictNextItem(node, it, &rawKey, &value);
        Malloced<char> key(rawKey);
        if (!value) break;
        if (!key) throw Corrupt{"dictionary entry without a key"};
        if (!isValidUTF8(key.get())) throw Corrupt{"a key that is not UTF-8"};
        entries.emplace_back(str(key.get()), fromNode(value, options, depth + 1));
      }
      if (mutableContainers) return MutableDictionary::make(entries);
      return Dictionary::make(entries);
    }
    default: throw Corrupt{"unsupported node type"};
  }
}

// The deepest element nesting of XML text (comments, declarations and CDATA skipped), stopping
// early once past `limit`: libplist's XML reader recurses per element and overflows the stack
// on hostile depth before our own depth check could run.
size_t xmlDepthAtMost(std::string_view xml, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  size_t i = 0;
  auto skipPast = [&](std::string_view end) {
    size_t at = xml.find(end, i);
    i = at == std::string_view::npos ? xml.size() : at + end.size();
  };
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    std::string_view rest = xml.substr(i);
    if (rest.substr(0, 4) == "<!--") {
      skipPast("-->");
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      skipPast("]]>");
    } else if (rest.substr(0, 2) == "<?" || rest.substr(0, 2) == "<!") {
      skipPast(">");
    } else if (rest.substr(0, 2) == "</") {
      if (depth > 0) --depth;
      skipPast(">");
    } else {
      size_t close = xml.find('>', i);
      if (close == std::string_view::npos) break;
      if (xml[close - 1] != '/' && ++depth > deepest) {
        deepest = depth;
        if (deepest > limit) return deepest;
      }
      i = close + 1;
    }
  }
  return deepest;
}

}  // namespace

Ref<Data> PropertyListSerialization::dataWithPropertyList(const Id& plist, Format format, Ref<Error>* error) {
  if (error) *error = nullptr;
  auto invalid = [&](const std::string& why) -> Ref<Data> {
    if (error)
      *error = Error::make(kErrorDomain, kWriteInvalidError,
                           dict({{"NSDebugDescription", "Property list invalid for format: " + why}}));
    return nullptr;
  };
  if (format == Format::Binary) {
    std::string why;
    std::optional<std::string> bytes = detail::writeBinaryPropertyList(plist, kMaxDepth, why);
    if (!bytes) return invalid(why);
    return std::make_shared<Data>(bytes->data(), bytes->size());
  }
  if (!xmlLibrary().error.empty()) return invalid(unloadableLibraryText("the XML writer", xmlLibrary().error));
  Node node;
  try {
    node = toNode(plist, 0);
  } catch (const NotXml& e) {
    return invalid(e.why);
  }
  char* out = nullptr;
  uint32_t length = 0;
  xmlLibrary().toXML(node.get(), &out, &length);
  if (!out) return invalid("the XML writer produced nothing");
  auto result = std::make_shared<Data>(out, length);
  xmlLibrary().toXMLFree(out);
  return result;
}

Id PropertyListSerialization::propertyListWithData(std::string_view bytes, unsigned options, Format* format,
                                                   Ref<Error>* error) {
  if (error) *error = nullptr;
  auto fail = [&](const std::string& why) -> Id {
    if (error)
      *error = Error::make(kErrorDomain, kReadCorruptError,
                           dict({{"NSDebugDescription", "Cannot parse property list: " + why}}));
    return nullptr;
  };
  if (bytes.empty()) return fail("empty data");
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return fail("data too large");
  bool binary = bytes.size() >= 8 && bytes.substr(0, 8) == "bplist00";
  if (binary) {
    std::string why;
    Id result = detail::readBinaryPropertyList(bytes, options, kMaxDepth, why);
    if (!result) return fail(why);
    if (format) *format = Format::Binary;
    return result;
  }
  // XML cannot hold a NUL character, and libplist's accessors abort on text that does.
  if (bytes.find('\0') != std::string_view::npos) return fail("NUL byte in XML text");
  // <plist>, the nested collections and a leaf element.
  if (xmlDepthAtMost(bytes, kMaxDepth + 2) > kMaxDepth + 2) return fail("nesting deeper than the limit");
  if (!xmlLibrary().error.empty()) return fail(unloadableLibraryText("the XML reader", xmlLibrary().error));
  plist_t raw = nullptr;
  xmlLibrary().fromMemory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  Node node(raw);
  if (!node) return fail("not a property list");
  try {
    Id result = fromNode(node.get(), options, 0);
    if (format) *format = Format::XML;
    return result;
  } catch (const Corrupt& e) {
    return fail(e.why);
  }
}

Id PropertyListSerialization::propertyListWithData(const Data& data, unsigned options, Format* format,
                                                   Ref<Error>* error) {
  const auto& b = data.bytes();
  return propertyListWithData(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), options,
                              format, error);
}

bool PropertyListSerialization::isValidPropertyList(const Id& plist) {
  std::string why;
  return detail::writeBinaryPropertyList(plist, kMaxDepth, why).has_value();
}

}  // namespace platform
