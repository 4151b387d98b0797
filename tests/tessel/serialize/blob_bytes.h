// Hand-made node-store bytes for the reader tests: each call appends one item of the format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/serialize/archive.h"

namespace tessel::serialize::testing {

class Bytes {
 public:
  Bytes& u8(uint8_t v) { return put(v); }
  Bytes& u32(uint32_t v) { return put(v); }
  Bytes& u64(uint64_t v) { return put(v); }
  Bytes& i32(int32_t v) { return put(v); }
  Bytes& i64(int64_t v) { return put(v); }
  Bytes& f64(double v) { return put(v); }
  Bytes& str(std::string_view text) {
    OutputArchive archive(bytes_);
    archive.writeString(text);
    archive.finish();
    return *this;
  }
  // A field header: name and tag.
  Bytes& field(std::string_view name, char tag) { return str(name).u8(static_cast<uint8_t>(tag)); }
  Bytes& raw(std::string_view text) {
    bytes_.append(text);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  template <class T>
  Bytes& put(T v) {
    OutputArchive archive(bytes_);
    archive.write<T>(v);
    archive.finish();
    return *this;
  }
  std::string bytes_;
};

}  // namespace tessel::serialize::testing
