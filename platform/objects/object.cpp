// Object root, exceptions, the scalar value classes other than Number and String, errors, and
// the convenience constructors. Numbers are in number.cpp, strings in string.cpp, collections in
// collections.cpp.
#include "platform/objects/object.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace platform {

// Hashing the address matches the default identity equality. A class that overrides `isEqual` has
// to override this as well, or equal objects would hash apart.
size_t Object::hash() const { return std::hash<const void*>{}(this); }

std::string Object::descriptionWithIndent(unsigned) const {
  char buf[64];
  std::snprintf(buf, sizeof buf, ": %p>", static_cast<const void*>(this));
  std::string out("<");
  // The class name is appended to the string rather than formatted into `buf`, so its length is
  // not limited by the buffer.
  return out.append(className()).append(buf);
}

// Sharing the object is right only for immutable types; mutable ones override this to return a
// snapshot.
Id Object::copy() const { return self(); }

Id Object::mutableCopy() const {
  throw Exception(kInvalidArgumentException, className() + " has no mutable form");
}

bool isEqual(const Id& a, const Id& b) {
  // The pointer test covers two nulls as well as the same object, so past the next line both
  // pointers are non-null.
  if (a == b) return true;
  if (!a || !b) return false;
  return a->isEqual(*b);
}

std::string describe(const Id& object) { return object ? object->description() : "(null)"; }

Exception::Exception(std::string name, std::string reason, std::shared_ptr<Dictionary> userInfo)
    : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {
  // Built from the members because the parameters have been moved from by now. It is stored
  // because `what()` hands out a pointer into it.
  what_ = name_ + ": " + reason_;
}

void requireObject(const Id& object, const char* what) {
  if (!object) throw Exception(kInvalidArgumentException, std::string(what) + ": object cannot be nil");
}

void requireIndex(size_t index, size_t count, const char* what) {
  // An index equal to `count` is rejected too. For an empty collection `count - 1` would wrap to a
  // huge number, so the upper bound is written as the text "-1".
  if (index >= count)
    throw Exception(kRangeException, std::string(what) + ": index " + std::to_string(index) +
                                         " beyond bounds [0 .. " +
                                         (count ? std::to_string(count - 1) : std::string("-1")) + "]");
}

// The local static is initialised once, even under concurrent first calls. Every caller gets the
// same object, so the inherited identity equality and address hash work for it.
Ref<Null> Null::null() {
  // Leaked on purpose: the singleton must outlive every static that might still hold it.
  static const auto* instance = new Ref<Null>(std::make_shared<Null>(Private{}));
  return *instance;
}

// --- Data ---------------------------------------------------------------------------------------

Data::Data(const void* bytes, size_t length)
    : bytes_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length) {}

bool Data::isEqual(const Object& other) const {
  // The cast also accepts MutableData, so mutable and immutable data with the same bytes are
  // equal, and both use the one `hash` below.
  const auto* d = dynamic_cast<const Data*>(&other);
  return d != nullptr && d->bytes_ == bytes_;
}

size_t Data::hash() const {
  // FNV-1a over at most the first 80 bytes: long data stays cheap to hash.
  uint64_t h = 1469598103934665603ULL;
  size_t n = bytes_.size() < 80 ? bytes_.size() : 80;
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes_[i]) * 1099511628211ULL;
  // Mixing in the length separates data that share their first 80 bytes but differ in size. Data
  // of one length that differ only after byte 80 collide and are left to `isEqual`.
  return static_cast<size_t>(h ^ bytes_.size());
}

std::string Data::descriptionWithIndent(unsigned) const {
  static const char* hex = "0123456789abcdef";
  auto put = [&](std::string& out, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      out.push_back(hex[bytes_[i] >> 4]);
      out.push_back(hex[bytes_[i] & 15]);
    }
  };
  std::string out = "{length = " + std::to_string(bytes_.size()) + ", bytes = 0x";
  // The limit of 24 is the 12 leading plus 12 trailing bytes, so the two printed ranges never
  // overlap. At 25 bytes exactly one byte is left out.
  if (bytes_.size() <= 24) {
    put(out, 0, bytes_.size());
  } else {
    put(out, 0, 12);
    out += " ... ";
    put(out, bytes_.size() - 12, bytes_.size());
  }
  return out + "}";
}

// The bytes are duplicated, so changes to the result do not reach this object. MutableData
// inherits this and gets an independent copy as well.
Id Data::mutableCopy() const { return std::make_shared<MutableData>(bytes_); }

// The source must not lie inside this object's own buffer, because vector insertion forbids a
// range from the same vector.
void MutableData::append(const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  bytes_.insert(bytes_.end(), p, p + length);
}

// Replaces the inherited `copy`, which would return this same object and let later edits show
// through.
Id MutableData::copy() const { return std::make_shared<Data>(bytes_); }

// --- Date ---------------------------------------------------------------------------------------

Ref<Date> Date::now() {
  auto since1970 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  return withTimeIntervalSince1970(since1970.count());
}

// Moves the origin from 1970 to 2001: 978307200 becomes 0.
Ref<Date> Date::withTimeIntervalSince1970(double seconds) {
  return std::make_shared<Date>(seconds - kTimeIntervalSince1970);
}

Ref<Date> Date::withTimeIntervalSinceReferenceDate(double seconds) {
  return std::make_shared<Date>(seconds);
}

bool Date::isEqual(const Object& other) const {
  const auto* d = dynamic_cast<const Date*>(&other);
  // Equality is exact to the last bit of a second's fraction, so two unequal dates can print the
  // same description.
  return d != nullptr && d->seconds_ == seconds_;
}

// -0.0 equals 0.0 but has different bits, so both are hashed as 0.0.
size_t Date::hash() const { return std::hash<double>{}(seconds_ == 0 ? 0.0 : seconds_); }

std::string Date::descriptionWithIndent(unsigned) const {
  // Flooring, unlike truncation, keeps times before 1970 in the right second: -0.5 becomes -1 and
  // prints 1969-12-31 23:59:59.
  double since1970 = std::floor(timeIntervalSince1970());
  // Has to come before the cast to time_t, which is undefined for NaN, infinities and values that
  // do not fit.
  if (!std::isfinite(since1970) || std::fabs(since1970) > 1e15) return "<invalid date>";
  auto t = static_cast<time_t>(since1970);
  struct tm parts {};
  // `gmtime_r` fills the caller's struct, so threads describing dates at once do not share a
  // static buffer.
  gmtime_r(&t, &parts);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return buf;
}

// --- Error --------------------------------------------------------------------------------------

Error::Error(std::string domain, long long code, Ref<Dictionary> userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(userInfo ? std::move(userInfo) : dict()) {}

Ref<Error> Error::make(std::string domain, long long code, Ref<Dictionary> userInfo) {
  return std::make_shared<Error>(std::move(domain), code, std::move(userInfo));
}

Ref<Error> Error::withDescription(std::string domain, long long code, std::string description) {
  return make(std::move(domain), code, dict({{kLocalizedDescriptionKey, std::move(description)}}));
}

std::string Error::localizedDescription() const {
  // A missing entry and one that is not a string both give null here and fall through to the
  // generic sentence. A MutableString is accepted.
  if (auto text = cast<String>(userInfo_->objectForKey(kLocalizedDescriptionKey))) return text->utf8();
  return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) +
         ".)";
}

// Code and domain are compared before the costlier user info. The dereference relies on the
// constructor, which replaces a null user info with an empty dictionary.
bool Error::isEqual(const Object& other) const {
  const auto* e = dynamic_cast<const Error*>(&other);
  return e != nullptr && e->code_ == code_ && e->domain_ == domain_ &&
         e->userInfo_->isEqual(*userInfo_);
}

// User info is left out: errors that differ only there collide, while equal errors still hash
// alike.
size_t Error::hash() const { return std::hash<std::string>{}(domain_) ^ static_cast<size_t>(code_); }

std::string Error::descriptionWithIndent(unsigned level) const {
  std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                    localizedDescription() + "\"";
  if (!userInfo_->empty()) out += " UserInfo=" + userInfo_->descriptionWithIndent(level);
  return out;
}

// --- Convenience --------------------------------------------------------------------------------

Ref<Null> null() { return Null::null(); }
Ref<String> str(std::string utf8) { return std::make_shared<String>(std::move(utf8)); }
Ref<Number> boolean(bool value) { return Number::withBool(value); }
Ref<Number> num(int value) { return Number::withInt(value); }
Ref<Number> num(long value) { return Number::withLongLong(value); }
Ref<Number> num(long long value) { return Number::withLongLong(value); }
// Every 32-bit unsigned value fits in a signed 64-bit one, so this gives a Signed number of type
// 'q', not an Unsigned one.
Ref<Number> num(unsigned value) { return Number::withLongLong(value); }
Ref<Number> num(unsigned long value) { return Number::withUnsignedLongLong(value); }
Ref<Number> num(unsigned long long value) { return Number::withUnsignedLongLong(value); }
Ref<Number> num(float value) { return Number::withFloat(value); }
Ref<Number> num(double value) { return Number::withDouble(value); }
Ref<Data> dataOf(std::vector<uint8_t> bytes) { return std::make_shared<Data>(std::move(bytes)); }
// Takes the view's full length, zero bytes included, and copies it, so the viewed memory need not
// outlive the call.
Ref<Data> dataOf(std::string_view bytes) { return std::make_shared<Data>(bytes.data(), bytes.size()); }
Ref<Date> date(double timeIntervalSinceReferenceDate) {
  return std::make_shared<Date>(timeIntervalSinceReferenceDate);
}

// Without this overload a string literal would pick the `bool` constructor, since pointer to bool
// is a built-in conversion and ranks above one to a string class. The text must be non-null and
// zero-terminated.
Lit::Lit(const char* text) : id_(str(text)) {}
Lit::Lit(std::string text) : id_(str(std::move(text))) {}
Lit::Lit(std::string_view text) : id_(str(std::string(text))) {}

namespace {
// Elements of an initializer list are const, so the pointers are copied, not moved. A null object
// passes through here and is rejected by the collection's constructor.
std::vector<Id> ids(std::initializer_list<Lit> items) {
  std::vector<Id> out;
  out.reserve(items.size());
  for (const Lit& item : items) out.push_back(item.id());
  return out;
}
// Order and repeated keys are kept as written; resolving repeats is left to the dictionary's
// `make`.
Dictionary::Entries pairs(std::initializer_list<std::pair<Lit, Lit>> entries) {
  Dictionary::Entries out;
  out.reserve(entries.size());
  for (const auto& [k, v] : entries) out.emplace_back(k.id(), v.id());
  return out;
}
}  // namespace

Ref<Array> arr(std::initializer_list<Lit> items) { return std::make_shared<Array>(ids(items)); }
Ref<MutableArray> marr(std::initializer_list<Lit> items) {
  return std::make_shared<MutableArray>(ids(items));
}
Ref<Dictionary> dict(std::initializer_list<std::pair<Lit, Lit>> entries) {
  return Dictionary::make(pairs(entries));
}
Ref<MutableDictionary> mdict(std::initializer_list<std::pair<Lit, Lit>> entries) {
  return MutableDictionary::make(pairs(entries));
}
// Numbers are equal across kinds, so `set({1, 1.0, true})` holds one object.
Ref<Set> set(std::initializer_list<Lit> items) { return std::make_shared<Set>(ids(items)); }

}  // namespace platform
