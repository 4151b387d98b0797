// The consistency texts' generator: YAJL's, called through the table of yajl_library.h.
#include "rezadivuzizu/storage/logger.h"
#include "rezadivuzizu/storage/yajl_library.h"

namespace rezadivuzizu {

KVRezadiVuzizuJSONWriter::KVRezadiVuzizuJSONWriter(ErrorSink errorSink) : errorSink_(std::move(errorSink)) {
  const YajlFunctions* library = yajl();
  yajl_gen gen = library != nullptr ? library->genAlloc(nullptr) : nullptr;
  if (gen) library->genConfig(gen, yajl_gen_indent_string, "    ");
  generator_ = gen;
  // A missing library and a failed allocation end alike: the object exists without a generator,
  // and its writing calls return false.
  if (!generator_ && errorSink_) errorSink_("JSONSerializationError");
}

KVRezadiVuzizuJSONWriter::~KVRezadiVuzizuJSONWriter() {
  // A generator exists only if yajl() gave a table in the constructor, which is why the calls here
  // and below do not test the table again.
  if (generator_) yajl()->genFree(static_cast<yajl_gen>(generator_));
}

std::string KVRezadiVuzizuJSONWriter::text() const {
  if (!generator_) {
    if (errorSink_) errorSink_("JSONSerializationError");
    return {};
  }
  const unsigned char* buffer = nullptr;
  size_t length = 0;
  // The buffer remains the generator's, so the text is copied out below. A failure at this point
  // gives an empty string without a report to the sink.
  if (yajl()->genGetBuf(static_cast<yajl_gen>(generator_), &buffer, &length) != yajl_gen_status_ok || !buffer)
    return {};
  return std::string(reinterpret_cast<const char*>(buffer), length);
}

bool KVRezadiVuzizuJSONWriter::checked(bool status) const {
  if (!status && generator_ && errorSink_) errorSink_("JSONSerializationError");
  return status;
}

bool KVRezadiVuzizuJSONWriter::beginMap() {
  // Without a generator the `&&` stops before both YAJL and checked(), so the failure already
  // reported by the constructor is not repeated for each write. The other writing methods follow
  // the same pattern.
  return generator_ && checked(yajl()->genMapOpen(static_cast<yajl_gen>(generator_)) == yajl_gen_status_ok);
}
bool KVRezadiVuzizuJSONWriter::endMap() {
  return generator_ && checked(yajl()->genMapClose(static_cast<yajl_gen>(generator_)) == yajl_gen_status_ok);
}
bool KVRezadiVuzizuJSONWriter::beginArray() {
  return generator_ && checked(yajl()->genArrayOpen(static_cast<yajl_gen>(generator_)) == yajl_gen_status_ok);
}
bool KVRezadiVuzizuJSONWriter::endArray() {
  return generator_ && checked(yajl()->genArrayClose(static_cast<yajl_gen>(generator_)) == yajl_gen_status_ok);
}
bool KVRezadiVuzizuJSONWriter::string(std::string_view text) {
  // The length goes along, so the text needs no terminator. Keys are written through this call
  // too: inside a map YAJL takes strings alternately as key and value.
  return generator_ && checked(yajl()->genString(static_cast<yajl_gen>(generator_),
                                               reinterpret_cast<const unsigned char*>(text.data()),
                                               text.size()) == yajl_gen_status_ok);
}
bool KVRezadiVuzizuJSONWriter::integer(int64_t value) {
  // In the key position of a map YAJL refuses a number, so this returns false there and the sink
  // is told.
  return generator_ &&
         checked(yajl()->genInteger(static_cast<yajl_gen>(generator_), static_cast<long long>(value)) ==
                 yajl_gen_status_ok);
}

}  // namespace rezadivuzizu
