// The only file that includes YAJL's generator.
#include <yajl/yajl_gen.h>

#include "rezadivuzizu/storage/logger.h"

namespace rezadivuzizu {

KVRezadiVuzizuJSONWriter::KVRezadiVuzizuJSONWriter(ErrorSink errorSink) : errorSink_(std::move(errorSink)) {
  yajl_gen gen = yajl_gen_alloc(nullptr);
  if (gen) yajl_gen_config(gen, yajl_gen_indent_string, "    ");
  generator_ = gen;
  if (!generator_ && errorSink_) errorSink_("JSONSerializationError");
}

KVRezadiVuzizuJSONWriter::~KVRezadiVuzizuJSONWriter() {
  if (generator_) yajl_gen_free(static_cast<yajl_gen>(generator_));
}

std::string KVRezadiVuzizuJSONWriter::text() const {
  if (!generator_) {
    if (errorSink_) errorSink_("JSONSerializationError");
    return {};
  }
  const unsigned char* buffer = nullptr;
  size_t length = 0;
  if (yajl_gen_get_buf(static_cast<yajl_gen>(generator_), &buffer, &length) != yajl_gen_status_ok || !buffer)
    return {};
  return std::string(reinterpret_cast<const char*>(buffer), length);
}

bool KVRezadiVuzizuJSONWriter::checked(bool status) const {
  if (!status && generator_ && errorSink_) errorSink_("JSONSerializationError");
  return status;
}

bool KVRezadiVuzizuJSONWriter::beginMap() {
  return generator_ && checked(yajl_gen_map_open(static_cast<yajl_gen>(generator_)) == yajl_gen_status_ok);
}
bool KVRezadiVuzizuJSONWriter::endMap() {
  return generator_ && checked(yajl_gen_map_close(static_cast<yajl_gen>(generator_)) == yajl_gen_status_ok);
}
bool KVRezadiVuzizuJSONWriter::beginArray() {
  return generator_ && checked(yajl_gen_array_open(static_cast<yajl_gen>(generator_)) == yajl_gen_status_ok);
}
bool KVRezadiVuzizuJSONWriter::endArray() {
  return generator_ && checked(yajl_gen_array_close(static_cast<yajl_gen>(generator_)) == yajl_gen_status_ok);
}
bool KVRezadiVuzizuJSONWriter::string(std::string_view text) {
  return generator_ && checked(yajl_gen_string(static_cast<yajl_gen>(generator_),
                                               reinterpret_cast<const unsigned char*>(text.data()),
                                               text.size()) == yajl_gen_status_ok);
}
bool KVRezadiVuzizuJSONWriter::integer(int64_t value) {
  return generator_ &&
         checked(yajl_gen_integer(static_cast<yajl_gen>(generator_), static_cast<long long>(value)) ==
                 yajl_gen_status_ok);
}

}  // namespace rezadivuzizu
