// The byte work of the node-store format: fixed-width little-endian numbers, bools as one byte and
// strings as a u64 byte count followed by the bytes, with no framing of its own (the layout that
// cereal's binary archives give on a little-endian machine).
//
// InputArchive reads hostile bytes: every read is bounds-checked and running out of input throws
// std::runtime_error "Failed to read <n> bytes from input stream! Read <m>". Callers that reserve
// memory from a count first ask fits() whether the remaining bytes can hold that many items.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessel::serialize {

static_assert(std::endian::native == std::endian::little, "the byte format is written in native little-endian order");

class OutputArchive {
 public:
  explicit OutputArchive(std::string& out) : out_(out) {}

  template <class T>
  void write(T value) {
    static_assert(std::is_arithmetic_v<T>);
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out_.append(bytes, sizeof(T));
  }
  void writeBool(bool value) { out_.push_back(value ? 1 : 0); }
  void writeString(std::string_view text) {
    write<uint64_t>(text.size());
    out_.append(text);
  }

 private:
  std::string& out_;
};

class InputArchive {
 public:
  explicit InputArchive(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  template <class T>
  T read() {
    static_assert(std::is_arithmetic_v<T>);
    T value;
    std::memcpy(&value, take(sizeof(T)), sizeof(T));
    return value;
  }
  // Any byte other than 0 reads as true.
  bool readBool() { return *take(1) != 0; }
  // `length` bytes in place; valid while the input is.
  std::string_view readBytes(std::size_t length) { return std::string_view(take(length), length); }

  // Throws the early-end error unless `count` items of at least `itemBytes` bytes each can still
  // follow; called before anything is reserved from a count read from the input.
  void requireRoomFor(uint64_t count, std::size_t itemBytes) const;

 private:
  const char* take(std::size_t length);
  [[noreturn]] static void failEarlyEnd(uint64_t wanted, std::size_t available);

  const char* p_;
  const char* end_;
};

}  // namespace tessel::serialize
