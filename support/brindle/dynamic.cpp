// brindle::dynamic (dynamic.h): construction, assignment, access, comparison, hash and scalar
// conversions. Every dispatch on the kind ends in a fatal check for numbers outside 0..6.
#include "support/brindle/dynamic.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/brindle/check.h"
#include "support/brindle/conv.h"
#include "support/brindle/exception.h"
#include "support/brindle/format.h"
#include "support/brindle/hash.h"

namespace brindle {

static_assert(sizeof(dynamic::Array) <= 24 && alignof(dynamic::Array) <= 8);
// Blocks move by copying their bytes (growing, relocating a container): nothing points into a
// value from outside its own blocks.
static_assert(alignof(dynamic) <= 8);
static_assert(sizeof(dynamic::Object) <= 24 && alignof(dynamic::Object) <= 8);
static_assert(sizeof(dynamic) == 32);

namespace {

[[noreturn]] void badKind() {
  // Only a corrupted value can get here.
  BRINDLE_CHECK(0);
  __builtin_unreachable();
}

// The int64 is converted to double (to nearest) and the two doubles compared.
bool intEqualsDouble(int64_t i, double d) { return static_cast<double>(i) == d; }

constexpr uint64_t kNullHash = 0xBAAAAAAD;
constexpr uint64_t kObjectHashSeed = 0x0B1EC7;

}  // namespace


// --- Document arenas.

namespace detail {

// Per thread: the document being parsed on the calling thread (dynamic.h).
thread_local DocumentArena* tBuildingArena = nullptr;

// Chunks taken from the heap and handed out front to back, 8-byte aligned; nothing is freed
// before the whole arena. A block too large for a quarter of a chunk gets a chunk of its own.
class DocumentArena {
 public:
  explicit DocumentArena(std::size_t textBytes)
      : textBytes(textBytes),
        // A parsed value takes some two and a half bytes per byte of text.
        nextChunkSize_(std::clamp<std::size_t>(textBytes * 5 / 2 + 64, kMinChunk, kMaxChunk)) {}
  DocumentArena(const DocumentArena&) = delete;
  DocumentArena& operator=(const DocumentArena&) = delete;
  ~DocumentArena() {
    while (chunks_ != nullptr) {
      Chunk* next = chunks_->next;
      if (chunks_->size != kMaxChunk || !tKeptChunks.keep(chunks_)) ::operator delete(chunks_);
      chunks_ = next;
    }
  }

  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (static_cast<std::size_t>(end_ - cur_) < bytes) return allocateSlowly(bytes);
    void* block = cur_;
    cur_ += bytes;
    return block;
  }

  std::atomic<bool> written{false};
  const std::size_t textBytes;  // of the text parsed into it

 private:
  static constexpr std::size_t kMinChunk = 256;
  static constexpr std::size_t kMaxChunk = std::size_t{1} << 20;
  struct Chunk {
    Chunk* next;
    std::size_t size;  // its size (and keeps the bytes after the header 16-byte aligned)
  };

  // Full-size chunks of documents freed on this thread, for the next document: memory handed back
  // to the system would be faulted in again page by page, which costs more than parsing it. At
  // most kKeptChunks (the chunks of a document of some 25 MB of text); a thread that never reads
  // a large document keeps none.
  class KeptChunks {
   public:
    KeptChunks() = default;
    KeptChunks(const KeptChunks&) = delete;
    KeptChunks& operator=(const KeptChunks&) = delete;
    ~KeptChunks() {
      while (count_ > 0) ::operator delete(chunks_[--count_]);
      closed_ = true;  // documents made or freed later in the thread's exit keep nothing here
    }
    bool keep(Chunk* chunk) noexcept {
      if (closed_ || count_ == kKeptChunks) return false;
      chunks_[count_++] = chunk;
      return true;
    }
    Chunk* take() noexcept { return closed_ || count_ == 0 ? nullptr : chunks_[--count_]; }

   private:
    static constexpr std::size_t kKeptChunks = 64;
    Chunk* chunks_[kKeptChunks];
    std::size_t count_ = 0;
    bool closed_ = false;
  };
  static thread_local KeptChunks tKeptChunks;

  void* allocateSlowly(std::size_t bytes) {
    if (bytes > nextChunkSize_ / 4) {
      // A chunk of its own, kept behind the current one so that the rest of that stays in use.
      auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + bytes));
      chunk->size = bytes;
      chunk->next = chunks_;
      chunks_ = chunk;
      return chunk + 1;
    }
    Chunk* chunk = nextChunkSize_ == kMaxChunk ? tKeptChunks.take() : nullptr;
    if (chunk == nullptr) chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + nextChunkSize_));
    chunk->size = nextChunkSize_;
    chunk->next = chunks_;
    chunks_ = chunk;
    cur_ = reinterpret_cast<char*>(chunk + 1);
    end_ = cur_ + nextChunkSize_;
    nextChunkSize_ = std::min(nextChunkSize_ * 2, kMaxChunk);
    void* block = cur_;
    cur_ += bytes;
    return block;
  }

  char* cur_ = nullptr;
  char* end_ = nullptr;
  Chunk* chunks_ = nullptr;
  std::size_t nextChunkSize_;
};

// Per thread: chunks freed on a thread are handed to that thread's next document, without a lock.
thread_local DocumentArena::KeptChunks DocumentArena::tKeptChunks;

void* allocateBlock(std::size_t bytes, BlockRole& role, bool& inArena, DocumentArena* arena) {
  if (DocumentArena* building = tBuildingArena) {
    auto* word = static_cast<DocumentArena**>(building->allocate(sizeof(DocumentArena*) + bytes));
    *word = building;
    role = BlockRole::kInDocument;
    inArena = true;
    return word + 1;
  }
  inArena = false;
  if (role == BlockRole::kOwn) return ::operator new(bytes);
  auto* word = static_cast<DocumentArena**>(::operator new(sizeof(DocumentArena*) + bytes));
  *word = arena;
  return word + 1;
}

void freeBlock(void* data, BlockRole role, bool inArena) noexcept {
  if (data == nullptr || inArena) return;
  if (role == BlockRole::kOwn) {
    ::operator delete(data);
  } else {
    ::operator delete(static_cast<DocumentArena**>(data) - 1);
  }
}

void releaseArena(DocumentArena* arena) noexcept { delete arena; }

bool arenaWritten(const DocumentArena* arena) noexcept {
  return arena->written.load(std::memory_order_relaxed);
}

void noteArenaWritten(DocumentArena* arena) noexcept {
  if (!arena->written.load(std::memory_order_relaxed)) {
    arena->written.store(true, std::memory_order_relaxed);
  }
}

std::size_t arenaTextBytes(const DocumentArena* arena) noexcept { return arena->textBytes; }

DocumentArena* beginDocument(std::size_t inputBytes) {
  auto* arena = new DocumentArena(inputBytes);
  tBuildingArena = arena;
  return arena;
}

void endDocument() noexcept { tBuildingArena = nullptr; }

}  // namespace detail

char* dynamic::arenaStringBytes(std::size_t size) {
  return static_cast<char*>(detail::tBuildingArena->allocate(size));
}

void dynamic::copyStringOutOfArena() noexcept {
  const char* bytes = u_.heap.data;
  char* copy = static_cast<char*>(::operator new(u_.heap.size));
  std::memcpy(copy, bytes, u_.heap.size);
  u_.heap.data = copy;
  inPlace_ = kHeapString;
}

std::size_t dynamic::parsedTextBytes() const noexcept {
  if (kind_ == kArray && arr().role_ == detail::BlockRole::kDocumentRoot) {
    return detail::arenaTextBytes(detail::arenaOfBlock(arr().data_));
  }
  if (kind_ == kObject && obj().role_ == detail::BlockRole::kDocumentRoot) {
    return detail::arenaTextBytes(detail::arenaOfBlock(obj().data_));
  }
  return 0;
}

void dynamic::adoptArena(detail::DocumentArena* arena) noexcept {
  if (kind_ == kArray && arr().role_ == detail::BlockRole::kInDocument) {
    arr().role_ = detail::BlockRole::kDocumentRoot;
    return;
  }
  if (kind_ == kObject && obj().role_ == detail::BlockRole::kInDocument) {
    obj().role_ = detail::BlockRole::kDocumentRoot;
    return;
  }
  if (kind_ == kString && inPlace_ == kArenaString) copyStringOutOfArena();
  detail::releaseArena(arena);
}

// Object keys are mostly short texts hashed once per member read, so the map hashes them with a
// few multiplications over 8-byte words rather than the stable (and slower) hash().
std::size_t dynamic::ObjectHasher::operator()(std::string_view key) const {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const auto load64 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const auto load32 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return uint64_t{w};
  };
  const char* p = key.data();
  const std::size_t size = key.size();
  uint64_t h = size * kMul;
  // Whole words, then the last bytes read with fixed-size (possibly overlapping) loads: a
  // variable-length copy into a word would go through memory and stall the load after it.
  std::size_t n = size;
  while (n > 8) {
    h = (h ^ load64(p)) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t tail;
  if (size >= 8) {
    tail = load64(key.data() + size - 8);
  } else if (n >= 4) {
    tail = load32(p) | (load32(p + n - 4) << 32);
  } else if (n != 0) {
    const auto byte = [](char c) { return uint64_t{static_cast<unsigned char>(c)}; };
    tail = byte(p[0]) | (byte(p[n / 2]) << 8) | (byte(p[n - 1]) << 16);
  } else {
    tail = 0;
  }
  h = (h ^ tail) * kMul;
  return hash::wangMix64(h);
}

std::size_t dynamic::ObjectHasher::operator()(const dynamic& key) const {
  return key.kind_ == kString ? (*this)(key.str()) : key.hash();
}

dynamic::Object::Object(const Object& other) {
  reserve(other.size_);
  try {
    for (const value_type& entry : other) {
      new (data_ + size_) value_type(entry);
      ++size_;
      if (indexed()) indexMember(size_ - 1, ObjectHasher()(entry.first));
    }
  } catch (...) {
    release();
    throw;
  }
}

void dynamic::Object::moveOutOfDocument(Object& other) noexcept {
  // Only running out of memory can fail here, which a move cannot report.
  new (this) Object(static_cast<const Object&>(other));
  other.release();
}

dynamic::Object& dynamic::Object::operator=(const Object& other) {
  if (this != &other) {
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// `other` may be a member's object inside this one: it is taken before this one is released.
dynamic::Object& dynamic::Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    Object taken(std::move(other));
    release();
    relocateFrom(taken);
  }
  return *this;
}

void dynamic::Object::clear() noexcept {
  for (uint32_t i = size_; i > 0; --i) data_[i - 1].~value_type();
  size_ = 0;
  if (indexed()) std::memset(slots(), 0, (std::size_t{slotMask_} + 1) * sizeof(uint32_t));
}

void dynamic::Object::release() noexcept {
  // A document's root frees the whole arena at once; its members need destroying only when
  // something may have been put into the document since it was parsed.
  detail::DocumentArena* arena =
      role_ == detail::BlockRole::kDocumentRoot ? detail::arenaOfBlock(data_) : nullptr;
  if (arena == nullptr || detail::arenaWritten(arena)) {
    // Each member's own block is requested before the member before it is destroyed, so freeing
    // overlaps the waits for scattered blocks.
    for (uint32_t i = size_; i > 0; --i) {
      if (i > 1) data_[i - 2].second.prefetchPayload();
      data_[i - 1].~value_type();
    }
  }
  detail::freeBlock(data_, role_, inArena_);
  if (arena != nullptr) detail::releaseArena(arena);
  data_ = nullptr;
  size_ = capacity_ = slotMask_ = 0;
  role_ = detail::BlockRole::kOwn;
  inArena_ = false;
}

void dynamic::Object::reserve(std::size_t count) {
  if (count > capacity_) grow(count);
}

void dynamic::Object::grow(std::size_t capacity) {
  if (capacity > (uint32_t{1} << 30)) throw std::length_error("dynamic object too large");
  // The members and, for more than kLinearLimit of them, the index after them in one block.
  std::size_t slotCount = 0;
  if (capacity > kLinearLimit) {
    // At most two thirds full.
    slotCount = 16;
    while (slotCount * 2 < capacity * 3) slotCount *= 2;
  }
  detail::BlockRole role = role_;
  bool inArena = inArena_;
  auto* data = static_cast<value_type*>(detail::allocateBlock(
      capacity * sizeof(value_type) + slotCount * sizeof(uint32_t), role, inArena,
      role_ != detail::BlockRole::kOwn ? detail::arenaOfBlock(data_) : nullptr));
  // The members move by their bytes: a value of a document stays the document's.
  if (size_ != 0) {
    std::memcpy(static_cast<void*>(data), static_cast<const void*>(data_), size_ * sizeof(value_type));
  }
  detail::freeBlock(data_, role_, inArena_);
  role_ = role;
  inArena_ = inArena;
  data_ = data;
  capacity_ = static_cast<uint32_t>(capacity);
  slotMask_ = slotCount != 0 ? static_cast<uint32_t>(slotCount - 1) : 0;
  if (indexed()) {
    std::memset(slots(), 0, slotCount * sizeof(uint32_t));
    rebuildIndex();
  }
}

void dynamic::Object::rebuildIndex() {
  for (uint32_t i = 0; i < size_; ++i) indexMember(i, ObjectHasher()(data_[i].first));
}

void dynamic::Object::indexMember(uint32_t index, std::size_t hash) noexcept {
  uint32_t* slots = this->slots();
  std::size_t slot = hash & slotMask_;
  while (slots[slot] != 0) slot = (slot + 1) & slotMask_;
  slots[slot] = index + 1;
}

std::pair<dynamic::Object::iterator, bool> dynamic::Object::try_emplace(dynamic&& key,
                                                                         dynamic&& value) {
  // The key is hashed at most once: for the search when there is an index, else only if growing
  // for this member creates one.
  std::size_t hash = 0;
  const bool hashed = indexed();
  std::size_t found;
  if (!hashed) {
    found = indexOf(key);
  } else {
    hash = ObjectHasher()(key);
    found = key.kind_ == kString ? indexOf(key.str(), hash) : indexOf(key, hash);
  }
  if (found != size_) return {data_ + found, false};
  if (size_ == capacity_) grow(capacity_ < 4 ? 4 : std::size_t{capacity_} * 2);
  new (data_ + size_) value_type(std::move(key), std::move(value));
  ++size_;
  if (indexed()) indexMember(size_ - 1, hashed ? hash : ObjectHasher()(data_[size_ - 1].first));
  return {data_ + size_ - 1, true};
}

void dynamic::Object::insertPairs(dynamic* items, std::size_t count, uint32_t* landed) {
  reserve(std::size_t{size_} + count);
  if (size_ != 0) {
    for (std::size_t n = 0; n < count; ++n) {
      auto [it, inserted] = try_emplace(std::move(items[2 * n]), std::move(items[2 * n + 1]));
      if (!inserted) it->second = std::move(items[2 * n + 1]);
      if (landed != nullptr) landed[n] = static_cast<uint32_t>(it - data_);
    }
    return;
  }
  // An object read whole: each key is hashed once, and only a member with an equal hash has its
  // key compared (the members before it without an index, those in its probe run with one).
  std::size_t smallHashes[kLinearLimit];
  std::size_t* hashes = smallHashes;
  if (count > kLinearLimit) {
    // Kept from object to object: a block allocated and freed between the document's own would
    // scatter them.
    thread_local std::vector<std::size_t> largeHashes;
    if (largeHashes.size() < count) largeHashes.resize(count);
    hashes = largeHashes.data();
  }
  uint32_t* slots = indexed() ? this->slots() : nullptr;
  for (std::size_t n = 0; n < count; ++n) {
    dynamic& key = items[2 * n];
    const std::size_t hash = ObjectHasher()(key);
    uint32_t at = size_;
    std::size_t slot = hash & slotMask_;
    if (slots == nullptr) {
      for (uint32_t j = 0; j < size_; ++j) {
        if (hashes[j] == hash && ObjectKeyEqual()(key, data_[j].first)) {
          at = j;
          break;
        }
      }
    } else {
      for (; slots[slot] != 0; slot = (slot + 1) & slotMask_) {
        const uint32_t j = slots[slot] - 1;
        if (hashes[j] == hash && ObjectKeyEqual()(key, data_[j].first)) {
          at = j;
          break;
        }
      }
    }
    if (at == size_) {
      new (data_ + size_) value_type(std::move(key), std::move(items[2 * n + 1]));
      hashes[size_] = hash;
      if (slots != nullptr) slots[slot] = size_ + 1;  // the free slot that ended the probe
      ++size_;
    } else {
      data_[at].second = std::move(items[2 * n + 1]);
    }
    if (landed != nullptr) landed[n] = at;
  }
}

// --- Arrays.

dynamic::Array& dynamic::Array::operator=(const Array& other) {
  if (this != &other) {
    Array copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// `other` may be an element's array inside this one: it is taken before this one is released.
dynamic::Array& dynamic::Array::operator=(Array&& other) noexcept {
  if (this != &other) {
    Array taken(std::move(other));
    release();
    relocateFrom(taken);
  }
  return *this;
}

void dynamic::Array::moveOutOfDocument(Array& other) noexcept {
  // Only running out of memory can fail here, which a move cannot report.
  new (this) Array(static_cast<const Array&>(other));
  other.release();
}

dynamic& dynamic::Array::at(std::size_t i) {
  if (i >= size_) throwOutOfRange("out of range in dynamic array");
  return data_[i];
}

const dynamic& dynamic::Array::at(std::size_t i) const {
  if (i >= size_) throwOutOfRange("out of range in dynamic array");
  return data_[i];
}

void dynamic::Array::clear() noexcept {
  for (uint32_t i = size_; i > 0; --i) data_[i - 1].~dynamic();
  size_ = 0;
}

void dynamic::Array::release() noexcept {
  // As an object's: a document's root frees the arena at once.
  detail::DocumentArena* arena =
      role_ == detail::BlockRole::kDocumentRoot ? detail::arenaOfBlock(data_) : nullptr;
  if (arena == nullptr || detail::arenaWritten(arena)) {
    for (uint32_t i = size_; i > 0; --i) {
      if (i > 1) data_[i - 2].prefetchPayload();
      data_[i - 1].~dynamic();
    }
  }
  detail::freeBlock(data_, role_, inArena_);
  if (arena != nullptr) detail::releaseArena(arena);
  data_ = nullptr;
  size_ = capacity_ = 0;
  role_ = detail::BlockRole::kOwn;
  inArena_ = false;
}

void dynamic::Array::grow(std::size_t capacity) {
  if (capacity > (uint32_t{1} << 31)) throw std::length_error("dynamic array too large");
  detail::BlockRole role = role_;
  bool inArena = inArena_;
  auto* data = static_cast<dynamic*>(detail::allocateBlock(
      capacity * sizeof(dynamic), role, inArena,
      role_ != detail::BlockRole::kOwn ? detail::arenaOfBlock(data_) : nullptr));
  if (size_ != 0) {
    std::memcpy(static_cast<void*>(data), static_cast<const void*>(data_), size_ * sizeof(dynamic));
  }
  detail::freeBlock(data_, role_, inArena_);
  role_ = role;
  inArena_ = inArena;
  data_ = data;
  capacity_ = static_cast<uint32_t>(capacity);
}

void dynamic::Array::resize(std::size_t count) {
  if (count < size_) {
    while (size_ > count) pop_back();
    return;
  }
  reserve(count);
  while (size_ < count) new (data_ + size_++) dynamic();
}

dynamic::Array::iterator dynamic::Array::insert(const_iterator at, dynamic item) {
  const auto index = static_cast<std::size_t>(at - data_);
  if (size_ == capacity_) grow(capacity_ < 4 ? 4 : std::size_t{capacity_} * 2);
  dynamic* place = data_ + index;
  std::memmove(static_cast<void*>(place + 1), static_cast<const void*>(place), (size_ - index) * sizeof(dynamic));
  new (place) dynamic(std::move(item));
  ++size_;
  return place;
}

dynamic::Array::iterator dynamic::Array::erase(const_iterator first, const_iterator last) {
  auto* from = const_cast<dynamic*>(first);
  auto* to = const_cast<dynamic*>(last);
  for (dynamic* p = from; p != to; ++p) p->~dynamic();
  std::memmove(static_cast<void*>(from), static_cast<const void*>(to),
               static_cast<std::size_t>(data_ + size_ - to) * sizeof(dynamic));
  size_ -= static_cast<uint32_t>(to - from);
  return from;
}

bool operator==(const dynamic::Array& a, const dynamic::Array& b) {
  if (a.size_ != b.size_) return false;
  for (uint32_t i = 0; i < a.size_; ++i) {
    if (!(a.data_[i] == b.data_[i])) return false;
  }
  return true;
}

dynamic::dynamic(Object entries) : kind_(kObject) { new (payload()) Object(std::move(entries)); }

std::size_t dynamic::hashInt64Key(int64_t key) {
  return hash::wangMix64(static_cast<uint64_t>(key));
}

dynamic dynamic::object() { return dynamic(Object()); }

std::string_view dynamic::kindName(Kind kind) {
  switch (kind) {
    case kNull:
      return "null";
    case kArray:
      return "array";
    case kBool:
      return "boolean";
    case kDouble:
      return "double";
    case kInt64:
      return "int64";
    case kObject:
      return "object";
    case kString:
      return "string";
  }
  badKind();
}

void dynamic::constructFromCString(const char* text) {
  kind_ = kString;
  initString(text, std::strlen(text));
}

void dynamic::copyConstruct(const dynamic& other) {
  switch (other.kind_) {
    case kNull:
      break;
    case kArray:
      new (payload()) Array(other.arr());
      break;
    case kBool:
    case kDouble:
    case kInt64:
      u_ = other.u_;
      break;
    case kObject:
      new (payload()) Object(other.obj());
      break;
    case kString:
      initString(other.str().data(), other.str().size());
      break;
    default:
      badKind();
  }
  kind_ = other.kind_;
}

void dynamic::moveConstruct(dynamic&& other) noexcept {
  if (static_cast<uint32_t>(other.kind_) > kString) badKind();
  takeFrom(other);
}

void dynamic::destroyValue() noexcept {
  switch (kind_) {
    case kNull:
    case kBool:
    case kDouble:
    case kInt64:
      break;
    case kArray:
      arr().~Array();
      break;
    case kObject:
      obj().~Object();
      break;
    case kString:
      releaseString();
      break;
    default:
      badKind();
  }
}

// The source may live inside this value (`v = v["child"]`), so it is copied out in full before
// anything of this value is released; a failed copy leaves this value as it was.
void dynamic::copyAssign(const dynamic& other) {
  if (this == &other) return;
  if (kind_ == other.kind_) {
    switch (kind_) {
      case kNull:
        return;
      case kBool:
      case kDouble:
      case kInt64:
        u_ = other.u_;
        return;
      case kString: {
        dynamic copy(other);  // a failed copy leaves this string as it was
        releaseString();
        takeString(copy);
        return;
      }
      case kArray:
      case kObject:
        break;
      default:
        badKind();
    }
  }
  dynamic copy(other);
  moveAssign(std::move(copy));
}

// As with copies, the source may live inside this value: it is moved out first.
void dynamic::moveAssign(dynamic&& other) noexcept {
  if (this == &other) return;
  dynamic taken(std::move(other));
  destroyValue();
  kind_ = kNull;
  moveConstruct(std::move(taken));
}

namespace {
[[noreturn]] void typeError(std::string_view expected, dynamic::Kind actual) {
  throwTypeError(expected, dynamic::kindName(actual));
}

// What the scalar conversions do with any other value: a type error for null, arrays and
// objects; only a corrupted kind is anything else.
[[noreturn]] void notScalar(dynamic::Kind actual) {
  if (actual == dynamic::kNull || actual == dynamic::kArray || actual == dynamic::kObject) {
    typeError("int/double/bool/string", actual);
  }
  badKind();
}
}  // namespace

void dynamic::throwWrongKind(std::string_view expected, Kind actual) {
  typeError(expected, actual);
}

std::size_t dynamic::size() const {
  switch (kind_) {
    case kArray:
      return arr().size();
    case kObject:
      return obj().size();
    case kString:
      return str().size();
    case kNull:
    case kBool:
    case kDouble:
    case kInt64:
      typeError("array/object/string", kind_);
    default:
      badKind();
  }
}

const dynamic& dynamic::at(const dynamic& key) const {
  switch (kind_) {
    case kObject: {
      const auto it = obj().find(key);
      if (it == obj().end()) {
        throwOutOfRange(sformat("couldn't find key {} in dynamic object", key.asStringValue()));
      }
      return it->second;
    }
    case kArray: {
      if (key.kind_ != kInt64) typeError("int64", key.kind_);
      if (key.u_.i < 0 || static_cast<uint64_t>(key.u_.i) >= arr().size()) {
        throwOutOfRange("out of range in dynamic array");
      }
      return arr()[static_cast<std::size_t>(key.u_.i)];
    }
    case kNull:
    case kBool:
    case kDouble:
    case kInt64:
    case kString:
      typeError("object/array", kind_);
    default:
      badKind();
  }
}

dynamic& dynamic::at(const dynamic& key) {
  const dynamic& found = static_cast<const dynamic&>(*this).at(key);
  noteWrite();
  return const_cast<dynamic&>(found);
}

dynamic& dynamic::subscriptInt(int64_t index) {
  if (kind_ == kArray) return at(dynamic(index));
  if (kind_ != kObject) typeError("object/array", kind_);
  noteWrite();
  Object& entries = obj();
  auto it = entries.find(index);
  if (it == entries.end()) it = entries.emplace(dynamic(index), dynamic()).first;
  return it->second;
}

dynamic& dynamic::memberForKeyInserting(std::string_view key) {
  if (kind_ != kObject) typeError("object", kind_);
  noteWrite();
  Object& entries = obj();
  auto it = entries.find(key);
  if (it == entries.end()) it = entries.emplace(dynamic(key), dynamic()).first;
  return it->second;
}

const dynamic* dynamic::find(std::string_view key) const {
  if (kind_ != kObject) return nullptr;
  const auto it = obj().find(key);
  return it == obj().end() ? nullptr : &it->second;
}

void dynamic::push_back(dynamic value) {
  if (kind_ != kArray) typeError("array", kind_);
  noteWrite();
  arr().push_back(std::move(value));
}

std::string dynamic::asStringValue() const {
  switch (kind_) {
    case kBool:
      return u_.b ? "1" : "0";
    case kDouble:
      return shortestDoubleText(u_.d);
    case kInt64: {
      std::string out;
      appendSignedInteger(out, u_.i);
      return out;
    }
    case kString:
      return std::string(str());
    default:
      notScalar(kind_);
  }
}

int64_t dynamic::convertToInt64() const {
  switch (kind_) {
    case kBool:
      return u_.b ? 1 : 0;
    case kDouble:
      return checkedToInt64(u_.d);
    case kInt64:
      return u_.i;
    case kString:
      return to<int64_t>(str());
    default:
      notScalar(kind_);
  }
}

double dynamic::convertToDouble() const {
  switch (kind_) {
    case kBool:
      return u_.b ? 1.0 : 0.0;
    case kDouble:
      return u_.d;
    case kInt64:
      return checkedToDouble(u_.i);
    case kString:
      return to<double>(str());
    default:
      notScalar(kind_);
  }
}

bool dynamic::asBool() const {
  switch (kind_) {
    case kBool:
      return u_.b;
    case kDouble:
      return u_.d != 0;  // NaN is true
    case kInt64:
      return u_.i != 0;
    case kString:
      return to<bool>(str());
    default:
      notScalar(kind_);
  }
}

bool dynamic::equals(const dynamic& a, const dynamic& b) {
  if (a.kind_ != b.kind_) {
    if (a.kind_ == kInt64 && b.kind_ == kDouble) return intEqualsDouble(a.u_.i, b.u_.d);
    if (a.kind_ == kDouble && b.kind_ == kInt64) return intEqualsDouble(b.u_.i, a.u_.d);
    return false;
  }
  switch (a.kind_) {
    case kNull:
      return true;
    case kArray:
      return a.arr() == b.arr();
    case kBool:
      return a.u_.b == b.u_.b;
    case kDouble:
      return a.u_.d == b.u_.d;
    case kInt64:
      return a.u_.i == b.u_.i;
    case kString:
      return a.str() == b.str();
    case kObject: {
      if (a.obj().size() != b.obj().size()) return false;
      for (const auto& [key, value] : a.obj()) {
        const auto it = b.obj().find(key);
        if (it == b.obj().end() || !(it->second == value)) return false;
      }
      return true;
    }
    default:
      badKind();
  }
}

bool dynamic::less(const dynamic& a, const dynamic& b) {
  if (a.kind_ == kObject || b.kind_ == kObject) {
    typeError("object", a.kind_ == kObject ? b.kind_ : a.kind_);
  }
  if (a.kind_ != b.kind_) {
    if (a.kind_ == kInt64 && b.kind_ == kDouble) return static_cast<double>(a.u_.i) < b.u_.d;
    if (a.kind_ == kDouble && b.kind_ == kInt64) return a.u_.d < static_cast<double>(b.u_.i);
    if (static_cast<uint32_t>(a.kind_) > kString) badKind();
    if (static_cast<uint32_t>(b.kind_) > kString) badKind();
    return a.kind_ < b.kind_;
  }
  switch (a.kind_) {
    case kNull:
      return false;
    case kArray: {
      const Array& x = a.arr();
      const Array& y = b.arr();
      const std::size_t n = x.size() < y.size() ? x.size() : y.size();
      for (std::size_t i = 0; i < n; ++i) {
        if (less(x[i], y[i])) return true;
        if (less(y[i], x[i])) return false;
      }
      return x.size() < y.size();
    }
    case kBool:
      return a.u_.b < b.u_.b;
    case kDouble:
      return a.u_.d < b.u_.d;
    case kInt64:
      return a.u_.i < b.u_.i;
    case kString:
      return a.str() < b.str();
    default:
      badKind();
  }
}

std::size_t dynamic::hash() const {
  switch (kind_) {
    case kNull:
      return kNullHash;
    case kArray: {
      uint64_t h = 0;
      for (const dynamic& item : arr()) h = hash::mix128to64(h, item.hash());
      return h;
    }
    case kBool:
      return u_.b ? ~uint64_t{0} : 0;
    case kInt64:
      return hashInt64Key(u_.i);
    case kDouble: {
      // Integral doubles hash as the int64 they equal, so 2.0 and 2 find the same key.
      const double d = u_.d;
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        const int64_t i = static_cast<int64_t>(d);
        if (static_cast<double>(i) == d) return hashInt64Key(i);
      }
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return hash::wangMix64(bits);
    }
    case kString:
      return hash::hashStringSpooky64(str());
    case kObject: {
      // A sum, so the iteration order of the map does not matter.
      uint64_t h = kObjectHashSeed;
      for (const auto& [key, value] : obj()) h += hash::mix128to64(key.hash(), value.hash());
      return h;
    }
    default:
      badKind();
  }
}

}  // namespace brindle
