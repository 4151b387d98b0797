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
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessel::serialize {

static_assert(std::endian::native == std::endian::little, "the byte format is written in native little-endian order");

// Appends to a string. Writes go to chunks the archive keeps, each write a bounds test and a copy of
// known size (a node store is written a few bytes at a time), and finish() appends them to the
// string in one go; so a long write is copied once, not at every doubling of a growing string.
// An item never straddles two chunks. An archive that ends without finish() leaves the string as
// it was: a write abandoned by an exception adds no partial bytes.
class OutputArchive {
 public:
  // Appends after what `out` already holds, at finish().
  explicit OutputArchive(std::string& out) : out_(out), base_(out.size()) {}
  ~OutputArchive() = default;
  OutputArchive(const OutputArchive&) = delete;
  OutputArchive& operator=(const OutputArchive&) = delete;

  template <class T>
  void write(T value) {
    static_assert(std::is_arithmetic_v<T>);
    std::memcpy(room(sizeof(T)), &value, sizeof(T));
  }
  void writeBool(bool value) { *room(1) = value ? 1 : 0; }
  void writeString(std::string_view text) {
    write<uint64_t>(text.size());
    if (text.size() <= 16) {
      copySmall(room(text.size()), text.data(), text.size());
    } else {
      std::memcpy(room(text.size()), text.data(), text.size());
    }
  }
  // Overwrites an item written earlier, `offset` bytes from the start of the string.
  template <class T>
  void writeAt(std::size_t offset, T value) {
    static_assert(std::is_arithmetic_v<T>);
    std::memcpy(at(offset, sizeof(T)), &value, sizeof(T));
  }
  // Length of the string once the bytes written so far are appended.
  std::size_t size() const { return base_ + chunked_ + static_cast<std::size_t>(next_ - start_); }
  // Appends the bytes written since the last finish() to the string.
  void finish();

 private:
  // `length` writable bytes after what is written; the caller fills them.
  char* room(std::size_t length) {
    if (static_cast<std::size_t>(end_ - next_) < length) startChunk(length);
    char* place = next_;
    next_ += length;
    return place;
  }
  // Copies `length` (at most 16) bytes as two fixed-size copies that may overlap, without the call
  // a copy of unknown length costs (most names and many values are this short).
  static void copySmall(char* to, const char* from, std::size_t length) {
    if (length >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + length - 8, from + length - 8, 8);
    } else if (length >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + length - 4, from + length - 4, 4);
    } else if (length > 0) {
      to[0] = from[0];
      to[length / 2] = from[length / 2];
      to[length - 1] = from[length - 1];
    }
  }
  // Closes the current chunk and opens one of at least `length` bytes.
  void startChunk(std::size_t length);
  // Where the `length` bytes written at `offset` (from the start of the string) are.
  char* at(std::size_t offset, std::size_t length);

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t used;
  };

  std::string& out_;
  std::size_t base_;         // the string's length at the last finish()
  std::vector<Chunk> full_;  // closed chunks, in order
  std::size_t chunked_ = 0;  // bytes in them
  std::unique_ptr<char[]> current_;
  char* start_ = nullptr;    // current_'s bytes: written up to next_, room up to end_
  char* next_ = nullptr;
  char* end_ = nullptr;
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
